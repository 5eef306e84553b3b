/*
 * Holds the one AppState object, sorts toast texts into kinds by searching for words, and stops
 * the busy worker when that object is destroyed.
 */
#include "app/AppState.h"

#include <cstdio>
#include <system_error>

namespace {

AppState gAppState;

}  // namespace

ToastKind ToastKindOf(const std::string& text) {
    auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
    if (has("Error") || has("failed")) return ToastKind::Error;
    if (has("missing") || has("unreadable") || has("sketch")) return ToastKind::Warning;
    return ToastKind::Done;
}

AppState::~AppState() {
    // Cancel is raised before the join, which blocks until the worker returns.
    busyJob.cancel.store(true);
    if (busyJob.worker.joinable()) {
        try {
            busyJob.worker.join();
        } catch (const std::system_error& error) {
            // Joining from the worker itself reports a resource deadlock; the process is ending anyway.
            std::fprintf(stderr, "[UI] worker not joined at exit: %s\n", error.what());
            busyJob.worker.detach();
        }
    }
}

AppState& GetAppState() { return gAppState; }
