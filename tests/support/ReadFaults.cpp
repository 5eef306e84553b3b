/*
 * Answers the process's read, pread, pread64 and opendir calls and lets tests make chosen files or
 * folders misbehave. Tests register faults in one shared table, with files keyed by device and
 * inode and folders by their path string. An intercepted read looks up its descriptor there, works
 * out how many bytes may pass, and either fails with the stored errno or calls the C library's
 * function with the reduced count. A mutex guards both maps, while an atomic flag lets calls skip
 * the table when no fault is set.
 */
#include "support/ReadFaults.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

struct Fault {
    int64_t failAt = -1;  // -1: no failing byte
    int error = 0;
    size_t chop = 0;      // 0: whole reads
};

struct Faults {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, Fault> byFile;
    std::map<std::string, int> byFolder;
    std::atomic<bool> any{false};
    std::atomic<int64_t> failed{0};
};

Faults& TheFaults() {
    static auto* faults = new Faults();  // never destroyed: reads go on during exit
    return *faults;
}

template <typename Function>
Function Real(const char* name) {
    // RTLD_NEXT looks past this executable's own definitions to those of the libraries loaded
    // after it; a plain lookup could return the wrappers below, which would then call themselves
    // without end.
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) std::abort();
    return reinterpret_cast<Function>(symbol);
}

using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using OpenDirFn = DIR* (*)(const char*);

ReadFn RealRead() {
    static const ReadFn real = Real<ReadFn>("read");
    return real;
}
PreadFn RealPread() {
    static const PreadFn real = Real<PreadFn>("pread64");
    return real;
}

// The fault of the file open on `fd`, if any.
bool FaultOf(int fd, Fault& fault) {
    Faults& faults = TheFaults();
    if (!faults.any.load(std::memory_order_acquire)) return false;
    // fstat may change errno, and callers expect a successful read to leave it alone, so it is put
    // back. Pipes, sockets and directories are never matched, since only regular files count.
    const int saved = errno;
    struct stat st = {};
    const bool known = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    errno = saved;
    if (!known) return false;
    std::lock_guard<std::mutex> lock(faults.mutex);
    const auto found = faults.byFile.find({st.st_dev, st.st_ino});
    if (found == faults.byFile.end()) return false;
    fault = found->second;
    return true;
}

// How many of `count` bytes at `offset` the fault lets through; -1 (errno set) when the read fails.
ssize_t Allowed(const Fault& fault, size_t count, int64_t offset) {
    // The chop comes first, then the cut at the failing byte. With chop 16 and failAt 40, a
    // 64-byte read at 0 gets 16 bytes, one at 32 gets 8, and one at 40 fails. A zero-byte request
    // neither fails nor counts as failed.
    if (fault.chop > 0) count = std::min(count, fault.chop);
    if (fault.failAt >= 0 && count > 0) {
        if (offset >= fault.failAt) {
            TheFaults().failed.fetch_add(1);
            errno = fault.error;
            return -1;
        }
        count = std::min<size_t>(count, static_cast<size_t>(fault.failAt - offset));
    }
    return static_cast<ssize_t>(count);
}

ssize_t FaultyPread(int fd, void* buffer, size_t count, off_t offset) {
    Fault fault;
    if (!FaultOf(fd, fault)) return RealPread()(fd, buffer, count, offset);
    const ssize_t allowed = Allowed(fault, count, offset);
    if (allowed < 0) return -1;
    return RealPread()(fd, buffer, static_cast<size_t>(allowed), offset);
}

void Add(const std::string& path, const std::function<void(Fault&)>& change) {
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("no file to fail: " + path);
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> lock(faults.mutex);
    // operator[] creates a default fault or returns the one already there, so FailReadsAt and
    // ChopReads on the same file combine instead of replacing each other.
    change(faults.byFile[{st.st_dev, st.st_ino}]);
    faults.any.store(true, std::memory_order_release);
}

}  // namespace

void FailReadsAt(const std::string& path, int64_t failAt, int error) {
    Add(path, [&](Fault& fault) {
        fault.failAt = failAt;
        fault.error = error;
    });
}

void ChopReads(const std::string& path, size_t bytes) {
    Add(path, [&](Fault& fault) { fault.chop = bytes; });
}

void FailOpenDir(const std::string& folder, int error) {
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> lock(faults.mutex);
    faults.byFolder[folder] = error;
    faults.any.store(true, std::memory_order_release);
}

int64_t FailedReadCount() { return TheFaults().failed.load(); }

void ClearReadFaults() {
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> lock(faults.mutex);
    faults.byFile.clear();
    faults.byFolder.clear();
    faults.any.store(false, std::memory_order_release);
    // The failure count restarts as well, so a test has to call FailedReadCount before the faults
    // are cleared.
    faults.failed.store(0);
}

// The process's own read functions: every caller in the test executable and the libraries it loads reaches
// these first. Named by their symbols (the C library's headers may map the names onto others).
extern "C" {

ssize_t QvFaultyRead(int fd, void* buffer, size_t count) __asm__("read");
ssize_t QvFaultyPread(int fd, void* buffer, size_t count, off_t offset) __asm__("pread");
ssize_t QvFaultyPread64(int fd, void* buffer, size_t count, off_t offset) __asm__("pread64");
DIR* QvFaultyOpenDir(const char* name) __asm__("opendir");

ssize_t QvFaultyRead(int fd, void* buffer, size_t count) {
    Fault fault;
    if (!FaultOf(fd, fault)) return RealRead()(fd, buffer, count);
    // read is given no offset, so the descriptor's current position is queried, which does not
    // move it.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return RealRead()(fd, buffer, count);
    const ssize_t allowed = Allowed(fault, count, at);
    if (allowed < 0) return -1;
    return RealRead()(fd, buffer, static_cast<size_t>(allowed));
}

ssize_t QvFaultyPread(int fd, void* buffer, size_t count, off_t offset) { return FaultyPread(fd, buffer, count, offset); }

ssize_t QvFaultyPread64(int fd, void* buffer, size_t count, off_t offset) {
    return FaultyPread(fd, buffer, count, offset);
}

DIR* QvFaultyOpenDir(const char* name) {
    static const OpenDirFn real = Real<OpenDirFn>("opendir");
    Faults& faults = TheFaults();
    if (name != nullptr && faults.any.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(faults.mutex);
        const auto found = faults.byFolder.find(name);
        if (found != faults.byFolder.end()) {
            errno = found->second;
            return nullptr;
        }
    }
    return real(name);
}

}  // extern "C"
