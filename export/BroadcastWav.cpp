/*
 * Writes float samples as 24-bit broadcast WAV files whose start on the timeline is stored as a
 * sample count, and rewrites the channel mask of a finished WAV. The writers for mono, stereo and
 * many channels share one path: refuse bad input and lengths over an hour or the RIFF limit, build
 * the bext fields, open the file, pass the samples on, close, and remove the file if a write or
 * the close fails. Timeline positions are first turned into whole samples, then into seconds, and
 * rounded back to samples for the header. Paths are resolved against a folder descriptor, so the
 * target does not depend on the folder's current name.
 */
#include "export/BroadcastWav.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "audio/AudioEngine.h"
#include "export/RiffWavWriter.h"

namespace {

// Frames handed to the writer at a time. It bounds the memory by the channel count instead of the
// clip length: stereo takes 8192 × 2 × 4 = 65,536 bytes however long the sound is.
constexpr int64_t kInterleaveFrames = 8192;
constexpr int32_t kBitsPerSample = 24;

// Widened to 64 bits before the multiplication, because a high enough rate times 3600 passes the
// 32-bit range. At 48 kHz the limit is 172,800,000 frames.
int64_t HourLimit(int32_t sampleRate) { return static_cast<int64_t>(sampleRate) * 3600; }

// A start that cannot be expressed does not stop the file: the reference stays 0, `timecodeFormed`
// becomes false, and the callers log it and go on writing.
BextFields MakeBext(int32_t sampleRate, double startSeconds, const char* description, bool* timecodeFormed)
{
    BextFields bext;
    bext.description = description != nullptr ? description : kBwfDefaultDescription;
    bext.originator = kBwfOriginator;
    *timecodeFormed = BwfTimeReference(sampleRate, startSeconds, &bext.timeReference);
    return bext;
}

// An interleave buffer of kInterleaveFrames × channels floats, 32-byte aligned, zero-filled once.
struct FreeDeleter {
    // Memory from std::aligned_alloc has to go back through std::free; the array form of delete
    // would be undefined here.
    void operator()(float* p) const { std::free(p); }
};
using InterleaveBuffer = std::unique_ptr<float[], FreeDeleter>;

InterleaveBuffer MakeInterleaveBuffer(size_t channels)
{
    const size_t bytes = static_cast<size_t>(kInterleaveFrames) * channels * sizeof(float);
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to 32.
    // The result may be null, so the callers test it before use.
    float* p = static_cast<float*>(std::aligned_alloc(32, (bytes + 31) / 32 * 32));
    if (p != nullptr) std::memset(p, 0, bytes);
    return InterleaveBuffer(p);
}

// Ends a file whose samples were not all written: closes it and removes it (a failed removal is not
// reported).
void AbandonFile(RiffWavWriter& writer, const std::string& path, int folder)
{
    RiffWavClose(writer);
    ::unlinkat(folder, path.c_str(), 0);
}

}  // namespace

// Both limits must hold. The hour rule counts frames, the size rule counts bytes: one hour at 48
// kHz in 8 channels is 172,800,000 × 8 × 3 = 4,147,200,000 bytes, while 9 channels need
// 4,665,600,000, more than a 32-bit RIFF size can express. Zero or negative arguments are refused
// first, so the casts to unsigned below never see a negative value.
bool BwfLengthAllowed(int64_t frames, int32_t sampleRate, int32_t channels)
{
    if (frames < 1 || sampleRate < 1 || channels < 1) return false;
    if (frames > HourLimit(sampleRate)) return false;
    const uint64_t bytes = static_cast<uint64_t>(frames) * static_cast<uint64_t>(channels) * (kBitsPerSample / 8);
    return bytes <= kMaxRiffDataBytes;
}

// On failure the reference is left at 0, which is a valid value too, so only the return value
// tells a failed start from one at midnight.
bool BwfTimeReference(int32_t sampleRate, double startSeconds, uint64_t* reference)
{
    *reference = 0;
    // Rounding comes before the range test, so a start a hair below zero still counts as zero:
    // -0.00001 s at 48 kHz is -0.48 samples, which rounds to 0 and passes.
    const double samples = std::round(static_cast<double>(sampleRate) * startSeconds);
    // 2^64 is the first value an unsigned 64-bit count cannot hold; NaN fails every comparison.
    if (!(samples >= 0.0 && samples < 18446744073709551616.0)) return false;
    *reference = static_cast<uint64_t>(samples);
    return true;
}

