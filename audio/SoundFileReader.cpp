#include "audio/SoundFileReader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/AudioEngine.h"
#include "audio/Resample.h"
#include "audio/SoundFileSupport.h"
#include "library/ChannelInterpretation.h"
#include "model/LayerResult.h"

namespace {

// The longest output the resamplers take.
constexpr sf_count_t kMaxOutputFrames = std::numeric_limits<int32_t>::max();

// ---- status -----------------------------------------------------------------------------------------------

// The system's text for an errno value, written into `buffer` (strerror_r, either flavour).
[[maybe_unused]] const char* PickErrorText(int result, const char* buffer) { return result == 0 ? buffer : "unknown error"; }
[[maybe_unused]] const char* PickErrorText(const char* text, const char*) { return text; }
const char* ErrorText(int error, char* buffer, size_t size) {
    buffer[0] = '\0';
    return PickErrorText(strerror_r(error, buffer, size), buffer);
}

// Written without allocating, so that a read which ran out of memory can still say so.
thread_local char tStatus[160] = "";
// The errno behind tStatus when opening or reading the file failed with an error (SoundFileReadStatusError).
thread_local int tStatusError = 0;

constexpr const char* kNotOpened = "Sound file could not be opened";
constexpr const char* kNoAudio = "Sound file holds no audio";
constexpr const char* kUnreadable = "Sound file could not be read";
constexpr const char* kOutsideFile = "Requested region lies outside the sound file";
constexpr const char* kLayoutRefused = "Sound file channel layout is not supported here";
constexpr const char* kTooLong = "Requested region is too long to read at once";
constexpr const char* kNoMemory = "Not enough memory to read the sound file";
constexpr const char* kTooShort = "Requested region is shorter than one frame";
constexpr const char* kLayerTooShort = "Layer is shorter than one frame";

bool Fail(const char* text) {
    std::snprintf(tStatus, sizeof tStatus, "%s", text);
    tStatusError = 0;
    return false;
}

// "Sound file could not be read: Input/output error": a read that failed with `error` (an errno value).
bool FailRead(int error) {
    char cause[96];
    std::snprintf(tStatus, sizeof tStatus, "%s: %s", kUnreadable, ErrorText(error, cause, sizeof cause));
    tStatusError = error;
    return false;
}

// "Sound file could not be opened", with the system's cause when opening or reading it failed.
bool FailOpen() {
    const int error = SoundFileOpenError();
    if (error == 0) {
        return Fail(kNotOpened);
    }
    char cause[96];
    std::snprintf(tStatus, sizeof tStatus, "%s: %s", kNotOpened, ErrorText(error, cause, sizeof cause));
    // A missing file is no read failure (as for SoundFileReadFailure).
    tStatusError = error != ENOENT && error != ENOTDIR ? error : 0;
    return false;
}

bool RefuseRate(const char* whose, int64_t rate) {
    std::snprintf(tStatus, sizeof tStatus, "%s sample rate %lld Hz is outside the supported range (%d to %d Hz)",
                  whose, static_cast<long long>(rate), kMinSoundFileRate, kMaxSoundFileRate);
    tStatusError = 0;
    return false;
}

bool CheckTargetRate(int32_t targetRate) { return RateSupported(targetRate) || RefuseRate("Requested", targetRate); }

// Frames, channels and a rate the readers take.
bool CheckFacts(const SF_INFO& info) {
    if (info.frames < 1 || info.channels < 1) {
        return Fail(kNoAudio);
    }
    return RateSupported(info.samplerate) || RefuseRate("Sound file", info.samplerate);
}

// Runs one reader: clears the status, and turns an allocation that fails anywhere inside it (the vectors,
// the resamplers, the layout) into a false result. The file handles close on the way out.
template <typename Read>
bool Guarded(Read read) {
    ClearSoundFileReadStatus();
    try {
        return read();
    } catch (const std::bad_alloc&) {
        return Fail(kNoMemory);
    } catch (const std::length_error&) {
        return Fail(kNoMemory);
    }
}

// ---- opening and regions ------------------------------------------------------------------------------------

// Opened with frames and a supported rate, or null with the status set.
SoundFile OpenChecked(const std::string& path, SF_INFO& info) {
    SoundFile file(OpenSoundFile(path, info));
    if (!file) {
        FailOpen();
    } else if (!CheckFacts(info)) {
        file.reset();
    }
    return file;
}

int32_t ClampToInt32(sf_count_t value) {
    return static_cast<int32_t>(std::clamp<sf_count_t>(value, 0, std::numeric_limits<int32_t>::max()));
}

// The frames a reader with handles takes: from `startFrame`, `frames` long, and how far before the start
// of the request the first one lies (seconds).
struct Region {
    sf_count_t startFrame = 0;
    sf_count_t frames = 0;
    double leadSeconds = 0.0;
};

bool RegionWithHandles(const SF_INFO& info, float start, float duration, float headHandle, float tailHandle,
                       Region& region) {
    const double rate = info.samplerate;
    const double headStart = std::max(static_cast<double>(start) - static_cast<double>(headHandle), 0.0);
    const double endTime = std::min(static_cast<double>(start) + static_cast<double>(duration) +
                                        static_cast<double>(tailHandle),
                                    static_cast<double>(info.frames) / rate);
    if (!std::isfinite(headStart) || std::isnan(endTime)) {
        return false;
    }
    region.startFrame = FramesAt(headStart, rate);
    const sf_count_t endFrame = std::min(FramesAt(endTime, rate), info.frames);
    region.frames = endFrame - region.startFrame;
    region.leadSeconds = static_cast<double>(start) - headStart;
    return region.frames >= 1;
}

bool SeekTo(SNDFILE* file, sf_count_t frame) {
    return frame <= 0 || sf_seek(file, frame, SEEK_SET) == frame;
}

// ---- reading ------------------------------------------------------------------------------------------------

// An empty vector with room for `reserve` samples.
void StartChannel(std::vector<float>& samples, sf_count_t reserve) {
    samples.clear();
    samples.reserve(static_cast<size_t>(reserve));
}

// Resizes to `size` samples as frames arrive, doubling the room when it runs out but never past `limit`
// (the region's length): a header that claims more frames than the file delivers costs no memory, and a
// region longer than the first reserve ends up in a vector of about its own size.
void GrowTo(std::vector<float>& samples, sf_count_t size, sf_count_t limit) {
    const auto wanted = static_cast<size_t>(size);
    if (wanted > samples.capacity()) {
        const size_t doubled = std::min(static_cast<size_t>(std::max(limit, size)), 2 * samples.capacity());
        samples.reserve(std::max(wanted, doubled));
    }
    samples.resize(wanted);
}

// A read that came up short: the end of the file, or an error of the file's reads (a failing disk), which
// fails the read with its cause. True for an error.
bool ReadFailed(SNDFILE* file) {
    const int error = SoundFileReadError(file);
    return error != 0 && !FailRead(error);
}

// Up to `frames` frames of a one-channel file straight into `out`: one libsndfile call for a region within
// the first reserve (all of it for an uncompressed file), more as the vector grows. Returns the frames read,
// or -1 (`out` emptied, the status set) when a read failed.
sf_count_t ReadStraight(SNDFILE* file, sf_count_t frames, std::vector<float>& out) {
    StartChannel(out, FirstReserve(file, 1, frames));
    sf_count_t done = 0;
    while (done < frames) {
        const auto room = static_cast<sf_count_t>(out.capacity()) - done;
        const sf_count_t want = std::min(frames - done, std::max(room, kChunkSamples));
        GrowTo(out, done + want, frames);
        const sf_count_t got = std::max<sf_count_t>(sf_readf_float(file, out.data() + done, want), 0);
        done += got;
        if (got < want) {
            break;
        }
    }
    if (done < frames && ReadFailed(file)) {
        out.clear();
        return -1;
    }
    out.resize(static_cast<size_t>(done));
    return done;
}

// Reads up to `frames` frames in chunks and hands each interleaved chunk to `take(samples, count, at)`,
// `at` being the frame offset of the chunk within the region. Returns the frames read, or -1 (the status
// set) when a read failed.
template <typename Take>
sf_count_t ReadInChunks(SNDFILE* file, int channels, sf_count_t frames, Take take) {
    const sf_count_t chunkFrames = std::max<sf_count_t>(1, kChunkSamples / channels);
    // One chunk's worth per thread, kept between reads: at most kChunkSamples floats (or one frame of a
    // file with more channels than that).
    thread_local std::vector<float> scratch;
    const auto needed = static_cast<size_t>(std::min(chunkFrames, frames) * channels);
    if (scratch.size() < needed) {
        scratch.resize(needed);
    }
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t want = std::min(chunkFrames, frames - done);
        const sf_count_t got = sf_readf_float(file, scratch.data(), want);
        if (got <= 0) {
            break;
        }
        take(scratch.data(), got, done);
        done += got;
        if (got < want) {
            break;
        }
    }
    return done < frames && ReadFailed(file) ? -1 : done;
}

