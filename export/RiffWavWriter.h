#pragma once
// The program's own RIFF/WAVE writer: every audio file Quorvane writes goes through it (the broadcast WAV
// writers, bounces, recipe previews, variation takes). libsndfile stays the reader everywhere; it is not
// used for writing because its "bext" chunk, coding history, "iXML" size and extra "fact" chunk cannot be
// made to match what workstations and the other tools read from our files.
//
// A file is laid out as "RIFF" size "WAVE", then the chunks in this order: "fmt " (16 bytes, format 1; or
// 40 bytes, WAVE_FORMAT_EXTENSIBLE with the channel mask and the PCM sub-format), "bext" (602 bytes,
// version 1, no coding history) when asked, "iXML" (exactly the text's length, a pad byte when odd) when
// asked, and "data", streamed. The data and RIFF sizes are patched when the file is closed. No state is
// shared between writers; one writer belongs to one thread.

#include <fcntl.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

struct RiffWavFormat {
    int32_t sampleRate = 48000;
    int32_t channels = 1;
    int32_t bitsPerSample = 24;  // 16 or 24, signed little-endian PCM
    bool extensible = false;     // WAVE_FORMAT_EXTENSIBLE carrying channelMask
    uint32_t channelMask = 0;
};

// The broadcast-extension fields the program fills; every other field of the chunk is written as zero.
struct BextFields {
    std::string description;   // at most 255 bytes are kept, cut between UTF-8 characters
    std::string originator;    // at most 31 bytes are kept, likewise
    uint64_t timeReference = 0;  // samples since midnight of the receiving timeline
};

inline constexpr uint32_t kBextChunkBytes = 602;
// The largest "data" chunk any writer starts: the 32-bit RIFF size must also hold the header chunks.
inline constexpr uint64_t kMaxRiffDataBytes = 0xFFFF0000ull;

// The one rule that makes a float sample safe to convert: NaN and infinities become 0, values beyond
// -1..1 are clamped, everything else (subnormals included) is kept.
inline float SanitizedSample(float x)
{
    if (!(std::fabs(x) <= 3.402823466e+38f)) return 0.0f;  // NaN or an infinity
    return x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
}

// One open file. Filled by RiffWavOpen, used by RiffWavWriteFrames, finished by RiffWavClose; a writer that
// is destroyed while still open closes its descriptor and leaves the file as it stands (callers delete it).
struct RiffWavWriter {
    int fd = -1;
    RiffWavFormat format;
    uint64_t dataBytes = 0;        // sample bytes written so far
    uint64_t dataSizeOffset = 0;   // where the "data" size lies in the file
    uint64_t headerBytes = 0;      // bytes before the first sample
    std::vector<uint8_t> pcm;      // conversion buffer, grown to the largest block once
    int error = 0;                 // errno of the first failed open, write or close (EFBIG past the RIFF size)

    RiffWavWriter() = default;
    RiffWavWriter(const RiffWavWriter&) = delete;
    RiffWavWriter& operator=(const RiffWavWriter&) = delete;
    ~RiffWavWriter();
};

// Creates (or truncates) `path` without following a link there and writes every chunk before the samples;
// a relative `path` is taken in the open folder `folder` (AT_FDCWD: the working folder).
// `bext` and `ixml` are written only when given. False, with nothing left open, when the format is not one
// the writer knows (channels below 1, rate below 1, bits other than 16 or 24), the file cannot be created
// or the header cannot be written whole (the file is then removed again). `writer.error` then says why
// (EINVAL for a format it does not know).
bool RiffWavOpen(RiffWavWriter& writer, const std::string& path, const RiffWavFormat& format,
                 const BextFields* bext = nullptr, const std::string* ixml = nullptr, int folder = AT_FDCWD);
// RiffWavOpen for a file that must not exist yet: nothing at `path` is opened or truncated (O_EXCL), a name
// that is taken fails with EEXIST. For temporary files beside a target that is replaced only when complete.
bool RiffWavCreateNew(RiffWavWriter& writer, const std::string& path, const RiffWavFormat& format,
                      const BextFields* bext = nullptr, const std::string* ixml = nullptr, int folder = AT_FDCWD);

// Converts `frames` interleaved frames and appends them. Each sample is made safe first as SanitizeSamples
// does (NaN and infinities 0, clamped to -1..1), then rounded to nearest (ties to even) from x × 8,388,607
// (24-bit) or x × 32,767 (16-bit). Returns the number of frames written whole: fewer than asked after a
// failed write (a full disk) or when the data chunk would pass kMaxRiffDataBytes; `writer.error` then
// holds the failed write's errno, or EFBIG for the RIFF limit.
int64_t RiffWavWriteFrames(RiffWavWriter& writer, const float* interleaved, int64_t frames);

// Adds the pad byte of an odd data chunk, patches the data and RIFF sizes and closes the file. False when
// any of that fails (`writer.error` says why); the descriptor is closed in every case.
bool RiffWavClose(RiffWavWriter& writer);
