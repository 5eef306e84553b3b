#pragma once

// Draws the whole main window for one frame and runs the frame's periodic work. Called by RenderFrame
// between the start of a user-interface frame and its rendering.
void DrawUI();