template <int Stride>
void GatherStrided(const float* source, sf_count_t count, float* target) {
    for (sf_count_t i = 0; i < count; ++i) {
        target[i] = source[i * Stride];
    }
}

// Copies one channel out of `count` interleaved frames. A stride known at compile time lets the compiler
// vectorise the common layouts.
void CopyChannel(const float* samples, int channels, int channel, sf_count_t count, float* target) {
    const float* source = samples + channel;
    switch (channels) {
    case 2:
        GatherStrided<2>(source, count, target);
        break;
    case 4:
        GatherStrided<4>(source, count, target);
        break;
    case 6:
        GatherStrided<6>(source, count, target);
        break;
    case 8:
        GatherStrided<8>(source, count, target);
        break;
    default:
        for (sf_count_t i = 0; i < count; ++i) {
            target[i] = source[i * channels];
        }
        break;
    }
}

// Every channel into its own vector; the vectors end up as long as what was read (empty after a failed
// read, which returns -1).
sf_count_t ReadChannels(SNDFILE* file, int channels, sf_count_t frames, std::vector<std::vector<float>>& out) {
    out.resize(static_cast<size_t>(channels));
    if (channels == 1) {
        return ReadStraight(file, frames, out[0]);
    }
    const sf_count_t reserve = FirstReserve(file, channels, frames);
    for (std::vector<float>& channel : out) {
        StartChannel(channel, reserve);
    }
    const sf_count_t read = ReadInChunks(file, channels, frames, [&out, channels, frames](
                                                                     const float* samples, sf_count_t count,
                                                                     sf_count_t at) {
        for (int c = 0; c < channels; ++c) {
            std::vector<float>& channel = out[static_cast<size_t>(c)];
            GrowTo(channel, at + count, frames);
            CopyChannel(samples, channels, c, count, channel.data() + at);
        }
    });
    for (std::vector<float>& channel : out) {
        channel.resize(static_cast<size_t>(std::max<sf_count_t>(read, 0)));
    }
    return read;
}

