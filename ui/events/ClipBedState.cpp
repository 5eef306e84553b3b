/*
 * Supplies the data and arithmetic behind the Clip and Bed inspector without calling the UI
 * library; text widths come in as a function. A clip's path goes through the library records, then
 * a map kept for the run, then the sound file itself, and the resulting record becomes one line of
 * text. A row drag passes from pointer position to target slot, from slot to destination index,
 * and from there to a move in all the parallel lists. The map is the only state kept between
 * calls.
 */
#include "ui/events/ClipBedState.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "audio/SoundFileReader.h"
#include "library/KeywordVocabulary.h"
#include "library/LibraryRecords.h"
#include "library/SoundFileAnalysis.h"
#include "library/UcsGuess.h"
#include "model/Project.h"
#include "model/TextHelpers.h"
#include "model/Undo.h"

namespace {

// The destination counts in the list after the removal. Moving A from 0 to 2 in A B C D leaves B C
// D and then inserts, giving B C A D.
template <typename T>
void MoveElement(std::vector<T>& list, int32_t from, int32_t to) {
    if (from < 0 || from >= static_cast<int32_t>(list.size())) return;
    T value = std::move(list[static_cast<size_t>(from)]);
    list.erase(list.begin() + from);
    // Clamped against the shortened list, so a destination that is too large appends and a
    // negative one goes to the front.
    const auto at = static_cast<size_t>(std::clamp(to, 0, static_cast<int32_t>(list.size())));
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
}

// UTF-8 bytes after the first of a character have the form 10xxxxxx; a cut in front of such a byte
// would split the character.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// Byte offset where the last `maxBytes` bytes of text begin, moved forward to a code-point start.
size_t TailStart(std::string_view text, size_t maxBytes) {
    // A text of 15 bytes with a limit of 12 starts at 3. Stepping forward from there can make the
    // tail shorter than the limit, never longer.
    size_t start = text.size() > maxBytes ? text.size() - maxBytes : 0;
    while (start < text.size() && IsContinuation(text[start])) ++start;
    return start;
}

constexpr const char* kEllipsis = "\xe2\x80\xa6";

// The name of a channel count that has one (mono, stereo, quad, 5.1, 7.1); nullptr for any other.
const char* CommonLayoutName(int32_t channels) {
    switch (channels) {
        case 1: return "mono";
        case 2: return "stereo";
        case 4: return "quad";
        case 6: return "5.1";
        case 8: return "7.1";
        default: return nullptr;
    }
}

}  // namespace

// Uncommon counts lose their number here: 3 gives "multi", while ClipChannelsText gives "3ch".
const char* ChannelCountLabel(int32_t channels) {
    if (channels < 1) return "?";
    const char* name = CommonLayoutName(channels);
    return name != nullptr ? name : "multi";
}

void MoveListElement(std::vector<uint8_t>& list, int32_t from, int32_t to) { MoveElement(list, from, to); }
void MoveListElement(std::vector<float>& list, int32_t from, int32_t to) { MoveElement(list, from, to); }
void MoveListElement(std::vector<int32_t>& list, int32_t from, int32_t to) { MoveElement(list, from, to); }
void MoveListElement(std::vector<std::string>& list, int32_t from, int32_t to) { MoveElement(list, from, to); }

ClipFileInfo ReadClipFileInfo(const std::string& path) {
    ClipFileInfo info;
    SF_INFO sf{};
    // Only a regular file is opened: a FIFO put at the path would hold the frame until something wrote.
    SNDFILE* file = OpenSoundFile(path, sf);
    if (!file) return info;
    // Without frames, rate or channels the result stays invalid, and the rate is known to be
    // nonzero before the division.
    if (sf.frames > 0 && sf.samplerate > 0 && sf.channels > 0) {
        // Divided in double, since a float cannot hold every large frame count exactly. 120000
        // frames at 48000 give 2.5 seconds.
        info.duration = static_cast<float>(static_cast<double>(sf.frames) / sf.samplerate);
        info.sampleRate = static_cast<float>(sf.samplerate);
        info.channels = sf.channels;
        info.bitDepth = BitsForSubtype(static_cast<int16_t>(sf.format & SF_FORMAT_SUBMASK));
        SF_BROADCAST_INFO bext;
        std::memset(&bext, 0, sizeof bext);
        // The description is a fixed-size field that may be filled without a final zero, so its
        // length is limited to the field.
        if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE)
            info.description.assign(bext.description, strnlen(bext.description, sizeof bext.description));
        const std::string ixml = ReadIxmlChunk(file);
        if (!ixml.empty()) {
            for (const char* tag : {"Description", "Notes"}) AppendUniqueText(info.description, XmlElementText(ixml, tag));
            for (const char* tag : {"Keywords", "Category", "SubCategory", "CatID"})
                AppendUniqueText(info.keywords, XmlElementText(ixml, tag));
        }
        const std::string_view name = FileNameOf(path);
        // The code ends at the first underscore, space, hyphen or dot: "ABC_door.wav" gives "ABC".
        // With none of these, npos makes substr take the whole name.
        const size_t cut = name.find_first_of("_ -.");
        const std::string_view stem = name.substr(0, cut);
        if (const UcsRow* row = FindUcsCategory(stem); row && std::strcmp(row->code, "DSGN") != 0) {
            AppendUniqueText(info.keywords, row->category);
            AppendUniqueText(info.keywords, row->subcategory);
            // A copy, because the separators are rewritten: "|creak|slam" becomes " creak slam"
            // and then loses its leading space.
            std::string synonyms = row->synonyms;
            std::replace(synonyms.begin(), synonyms.end(), '|', ' ');
            while (!synonyms.empty() && synonyms.front() == ' ') synonyms.erase(synonyms.begin());
            AppendUniqueText(info.keywords, synonyms);
        }
        info.valid = true;
    }
    // Reached with valid and invalid headers alike, so an opened file is always closed.
    CloseSoundFile(file);
    return info;
}