// The session start is rounded and the position is cut to whole samples, separately, before they
// are added. With a start of 3600 s and a position of 1.00001 s at 48 kHz this gives 172,800,000 +
// 48,000 (from 48,000.48) = 172,848,000. Changing either rounding shifts clips by a sample.
int64_t TimelineReferenceSamples(double startSeconds, double position, int32_t sampleRate)
{
    const double rate = static_cast<double>(sampleRate);
    const double sum = std::round(startSeconds * rate) + std::trunc(position * rate);
    // Beyond any timeline (or not a number): a reference no writer takes, as a negative start.
    if (!(std::fabs(sum) <= 4.0e18)) return INT64_MIN;
    // The bound of 4.0e18 above lies below 2^63 (about 9.22e18), so this conversion stays within
    // the range of int64_t.
    return static_cast<int64_t>(sum);
}

int64_t BlockTimelineSample(double startSeconds, const RenderBlock& block, int32_t sampleRate)
{
    return TimelineReferenceSamples(startSeconds, static_cast<double>(block.start), sampleRate);
}

// Turns a sample count back into the seconds the writers take. BwfTimeReference multiplies by the
// rate and rounds again, which absorbs the small error of the division. With a positive rate, the
// INT64_MIN of an impossible position becomes a negative start, which BwfTimeReference rejects. A
// rate of zero or less gives 0 instead of a division by zero.
double ReferenceSeconds(int64_t samples, int32_t sampleRate)
{
    return sampleRate > 0 ? static_cast<double>(samples) / static_cast<double>(sampleRate) : 0.0;
}

void SanitizeSamples(float* samples, int64_t count)
{
    for (int64_t i = 0; i < count; ++i) samples[i] = SanitizedSample(samples[i]);
}

// Hands the whole clip to the writer in one call, since mono needs no interleaving. When it
// returns false with `error` at 0, the input may simply have been refused; failed writes and
// closes set a nonzero code.
bool WriteBWFClipMono(const std::string& path, const float* samples, int32_t frames, int32_t sampleRate,
                      double startSeconds, const char* description, int* error, int folder)
{
    int ignored = 0;
    // Binds to a local when the caller passes no `error`, so the code below can assign the cause
    // without testing the pointer each time.
    int& failure = error != nullptr ? *error : ignored;
    failure = 0;
    if (frames < 1 || samples == nullptr) return false;
    const int64_t limit = HourLimit(sampleRate);
    if (frames > limit) {
        // frames is a 32-bit count, so a limit below it fits in 32 bits as well.
        std::printf("[Export] WriteBWFClipMono: numFrames %d exceeds 1hr limit (%d) — %s\n", frames,
                    static_cast<int32_t>(limit), path.c_str());
        return false;
    }
    if (!BwfLengthAllowed(frames, sampleRate, 1)) return false;

    bool timecodeFormed = false;
    const BextFields bext = MakeBext(sampleRate, startSeconds, description, &timecodeFormed);
    RiffWavFormat format;
    format.sampleRate = sampleRate;
    format.channels = 1;
    format.bitsPerSample = kBitsPerSample;
    RiffWavWriter writer;
    if (!RiffWavOpen(writer, path, format, &bext, nullptr, folder)) {
        failure = writer.error;
        return false;
    }
    if (!timecodeFormed) {
        std::printf("[Export] WriteBWFClipMono: BEXT timecode failed — clip will land at 00:00:00:00 — %s\n",
                    path.c_str());
    }
    // The conversion sanitises as it goes, so the caller's samples are written without a private copy.
    const int64_t written = RiffWavWriteFrames(writer, samples, frames);
    // The close counts as part of the write: a file whose samples were all accepted but which
    // could not be closed properly is removed as well. If the count is already short, the close is
    // not tried here and AbandonFile does it.
    if (written != frames || !RiffWavClose(writer)) {
        AbandonFile(writer, path, folder);
        // EIO stands in when the writer recorded no cause, so a failed write never reports error
        // 0.
        failure = writer.error != 0 ? writer.error : EIO;
        std::printf("[Export] WriteBWFClipMono: short write (%lld/%d) — disk full? Deleting %s\n",
                    static_cast<long long>(written), frames, path.c_str());
        return false;
    }
    return true;
}