// Channels 0 and 1 only (the rest of each frame is skipped).
sf_count_t ReadFirstTwo(SNDFILE* file, int channels, sf_count_t frames, std::vector<float>& left,
                        std::vector<float>& right) {
    const sf_count_t reserve = FirstReserve(file, channels, frames);
    StartChannel(left, reserve);
    StartChannel(right, reserve);
    const sf_count_t read = ReadInChunks(file, channels, frames, [&left, &right, channels, frames](
                                                                     const float* samples, sf_count_t count,
                                                                     sf_count_t at) {
        GrowTo(left, at + count, frames);
        GrowTo(right, at + count, frames);
        CopyChannel(samples, channels, 0, count, left.data() + at);
        CopyChannel(samples, channels, 1, count, right.data() + at);
    });
    left.resize(static_cast<size_t>(std::max<sf_count_t>(read, 0)));
    right.resize(static_cast<size_t>(std::max<sf_count_t>(read, 0)));
    return read;
}

// The plain average of all channels (sum × 1 ÷ channels) per frame.
sf_count_t ReadAveraged(SNDFILE* file, int channels, sf_count_t frames, std::vector<float>& out) {
    if (channels == 1) {
        return ReadStraight(file, frames, out);
    }
    StartChannel(out, FirstReserve(file, channels, frames));
    const float scale = 1.0f / static_cast<float>(channels);
    const sf_count_t read = ReadInChunks(file, channels, frames, [&out, channels, frames, scale](
                                                                     const float* samples, sf_count_t count,
                                                                     sf_count_t at) {
        GrowTo(out, at + count, frames);
        // Channel by channel over the chunk rather than frame by frame: the same additions in the same
        // order, in loops the compiler can vectorise.
        float* target = out.data() + at;
        if (channels == 2) {
            for (sf_count_t i = 0; i < count; ++i) {
                target[i] = (samples[2 * i] + samples[2 * i + 1]) * scale;
            }
            return;
        }
        CopyChannel(samples, channels, 0, count, target);
        for (int c = 1; c < channels; ++c) {
            const float* source = samples + c;
            for (sf_count_t i = 0; i < count; ++i) {
                target[i] += source[i * channels];
            }
        }
        for (sf_count_t i = 0; i < count; ++i) {
            target[i] *= scale;
        }
    });
    out.resize(static_cast<size_t>(std::max<sf_count_t>(read, 0)));
    return read;
}

// trunc(frames × target ÷ rate), exactly. Both rates lie in the supported range, so the product cannot
// overflow for any count of frames that fits in memory.
sf_count_t TruncatedLength(sf_count_t frames, int32_t targetRate, int rate) {
    return frames * targetRate / rate;
}

// Linear resampling of one channel from `rate` to `targetRate`, new length truncated (at most
// kMaxOutputFrames: the callers check).
void ResampleChannelLinear(std::vector<float>& samples, sf_count_t newLength, int rate, int32_t targetRate) {
    if (samples.empty() || newLength < 1) {
        samples.clear();
        return;
    }
    ResampleLinear(ClampToInt32(newLength), static_cast<double>(rate) / static_cast<double>(targetRate), samples);
}

// What the readers with handles share once the file is open: check its frames and rate, take the region,
// seek. `onOpen` sees the file's facts before the region is checked (the stereo flag and channel count are
// reported even when the region is empty).
template <typename OnOpen>
SoundFile PrepareRegion(SoundFile file, const SF_INFO& info, float start, float duration, float headHandle,
                        float tailHandle, Region& region, OnOpen onOpen) {
    if (!file) {
        FailOpen();
        return nullptr;
    }
    if (!CheckFacts(info)) {
        return nullptr;
    }
    onOpen(info);
    if (!RegionWithHandles(info, start, duration, headHandle, tailHandle, region)) {
        Fail(kOutsideFile);
        return nullptr;
    }
    if (!SeekTo(file.get(), region.startFrame)) {
        if (!ReadFailed(file.get())) {
            Fail(kUnreadable);
        }
        return nullptr;
    }
    return file;
}

// Opens the file and prepares the region (see PrepareRegion).
template <typename OnOpen>
SoundFile OpenRegion(const std::string& path, float start, float duration, float headHandle, float tailHandle,
                     int32_t targetRate, SF_INFO& info, Region& region, OnOpen onOpen) {
    if (!CheckTargetRate(targetRate)) {
        return nullptr;
    }
    return PrepareRegion(SoundFile(OpenSoundFile(path, info)), info, start, duration, headHandle, tailHandle, region,
                         onOpen);
}

int32_t PreRollFrames(const Region& region, int rate, int32_t targetRate) {
    const double outputRate = rate != targetRate ? targetRate : rate;
    return ClampToInt32(FramesAt(region.leadSeconds, outputRate));
}

// The length `got` file frames take at the target rate (truncated), or -1 with the status set when that
// is more than the resamplers take.
sf_count_t OutputLength(sf_count_t got, const SF_INFO& info, int32_t targetRate) {
    const sf_count_t length = info.samplerate != targetRate ? TruncatedLength(got, targetRate, info.samplerate) : got;
    if (length > kMaxOutputFrames) {
        Fail(kTooLong);
        return -1;
    }
    return length;
}

// What the readers with handles do once `got` frames of the region are read: close the file, then the
// length the frames take at the target rate (see OutputLength), or -1 with the status set when nothing was
// read, a read failed (`got` -1, the status already set) or the output would be too long.
sf_count_t CloseAndMeasure(SoundFile& file, sf_count_t got, const SF_INFO& info, int32_t targetRate) {
    file.reset();
    if (got < 0) {
        return -1;
    }
    if (got < 1) {
        Fail(kUnreadable);
        return -1;
    }
    return OutputLength(got, info, targetRate);
}

