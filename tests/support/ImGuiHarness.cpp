/*
 * Drives Dear ImGui with no window or renderer by writing synthetic input straight into the
 * ImGuiIO of its own context. Input setters only store state, which the next frame reads; the
 * gesture methods string setters and frames together so that ImGui sees each press and release as
 * a change between frames. Whatever context was current before comes back on destruction.
 */
#include "support/ImGuiHarness.h"

#include <cstdint>

ImGuiHarness::ImGuiHarness(ImVec2 displaySize) {
    previous_ = ImGui::GetCurrentContext();
    context_ = ImGui::CreateContext();
    // CreateContext leaves an already current context in place, so the new one has to be selected
    // explicitly.
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // Without an ini file, no window layout carries over from one run to the next.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = displaySize;
    io.DeltaTime = 1.0f / 60.0f;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // Our own key indices are the ImGuiKey_ values themselves.
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // Asking for the pixels builds the font atlas, which NewFrame requires; the pixels themselves
    // go unused.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
}

ImGuiHarness::~ImGuiHarness() {
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
}

void ImGuiHarness::Frame(const DrawFn& draw) {
    ImGui::SetCurrentContext(context_);
    ImGui::NewFrame();
    if (draw) draw();
    ImGui::Render();
}

void ImGuiHarness::Frames(int count, const DrawFn& draw) {
    for (int i = 0; i < count; ++i) Frame(draw);
}

void ImGuiHarness::MoveMouse(ImVec2 position) {
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().MousePos = position;
}

void ImGuiHarness::SetMouseButton(int button, bool down) {
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().MouseDown[button] = down;
}

void ImGuiHarness::Click(ImVec2 position, const DrawFn& draw, int button) {
    MoveMouse(position);
    // This frame lets ImGui find what is under the mouse before the button goes down.
    Frame(draw);
    SetMouseButton(button, true);
    Frame(draw);
    SetMouseButton(button, false);
    Frame(draw);
}

void ImGuiHarness::PressKey(ImGuiKey key, const DrawFn& draw, bool ctrl, bool shift) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // Replaces Ctrl and Shift set through SetModifiers, while Alt stays as it was.
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    io.KeysDown[key] = true;
    Frame(draw);
    io.KeysDown[key] = false;
    io.KeyCtrl = false;
    io.KeyShift = false;
    Frame(draw);
}

void ImGuiHarness::TypeText(const char* utf8) {
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().AddInputCharactersUTF8(utf8);
}

void ImGuiHarness::SetModifiers(bool ctrl, bool shift, bool alt) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    io.KeyAlt = alt;
}

void ImGuiHarness::Wheel(float amount) {
    ImGui::SetCurrentContext(context_);
    // Assigned, not added: a second call before the next frame replaces the first.
    ImGui::GetIO().MouseWheel = amount;
}

void ImGuiHarness::Drag(int button, ImVec2 from, ImVec2 to, int steps, const DrawFn& draw) {
    MoveMouse(from);
    Frame(draw);
    SetMouseButton(button, true);
    Frame(draw);
    for (int i = 1; i <= steps; ++i) {
        // From x 0 to 100 in 4 steps gives 25, 50, 75, 100; with 0 steps the button is released at
        // the start.
        const float k = static_cast<float>(i) / static_cast<float>(steps);
        MoveMouse(ImVec2(from.x + (to.x - from.x) * k, from.y + (to.y - from.y) * k));
        Frame(draw);
    }
    SetMouseButton(button, false);
    Frame(draw);
}

void ImGuiHarness::DoubleClick(ImVec2 position, const DrawFn& draw) {
    MoveMouse(position);
    Frame(draw);
    // The presses are two frames, about 0.033 s, apart.
    for (int i = 0; i < 2; ++i) {
        SetMouseButton(0, true);
        Frame(draw);
        SetMouseButton(0, false);
        Frame(draw);
    }
}
