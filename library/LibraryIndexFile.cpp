#include "library/LibraryIndexFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "library/FileIdentity.h"
#include "library/MultiMono.h"
#include "model/AppFolders.h"
#include "model/HugePages.h"

// [SECTION] Names and fields
// [SECTION] Numbers
// [SECTION] Writing
// [SECTION] Reading

namespace {

constexpr std::string_view kFormatLine = "# Quorvane SFX Library v";
constexpr std::string_view kFolderKey = "# folder: ";
// A folder whose name holds a line break, escaped as the record columns are (a raw "# folder: " line of an
// older file is taken as it stands, backslashes and all).
constexpr std::string_view kEscapedFolderKey = "# escapedFolder: ";
constexpr std::string_view kFilesKey = "# files: ";
constexpr std::string_view kScannedKey = "# scanned: ";
constexpr std::string_view kSavedPaletteKey = "# savedPalette:";
constexpr std::string_view kPaletteInterpretKey = "# paletteInterpret: ";
constexpr std::string_view kDisableGroupingKey = "# mmDisableGrouping:";
constexpr std::string_view kPreviousNameKey = "# previousName: ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr int32_t kOldestVersion = 3;

bool IsControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool HoldsLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// [SECTION] Names and fields

bool IsValidLibraryName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxLibraryNameBytes) return false;
    for (const char c : name) {
        if (c == '/' || IsControlByte(c)) return false;
    }
    return true;
}

std::string LibraryIndexPath(const std::string& indexDir, const std::string& name) {
    if (indexDir.empty() || !IsValidLibraryName(name)) return {};
    std::string path;
    path.reserve(indexDir.size() + 1 + name.size() + kLibraryIndexExtension.size());
    path.append(indexDir).append("/").append(name).append(kLibraryIndexExtension);
    return path;
}

namespace {

// A byte of the word is zero.
constexpr uint64_t kLowBits = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;
inline bool HasZeroByte(uint64_t word) { return ((word - kLowBits) & ~word & kHighBits) != 0; }

// One of the eight bytes is a tab, line feed, carriage return or backslash.
inline bool NeedsEscape(uint64_t word) {
    return HasZeroByte(word ^ (kLowBits * '\t')) || HasZeroByte(word ^ (kLowBits * '\n')) ||
           HasZeroByte(word ^ (kLowBits * '\r')) || HasZeroByte(word ^ (kLowBits * '\\'));
}

char* PutEscapedByte(char* out, char c) {
    switch (c) {
    case '\\': *out++ = '\\'; *out++ = '\\'; break;
    case '\t': *out++ = '\\'; *out++ = 't'; break;
    case '\n': *out++ = '\\'; *out++ = 'n'; break;
    case '\r': *out++ = '\\'; *out++ = 'r'; break;
    default: *out++ = c; break;
    }
    return out;
}

// Writes the escaped text at `out` (room for twice its length) and returns the end. Names and
// descriptions rarely hold a byte to escape, so they are copied eight bytes at a time until one does.
char* PutEscaped(char* out, std::string_view text) {
    const char* in = text.data();
    const char* const end = in + text.size();
    while (end - in >= 8) {
        uint64_t word;
        std::memcpy(&word, in, 8);
        if (NeedsEscape(word)) {
            for (int i = 0; i < 8; ++i) out = PutEscapedByte(out, in[i]);
        } else {
            std::memcpy(out, in, 8);
            out += 8;
        }
        in += 8;
    }
    while (in < end) out = PutEscapedByte(out, *in++);
    return out;
}

}  // namespace