// Failed reads are stored too, so a path that could not be read stays invalid for the run and is
// not opened again in each frame. The reference stays good as the map grows, because unordered_map
// does not move its elements.
const ClipFileInfo& GetClipFileInfo(const std::string& path) {
    static std::unordered_map<std::string, ClipFileInfo> infos;
    auto it = infos.find(path);
    if (it == infos.end()) it = infos.emplace(path, ReadClipFileInfo(path)).first;
    return it->second;
}

ClipFileInfo ClipCardInfo(const std::vector<LibraryIndex>& libraries, const std::string& path) {
    for (const LibraryIndex& library : libraries) {
        for (const LibraryFile& file : library.files) {
            if (file.path != path) continue;
            // The first record with this path decides. If it has no sample rate, the file is read
            // instead and later records are not searched.
            if (file.sampleRate <= 0.0f) return GetClipFileInfo(path);
            ClipFileInfo info;
            info.duration = file.duration;
            info.sampleRate = file.sampleRate;
            info.channels = file.channels;
            info.bitDepth = file.bitDepth;
            info.description = file.description;
            info.keywords = file.keywords;
            info.valid = true;
            return info;
        }
    }
    return GetClipFileInfo(path);
}

// Three forms by length: 3725 seconds give "1:02:05", 75.25 give "1:15.2" and 2.5 give "2.50s".
std::string FormatClipDuration(float seconds) {
    char text[32];
    if (seconds >= 3600.0f) {
        const auto total = static_cast<int32_t>(seconds);
        std::snprintf(text, sizeof text, "%d:%02d:%02d", total / 3600, (total / 60) % 60, total % 60);
    } else if (seconds >= 60.0f) {
        const auto minutes = static_cast<int32_t>(seconds / 60.0f);
        const float rest = seconds - 60.0f * static_cast<float>(minutes);
        const auto whole = static_cast<int32_t>(rest);
        // Cut off, not rounded, so the digit stays within 0 to 9: 119.99 gives "1:59.9" instead of
        // carrying over into the seconds.
        const auto tenths = static_cast<int32_t>((rest - static_cast<float>(whole)) * 10.0f);
        std::snprintf(text, sizeof text, "%d:%02d.%d", minutes, whole, tenths);
    } else {
        std::snprintf(text, sizeof text, "%.2fs", static_cast<double>(seconds));
    }
    return text;
}

std::string FormatClipSampleRate(float rate) {
    char text[32];
    if (rate < 1000.0f) {
        std::snprintf(text, sizeof text, "%.0f", static_cast<double>(rate));
    } else {
        const double khz = rate / 1000.0;
        // Whole kilohertz drop the decimal: 48000 gives "48k", 44100 gives "44.1k".
        if (khz == std::floor(khz))
            std::snprintf(text, sizeof text, "%dk", static_cast<int>(khz));
        else
            std::snprintf(text, sizeof text, "%.1fk", khz);
    }
    return text;
}

// Returns either a literal or the caller's scratch buffer, so that buffer must live as long as the
// result is used.
const char* ClipChannelsText(int32_t channels, char* scratch, size_t size) {
    if (const char* name = CommonLayoutName(channels)) return name;
    if (channels > 2) {
        std::snprintf(scratch, size, "%dch", channels);
        return scratch;
    }
    // Reached only by counts below 1, since 1 and 2 already have names.
    return "mono";
}

std::string ClipInfoLine(const ClipFileInfo& info) {
    char channels[16];
    char line[128];
    // A stereo file of 2.5 seconds at 48000 Hz and 24 bits gives "2.50s  stereo  48k  24-bit".
    // Text beyond the buffer is cut off.
    std::snprintf(line, sizeof line, "%s  %s  %s  %d-bit", FormatClipDuration(info.duration).c_str(),
                  ClipChannelsText(info.channels, channels, sizeof channels), FormatClipSampleRate(info.sampleRate).c_str(),
                  info.bitDepth);
    return line;
}

