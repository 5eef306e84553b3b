#pragma once
// The files a library scan leaves out, each with the reason the user is told: the scan's workers ask
// ClassifySkippedSoundFile about every file the analysis refused, and the Library tab and the footer's
// toast show the list. Safe on any thread; nothing is kept between calls.

#include <cstdint>
#include <string>
#include <vector>

enum class ScanSkipReason : uint8_t {
    Empty,                // no bytes, or a sound file holding no frames
    Damaged,              // a sound file format whose header or data cannot be read
    NotSoundFile,         // no sound file format at all (text, an image, ...) under a sound file's name
    UnsupportedEncoding,  // a sound file whose encoding (or headerless raw data) cannot be decoded here
    Unreadable,           // the file cannot be opened or read (permissions, removed during the scan)
    TooShort,             // a readable sound shorter than one analysis block (2048 frames)
};
inline constexpr int kScanSkipReasonCount = 6;

struct ScanSkippedFile {
    std::string name;  // the path below the scanned folder ("sub/take.wav")
    ScanSkipReason reason = ScanSkipReason::Damaged;
    std::string cause;  // for a read that failed, the system's text ("Input/output error"); else empty
};

// The reason as one file's line shows it: "empty", "damaged", "not a sound file", "unsupported encoding",
// "unreadable", "too short to analyse".
const char* ScanSkipReasonText(ScanSkipReason reason);

// Why the analysis could not use the file at `path`: read from the file itself (its size, the first bytes,
// the container's format chunk) and from what libsndfile makes of it.
ScanSkipReason ClassifySkippedSoundFile(const std::string& path);

// "3 files skipped: 1 empty, 1 damaged, 1 not a sound file" (counts by reason in the order of the
// enumeration); "" for no file.
std::string SkippedFilesSummary(const std::vector<ScanSkippedFile>& files);
// "sub/take.wav — damaged"; a file whose read failed: "sub/take.wav — could not be read: Input/output error".
std::string SkippedFileLine(const ScanSkippedFile& file);