std::string EscapeIndexField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const char* escaped = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        if (escaped != nullptr) {
            out.append(escaped, 2);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string UnescapeIndexField(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            char replaced = 0;
            switch (next) {
            case '\\': replaced = '\\'; break;
            case 't': replaced = '\t'; break;
            case 'n': replaced = '\n'; break;
            case 'r': replaced = '\r'; break;
            default: break;
            }
            if (replaced != 0) {
                out.push_back(replaced);
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

// [SECTION] Numbers

namespace {

// The token from `position` to the next tab or the end; `position` moves past that tab.
std::string_view NextToken(std::string_view line, size_t& position) {
    if (position >= line.size()) {
        position = line.size() + 1;  // past the end: every later token is missing
        return {};
    }
    // Most columns are numbers of a few digits, shorter than a library search call is worth.
    const char* const data = line.data();
    size_t end = position;
    while (end < line.size() && data[end] != '\t') ++end;
    const std::string_view token(data + position, end - position);
    position = end + 1;  // past the tab, or past the end when there was none
    return token;
}

template <typename T>
bool ParseWhole(std::string_view token, T& value) {
    if (token.empty()) return false;
    const char* end = token.data() + token.size();
    const auto result = std::from_chars(token.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

template <typename T>
bool ParseWholeHex(std::string_view token, T& value) {
    if (token.empty()) return false;
    const char* end = token.data() + token.size();
    const auto result = std::from_chars(token.data(), end, value, 16);
    return result.ec == std::errc() && result.ptr == end;
}

bool ParseFiniteFloat(std::string_view token, float& value) {
    float parsed = 0.0f;
    if (!ParseWhole(token, parsed) || !std::isfinite(parsed)) return false;
    value = parsed;
    return true;
}

// Room each number column may take: the longest shortest form of a float (15), a double (24) or a
// 64-bit integer (20), with margin.
constexpr size_t kNumberRoom = 32;

char* PutFloat(char* out, float value) {
    if (value == 0.0f && !std::signbit(value)) {  // many descriptors are 0 (no pitch, no flux ...)
        *out = '0';
        return out + 1;
    }
    if (!std::isfinite(value)) value = 0.0f;
    // A whole number of at most five digits reads the same in the shortest float form and as an integer
    // (fixed notation is never longer there), and the integer path is several times cheaper. Negative zero
    // keeps its sign through the float path.
    if (value > -100000.0f && value < 100000.0f) {
        const auto whole = static_cast<int32_t>(value);
        if (static_cast<float>(whole) == value && whole != 0) return std::to_chars(out, out + kNumberRoom, whole).ptr;
    }
    return std::to_chars(out, out + kNumberRoom, value).ptr;
}

template <typename T>
char* PutInteger(char* out, T value) {
    return std::to_chars(out, out + kNumberRoom, value).ptr;
}

char* PutHex16(char* out, uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
        out[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    return out + 16;
}

int64_t RoundedRate(float sampleRate) {
    if (!(sampleRate > 0.0f) || !std::isfinite(sampleRate) || sampleRate > 1.0e9f) return 0;
    return std::llround(static_cast<double>(sampleRate));
}

// The duration column. A float second cannot tell long files one frame apart, so when the record knows
// its frame count and the float's own shortest form would read back as another count, the column gets
// the count divided by the rate in the shortest double form instead, when that still reads back as the
// same float. Readers that want a float get the same duration either way.
char* PutDuration(char* out, const LibraryFile& file) {
    if (!std::isfinite(file.duration)) {
        *out++ = '0';
        return out;
    }
    char* const shortest = std::to_chars(out, out + kNumberRoom, file.duration).ptr;
    const int64_t rate = RoundedRate(file.sampleRate);
    if (file.frameCount > 0 && rate > 0) {
        double written = 0.0;
        std::from_chars(out, shortest, written);
        if (std::llround(written * static_cast<double>(rate)) != file.frameCount) {
            const double exact = static_cast<double>(file.frameCount) / static_cast<double>(rate);
            char precise[kNumberRoom];
            const auto longer = std::to_chars(precise, precise + sizeof(precise), exact);
            float asFloat = 0.0f;
            std::from_chars(precise, longer.ptr, asFloat);
            if (asFloat == file.duration) {
                const size_t length = static_cast<size_t>(longer.ptr - precise);
                std::memcpy(out, precise, length);
                return out + length;
            }
        }
    }
    return shortest;
}

}  // namespace

namespace {

inline float ReadFloatColumn(std::string_view line, size_t& position) {
    float value = 0.0f;
    return ParseFiniteFloat(NextToken(line, position), value) ? value : 0.0f;
}

inline int32_t ReadIntColumn(std::string_view line, size_t& position) {
    int32_t value = 0;
    return ParseWhole(NextToken(line, position), value) ? value : 0;
}

}  // namespace

float ReadIndexFloat(std::string_view line, size_t& position) { return ReadFloatColumn(line, position); }

int32_t ReadIndexInt(std::string_view line, size_t& position) { return ReadIntColumn(line, position); }

// [SECTION] Writing

namespace {

constexpr size_t kRecordColumns = 38;

size_t RecordRoom(const LibraryFile& file) {
    return 2 * (file.path.size() + file.stem.size() + file.description.size() + file.keywords.size()) +
           file.fileId.size() + kRecordColumns * kNumberRoom;
}

char* PutRecord(char* out, const LibraryFile& file) {
    out = PutEscaped(out, file.path);
    *out++ = '\t';
    out = PutEscaped(out, file.stem);
    *out++ = '\t';
    out = PutDuration(out, file);
    *out++ = '\t';
    out = PutFloat(out, file.sampleRate);
    *out++ = '\t';
    out = PutInteger(out, file.channels);
    *out++ = '\t';
    out = PutInteger(out, file.bitDepth);
    for (const float band : file.bandEnergy) {
        *out++ = '\t';
        out = PutFloat(out, band);
    }
    const float descriptors[] = {file.weight,           file.highShare,    file.brightness,  file.crestDb,
                                 file.peakPosition,     file.zeroCrossingRate, file.peakToRmsDb, file.rmsDb,
                                 file.temporalCentroid, file.spectralFlux, file.pitchHz};
    for (const float value : descriptors) {
        *out++ = '\t';
        out = PutFloat(out, value);
    }
    *out++ = '\t';
    out = PutInteger(out, file.midiNote);
    const float pitchAndShape[] = {file.pitchCents,  file.pitchConfidence, file.flatness,
                                   file.harmonicity, file.onsetPosition,   file.attackSeconds};
    for (const float value : pitchAndShape) {
        *out++ = '\t';
        out = PutFloat(out, value);
    }
    *out++ = '\t';
    // The identity is written raw; one that could break the line is left out (the file is identified again).
    if (file.fileId.find_first_of("\t\r\n") == std::string::npos) {
        std::memcpy(out, file.fileId.data(), file.fileId.size());
        out += file.fileId.size();
    }
    *out++ = '\t';
    out = PutHex16(out, file.contentHash);
    *out++ = '\t';
    out = PutInteger(out, file.fileSize);
    *out++ = '\t';
    out = PutInteger(out, file.mtime);
    *out++ = '\t';
    out = PutInteger(out, file.groupId);
    *out++ = '\t';
    out = PutInteger(out, file.layoutCode);
    *out++ = '\t';
    out = PutInteger(out, file.interpretOverride);
    *out++ = '\t';
    out = PutEscaped(out, file.description);
    *out++ = '\t';
    out = PutEscaped(out, file.keywords);
    *out++ = '\n';
    return out;
}

bool Writable(const LibraryFile& file) { return !file.path.empty() && file.path.front() != '#'; }

// The previous names are written raw: a line break in one would forge header lines or records. (A folder
// with one is written escaped.)
bool HeaderWritable(const LibraryIndex& library) {
    for (const std::string& name : library.previousNames) {
        if (HoldsLineBreak(name)) return false;
    }
    return true;
}

// The piece size of index writing, and of reading (larger: its records are parsed a piece at a time,
// by several threads when there are many).
constexpr size_t kChunkBytes = 1 << 20;
constexpr size_t kReadPieceBytes = 4 << 20;

// Large libraries are formatted by several threads, each a run of this many records at a time (about a
// megabyte of text); smaller ones on the calling thread, where starting threads would cost more.
constexpr size_t kPieceRecords = 2048;
constexpr size_t kParallelRecords = 4 * kPieceRecords;
constexpr unsigned kMaxFormatThreads = 3;

// How many threads format or parse a large index: a few, never more than the machine has.
unsigned IndexThreads() { return std::min(kMaxFormatThreads, std::max(1u, std::thread::hardware_concurrency())); }

// The header lines of the index, for `records` records, at `out` (room from HeaderRoom); returns the end.
size_t HeaderRoom(const LibraryIndex& library) {
    size_t room = 256 + 2 * library.folder.size();
    for (const std::string& name : library.previousNames) room += kPreviousNameKey.size() + name.size() + 1;
    return room;
}

char* PutHeader(char* out, const LibraryIndex& library, size_t records) {
    const auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    put(kFormatLine);
    out = PutInteger(out, kLibraryIndexVersion);
    *out++ = '\n';
    if (HoldsLineBreak(library.folder)) {
        put(kEscapedFolderKey);
        out = PutEscaped(out, library.folder);
    } else {
        put(kFolderKey);
        put(library.folder);
    }
    *out++ = '\n';
    put(kFilesKey);
    out = PutInteger(out, records);
    *out++ = '\n';
    if (library.scanned > 0) {
        put(kScannedKey);
        out = PutInteger(out, library.scanned);
        *out++ = '\n';
    }
    if (library.savedPalette) {
        put(kSavedPaletteKey);
        put(" 1\n");
    }
    if (library.paletteInterpret != 0) {
        put(kPaletteInterpretKey);
        out = PutInteger(out, library.paletteInterpret);
        *out++ = '\n';
    }
    if (library.mmDisableGrouping) {
        put(kDisableGroupingKey);
        put(" 1\n");
    }
    for (const std::string& name : library.previousNames) {
        put(kPreviousNameKey);
        put(name);
        *out++ = '\n';
    }
    return out;
}

// The records [begin, end) of `files` into `buffer`, grown to room for all of them first; the text's size.
size_t FormatRecords(const std::vector<LibraryFile>& files, size_t begin, size_t end, std::vector<char>& buffer) {
    size_t room = 0;
    for (size_t i = begin; i < end; ++i) {
        if (Writable(files[i])) room += RecordRoom(files[i]);
    }
    if (buffer.size() < room) buffer.resize(room);
    char* const start = buffer.data();
    char* out = start;
    for (size_t i = begin; i < end; ++i) {
        if (Writable(files[i])) out = PutRecord(out, files[i]);
    }
    return static_cast<size_t>(out - start);
}

// Formats the records on `threads` workers in runs of kPieceRecords, and hands the runs to `emit` in
// order on the calling thread. Each run goes into one of a few buffers that are reused round the ring,
// so the memory stays a few megabytes and warm however large the library is; a worker waits for its
// buffer to be handed on before it formats into it. Stops when `emit` returns false.
template <typename Emit>
bool FormatRecordsInParallel(const std::vector<LibraryFile>& files, unsigned threads, Emit& emit) {
    struct Slot {
        std::vector<char> buffer;
        size_t length = 0;
        size_t readyPiece = SIZE_MAX;  // the run whose text the buffer holds
        size_t freeFor = 0;            // the run that may be formatted into it next
    };
    const size_t pieces = (files.size() + kPieceRecords - 1) / kPieceRecords;
    std::vector<Slot> slots(2 * static_cast<size_t>(threads));
    for (size_t i = 0; i < slots.size(); ++i) slots[i].freeFor = i;
    std::mutex mutex;
    std::condition_variable slotFreed;
    std::condition_variable pieceReady;
    bool stopped = false;
    bool failed = false;  // a worker could not format its run
    size_t nextPiece = 0;

    const auto work = [&] {
        std::vector<char> scratch;
        for (;;) {
            size_t piece = 0;
            Slot* slot = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (stopped || nextPiece >= pieces) return;
                piece = nextPiece++;
                slot = &slots[piece % slots.size()];
                slotFreed.wait(lock, [&] { return stopped || slot->freeFor == piece; });
                if (stopped) return;
                scratch.swap(slot->buffer);  // formatted outside the lock, into the slot's own memory
            }
            const size_t begin = piece * kPieceRecords;
            size_t length = 0;
            try {
                length = FormatRecords(files, begin, std::min(files.size(), begin + kPieceRecords), scratch);
            } catch (const std::bad_alloc&) {
                // No room for the run's text: the write stops, and the index is not replaced.
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    scratch.swap(slot->buffer);
                    stopped = true;
                    failed = true;
                }
                pieceReady.notify_all();
                slotFreed.notify_all();
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                scratch.swap(slot->buffer);
                slot->length = length;
                slot->readyPiece = piece;
            }
            pieceReady.notify_all();
        }
    };

    std::vector<std::thread> workers;
    workers.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer workers than asked for still finish the work; with none, it is done here.
    }
    if (workers.empty()) {
        std::vector<char> buffer;
        for (size_t begin = 0; begin < files.size(); begin += kPieceRecords) {
            const size_t length = FormatRecords(files, begin, std::min(files.size(), begin + kPieceRecords), buffer);
            if (!emit(std::string_view(buffer.data(), length))) return false;
        }
        return true;
    }

    bool ok = true;
    for (size_t piece = 0; piece < pieces && ok; ++piece) {
        Slot& slot = slots[piece % slots.size()];
        {
            std::unique_lock<std::mutex> lock(mutex);
            pieceReady.wait(lock, [&] { return slot.readyPiece == piece || failed; });
            if (slot.readyPiece != piece) {
                ok = false;
                break;
            }
        }
        // The slot is the writer's until it is handed on: no worker touches it before freeFor names its run.
        ok = emit(std::string_view(slot.buffer.data(), slot.length));
        {
            std::lock_guard<std::mutex> lock(mutex);
            slot.freeFor = piece + slots.size();
            if (!ok) stopped = true;
        }
        slotFreed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;  // a write that ended early leaves runs nobody will take
    }
    slotFreed.notify_all();
    for (std::thread& worker : workers) worker.join();
    return ok;
}

// Formats the index text in pieces of about kChunkBytes and hands each to `emit` (which returns false to
// stop). Each column is formatted straight into a buffer that has room for the whole record, checked once
// per record; the buffer stays small and warm in the cache however large the library is.
template <typename Emit>
bool FormatIndex(const LibraryIndex& library, Emit&& emit) {
    size_t records = 0;
    size_t largestRecord = 0;
    for (const LibraryFile& file : library.files) {
        if (!Writable(file)) continue;
        ++records;
        largestRecord = std::max(largestRecord, RecordRoom(file));
    }
    const unsigned threads = IndexThreads();
    if (records >= kParallelRecords && threads > 1) {
        std::vector<char> header(HeaderRoom(library));
        const char* const end = PutHeader(header.data(), library, records);
        if (!emit(std::string_view(header.data(), static_cast<size_t>(end - header.data())))) return false;
        return FormatRecordsInParallel(library.files, threads, emit);
    }

    const size_t room = std::max(HeaderRoom(library), kChunkBytes + largestRecord);
    const std::unique_ptr<char[]> buffer(new char[room]);
    char* const start = buffer.get();
    char* out = PutHeader(start, library, records);
    for (const LibraryFile& file : library.files) {
        if (!Writable(file)) continue;
        if (static_cast<size_t>(out - start) + RecordRoom(file) > room) {
            if (!emit(std::string_view(start, static_cast<size_t>(out - start)))) return false;
            out = start;
        }
        out = PutRecord(out, file);
    }
    return emit(std::string_view(start, static_cast<size_t>(out - start)));
}

// Writes all bytes to the descriptor; 0, or the error number of the failed write.
int WriteAllBytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (wrote == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(wrote));
    }
    return 0;
}

}  // namespace

bool BuildLibraryIndexText(const LibraryIndex& library, std::string& text) {
    if (!HeaderWritable(library)) return false;
    text.clear();
    return FormatIndex(library, [&text](std::string_view piece) {
        text.append(piece);
        return true;
    });
}

bool WriteLibraryIndex(const LibraryIndex& library, const std::string& path, std::string* error) {
    if (path.empty()) {
        if (error != nullptr) *error = "no index file was named";
        return false;
    }
    if (!HeaderWritable(library)) {
        if (error != nullptr) *error = "an earlier name of the library holds a line break";
        return false;
    }
    // The file is made as every atomic text write makes it (a temporary beside the target, flushed,
    // renamed over it, the folder flushed; removed on any failure), with the text streamed into the
    // temporary piece by piece instead of being held whole: a large library is tens of megabytes, and
    // faulting in a fresh buffer of that size costs more than formatting the records.
    const AtomicWriteResult result = CreateFileSafely(path, PlaceMode::ReplaceExisting, [&library](int fd) {
        int failure = 0;
        off_t written = 0;
        const bool complete = FormatIndex(library, [fd, &failure, &written](std::string_view piece) {
            failure = WriteAllBytes(fd, piece);
            if (failure != 0) return false;
#if defined(__linux__)
            // Start writing this piece back now, so the disk works while the next piece is formatted and
            // the flush before the rename has little left to wait for. Only a hint: the flush still
            // decides durability, and a failure here changes nothing.
            sync_file_range(fd, written, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
#endif
            written += static_cast<off_t>(piece.size());
            return true;
        });
        // Text that could not be formatted fails the write as a failed disk write does.
        return failure != 0 || complete ? failure : ENOMEM;
    });
    if (!result.Placed() && error != nullptr) {
        // The index folder that could not be made (a read-only home) is the cause of a file that could
        // not be created in it.
        const int folder = result.stage == AtomicWriteStage::Open && result.error == ENOENT ? FolderFailureOf(path) : 0;
        const int cause = folder != 0 ? folder : result.error;
        *error = cause == ENOSPC ? std::string("no space left on the device") : SystemErrorText(cause);
    }
    return result.Placed();
}

// [SECTION] Reading

namespace {

// A descriptor of the regular file at `path` (never blocking on a FIFO), or -1; `size` gets its size.
int OpenRegularFile(const std::string& path, size_t& size) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    size = static_cast<size_t>(info.st_size);
    return fd;
}

// The records of a large library fill tens of megabytes that are all written at once; where the system
// offers large pages on request, that memory is asked for in them, so filling it takes a few faults
// instead of one per small page. Only a hint: a system without them ignores it.
void AdviseLargePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kLargePage = uintptr_t{1} << 21;
    if (bytes < 4 * kLargePage) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kLargePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The leading decimal digits of a header value; false when it does not begin with a number.
template <typename T>
bool ParseLeading(std::string_view text, T& value) {
    T parsed = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (result.ec != std::errc()) return false;
    value = parsed;
    return true;
}

// The version a format line gives, or `current` when its number is bad. Versions below the oldest read
// as the oldest, above the newest as the newest.
int32_t FormatLineVersion(std::string_view line, int32_t current) {
    int32_t number = 0;
    if (!ParseLeading(line.substr(kFormatLine.size()), number)) return current;
    return std::clamp(number, kOldestVersion, kLibraryIndexVersion);
}

void ApplyHeaderLine(std::string_view line, LibraryIndex& out, int32_t& version) {
    if (StartsWith(line, kFormatLine)) {
        version = FormatLineVersion(line, version);
    } else if (StartsWith(line, kFolderKey)) {
        out.folder.assign(line.substr(kFolderKey.size()));
    } else if (StartsWith(line, kEscapedFolderKey)) {
        out.folder = UnescapeIndexField(line.substr(kEscapedFolderKey.size()));
    } else if (StartsWith(line, kFilesKey)) {
        // The count is for people reading the file; the records say how many there are.
    } else if (StartsWith(line, kScannedKey)) {
        ParseLeading(line.substr(kScannedKey.size()), out.scanned);
    } else if (StartsWith(line, kSavedPaletteKey)) {
        out.savedPalette = 1;
    } else if (StartsWith(line, kPaletteInterpretKey)) {
        // Taken as written: every reader of an interpretation treats a value it does not know as Auto.
        ParseLeading(line.substr(kPaletteInterpretKey.size()), out.paletteInterpret);
    } else if (StartsWith(line, kDisableGroupingKey)) {
        out.mmDisableGrouping = 1;
    } else if (StartsWith(line, kPreviousNameKey)) {
        out.previousNames.emplace_back(line.substr(kPreviousNameKey.size()));
    }
}

// The text of an escaped column; most hold no backslash and are taken as they are.
void AssignUnescaped(std::string& out, std::string_view text) {
    if (text.find('\\') == std::string_view::npos) {
        out.assign(text);
    } else {
        out = UnescapeIndexField(text);
    }
}

// One record line of `version` into `file`; false when the line is no record (an empty path). A line
// shorter than its version reads as far as it goes: every numeric column it lacks gives 0 (columns 3 to
// 29) or keeps its default (the later ones), the text columns it lacks are empty. Editors that trim
// trailing tabs leave such lines of records with no keywords.
//
// Numbers are kept as written. The only values not taken are those no number of the field could hold: a
// token that is not a whole number, out of the field's range, or (columns 3 to 29) not finite gives 0.
// Nothing reads these fields in a way a written value could make unsafe: the pitch fields (a note of any
// value, cents with no pitch) are only shown and compared, and the interpretation and layout codes are
// compared with the values they know, any other acting as Auto or "not known".
bool ParseRecord(std::string_view line, int32_t version, LibraryFile& file) {
    size_t at = 0;
    AssignUnescaped(file.path, NextToken(line, at));
    if (file.path.empty()) return false;
    AssignUnescaped(file.stem, NextToken(line, at));

    const std::string_view durationToken = NextToken(line, at);
    float duration = 0.0f;
    file.duration = ParseFiniteFloat(durationToken, duration) ? duration : 0.0f;
    file.sampleRate = ReadFloatColumn(line, at);
    file.channels = ReadIntColumn(line, at);
    file.bitDepth = ReadIntColumn(line, at);
    for (float& band : file.bandEnergy) band = ReadFloatColumn(line, at);
    file.weight = ReadFloatColumn(line, at);
    file.highShare = ReadFloatColumn(line, at);
    file.brightness = ReadFloatColumn(line, at);
    file.crestDb = ReadFloatColumn(line, at);
    file.peakPosition = ReadFloatColumn(line, at);
    file.zeroCrossingRate = ReadFloatColumn(line, at);
    file.peakToRmsDb = ReadFloatColumn(line, at);
    file.rmsDb = ReadFloatColumn(line, at);
    file.temporalCentroid = ReadFloatColumn(line, at);
    file.spectralFlux = ReadFloatColumn(line, at);
    file.pitchHz = ReadFloatColumn(line, at);
    file.midiNote = ReadIntColumn(line, at);
    file.pitchCents = ReadFloatColumn(line, at);
    file.pitchConfidence = ReadFloatColumn(line, at);
    file.flatness = ReadFloatColumn(line, at);
    file.harmonicity = ReadFloatColumn(line, at);
    file.onsetPosition = ReadFloatColumn(line, at);
    file.attackSeconds = ReadFloatColumn(line, at);

    // The frame count the duration column's digits give at the rounded rate (exact when written from a
    // known count; see the writer).
    double exactDuration = 0.0;
    const int64_t rate = RoundedRate(file.sampleRate);
    if (rate > 0 && ParseWhole(durationToken, exactDuration) && std::isfinite(exactDuration) && exactDuration > 0.0 &&
        exactDuration * static_cast<double>(rate) < 9.0e18) {
        file.frameCount = std::llround(exactDuration * static_cast<double>(rate));
    }

    // A column that is missing or not a number leaves its field as it was made.
    if (version >= 4) {
        file.fileId.assign(NextToken(line, at));
        ParseWholeHex(NextToken(line, at), file.contentHash);
        ParseWhole(NextToken(line, at), file.fileSize);
    }
    if (version >= 5) ParseWhole(NextToken(line, at), file.mtime);
    if (version >= 6) ParseWhole(NextToken(line, at), file.groupId);
    if (version >= 7) ParseWhole(NextToken(line, at), file.layoutCode);
    if (version >= 8) ParseWhole(NextToken(line, at), file.interpretOverride);
    if (version >= 9) AssignUnescaped(file.description, NextToken(line, at));
    // The rest of the line; a column missing before it left the position past the end.
    const std::string_view rest = at <= line.size() ? line.substr(at) : std::string_view();
    AssignUnescaped(version >= 9 ? file.keywords : file.description, rest);
    return true;
}

// Lines a parsing thread takes at a time.
constexpr size_t kParseBatch = 256;

// Joins the threads when it goes, so work that fails on the calling thread never leaves one running.
struct JoinOnExit {
    std::vector<std::thread>& threads;
    ~JoinOnExit() {
        for (std::thread& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }
};

// The records an index is likely to hold, for the room made before reading: the count its "# files: "
// line gives (among the header and blank lines at the start of `text`), but never more than a file of
// that size could hold at a short record's length, so a damaged count cannot ask for a great deal of
// memory; a guess from the size when the line is missing.
size_t ExpectedRecords(std::string_view text, size_t fileSize) {
    constexpr size_t kShortRecordBytes = 160;  // a short path and most descriptors 0
    constexpr size_t kTypicalRecordBytes = 320;
    size_t at = 0;
    while (at < text.size() && (text[at] == '#' || text[at] == '\n' || text[at] == '\r')) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        size_t count = 0;
        if (StartsWith(line, kFilesKey) && ParseLeading(line.substr(kFilesKey.size()), count)) {
            return std::min(count, fileSize / kShortRecordBytes + 1);
        }
        at = end + 1;
    }
    return fileSize / kTypicalRecordBytes;
}

// Registers the identities of the records read with the identity cache, in file order, on a thread of its
// own while the reader goes on with later chunks of the file: the cache takes one record at a time under its lock,
// which is the longest single part of reading a large index. Small indexes, and any when no thread can be
// started, are registered on the reader's thread.
//
// The reader offers the records [0, end), each with its reference prepared by the thread that parsed it,
// once they are complete, and leaves them in place (their vectors neither grow past their capacity nor
// move them) until Drain has returned; the registrar reads only their identity, path, hash and size and
// takes the prepared nodes, so later records may be made and grouped meanwhile.
class IdentityRegistrar {
public:
    explicit IdentityRegistrar(FileIdentityCache& cache) : cache_(cache) {}
    IdentityRegistrar(const IdentityRegistrar&) = delete;
    IdentityRegistrar& operator=(const IdentityRegistrar&) = delete;
    ~IdentityRegistrar() { Finish(); }

    // `expected`: the records the whole read is likely to make, room the cache is given at once. On its
    // thread, the registrar first has the records' room (`room`, `bytes`) backed by memory, which the
    // reader would otherwise fault in page by page while it makes them.
    void Start(size_t expected, bool onThread, void* room, size_t bytes) {
        expected_ = expected;
        if (!onThread) return;
        try {
            thread_ = std::thread([this, room, bytes] {
                PopulateForWriting(room, bytes);
                Run();
            });
        } catch (const std::system_error&) {
            // Registered on the reader's thread instead.
        }
    }

    void Offer(const LibraryFile* files, PreparedFileRef* prepared, size_t end) {
        if (!thread_.joinable()) {
            Register(files, prepared, registered_, end);
            registered_ = end;
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            files_ = files;
            prepared_ = prepared;
            offered_ = end;
        }
        wake_.notify_one();
    }

    // Returns once every offered record is registered; the records may move after it.
    void Drain() {
        if (!thread_.joinable()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        caughtUp_.wait(lock, [this] { return registered_ >= offered_; });
    }

    // Registers whatever is offered and ends the thread.
    void Finish() {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return registered_ < offered_ || finishing_; });
            if (registered_ >= offered_) return;  // finishing with nothing left
            const LibraryFile* const files = files_;
            PreparedFileRef* const prepared = prepared_;
            const size_t begin = registered_;
            const size_t end = offered_;
            lock.unlock();
            Register(files, prepared, begin, end);
            lock.lock();
            registered_ = end;
            caughtUp_.notify_all();
        }
    }

    // One acquisition of the cache's lock per run of records; room is made for all of them the first time,
    // so the cache never grows step by step. New identities only link in their prepared nodes: the lock
    // is never held for an allocation of theirs.
    void Register(const LibraryFile* files, PreparedFileRef* prepared, size_t begin, size_t end) {
        if (begin >= end) return;
        const std::lock_guard<std::mutex> lock(cache_.mutex);
        if (!reserved_) {
            ReserveFileRefs(cache_, std::max(end, expected_));
            reserved_ = true;
        }
        for (size_t i = begin; i < end; ++i) {
            const LibraryFile& file = files[i];
            RegisterPreparedFileRefLocked(cache_, prepared[i], file.fileId, file.path, file.contentHash, file.fileSize);
        }
    }

    FileIdentityCache& cache_;
    size_t expected_ = 0;
    bool reserved_ = false;  // the registering thread's alone
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable caughtUp_;
    const LibraryFile* files_ = nullptr;
    PreparedFileRef* prepared_ = nullptr;
    size_t offered_ = 0;
    size_t registered_ = 0;
    bool finishing_ = false;
    std::thread thread_;
};

