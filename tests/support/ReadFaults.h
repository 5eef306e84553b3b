#pragma once
// A failing disk for the tests: reads of a chosen file that fail with an error once they reach a given byte
// (a bad sector, a USB or network file system that dropped out), and reads that deliver only a few bytes a
// call without any error (a pipe-like file system). The test executable that links ReadFaults.cpp answers
// read, pread and pread64 itself for every caller in the process (libsndfile, FFmpeg, the program's own
// readers) and hands every other file to the C library untouched; opendir can be made to fail for a
// folder too. A file is known by its device and inode, so every name and descriptor of it is caught.
//
// Faults hold until ClearReadFaults (a ReadFaultScope clears them when it ends). Safe on any thread.

#include <cstddef>
#include <cstdint>
#include <string>

// Every read of `path` that reaches byte `failAt` fails with `error` (errno); a read that starts before it
// delivers the bytes up to it and no more. The file must exist.
void FailReadsAt(const std::string& path, int64_t failAt, int error = 5 /* EIO */);
// Every read of `path` delivers at most `bytes` bytes, without any error.
void ChopReads(const std::string& path, size_t bytes);
// opendir of exactly `folder` fails with `error`.
void FailOpenDir(const std::string& folder, int error = 5 /* EIO */);
// Reads that failed because of FailReadsAt since the faults were last cleared.
int64_t FailedReadCount();
void ClearReadFaults();

struct ReadFaultScope {
    ReadFaultScope() = default;
    ReadFaultScope(const ReadFaultScope&) = delete;
    ReadFaultScope& operator=(const ReadFaultScope&) = delete;
    ~ReadFaultScope() { ClearReadFaults(); }
};
