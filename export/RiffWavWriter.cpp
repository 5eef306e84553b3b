/*
 * Builds a WAV header in memory, streams converted samples after it and patches the two size
 * fields at the end. RiffWavOpen and RiffWavCreateNew share OpenWithFlags, which checks the format
 * and fills the RiffWavWriter; RiffWavWriteFrames then appends blocks and counts dataBytes, and
 * RiffWavClose turns that count into the final sizes. The order open, write, close is required:
 * until the close, both size fields in the file are zero. The first failure is kept in the
 * writer's error and later ones do not replace it.
 */
#include "export/RiffWavWriter.h"

#include "model/FixedText.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Only the low 16 bits are stored, low byte first: 0xFFFE becomes FE FF. Callers must have checked
// that the value fits.
void PutU16(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutId(std::vector<uint8_t>& out, const char* id) { out.insert(out.end(), id, id + 4); }

// A text field of `width` bytes: the text cut to at most width - 1 bytes (never inside a UTF-8
// character), zero-filled.
void PutText(std::vector<uint8_t>& out, const std::string& text, size_t width)
{
    // One byte of the width is held back, so the field ends in at least one zero byte even when
    // the text is too long.
    const size_t length = Utf8FitLength(text, width - 1);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
    out.insert(out.end(), width - length, 0);
}

// For 24-bit stereo at 48,000 Hz the block align is 3 × 2 = 6 and the byte rate 288,000. Neither
// is checked here; OpenWithFlags has already refused formats where they overflow their 16-bit and
// 32-bit fields.
void PutFmt(std::vector<uint8_t>& out, const RiffWavFormat& format)
{
    const uint32_t bytesPerSample = static_cast<uint32_t>(format.bitsPerSample / 8);
    const uint32_t blockAlign = bytesPerSample * static_cast<uint32_t>(format.channels);
    PutId(out, "fmt ");
    PutU32(out, format.extensible ? 40 : 16);
    PutU16(out, format.extensible ? 0xFFFE : 1);
    PutU16(out, static_cast<uint32_t>(format.channels));
    PutU32(out, static_cast<uint32_t>(format.sampleRate));
    PutU32(out, static_cast<uint32_t>(format.sampleRate) * blockAlign);
    PutU16(out, blockAlign);
    PutU16(out, static_cast<uint32_t>(format.bitsPerSample));
    if (format.extensible) {
        // The extension is 2 bytes of valid bits, 4 of channel mask and 16 of sub-format, 22 in
        // all; with its own 2-byte length and the 16 basic bytes this makes the chunk size of 40.
        PutU16(out, 22);                                         // cbSize
        PutU16(out, static_cast<uint32_t>(format.bitsPerSample)); // valid bits
        PutU32(out, format.channelMask);
        // KSDATAFORMAT_SUBTYPE_PCM 00000001-0000-0010-8000-00AA00389B71
        static const uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        out.insert(out.end(), kPcmGuid, kPcmGuid + 16);
    }
}

void PutBext(std::vector<uint8_t>& out, const BextFields& bext)
{
    PutId(out, "bext");
    PutU32(out, kBextChunkBytes);
    const size_t start = out.size();
    PutText(out, bext.description, 256);
    PutText(out, bext.originator, 32);
    out.insert(out.end(), 32 + 10 + 8, 0);  // originator reference, date, time
    // The 64-bit sample count is stored as two 32-bit halves, low half first.
    PutU32(out, static_cast<uint32_t>(bext.timeReference));
    PutU32(out, static_cast<uint32_t>(bext.timeReference >> 32));
    PutU16(out, 1);  // version 1: UMID and loudness fields present but not measured (zero)
    // Fills whatever remains up to the declared chunk size: 348 bytes are written by now, so 254
    // zeros follow. Because the count is derived from `start`, a field added above shrinks the
    // fill and the chunk keeps its length.
    out.insert(out.end(), start + kBextChunkBytes - out.size(), 0);  // UMID, loudness, reserved
}

// Writes all of `size` bytes at the current position; false on any failure (errno says why).
bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    // write may take fewer bytes than offered, so the loop goes on from where it stopped; a call
    // interrupted by a signal is simply repeated.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write of zero bytes sets no errno. It is reported as a full disk, since trying again
        // could loop forever.
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Overwrites four bytes, low byte first, without moving the file position. A short write sets no
// errno, so one is supplied for the caller to record.
bool PatchU32(int fd, uint64_t offset, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    const ssize_t written = ::pwrite(fd, bytes, 4, static_cast<off_t>(offset));
    if (written >= 0 && written < 4) errno = ENOSPC;
    return written == 4;
}

// Rounds to nearest, ties to even, as lrint does in the default rounding mode, in a form the compiler
// can vectorise: adding and removing 1.5 × 2^52 leaves the rounded integer in a double. |y| < 2^51.
inline int32_t RoundToInt(double y)
{
    // At this size neighbouring doubles are exactly 1 apart, so the addition itself does the
    // rounding: 2.5 gives 2 and 3.5 gives 4. Compiler options that let floating-point sums be
    // rearranged would cancel the two steps and lose the rounding.
    constexpr double kMagic = 6755399441055744.0;
    return static_cast<int32_t>((y + kMagic) - kMagic);
}

// Full scale is symmetric: 1.0 becomes 8,388,607 (FF FF 7F) and -1.0 becomes -8,388,607 (01 00
// 80), so -8,388,608 never occurs. `out` needs 3 bytes for each sample.
void Convert24(const float* in, size_t count, uint8_t* out)
{
    for (size_t i = 0; i < count; ++i) {
        const int32_t v = RoundToInt(static_cast<double>(SanitizedSample(in[i])) * 8388607.0);
        out[3 * i] = static_cast<uint8_t>(v);
        out[3 * i + 1] = static_cast<uint8_t>(v >> 8);
        out[3 * i + 2] = static_cast<uint8_t>(v >> 16);
    }
}

// 0.5 × 32,767 is 16,383.5, a tie that goes to the even 16,384 and is stored as 00 40. `out` needs
// 2 bytes for each sample.
void Convert16(const float* in, size_t count, uint8_t* out)
{
    for (size_t i = 0; i < count; ++i) {
        const int32_t v = RoundToInt(static_cast<double>(SanitizedSample(in[i])) * 32767.0);
        out[2 * i] = static_cast<uint8_t>(v);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

// Frames converted and written per system call.
constexpr int64_t kBlockFrames = 8192;

}  // namespace

RiffWavWriter::~RiffWavWriter()
{
    // Sizes are not patched here; only RiffWavClose makes the header match the data.
    if (fd >= 0) ::close(fd);
}

namespace {

bool OpenWithFlags(RiffWavWriter& writer, const std::string& path, const RiffWavFormat& format, const BextFields* bext,
                   const std::string* ixml, int folder, int createFlags)
{
    // A writer that is already open is refused untouched, its error included, so the file in
    // progress can go on.
    if (writer.fd >= 0) return false;
    // Set ahead of the checks so that each early return below reports an invalid argument; cleared
    // once they have passed.
    writer.error = EINVAL;
    if (format.channels < 1 || format.channels > 65535 || format.sampleRate < 1 ||
        (format.bitsPerSample != 16 && format.bitsPerSample != 24)) {
        return false;
    }
    // Both products are formed in 64 bits, so they can be compared before they are narrowed. With
    // 24-bit samples the 16-bit block align allows at most 21,845 channels.
    const uint64_t blockAlign = static_cast<uint64_t>(format.channels) * static_cast<uint64_t>(format.bitsPerSample / 8);
    if (blockAlign > 65535 || static_cast<uint64_t>(format.sampleRate) * blockAlign > 0xFFFFFFFFull) return false;
    if (ixml != nullptr && ixml->size() > kMaxRiffDataBytes) return false;
    writer.error = 0;

    std::vector<uint8_t> header;
    header.reserve(128 + kBextChunkBytes + (ixml != nullptr ? ixml->size() : 0));
    PutId(header, "RIFF");
    PutU32(header, 0);  // patched at close
    PutId(header, "WAVE");
    PutFmt(header, format);
    if (bext != nullptr) PutBext(header, *bext);
    if (ixml != nullptr) {
        PutId(header, "iXML");
        PutU32(header, static_cast<uint32_t>(ixml->size()));
        header.insert(header.end(), ixml->begin(), ixml->end());
        // Chunks start at even offsets. The pad byte is not counted in the chunk's own size, only
        // in the RIFF size through headerBytes.
        if (ixml->size() & 1) header.push_back(0);
    }
    PutId(header, "data");
    // Taken after the "data" id and before its size is appended, so it is the offset of the size
    // field itself.
    const uint64_t dataSizeOffset = header.size();
    PutU32(header, 0);  // patched at close

    const int fd = ::openat(folder, path.c_str(), O_WRONLY | O_CREAT | createFlags | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        writer.error = errno;
        return false;
    }
    if (!WriteAll(fd, header.data(), header.size())) {
        // errno is saved first, because close and unlinkat may overwrite it.
        writer.error = errno;
        ::close(fd);
        ::unlinkat(folder, path.c_str(), 0);
        return false;
    }
    // The writer takes the descriptor only after the whole header is on disk, so a failed open
    // leaves fd at -1 and the write and close calls refuse it.
    writer.fd = fd;
    writer.format = format;
    writer.dataBytes = 0;
    writer.dataSizeOffset = dataSizeOffset;
    writer.headerBytes = header.size();
    // Sized once for a full block, so writing allocates nothing: 8192 × 6 = 49,152 bytes for
    // 24-bit stereo.
    writer.pcm.assign(static_cast<size_t>(kBlockFrames * static_cast<int64_t>(blockAlign)), 0);
    return true;
}

}  // namespace

bool RiffWavOpen(RiffWavWriter& writer, const std::string& path, const RiffWavFormat& format, const BextFields* bext,
                 const std::string* ixml, int folder)
{
    return OpenWithFlags(writer, path, format, bext, ixml, folder, O_TRUNC);
}

bool RiffWavCreateNew(RiffWavWriter& writer, const std::string& path, const RiffWavFormat& format,
                      const BextFields* bext, const std::string* ixml, int folder)
{
    return OpenWithFlags(writer, path, format, bext, ixml, folder, O_EXCL);
}

int64_t RiffWavWriteFrames(RiffWavWriter& writer, const float* interleaved, int64_t frames)
{
    if (writer.fd < 0 || frames <= 0) return 0;
    const size_t channels = static_cast<size_t>(writer.format.channels);
    const size_t bytesPerSample = static_cast<size_t>(writer.format.bitsPerSample / 8);
    const uint64_t frameBytes = channels * bytesPerSample;
    // The RIFF size field also counts the header chunks and a pad byte.
    const uint64_t room = 0xFFFFFFFFull - 1 - (writer.headerBytes - 8) - writer.dataBytes;
    // Whole frames only. With a plain 44-byte header and no data yet, the room is 4,294,967,295 -
    // 1 - 36 = 4,294,967,258 bytes, which holds 715,827,876 frames of 6 bytes.
    const int64_t allowed = static_cast<int64_t>(std::min<uint64_t>(room / frameBytes, static_cast<uint64_t>(frames)));
    int64_t done = 0;
    while (done < allowed) {
        const int64_t block = std::min(kBlockFrames, allowed - done);
        const size_t samples = static_cast<size_t>(block) * channels;
        const float* in = interleaved + static_cast<size_t>(done) * channels;
        if (bytesPerSample == 3) {
            Convert24(in, samples, writer.pcm.data());
        } else {
            Convert16(in, samples, writer.pcm.data());
        }
        // Only blocks written whole are counted, both in the result and in dataBytes. An error
        // from an earlier call is kept.
        if (!WriteAll(writer.fd, writer.pcm.data(), samples * bytesPerSample)) {
            if (writer.error == 0) writer.error = errno;
            return done;
        }
        writer.dataBytes += samples * bytesPerSample;
        done += block;
    }
    // The loop ran to its end, so a shortfall here can come only from the size limit and not from
    // the disk.
    if (done < frames && writer.error == 0) writer.error = EFBIG;
    return done;
}

// Each step runs only if the ones before it succeeded, but the descriptor is closed and reset
// whatever happened, so the writer can be opened again.
bool RiffWavClose(RiffWavWriter& writer)
{
    if (writer.fd < 0) return false;
    bool ok = true;
    // Returns false so that it can stand after || in the steps below: it runs only when the step
    // failed, records the error and makes the step's result false.
    const auto failed = [&writer](int error) {
        if (writer.error == 0) writer.error = error;
        return false;
    };
    if (writer.dataBytes & 1) {
        const uint8_t pad = 0;
        ok = WriteAll(writer.fd, &pad, 1) || failed(errno);
    }
    // The RIFF size leaves out the first 8 bytes, its own id and size: a 44-byte header with 3
    // data bytes gives 36 + 3 + 1 = 40. The data size keeps the odd 3.
    const uint64_t riffSize = writer.headerBytes - 8 + writer.dataBytes + (writer.dataBytes & 1);
    ok = ok && (riffSize <= 0xFFFFFFFFull || failed(EFBIG));
    ok = ok && (PatchU32(writer.fd, writer.dataSizeOffset, static_cast<uint32_t>(writer.dataBytes)) || failed(errno));
    ok = ok && (PatchU32(writer.fd, 4, static_cast<uint32_t>(riffSize)) || failed(errno));
    // close can report a write error that the system put off until now, so its result decides
    // success as well.
    if (::close(writer.fd) != 0) ok = failed(errno);
    writer.fd = -1;
    return ok;
}