// Every channel of a prepared region; the file is closed once read, then the channels are resampled
// linearly. True when channel 0 is not empty.
bool ReadAllChannels(SoundFile file, const SF_INFO& info, const Region& region, int32_t targetRate,
                     std::vector<std::vector<float>>& channels, int32_t& preRoll) {
    const sf_count_t got = ReadChannels(file.get(), info.channels, region.frames, channels);
    const sf_count_t newLength = CloseAndMeasure(file, got, info, targetRate);
    if (newLength < 0) {
        return false;
    }
    if (info.samplerate != targetRate) {
        for (std::vector<float>& channel : channels) {
            ResampleChannelLinear(channel, newLength, info.samplerate, targetRate);
        }
    }
    preRoll = PreRollFrames(region, info.samplerate, targetRate);
    return (!channels.empty() && !channels[0].empty()) || Fail(kTooShort);
}

}  // namespace

std::string SoundFileReadStatus() { return tStatus; }

int SoundFileReadStatusError() { return tStatusError; }

bool SoundFileShortReadFailed(SNDFILE* file) { return ReadFailed(file); }

void NoteSoundFileOpenFailed() { FailOpen(); }

void ClearSoundFileReadStatus() {
    tStatus[0] = '\0';
    tStatusError = 0;
}

namespace {

// ---- Buffered reads -----------------------------------------------------------------------------------------

// libsndfile reads a file in pieces of a few kilobytes (8 KiB per conversion buffer, a few bytes at a time
// while it parses the header, a seek before many of them), each a system call of its own: a measure of a
// few seconds' region cost a hundred reads, and the builder measures and decodes thousands of regions.
// The files OpenSoundFile opens are read through a buffer of their own instead: libsndfile's pieces are
// copied out of it, seeks only move a position, and one pread fills the buffer. A fill after a seek
// fetches kFirstBlock bytes (a header, or a short region, needs no more), and each fill that carries on
// where the last one ended fetches twice as much as it, up to kReadBlock; a piece at least kReadBlock
// long goes straight into libsndfile's memory.
constexpr sf_count_t kFirstBlock = 16 * 1024;
constexpr sf_count_t kReadBlock = 128 * 1024;

struct BufferedFile {
    int fd = -1;
    int error = 0;  // the errno of the first pread that failed; no read is tried after it
    std::string path;  // as opened, for the record of read failures
    sf_count_t position = 0;
    sf_count_t bufferStart = 0;  // the file offset of buffer[0]
    sf_count_t bufferFill = 0;   // the bytes of the buffer that hold the file
    sf_count_t lastBlock = 0;    // the bytes the last fill asked for
    std::unique_ptr<char[]> buffer;