// `left` and `right` must each hold at least `frames` samples; nothing here can check that. The
// two are interleaved piece by piece into one reused buffer.
bool WriteBWFStereo(const std::string& path, const float* left, const float* right, int64_t frames,
                    int32_t sampleRate, double startSeconds, const char* description, int* error, int folder)
{
    int ignored = 0;
    int& failure = error != nullptr ? *error : ignored;
    failure = 0;
    if (frames < 1 || left == nullptr || right == nullptr) return false;
    const int64_t limit = HourLimit(sampleRate);
    if (frames > limit) {
        std::printf("[Export] WriteBWFStereo: numFrames %lld exceeds 1hr limit (%lld) — %s\n",
                    static_cast<long long>(frames), static_cast<long long>(limit), path.c_str());
        return false;
    }
    if (!BwfLengthAllowed(frames, sampleRate, 2)) return false;
    // Allocated before the file is opened, so running out of memory leaves no file behind to
    // remove.
    InterleaveBuffer buffer = MakeInterleaveBuffer(2);
    if (!buffer) {
        failure = ENOMEM;
        return false;
    }

    bool timecodeFormed = false;
    const BextFields bext = MakeBext(sampleRate, startSeconds, description, &timecodeFormed);
    RiffWavFormat format;
    format.sampleRate = sampleRate;
    format.channels = 2;
    format.bitsPerSample = kBitsPerSample;
    RiffWavWriter writer;
    if (!RiffWavOpen(writer, path, format, &bext, nullptr, folder)) {
        failure = writer.error;
        return false;
    }
    if (!timecodeFormed) {
        std::printf("[Export] WriteBWFStereo: BEXT timecode failed — clip will land at 00:00:00:00 — %s\n",
                    path.c_str());
    }
    float* interleaved = buffer.get();
    for (int64_t done = 0; done < frames;) {
        // The last piece is whatever remains: 20,000 frames go out as 8192, 8192 and 3616.
        const int64_t block = std::min(kInterleaveFrames, frames - done);
        for (int64_t i = 0; i < block; ++i) {
            interleaved[2 * i] = left[done + i];
            interleaved[2 * i + 1] = right[done + i];
        }
        if (RiffWavWriteFrames(writer, interleaved, block) != block) {
            AbandonFile(writer, path, folder);
            failure = writer.error != 0 ? writer.error : EIO;
            std::printf("[Export] WriteBWFStereo: short write at frame %lld/%lld — disk full? Deleting %s\n",
                        static_cast<long long>(done), static_cast<long long>(frames), path.c_str());
            return false;
        }
        done += block;
    }
    // Closing has already been attempted at this point, so only the name is removed, without going
    // through AbandonFile.
    if (!RiffWavClose(writer)) {
        ::unlinkat(folder, path.c_str(), 0);
        failure = writer.error != 0 ? writer.error : EIO;
        std::printf("[Export] WriteBWFStereo: short write at frame %lld/%lld — disk full? Deleting %s\n",
                    static_cast<long long>(frames), static_cast<long long>(frames), path.c_str());
        return false;
    }
    return true;
}

