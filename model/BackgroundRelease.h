#pragma once
// Frees large leftovers on a thread of their own: the parsed tree of a project file once the project is in
// place, the lists of the project it replaced, the render blocks of an emptied engine. Freeing millions of
// small allocations takes the user-interface thread a long frame; nothing waits for these frees. The
// thread is made at the first hand-over and ends, after freeing what it still holds, with the process.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

// Destroys `holder` (and whatever it holds) on the release thread; here when no thread can be had.
void ReleaseHolderInBackground(std::function<void()> holder);

// Runs `work` on the release thread, after everything handed over before it, then destroys it; here when
// no thread can be had. For bookkeeping that nothing waits for but that must not hold a frame.
void RunInBackground(std::function<void()> work);

// Takes `value` (moved) and frees it on the release thread.
template <typename T>
void ReleaseInBackground(T&& value) {
    static_assert(!std::is_lvalue_reference_v<T>, "hand the value over with std::move");
    auto held = std::make_shared<std::decay_t<T>>(std::move(value));
    ReleaseHolderInBackground([held = std::move(held)] {});
}

// Waits until everything handed over so far has been run and freed. For tests and benchmarks.
void WaitForBackgroundReleases();
