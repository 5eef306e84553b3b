#include "presets/RecipePreview.h"

std::thread& RecipePreviewThread() {
    static std::thread thread;
    return thread;
}

std::atomic<bool>& RecipePreviewBusy() {
    static std::atomic<bool> busy{false};
    return busy;
}

void JoinRecipePreviewThread() {
    std::thread& thread = RecipePreviewThread();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}
