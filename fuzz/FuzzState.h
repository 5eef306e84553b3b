#pragma once
// Resets of the process-wide state that the core readers add to, so that every input starts from the same
// state: a crash then reproduces from its one input, and a long run does not grow the caches without end.

#include <mutex>

#include "library/FileIdentity.h"

// Forgets every file identity the readers registered (project, recipe, chain and library index files all
// register the references they hold).
inline void ForgetFileIdentities() {
    FileIdentityCache& cache = GetFileIdentityCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.entries.clear();
    cache.aliases.clear();
    cache.byContent.clear();
    ++cache.changeCounter;
}