// The first channel sets the length. Longer channels are cut to it, and a shorter one refuses the
// whole call, because the interleaving reads `frames` samples from each.
bool WriteBWFMulti(const std::string& path, const std::vector<std::vector<float>>& channels, uint32_t channelMask,
                   int32_t sampleRate, double startSeconds, const char* description, bool ambisonic, bool extensible,
                   int* error, int folder)
{
    int ignored = 0;
    int& failure = error != nullptr ? *error : ignored;
    failure = 0;
    // The channel count is a 16-bit field in a WAV header, hence the upper bound of 65535.
    if (channels.empty() || channels.size() > 65535) return false;
    const int64_t frames = static_cast<int64_t>(channels[0].size());
    if (frames < 1) return false;
    for (const std::vector<float>& channel : channels) {
        if (static_cast<int64_t>(channel.size()) < frames) return false;
    }
    const int32_t channelCount = static_cast<int32_t>(channels.size());
    if (frames > HourLimit(sampleRate)) {
        std::printf("[Export] WriteBWFMulti: numFrames %lld exceeds 1hr limit — %s\n", static_cast<long long>(frames),
                    path.c_str());
        return false;
    }
    if (!BwfLengthAllowed(frames, sampleRate, channelCount)) {
        std::printf("[Export] WriteBWFMulti: %lld frames of %d channels exceed the 4 GiB WAV size — %s\n",
                    static_cast<long long>(frames), channelCount, path.c_str());
        return false;
    }
    InterleaveBuffer buffer = MakeInterleaveBuffer(channels.size());
    if (!buffer) {
        failure = ENOMEM;
        return false;
    }

    // Ambisonic wins over `extensible`: its channels are not speaker positions, so a speaker mask
    // would mislabel them.
    const bool withMask = extensible && !ambisonic;
    bool timecodeFormed = false;
    const BextFields bext = MakeBext(sampleRate, startSeconds, description, &timecodeFormed);
    RiffWavFormat format;
    format.sampleRate = sampleRate;
    format.channels = channelCount;
    format.bitsPerSample = kBitsPerSample;
    format.extensible = withMask;
    format.channelMask = channelMask;
    RiffWavWriter writer;
    if (!RiffWavOpen(writer, path, format, &bext, nullptr, folder)) {
        failure = writer.error;
        return false;
    }
    if (!timecodeFormed) {
        std::printf("[Export] WriteBWFMulti: BEXT timecode failed — clip will land at 00:00:00:00 — %s\n",
                    path.c_str());
    }
    const size_t n = channels.size();
    float* interleaved = buffer.get();
    for (int64_t done = 0; done < frames;) {
        const int64_t block = std::min(kInterleaveFrames, frames - done);
        // Filled one channel at a time, with a stride of `n`. With 3 channels, frame 2 of channel
        // 1 lands at index 2 × 3 + 1 = 7.
        for (size_t c = 0; c < n; ++c) {
            const float* source = channels[c].data() + done;
            for (int64_t i = 0; i < block; ++i) interleaved[static_cast<size_t>(i) * n + c] = source[i];
        }
        if (RiffWavWriteFrames(writer, interleaved, block) != block) {
            AbandonFile(writer, path, folder);
            failure = writer.error != 0 ? writer.error : EIO;
            std::printf("[Export] WriteBWFMulti: short write — deleting %s\n", path.c_str());
            return false;
        }
        done += block;
    }
    if (!RiffWavClose(writer)) {
        ::unlinkat(folder, path.c_str(), 0);
        failure = writer.error != 0 ? writer.error : EIO;
        std::printf("[Export] WriteBWFMulti: short write — deleting %s\n", path.c_str());
        return false;
    }
    // The writer already made the extensible form with its mask and no "fact"; the rewrite confirms it and
    // returns at once, so a file made some other way would still be put right here.
    if (withMask && !FinalizeWavExtensible(path, channelMask, folder)) {
        // Only logged, and the call still succeeds: the samples are complete, and a failed rewrite
        // leaves the file at `path` as it was.
        std::printf("[Export] WriteBWFMulti: WAV finalize (mask/fact) failed — %s\n", path.c_str());
    }
    return true;
}

// [SECTION] Channel-mask rewrite

