#pragma once
// Runs Dear ImGui frames without a window: a context with a built font atlas, a display size and a frame
// time, fed with synthetic mouse and keyboard input, so tests can draw real frames and then look at what
// the frames changed.

#include <imgui.h>

#include <functional>

class ImGuiHarness {
public:
    explicit ImGuiHarness(ImVec2 displaySize = ImVec2(1280.0f, 720.0f));
    ~ImGuiHarness();
    ImGuiHarness(const ImGuiHarness&) = delete;
    ImGuiHarness& operator=(const ImGuiHarness&) = delete;

    using DrawFn = std::function<void()>;

    // One frame: NewFrame, draw, Render. The input set before it is seen by this frame.
    void Frame(const DrawFn& draw);
    void Frames(int count, const DrawFn& draw);

    void MoveMouse(ImVec2 position);
    void SetMouseButton(int button, bool down);
    // Moves there, presses and releases the button (the left one unless said), one frame each step.
    void Click(ImVec2 position, const DrawFn& draw, int button = 0);
    // Holds the key for one frame and releases it in the next. Keys are ImGuiKey_ values.
    void PressKey(ImGuiKey key, const DrawFn& draw, bool ctrl = false, bool shift = false);
    // Modifier keys held from now on, until changed (PressKey releases Ctrl and Shift after its frames).
    void SetModifiers(bool ctrl, bool shift, bool alt);
    // A wheel movement seen by the next frame only (positive: away from the user).
    void Wheel(float amount);
    // Moves there and holds `button`, moves to `to` in `steps` frames, then releases; one frame each.
    void Drag(int button, ImVec2 from, ImVec2 to, int steps, const DrawFn& draw);
    // Two clicks of the left button there, within the double-click time.
    void DoubleClick(ImVec2 position, const DrawFn& draw);
    // Queues text as typed characters for the next frame.
    void TypeText(const char* utf8);

    ImGuiContext* Context() const { return context_; }

private:
    ImGuiContext* context_ = nullptr;
    ImGuiContext* previous_ = nullptr;
};
