#pragma once
// The display-free rules of the Clip and Bed inspector: the clip file's technical card (from the library
// record, else read once from the file and kept for the run), the texts of its info line, the ellipses
// of file names (cut at code-point boundaries), the channel labels, and the reordering of a Bed's four
// parallel file lists by drag and drop. UI thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct Event;
struct LibraryIndex;
struct Project;

// 1 "mono", 2 "stereo", 4 "quad", 6 "5.1", 8 "7.1", below 1 "?", any other count "multi".
const char* ChannelCountLabel(int32_t channels);

// Takes the element at `from` out and inserts it at min(to, size after the removal); nothing when `from`
// is outside the list.
void MoveListElement(std::vector<uint8_t>& list, int32_t from, int32_t to);
void MoveListElement(std::vector<float>& list, int32_t from, int32_t to);
void MoveListElement(std::vector<int32_t>& list, int32_t from, int32_t to);
void MoveListElement(std::vector<std::string>& list, int32_t from, int32_t to);

// The technical data of one clip file.
struct ClipFileInfo {
    float duration = 0.0f;
    float sampleRate = 0.0f;
    int32_t channels = 0;
    int32_t bitDepth = 0;
    std::string description;
    std::string keywords;
    bool valid = false;
};
// Read from the file: frames, rate, channels and sample format; the broadcast description; the iXML
// Description and Notes (description) and Keywords, Category, SubCategory and CatID (keywords); the
// category, subcategory and synonyms of the category code the file name starts with, unless it is a
// designed-sound code.
ClipFileInfo ReadClipFileInfo(const std::string& path);
// The process-wide map from path to info, filled on first use of a path and never emptied.
const ClipFileInfo& GetClipFileInfo(const std::string& path);
// The card's data: the first library record of the path with a sample rate, else GetClipFileInfo.
ClipFileInfo ClipCardInfo(const std::vector<LibraryIndex>& libraries, const std::string& path);

// The info line's parts.
std::string FormatClipDuration(float seconds);     // "1:02:05", "1:15.2", "2.50s"
std::string FormatClipSampleRate(float rate);      // "44.1k", "48k", "800"
const char* ClipChannelsText(int32_t channels, char* scratch, size_t size);  // "stereo", "%dch", …
std::string ClipInfoLine(const ClipFileInfo& info);

// The part of a path after its last '/'.
std::string_view FileNameOf(std::string_view path);

// Byte length of the longest prefix of `text` shorter than `end` bytes that ends on a code point.
size_t Utf8PrefixBefore(std::string_view text, size_t end);

// The name shortened in its middle to fit `room` by `width`: the first k code points, "…" and the last
// (up to 12 bytes, whole code points) for the largest k that fits; "…" and the tail when none does.
std::string MiddleEllipsis(std::string_view name, float room, const std::function<float(std::string_view)>& width);
// The name cut at its end, 4 bytes (whole code points) at a time with "…" appended, while it is wider than
// `room` and longer than 6 bytes.
std::string EndEllipsis(std::string_view name, float room, const std::function<float(std::string_view)>& width);

// Where a dragged Bed row drops: the target slot 0..count for the pointer at `localY` (from the list's
// top, scroll included) with rows `rowHeight` apart; and the move it makes.
int32_t BedDropTarget(float localY, float rowHeight, int32_t count);
int32_t BedMoveDestination(int32_t from, int32_t target);
// Moves file `from` of the Bed to `to` in all four parallel lists behind one undo snapshot (shorter lists
// are first filled with their defaults); nothing, and no snapshot, when to equals from or from is not a
// row. Returns whether it moved.
bool MoveBedFile(Project& project, int32_t eventIndex, int32_t from, int32_t to);