    BufferedFile(int descriptor, const std::string& opened) : fd(descriptor), path(opened) {}
    ~BufferedFile() { close(fd); }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
};

// The failed reads of sound files by path, each with the errno of the last failure: what an export tells
// about a layer whose file could not be read. Kept for the life of the program (one entry per path that
// ever failed); `any` lets the readers of healthy files skip the lock.
struct ReadFailures {
    std::mutex mutex;
    std::unordered_map<std::string, int> byPath;
    std::atomic<bool> any{false};
};

ReadFailures& Failures() {
    static auto* failures = new ReadFailures();  // never destroyed: a read may fail during exit
    return *failures;
}

void RecordReadFailure(const std::string& path, int error) {
    ReadFailures& failures = Failures();
    try {
        std::lock_guard<std::mutex> lock(failures.mutex);
        failures.byPath[path] = error;
        failures.any.store(true, std::memory_order_release);
    } catch (const std::bad_alloc&) {
        // not remembered: the export then names the file without its cause
    }
}

// Up to `count` bytes at `offset` into `to`: fewer only at the end of the file, or when a read failed
// (`error` then holds its errno). A short read that is no error (a network file system handing over a few
// bytes at a time) is continued.
sf_count_t ReadAt(int fd, char* to, sf_count_t count, sf_count_t offset, int& error) {
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, to + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno != 0 ? errno : EIO;
            break;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

// ReadAt for the buffered file: a failure is kept (and recorded by path), and no read is tried after it,
// so that libsndfile, which takes any short read for the end of the file, stops there and the readers can
// ask why.
sf_count_t ReadFileAt(BufferedFile& file, char* to, sf_count_t count, sf_count_t offset) {
    if (file.error != 0) {
        return 0;
    }
    const sf_count_t got = ReadAt(file.fd, to, count, offset, file.error);
    if (file.error != 0) {
        RecordReadFailure(file.path, file.error);
    }
    return got;
}

// The file's length now, as libsndfile's own descriptor reader asks for it (a file still being written
// grows).
sf_count_t BufferedLength(void* user) {
    struct stat st = {};
    return fstat(static_cast<BufferedFile*>(user)->fd, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : -1;
}

sf_count_t BufferedSeek(sf_count_t offset, int whence, void* user) {
    BufferedFile& file = *static_cast<BufferedFile*>(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) {
        base = file.position;
    } else if (whence == SEEK_END) {
        base = BufferedLength(user);
    } else if (whence != SEEK_SET) {
        return -1;
    }
    if (base < 0 || (offset > 0 && base > std::numeric_limits<sf_count_t>::max() - offset) || base + offset < 0) {
        return -1;  // as lseek refuses a position before the start
    }
    file.position = base + offset;
    return file.position;
}

sf_count_t BufferedTell(void* user) { return static_cast<BufferedFile*>(user)->position; }

sf_count_t BufferedRead(void* to, sf_count_t count, void* user) {
    BufferedFile& file = *static_cast<BufferedFile*>(user);
    char* out = static_cast<char*>(to);
    sf_count_t done = 0;
    while (done < count) {
        const sf_count_t at = file.position;
        if (at >= file.bufferStart && at < file.bufferStart + file.bufferFill) {
            const sf_count_t n = std::min(count - done, file.bufferStart + file.bufferFill - at);
            std::memcpy(out + done, file.buffer.get() + (at - file.bufferStart), static_cast<size_t>(n));
            done += n;
            file.position += n;
            continue;
        }
        if (count - done < kReadBlock && !file.buffer) {
            file.buffer.reset(new (std::nothrow) char[static_cast<size_t>(kReadBlock)]);
        }
        if (count - done >= kReadBlock || !file.buffer) {  // a long piece, or no memory for the buffer
            const sf_count_t got = ReadFileAt(file, out + done, count - done, at);
            done += got;
            file.position += got;
            break;
        }
        const bool onward = file.bufferFill > 0 && at == file.bufferStart + file.bufferFill;
        file.lastBlock = onward ? std::min(2 * file.lastBlock, kReadBlock) : kFirstBlock;
        file.bufferStart = at;
        file.bufferFill = ReadFileAt(file, file.buffer.get(), file.lastBlock, at);
        if (file.bufferFill == 0) {
            break;
        }
    }
    return done;
}

sf_count_t RefuseWrite(const void*, sf_count_t, void*) { return 0; }

// The reader of every handle OpenSoundFile gave out, until CloseSoundFile takes it back.
struct OpenReaders {
    std::mutex mutex;
    std::unordered_map<SNDFILE*, std::unique_ptr<BufferedFile>> byHandle;
};

OpenReaders& Readers() {
    static auto* readers = new OpenReaders();  // never destroyed: a handle may be closed during exit
    return *readers;
}

// Why the last OpenSoundFile on this thread failed, as an errno value (0: it opened, or the file is no
// sound file libsndfile takes).
thread_local int tOpenError = 0;

}  // namespace

int SoundFileReadError(SNDFILE* file) {
    if (file == nullptr) {
        return 0;
    }
    OpenReaders& readers = Readers();
    std::lock_guard<std::mutex> lock(readers.mutex);
    const auto found = readers.byHandle.find(file);
    return found != readers.byHandle.end() && found->second ? found->second->error : 0;
}

int SoundFileOpenError() { return tOpenError; }

std::string SoundFileReadFailure(const std::string& path) {
    ReadFailures& failures = Failures();
    if (!failures.any.load(std::memory_order_acquire)) {
        return {};
    }
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(failures.mutex);
        const auto found = failures.byPath.find(path);
        if (found == failures.byPath.end()) {
            return {};
        }
        error = found->second;
    }
    char buffer[96];
    return ErrorText(error, buffer, sizeof buffer);
}

SNDFILE* OpenSoundFile(const std::string& path, SF_INFO& info) {
    info = SF_INFO{};
    tOpenError = 0;
    if (path.empty()) {
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below as not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        tOpenError = errno;
        // A missing file is no read failure: an export says "no sound file" of it.
        if (tOpenError != ENOENT && tOpenError != ENOTDIR) {
            RecordReadFailure(path, tOpenError);
        }
        return nullptr;
    }
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    std::unique_ptr<BufferedFile> reader;
    try {
        reader.reset(new BufferedFile(fd, path));
    } catch (const std::bad_alloc&) {
        close(fd);
        tOpenError = ENOMEM;
        return nullptr;
    }
    static SF_VIRTUAL_IO io = {BufferedLength, BufferedSeek, BufferedRead, RefuseWrite, BufferedTell};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, reader.get());
    if (file == nullptr) {
        tOpenError = reader->error;  // the header could not be read, or it is no sound file
        return nullptr;  // the reader closes the descriptor
    }
    try {
        OpenReaders& readers = Readers();
        std::lock_guard<std::mutex> lock(readers.mutex);
        readers.byHandle.emplace(file, nullptr).first->second = std::move(reader);
    } catch (const std::bad_alloc&) {
        sf_close(file);
        return nullptr;
    }
    return file;
}

void CloseSoundFile(SNDFILE* file) {
    if (file == nullptr) {
        return;
    }
    std::unique_ptr<BufferedFile> reader;
    {
        OpenReaders& readers = Readers();
        std::lock_guard<std::mutex> lock(readers.mutex);
        const auto found = readers.byHandle.find(file);
        if (found != readers.byHandle.end()) {
            reader = std::move(found->second);
            readers.byHandle.erase(found);
        }
    }
    // Out of the table before the handle goes, so that a handle opened meanwhile at the same address on
    // another thread keeps its reader; the reader outlives sf_close, which may still read.
    sf_close(file);
}

AudioFileInfo GetAudioFileInfo(const std::string& path) {
    // Filled once per path and never evicted. The lock covers only the map, never the file.
    static std::mutex mutex;
    static std::unordered_map<std::string, AudioFileInfo> cache;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = cache.find(path);
        if (found != cache.end()) {
            return found->second;
        }
    }
    AudioFileInfo facts;
    SF_INFO info;
    if (SoundFile file{OpenSoundFile(path, info)}) {
        facts.channels = info.channels;
        facts.durationSeconds =
            info.samplerate > 0 ? static_cast<float>(static_cast<double>(info.frames) / info.samplerate) : 0.0f;
    }
    std::lock_guard<std::mutex> lock(mutex);
    try {
        return cache.emplace(path, facts).first->second;
    } catch (const std::bad_alloc&) {
        return facts;  // answered, just not remembered
    }
}

int32_t BitsForSubtype(int16_t subtype) {
    switch (subtype) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 8;
    case SF_FORMAT_PCM_24:
        return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 32;
    case SF_FORMAT_DOUBLE:
        return 64;
    default:
        return 16;
    }
}

