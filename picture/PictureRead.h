#pragma once
// The picture read: reading the reference video's pictures for light and motion on the busy-job worker.

struct AppState;

// When the picture read runs: raises its cancel flag, waits until the worker clears the running flag,
// joins the worker thread and resets the picture-read result. Otherwise does nothing.
void CancelPictureRead(AppState& app);

// The running read's cancel flag; the read tests it between pictures and clears the running flag when
// it stops.
bool PictureReadCancelRequested();