// The record lines `lines` of `version` parsed onto the end of `files`, in order, each record's identity
// prepared for the cache at the same place of `prepared`; lines that are no record leave nothing. Large
// runs are parsed by a few threads at once (this one among them), in batches each takes in turn, into
// records that are made in place first so no record is moved afterwards. Records before the run are
// neither read nor moved, so the identity registrar may be reading them. The parsing threads also clear
// each record's group fields and add its sibling candidate, if any, to `candidates` (in no particular
// order), so grouping after the read has only the candidates to sort. False when lines that were no
// record were taken out: records then moved, and the candidates of this run name the wrong ones.
bool ParseRecordLines(const std::vector<std::string_view>& lines, int32_t version, std::vector<LibraryFile>& files,
                      std::vector<PreparedFileRef>& prepared, std::vector<SiblingCandidate>& candidates) {
    const size_t first = files.size();
    files.resize(first + lines.size());
    prepared.resize(first + lines.size());
    std::vector<char> parsed(lines.size(), 0);
    std::atomic<size_t> next{0};
    std::mutex candidatesMutex;
    const auto parseBatches = [&] {
        FileRefPreparer preparer;
        std::vector<SiblingCandidate> found;
        for (;;) {
            const size_t begin = next.fetch_add(kParseBatch, std::memory_order_relaxed);
            if (begin >= lines.size()) break;
            const size_t end = std::min(lines.size(), begin + kParseBatch);
            for (size_t i = begin; i < end; ++i) {
                LibraryFile& file = files[first + i];
                parsed[i] = ParseRecord(lines[i], version, file) ? 1 : 0;
                if (!parsed[i]) continue;
                prepared[first + i] = preparer.Prepare(file.fileId, file.path, file.contentHash, file.fileSize);
                file.groupId = 0;  // grouping decides these after the read
                file.groupChannel = -1;
                SiblingCandidate candidate;
                if (SiblingCandidateOf(file, first + i, candidate)) found.push_back(candidate);
            }
        }
        const std::lock_guard<std::mutex> lock(candidatesMutex);
        candidates.insert(candidates.end(), found.begin(), found.end());
    };

    const unsigned threads = lines.size() >= kParallelRecords ? IndexThreads() : 1;
    std::vector<std::thread> workers;
    {
        const JoinOnExit joiner{workers};
        try {
            for (unsigned i = 1; i < threads; ++i) workers.emplace_back(parseBatches);
        } catch (const std::system_error&) {
            // A thread that cannot start leaves its batches to the others and to this one.
        }
        parseBatches();
    }

    // Lines that were no record are taken out again, keeping the order of the others.
    if (std::find(parsed.begin(), parsed.end(), 0) == parsed.end()) return true;
    {
        size_t kept = first;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!parsed[i]) continue;
            if (kept != first + i) {
                files[kept] = std::move(files[first + i]);
                prepared[kept] = std::move(prepared[first + i]);
            }
            ++kept;
        }
        files.resize(kept);
        prepared.resize(kept);
    }
    return false;
}

}  // namespace