bool ReadSourceRegion(const std::string& path, float start, float duration, int32_t targetRate,
                      std::vector<std::vector<float>>& channels, std::vector<int32_t>& roles, uint8_t* ambisonic) {
    if (ambisonic != nullptr) {
        *ambisonic = 0;
    }
    return Guarded([&] {
        if (!CheckTargetRate(targetRate)) {
            return false;
        }
        if (std::isnan(start)) {
            return Fail(kOutsideFile);
        }
        SF_INFO info;
        SoundFile file = OpenChecked(path, info);
        if (!file) {
            return false;
        }
        ChannelLayoutInfo layout;
        DetectChannelLayout(layout, file.get(), info.channels, GetChannelOrderFallback(),
                            GetFileChannelInterpretation(path));

        const bool ambisonicInput = ambisonic != nullptr && layout.ambisonic && info.channels == 4;
        const bool speakerInput = info.channels >= 3 && layout.knownLayout && !layout.ambisonic &&
                                  layout.roles.size() == static_cast<size_t>(info.channels);
        if ((!ambisonicInput && !speakerInput) || layout.discrete || info.channels > 12) {
            return Fail(kLayoutRefused);
        }

        const double rate = info.samplerate;
        sf_count_t startFrame = FramesAt(start, rate);
        if (startFrame >= info.frames) {
            // The file is shorter than the layer expects (it may have been cut since): reading from its
            // beginning would play the wrong audio. The caller renders silence and marks the layer missing.
            return Fail(kOutsideFile);
        }
        startFrame = std::max<sf_count_t>(startFrame, 0);
        if (!SeekTo(file.get(), startFrame)) {
            return ReadFailed(file.get()) ? false : Fail(kUnreadable);
        }
        const sf_count_t frames =
            std::min({static_cast<sf_count_t>(info.samplerate) * static_cast<sf_count_t>(kMaxRegionSeconds),
                      info.frames - startFrame, FramesAt(duration, rate)});
        if (frames < 1) {
            return Fail(kTooShort);
        }
        std::vector<std::vector<float>> read;
        const sf_count_t got = ReadChannels(file.get(), info.channels, frames, read);
        file.reset();
        if (got < 0) {
            return false;  // a read failed; the status says why
        }
        if (got < 1) {
            return Fail(kUnreadable);
        }
        sf_count_t newLength = got;
        if (info.samplerate != targetRate) {
            newLength = RoundedLength(got, targetRate, info.samplerate);
            if (newLength > kMaxOutputFrames) {
                return Fail(kTooLong);
            }
        }
        if (ambisonicInput) {
            ConvertToAmbiX(layout, read);
        }
        if (info.samplerate != targetRate && newLength >= 1) {
            const double step = rate / static_cast<double>(targetRate);
            for (std::vector<float>& channel : read) {
                ResampleToLength(static_cast<int32_t>(newLength), step, channel);
            }
        }
        channels = std::move(read);
        if (ambisonicInput) {
            roles.clear();
            *ambisonic = 1;
        } else {
            roles = layout.roles;
        }
        return true;
    });
}

bool ReadSourceRegionMono(const std::string& path, float start, float duration, float headHandle, float tailHandle,
                          int32_t targetRate, std::vector<float>& out, int32_t& preRoll) {
    return Guarded([&] {
        SF_INFO info;
        Region region;
        SoundFile file = OpenRegion(path, start, duration, headHandle, tailHandle, targetRate, info, region,
                                    [](const SF_INFO&) {});
        if (!file) {
            return false;
        }
        // Nothing read leaves `out` empty (ReadAveraged sizes it to what it read).
        const sf_count_t got = ReadAveraged(file.get(), info.channels, region.frames, out);
        const sf_count_t newLength = CloseAndMeasure(file, got, info, targetRate);
        if (newLength < 0) {
            return false;
        }
        if (info.samplerate != targetRate) {
            ResampleChannelLinear(out, newLength, info.samplerate, targetRate);
        }
        preRoll = PreRollFrames(region, info.samplerate, targetRate);
        return !out.empty() || Fail(kTooShort);
    });
}

bool ReadSourceRegionStereo(const std::string& path, float start, float duration, float headHandle,
                            float tailHandle, int32_t targetRate, std::vector<float>& left, std::vector<float>& right,
                            int32_t& preRoll, uint8_t& stereo) {
    return Guarded([&] {
        SF_INFO info;
        Region region;
        SoundFile file = OpenRegion(path, start, duration, headHandle, tailHandle, targetRate, info, region,
                                    [&stereo](const SF_INFO& opened) { stereo = opened.channels >= 2 ? 1 : 0; });
        if (!file) {
            return false;
        }
        sf_count_t got = 0;
        if (info.channels >= 2) {
            got = ReadFirstTwo(file.get(), info.channels, region.frames, left, right);
        } else {
            got = ReadAveraged(file.get(), info.channels, region.frames, left);
            right.clear();
        }
        const sf_count_t newLength = CloseAndMeasure(file, got, info, targetRate);
        if (newLength < 0) {
            return false;
        }
        if (info.samplerate != targetRate) {
            ResampleChannelLinear(left, newLength, info.samplerate, targetRate);
            if (info.channels >= 2) {
                ResampleChannelLinear(right, newLength, info.samplerate, targetRate);
            }
        }
        preRoll = PreRollFrames(region, info.samplerate, targetRate);
        return !left.empty() || Fail(kTooShort);
    });
}

bool ReadSourceRegionAllChannels(const std::string& path, float start, float duration, float headHandle,
                                 float tailHandle, int32_t targetRate, std::vector<std::vector<float>>& channels,
                                 int32_t& preRoll, int32_t& channelCount) {
    return Guarded([&] {
        SF_INFO info;
        Region region;
        SoundFile file =
            OpenRegion(path, start, duration, headHandle, tailHandle, targetRate, info, region,
                       [&channelCount](const SF_INFO& opened) { channelCount = opened.channels; });
        return file && ReadAllChannels(std::move(file), info, region, targetRate, channels, preRoll);
    });
}