namespace {

// Assembles the little-endian value byte by byte, so it works at an unaligned address and on a
// host of either byte order. The casts come before the shifts because a byte of 0x80 or more
// shifted by 24 would overflow a signed int.
uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The inverse of ReadU32, lowest byte first: 0x3F is stored as 3F 00 00 00.
void StoreU32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

struct FileCloser {
    // The result of fclose is lost here, which is fine for input and for error paths. A written
    // file whose success matters has to be released and closed by hand, as FinalizeWavExtensible
    // does.
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool ReadRiffHeader(std::FILE* in, uint8_t header[12])
{
    return std::fread(header, 1, 12, in) == 12 && std::memcmp(header, "RIFF", 4) == 0 &&
           std::memcmp(header + 8, "WAVE", 4) == 0;
}

// The size of the open file in bytes; false when it cannot be had.
bool FileBytes(std::FILE* file, uint64_t* bytes)
{
    struct stat info;
    if (::fstat(::fileno(file), &info) != 0 || info.st_size < 0) return false;
    *bytes = static_cast<uint64_t>(info.st_size);
    return true;
}

// True when the file already is what the rewrite would make of it: an extensible "fmt " chunk with
// `channelMask`, no "fact" chunk, every chunk whole within the file (its pad byte included) and a RIFF size
// equal to 4 plus the padded chunks. Any doubt (a cut header or chunk, a wrong size, no such "fmt ") gives
// false, and the rewrite then decides.
bool AlreadyFinal(std::FILE* in, uint64_t fileBytes, uint32_t channelMask)
{
    uint8_t riff[12];
    if (!ReadRiffHeader(in, riff)) return false;
    uint64_t position = 12;
    uint64_t riffSize = 4;
    bool maskMatches = false;
    for (;;) {
        uint8_t header[8];
        const size_t got = std::fread(header, 1, 8, in);
        // A clean end is zero bytes read exactly at a chunk boundary. One to seven stray bytes
        // fall through to the next test and fail it.
        if (got == 0 && std::feof(in)) return maskMatches && position == fileBytes && riffSize == ReadU32(riff + 4);
        if (got != 8) return false;
        const uint32_t size = ReadU32(header + 4);
        // Chunks are padded to an even length, and the pad byte is not part of the stored size: a
        // size of 5 takes 6 bytes. The sum is 64-bit so that a size of 0xFFFFFFFF does not wrap to
        // 0.
        const uint64_t padded = static_cast<uint64_t>(size) + (size & 1);
        position += 8;
        if (padded > fileBytes - position) return false;  // the chunk, or its pad byte, is not all there
        if (std::memcmp(header, "fact", 4) == 0) return false;
        uint64_t skip = padded;
        // 40 bytes is the length of the extensible form. A shorter "fmt " has no mask field, so it
        // is passed over and `maskMatches` stays false.
        if (std::memcmp(header, "fmt ", 4) == 0 && size >= 40) {
            uint8_t fmt[24];
            if (std::fread(fmt, 1, 24, in) != 24) return false;
            // The mask sits 20 bytes into the chunk body, after the 16 basic bytes, the 2-byte
            // extension size and the 2-byte count of valid bits.
            maskMatches = ReadU32(fmt + 20) == channelMask;
            if (!maskMatches) return false;
            // The 24 bytes just read are already behind the file position, so a 40-byte chunk has
            // 16 left to skip, while `position` below still advances by the full 40.
            skip -= 24;
        }
        if (std::fseek(in, static_cast<long>(skip), SEEK_CUR) != 0) return false;
        position += padded;
        riffSize += 8 + padded;
    }
}

// Copies `size` bytes from `in` to `out` through `buffer`; false on a short read or write.
bool CopyBytes(std::FILE* in, std::FILE* out, uint64_t size, std::vector<uint8_t>& buffer)
{
    while (size > 0) {
        // The buffer must not be empty, or the pieces would be 0 bytes long and the loop would
        // never end.
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(size, buffer.size()));
        if (std::fread(buffer.data(), 1, piece, in) != piece) return false;
        if (std::fwrite(buffer.data(), 1, piece, out) != piece) return false;
        size -= piece;
    }
    return true;
}

// Steps 3 to 5 of the rewrite: header, chunks, RIFF size. False on any failure, and for a chunk that claims
// more bytes than the rest of the file holds (nothing is read or allocated for such a chunk).
bool RewriteChunks(std::FILE* in, std::FILE* out, uint64_t fileBytes, uint32_t channelMask)
{
    uint8_t riff[12];
    if (!ReadRiffHeader(in, riff) || std::fwrite(riff, 1, 12, out) != 12) return false;
    uint64_t position = 12;
    // Counts what is written, starting with the 4 bytes of "WAVE", while `position` counts what
    // was read. The two drift apart when a "fact" chunk is dropped: with chunks of 40 (fmt), 4
    // (fact) and 6000 (data) bytes the size falls from 4 + 48 + 12 + 6008 = 6072 to 6060.
    uint64_t riffSize = 4;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        uint8_t header[8];
        const size_t got = std::fread(header, 1, 8, in);
        if (got == 0 && std::feof(in)) break;
        if (got != 8) return false;
        const uint32_t size = ReadU32(header + 4);
        const uint64_t padded = static_cast<uint64_t>(size) + (size & 1);
        position += 8;
        // `position` includes the 8 header bytes just read, so the subtraction leaves what the
        // file still holds. This test has to stay ahead of the allocation for "fmt " below.
        if (padded > fileBytes - position) return false;
        position += padded;
        if (std::memcmp(header, "fact", 4) == 0) {
            if (std::fseek(in, static_cast<long>(padded), SEEK_CUR) != 0) return false;
            continue;
        }
        if (std::fwrite(header, 1, 8, out) != 8) return false;
        if (std::memcmp(header, "fmt ", 4) == 0 && size >= 40) {
            // Read whole, pad byte included, so the mask can be patched in memory and the
            // remaining fields go out unchanged.
            std::vector<uint8_t> fmt(static_cast<size_t>(padded));
            if (std::fread(fmt.data(), 1, fmt.size(), in) != fmt.size()) return false;
            StoreU32(fmt.data() + 20, channelMask);
            if (std::fwrite(fmt.data(), 1, fmt.size(), out) != fmt.size()) return false;
        } else if (!CopyBytes(in, out, padded, buffer)) {
            return false;
        }
        riffSize += 8 + padded;
    }
    if (riffSize > 0xFFFFFFFFull) return false;
    uint8_t sizeBytes[4];
    StoreU32(sizeBytes, static_cast<uint32_t>(riffSize));
    // Overwrites the size at offset 4 that was copied from the input header. It can only be done
    // at the end, once the kept chunks have been added up.
    return std::fseek(out, 4, SEEK_SET) == 0 && std::fwrite(sizeBytes, 1, 4, out) == 4;
}

}  // namespace