bool ReadLibraryIndex(const std::string& path, LibraryIndex& out) {
    size_t fileSize = 0;
    const int fd = OpenRegularFile(path, fileSize);
    if (fd < 0) return false;

    // Header lines are applied as they come; record lines are gathered a piece of the file at a time and
    // parsed together, in runs that each have one format version: a format line that changes the version
    // first has the lines gathered before it parsed with the version they were met under. Each run's
    // records are handed to the registrar once made, and registered while later runs are read.
    int32_t version = kOldestVersion;  // a file without a format line is of the oldest version
    std::vector<PreparedFileRef> prepared;  // beside out.files, record for record; outlives the registrar
    IdentityRegistrar registrar(GetFileIdentityCache());
    std::vector<std::string_view> recordLines;
    // Sibling candidates found while parsing; they hold on while no record has moved since.
    std::vector<SiblingCandidate> candidates;
    bool candidatesHold = true;
    const auto parseGathered = [&] {
        if (recordLines.empty()) return;
        // Records the registrar may be reading must stay where they are: growing past the room made moves
        // them, so that waits for the registrar first.
        if (out.files.size() + recordLines.size() > std::min(out.files.capacity(), prepared.capacity())) {
            registrar.Drain();
        }
        const LibraryFile* const room = out.files.data();
        const bool earlierRecords = !out.files.empty();
        const bool inPlace = ParseRecordLines(recordLines, version, out.files, prepared, candidates);
        candidatesHold = candidatesHold && inPlace && (!earlierRecords || room == out.files.data());
        recordLines.clear();
        registrar.Offer(out.files.data(), prepared.data(), out.files.size());
    };
    const auto handleLine = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') {
            if (!recordLines.empty() && StartsWith(line, kFormatLine) && FormatLineVersion(line, version) != version) {
                parseGathered();
            }
            ApplyHeaderLine(line, out, version);
            return;
        }
        recordLines.push_back(line);
    };

    // Read piece by piece: an index can be tens of megabytes, and holding it whole would only cost memory.
    // A smaller file gets a buffer of its own size and one byte more, so the read that finds its end needs no
    // larger one (the buffer still doubles for a file that grew since it was measured): a library of a few
    // records no longer zero-fills the whole piece on every read.
    std::vector<char> buffer(std::min(fileSize + 1, kReadPieceBytes));
    size_t filled = 0;  // bytes in the buffer
    size_t begin = 0;   // first byte not yet handled
    bool started = false;
    bool readFailed = false;
    for (bool atEnd = false; !atEnd;) {
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, filled - begin);
            filled -= begin;
            begin = 0;
        }
        if (filled == buffer.size()) buffer.resize(buffer.size() * 2);  // a line longer than the buffer
        const ssize_t got = read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            readFailed = true;
            break;
        }
        atEnd = got == 0;
        filled += static_cast<size_t>(got);
        if (!atEnd && filled < buffer.size()) continue;  // a short read: fill the piece first
        const std::string_view text(buffer.data(), filled);
        if (!started) {
            started = true;
            if (StartsWith(text, kByteOrderMark)) begin = kByteOrderMark.size();
            const size_t expected = ExpectedRecords(text.substr(begin), fileSize);
            out.files.clear();
            out.files.reserve(expected);
            prepared.reserve(out.files.capacity());
            const size_t bytes = out.files.capacity() * sizeof(LibraryFile);
            AdviseLargePages(out.files.data(), bytes);
            registrar.Start(expected, expected >= kParallelRecords, out.files.data(), bytes);
        }
        for (;;) {
            const size_t end = text.find('\n', begin);
            if (end == std::string_view::npos) {
                if (atEnd && begin < filled) {
                    handleLine(text.substr(begin));
                    begin = filled;
                }
                break;
            }
            handleLine(text.substr(begin, end - begin));
            begin = end + 1;
        }
        parseGathered();
    }
    close(fd);

    // Siblings are grouped while the last identities are registered: grouping writes only the group
    // fields, which registering never reads.
    if (!readFailed) {
        if (out.mmDisableGrouping) {
            for (LibraryFile& file : out.files) {
                file.groupId = 0;
                file.groupChannel = -1;
            }
        } else if (candidatesHold) {
            GroupSiblingCandidates(out.files, candidates);
        } else {
            GroupMultiMonoSiblings(out);
        }
    }
    registrar.Finish();
    if (readFailed) return false;
    out.name = std::filesystem::path(path).stem().string();
    return !out.files.empty() || !out.folder.empty();
}