namespace {

// The layer's file opened once for export, with the layout the export uses (detected also when the file
// does not open); `channels` receives the channel count (0 when it does not open).
SoundFile OpenForExport(const std::string& path, int32_t channelOrder, ChannelLayoutInfo& layout, SF_INFO& info,
                        int32_t& channels) {
    SoundFile file(OpenSoundFile(path, info));
    channels = file && info.channels >= 1 ? info.channels : 0;
    DetectChannelLayout(layout, file.get(), channels, channelOrder, GetFileChannelInterpretation(path));
    return file;
}

// Every channel of the region of the file OpenForExport opened, at `targetRate`.
bool ReadExportRegion(SoundFile file, const SF_INFO& info, float start, float duration, int32_t targetRate,
                      std::vector<std::vector<float>>& channels) {
    if (!CheckTargetRate(targetRate)) {
        return false;
    }
    Region region;
    int32_t preRoll = 0;
    file = PrepareRegion(std::move(file), info, start, duration, 0.0f, 0.0f, region, [](const SF_INFO&) {});
    return file && ReadAllChannels(std::move(file), info, region, targetRate, channels, preRoll);
}

// The source of a fill layer as the export sees it: the file's frames on a timeline at the target rate,
// read a piece at a time. A piece is what linear resampling of the whole file (positions i × rate ÷ target,
// new length truncated) would give for those indices, so the export matches a whole-file read sample for
// sample while holding only the pieces the layer uses.
class FillSource {
public:
    static constexpr sf_count_t kPieceFileFrames = sf_count_t{1} << 16;

    FillSource(SNDFILE* file, const SF_INFO& info, int32_t targetRate)
        : file_(file), channels_(info.channels), sameRate_(info.samplerate == targetRate),
          step_(static_cast<double>(info.samplerate) / static_cast<double>(targetRate)), fileFrames_(info.frames),
          targetRate_(targetRate), fileRate_(info.samplerate) {}

    // Frames of the source at the target rate (as far as the file is known to reach).
    sf_count_t Length() const {
        return sameRate_ ? fileFrames_ : TruncatedLength(fileFrames_, targetRate_, fileRate_);
    }

    // The most timeline frames one Read takes: about kPieceFileFrames file frames each.
    sf_count_t PieceFrames() const {
        return std::max<sf_count_t>(1, static_cast<sf_count_t>(static_cast<double>(kPieceFileFrames) /
                                                               std::max(step_, 1.0)));
    }

    // Indices [first, first + count) of the timeline into `piece` (one vector per channel). Returns how many
    // of them the file delivered from the start of the range; fewer when it ends early (its header promised
    // more frames than it holds), -1 with the status set when it cannot be positioned or a read failed.
    sf_count_t Read(sf_count_t first, sf_count_t count, std::vector<std::vector<float>>& piece) {
        const sf_count_t windowFirst = FileFrame(first);
        const sf_count_t windowEnd =
            sameRate_ ? first + count : std::min(FileFrame(first + count - 1) + 2, fileFrames_);
        if (windowEnd <= windowFirst) {
            return 0;
        }
        if (sf_seek(file_, windowFirst, SEEK_SET) != windowFirst) {
            return ReadFailed(file_) ? -1 : (Fail(kUnreadable), -1);
        }
        const sf_count_t wanted = windowEnd - windowFirst;
        window_.resize(static_cast<size_t>(wanted * channels_));
        const sf_count_t got = std::max<sf_count_t>(sf_readf_float(file_, window_.data(), wanted), 0);
        if (got < wanted && ReadFailed(file_)) {
            return -1;
        }
        if (got < wanted) {
            fileFrames_ = windowFirst + got;  // the file ends here, whatever its header said
        }
        if (got < 1) {
            return 0;
        }
        // What a whole-file read would hold of [first, first + count), and its last file frame.
        const sf_count_t delivered = std::clamp<sf_count_t>(Length() - first, 0, count);
        const sf_count_t last = fileFrames_ - 1;
        piece.resize(static_cast<size_t>(channels_));
        for (int c = 0; c < channels_; ++c) {
            std::vector<float>& out = piece[static_cast<size_t>(c)];
            out.resize(static_cast<size_t>(delivered));
            const float* x = window_.data() + c;
            for (sf_count_t q = 0; q < delivered; ++q) {
                if (sameRate_) {
                    out[static_cast<size_t>(q)] = x[q * channels_];
                    continue;
                }
                const double p = static_cast<double>(first + q) * step_;
                const sf_count_t a = std::min(last, static_cast<sf_count_t>(p));
                const sf_count_t b = std::min(last, a + 1);
                const float xa = x[(a - windowFirst) * channels_];
                if (a == b) {
                    out[static_cast<size_t>(q)] = xa;
                    continue;
                }
                const float f = static_cast<float>(p - static_cast<double>(a));
                out[static_cast<size_t>(q)] = (1.0f - f) * xa + f * x[(b - windowFirst) * channels_];
            }
        }
        return delivered;
    }

private:
    // The file frame that timeline index i starts from.
    sf_count_t FileFrame(sf_count_t i) const {
        return sameRate_ ? i : static_cast<sf_count_t>(static_cast<double>(i) * step_);
    }

    SNDFILE* file_;
    int channels_;
    bool sameRate_;
    double step_;
    sf_count_t fileFrames_;
    int32_t targetRate_;
    int fileRate_;
    std::vector<float> window_;  // interleaved file frames of the current piece
};

}  // namespace