// Checks first and returns without writing if nothing would change. Otherwise a corrected copy is
// built beside the file and renamed over it, so `path` holds either the old file or the complete
// new one. The temporary is removed on the failure paths that follow its creation.
bool FinalizeWavExtensible(const std::string& path, uint32_t channelMask, int folder)
{
    const int inFd = ::openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (inFd < 0) return false;
    // Once fdopen succeeds the stream owns the descriptor; if it fails, the descriptor is still
    // ours and must be closed separately.
    FilePtr in(::fdopen(inFd, "rb"));
    if (!in) {
        ::close(inFd);
        return false;
    }
    uint64_t fileBytes = 0;
    if (!FileBytes(in.get(), &fileBytes)) return false;
    if (AlreadyFinal(in.get(), fileBytes, channelMask)) return true;
    // AlreadyFinal has moved through the file, possibly to its end. The seek returns to the header
    // and also clears the end-of-file flag, which RewriteChunks relies on to recognise the last
    // chunk.
    if (std::fseek(in.get(), 0, SEEK_SET) != 0) return false;

    const std::string temp = path + ".tmp";
    // Never through a link someone left at the temporary name.
    const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    FilePtr out(::fdopen(fd, "wb"));
    if (!out) {
        ::close(fd);
        ::unlinkat(folder, temp.c_str(), 0);
        return false;
    }
    bool ok = RewriteChunks(in.get(), out.get(), fileBytes, channelMask);
    in.reset();
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here first;
    // the result must be checked before the rename. release() keeps the deleter from closing the
    // stream a second time.
    if (std::fclose(out.release()) != 0) ok = false;
    if (!ok || ::renameat(folder, temp.c_str(), folder, path.c_str()) != 0) {
        ::unlinkat(folder, temp.c_str(), 0);
        return false;
    }
    return true;
}