// The result points into the caller's path and must not outlive it. A path ending in a slash gives
// an empty name.
std::string_view FileNameOf(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

size_t Utf8PrefixBefore(std::string_view text, size_t end) {
    size_t n = std::min(end, text.size());
    if (n == 0) return 0;
    // Steps back at least one byte, then to the start of that character. For "aé", three bytes, an
    // end of 3 goes to 2, a continuation byte, and returns 1.
    --n;
    while (n > 0 && IsContinuation(text[n])) --n;
    return n;
}

std::string MiddleEllipsis(std::string_view name, float room, const std::function<float(std::string_view)>& width) {
    if (width(name) <= room) return std::string(name);
    // The tail takes at most half of the name, so a 10-byte name keeps 5 bytes and a 24-byte name
    // 12, which usually preserves the extension.
    const size_t tailStart = TailStart(name, std::min<size_t>(12, name.size() / 2));
    const std::string_view tail = name.substr(tailStart);
    // The fallback when no head fits; it is returned even if it is itself wider than the room.
    std::string best = std::string(kEllipsis) + std::string(tail);
    // Heads of 1, 2, … whole code points, up to the tail.
    size_t k = 0;
    while (k < tailStart) {
        size_t next = k + 1;
        while (next < tailStart && IsContinuation(name[next])) ++next;
        if (next >= tailStart) break;  // the head must leave at least one byte before the tail
        std::string candidate = std::string(name.substr(0, next)) + kEllipsis + std::string(tail);
        // Stops at the first head that is too wide, on the assumption that a longer head is not
        // narrower.
        if (width(candidate) > room) break;
        best = std::move(candidate);
        k = next;
    }
    return best;
}

// A name that fits comes back whole. The result can still be wider than the room, because
// shortening ends once 6 bytes or fewer remain.
std::string EndEllipsis(std::string_view name, float room, const std::function<float(std::string_view)>& width) {
    std::string body(name);
    std::string shown = body;
    while (width(shown) > room && body.size() > 6) {
        // Cuts the body without its ellipsis, so the marks do not pile up: 16 bytes go to 12, 8
        // and then 4.
        size_t cut = body.size() > 4 ? body.size() - 4 : 0;
        while (cut > 0 && IsContinuation(body[cut])) --cut;
        body.resize(cut);
        shown = body + kEllipsis;
    }
    return shown;
}

int32_t BedDropTarget(float localY, float rowHeight, int32_t count) {
    if (rowHeight <= 0.0f) return 0;
    // Adding half a row makes each row's middle the boundary. With rows 27 apart, 60 gives 73.5 /
    // 27 and slot 2, while 70 gives 83.5 / 27 and slot 3. Slot count lies after the last row.
    return std::clamp(static_cast<int32_t>(std::floor((localY + rowHeight * 0.5f) / rowHeight)), 0, count);
}

// Taking the row out moves the later ones up by one. From row 1, slot 3 becomes index 2, while
// slots 1 and 2 both give 1 and so no move.
int32_t BedMoveDestination(int32_t from, int32_t target) { return target > from ? target - 1 : target; }

bool MoveBedFile(Project& project, int32_t eventIndex, int32_t from, int32_t to) {
    if (eventIndex < 0 || eventIndex >= static_cast<int32_t>(project.events.size())) return false;
    // Read through a const view, so that merely checking the request does not ask for writable
    // access.
    const size_t count = std::as_const(project.events)[static_cast<size_t>(eventIndex)].pinnedFiles.size();
    if (to == from || from < 0 || from >= static_cast<int32_t>(count)) return false;
    PushUndo();  // before the writable reference, so the undo tracking sees the writes through it
    Event& e = project.events[static_cast<size_t>(eventIndex)];
    // The parallel lists may be shorter than the files: give them their defaults first, so that every
    // entry moves with its file.
    const size_t n = e.pinnedFiles.size();
    // The defaults mean no ID, no loop and no known weight, so filling up does not change how a
    // row is treated.
    if (e.pinnedFileIds.size() < n) e.pinnedFileIds.resize(n);
    if (e.bedLayerLoop.size() < n) e.bedLayerLoop.resize(n, 0);
    if (e.bedLayerWeight.size() < n) e.bedLayerWeight.resize(n, -1.0f);
    // The same two indices go to every list, so index i still describes one file in all four.
    MoveListElement(e.pinnedFiles, from, to);
    MoveListElement(e.pinnedFileIds, from, to);
    MoveListElement(e.bedLayerLoop, from, to);
    MoveListElement(e.bedLayerWeight, from, to);
    return true;
}