bool LoadLayerSourceForExport(const LayerResult& layer, int32_t targetRate, int32_t channelOrder,
                              std::vector<std::vector<float>>& channels, ChannelLayoutInfo& layout) {
    return Guarded([&] {
        SF_INFO info;
        int32_t fileChannels = 0;
        SoundFile file = OpenForExport(layer.filepath, channelOrder, layout, info, fileChannels);
        const bool firstOrderAmbisonic = layout.ambisonic && fileChannels == 4;
        if (!firstOrderAmbisonic && !(fileChannels >= 1 && layout.knownLayout)) {
            return file ? Fail(kLayoutRefused) : FailOpen();
        }
        if (!ReadExportRegion(std::move(file), info, layer.sourceOffset, layer.sourceDuration, targetRate,
                              channels)) {
            return false;
        }
        if (firstOrderAmbisonic) {
            ConvertToAmbiX(layout, channels);
        } else if (layout.roles.size() != channels.size()) {
            DetectChannelLayout(layout, nullptr, static_cast<int32_t>(channels.size()), channelOrder,
                                GetFileChannelInterpretation(layer.filepath));
        }
        return true;
    });
}

bool LoadLayerRegionForExport(const LayerResult& layer, const RenderBlock& block, int32_t targetRate,
                              int32_t channelOrder, std::vector<std::vector<float>>& channels,
                              ChannelLayoutInfo& layout) {
    return Guarded([&] {
        SF_INFO info;
        int32_t fileChannels = 0;
        SoundFile file = OpenForExport(layer.filepath, channelOrder, layout, info, fileChannels);
        if (fileChannels < 1 || !layout.knownLayout) {
            return file ? Fail(kLayoutRefused) : FailOpen();
        }
        if (!CheckTargetRate(targetRate) || !CheckFacts(info)) {
            return false;
        }
        const sf_count_t length = FramesAt(layer.duration, targetRate);
        if (length < 1) {
            return Fail(kLayerTooShort);
        }
        if (length > kMaxOutputFrames) {
            return Fail(kTooLong);
        }
        std::vector<std::vector<float>> output(static_cast<size_t>(fileChannels));
        for (std::vector<float>& channel : output) {
            channel.assign(static_cast<size_t>(length), 0.0f);
        }

        // Each entry of the plan is walked only where it lands inside the layer and inside the source, and
        // only that stretch of the source is read, a bounded piece at a time: the walk follows the layer's
        // length and the memory its output, whatever lengths and starts the plan holds.
        FillSource source(file.get(), info, targetRate);
        if (source.Length() < 1) {
            return Fail(kTooShort);  // not one frame of it at the target rate
        }
        std::vector<std::vector<float>> piece;
        bool attempted = false;
        bool delivered = false;
        const int32_t count = std::clamp(block.segmentCount, 0, static_cast<int32_t>(block.segments.size()));
        // Plan positions count from the layer's source offset, where the fill was decoded from.
        const int64_t offsetFrames = std::max<int64_t>(0, FramesAt(layer.sourceOffset, targetRate));
        int64_t position = 0;
        for (int32_t k = 0; k < count; ++k) {
            const int64_t sourceStart = offsetFrames + block.segments[static_cast<size_t>(k)][0];
            const int64_t segmentLength = block.segments[static_cast<size_t>(k)][1];
            const int64_t crossfade = block.segments[static_cast<size_t>(k)][2];
            const int64_t firstTarget = position - crossfade;  // where j = 0 lands
            position += segmentLength - crossfade;
            // j runs where the target lies in [0, length) and the source frame in [0, source length).
            const int64_t jBegin = std::max({int64_t{0}, -firstTarget, -sourceStart});
            const int64_t jEnd = std::min({segmentLength, length - firstTarget, source.Length() - sourceStart});
            if (jBegin >= jEnd) {
                continue;
            }
            attempted = true;
            for (int64_t j0 = jBegin; j0 < jEnd; j0 += source.PieceFrames()) {
                const int64_t wanted = std::min(source.PieceFrames(), jEnd - j0);
                const sf_count_t got = source.Read(sourceStart + j0, wanted, piece);
                if (got < 0) {
                    return false;  // the status says why
                }
                if (got == 0) {
                    break;  // the file ends sooner than its header said
                }
                delivered = true;
                for (size_t c = 0; c < output.size(); ++c) {
                    const std::vector<float>& from = piece[c];
                    std::vector<float>& to = output[c];
                    for (int64_t j = j0; j < j0 + got; ++j) {
                        const float sample = from[static_cast<size_t>(j - j0)];
                        float& out = to[static_cast<size_t>(firstTarget + j)];
                        if (j < crossfade) {
                            // Equal power over what the previous piece wrote.
                            const float angle =
                                (static_cast<float>(j) / static_cast<float>(crossfade)) * 1.5707964f;
                            out = std::sin(angle) * sample + std::cos(angle) * out;
                        } else {
                            out = sample;
                        }
                    }
                }
                if (got < wanted) {
                    break;
                }
            }
        }
        file.reset();
        if (attempted && !delivered) {
            return Fail(kUnreadable);
        }
        channels = std::move(output);
        if (layout.roles.size() != channels.size()) {
            DetectChannelLayout(layout, nullptr, static_cast<int32_t>(channels.size()), channelOrder,
                                GetFileChannelInterpretation(layer.filepath));
        }
        return true;
    });
}

void ReadFileChannelLayout(ChannelLayoutInfo& layout, const std::string& path) {
    SF_INFO info;
    SoundFile file(OpenSoundFile(path, info));
    const int32_t channels = file && info.channels >= 1 ? info.channels : 1;
    try {
        DetectChannelLayout(layout, file.get(), channels, GetChannelOrderFallback(), InterpretAuto);
    } catch (const std::bad_alloc&) {
        layout = ChannelLayoutInfo{};  // no roles known
    }
}
