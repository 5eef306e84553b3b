#pragma once
// The last things the main window draws each frame: the About box (with its dimming overlay) and the
// live block that covers the window while a live build runs.

struct AppState;

// While showAbout is set: the "##about_overlay" over the display and the "##about" box in its middle;
// any left click closes it.
void DrawAboutBox(AppState& app);

// While a live job occupies the slot: the transparent "##liveblock" window over the display, which takes
// the mouse, with the rings and the job's line fading in after 0.2 s.
void DrawLiveBlock(AppState& app);

// The About box's own texts beside the product name and version.
inline constexpr const char* kAboutTagline = "Sound design for picture";
inline constexpr const char* kAboutSlogan = "Every moment that needs a sound, built from your own library.";
inline constexpr const char* kAboutNotice = "\xC2\xA9 Quorvane. All rights reserved.";
