/*
 * Loads a WAV file into memory and decodes it from there. ReadWav comes first and lists the
 * chunks; ReadFmt, ReadBext and ReadPcm24 then look up their chunk by id and take little-endian
 * values at fixed offsets from its data. A missing chunk gives default or empty results, not a
 * test failure, so the caller's own expectations have to catch it.
 */
#pragma once
// A small RIFF/WAVE chunk walker of the tests' own, independent of the writers, and the reads built on it:
// the chunk list, the "fmt " fields, the "bext" fields and the 24-bit samples of the "data" chunk.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace wav_chunks {

// The whole file in one read (empty when it cannot be opened).
inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    // Opened at the end so that tellg gives the size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    std::vector<uint8_t> bytes(static_cast<size_t>(size > 0 ? size : 0));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Keeps only the bytes that were really read.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// Needs at + 4 <= b.size(). The bytes are widened before the shift, so a top byte of 0x80 or more
// stays unsigned; 80 BB 00 00 gives 48000.
inline uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint16_t U16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

struct Chunk {
    std::string id;
    uint32_t size = 0;
    size_t offset = 0;  // of the chunk's data
};

// Chunks hold offsets into bytes, not pointers, so a copy stays valid.
struct WavFile {
    std::vector<uint8_t> bytes;
    std::vector<Chunk> chunks;
    uint32_t riffSize = 0;
    bool wellFormed = false;  // RIFF/WAVE header, and every chunk (with its pad byte) lies inside the file

    // The first match or null. The id is all four characters, so "fmt " needs its space; the
    // pointer lives as long as the chunk list is unchanged.
    const Chunk* Find(const std::string& id) const
    {
        for (const Chunk& chunk : chunks) {
            if (chunk.id == id) return &chunk;
        }
        return nullptr;
    }
    std::string Order() const
    {
        std::string order;
        for (const Chunk& chunk : chunks) order += (order.empty() ? "" : ",") + chunk.id;
        return order;
    }
};

inline WavFile ReadWav(const std::string& path)
{
    WavFile wav;
    wav.bytes = ReadBytes(path);
    const std::vector<uint8_t>& b = wav.bytes;
    // The size test must come first, as memcmp reads 12 bytes. A refused file keeps its bytes but
    // has no chunks.
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        return wav;
    }
    wav.riffSize = U32(b, 4);
    size_t at = 12;
    while (at + 8 <= b.size()) {
        Chunk chunk;
        chunk.id.assign(reinterpret_cast<const char*>(b.data() + at), 4);
        chunk.size = U32(b, at + 4);
        chunk.offset = at + 8;
        wav.chunks.push_back(chunk);
        // Chunks start at even offsets: a size of 5 advances by 8 + 5 + 1 = 14.
        at += 8 + static_cast<size_t>(chunk.size) + (chunk.size & 1);
    }
    // Past the end means a chunk states more than the file holds; short of it, 1 to 7 stray bytes
    // remain.
    wav.wellFormed = at == b.size();
    return wav;
}

struct FmtFields {
    uint32_t size = 0;
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bits = 0;
    uint32_t channelMask = 0;  // extensible only
};

inline FmtFields ReadFmt(const WavFile& wav)
{
    FmtFields fmt;
    const Chunk* chunk = wav.Find("fmt ");
    if (chunk == nullptr) return fmt;
    fmt.size = chunk->size;
    fmt.tag = U16(wav.bytes, chunk->offset);
    fmt.channels = U16(wav.bytes, chunk->offset + 2);
    fmt.sampleRate = U32(wav.bytes, chunk->offset + 4);
    fmt.bits = U16(wav.bytes, chunk->offset + 14);
    // Only the 40-byte extensible form has a mask, after the extension size at 16 and the valid
    // bits at 18.
    if (chunk->size >= 40) fmt.channelMask = U32(wav.bytes, chunk->offset + 20);
    return fmt;
}

struct BextRead {
    bool present = false;
    uint32_t size = 0;
    std::string description;
    std::string originator;
    uint32_t timeLow = 0;
    uint32_t timeHigh = 0;
    uint16_t version = 0;
    bool restZero = false;  // originator reference, date, time, UMID, loudness and reserved bytes
};

inline BextRead ReadBext(const WavFile& wav)
{
    BextRead bext;
    const Chunk* chunk = wav.Find("bext");
    // 602 bytes is the fixed part of the chunk; a coding history would follow it.
    if (chunk == nullptr || chunk->size < 602) return bext;
    const uint8_t* p = wav.bytes.data() + chunk->offset;
    bext.present = true;
    bext.size = chunk->size;
    // Text that fills its field has no terminating zero, hence the bound.
    bext.description.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 256));
    bext.originator.assign(reinterpret_cast<const char*>(p + 256), strnlen(reinterpret_cast<const char*>(p + 256), 32));
    bext.timeLow = U32(wav.bytes, chunk->offset + 338);
    bext.timeHigh = U32(wav.bytes, chunk->offset + 342);
    bext.version = U16(wav.bytes, chunk->offset + 346);
    bext.restZero = true;
    // The two loops step over 338 to 347, the time reference and version read above.
    for (size_t i = 288; i < 338; ++i) bext.restZero = bext.restZero && p[i] == 0;
    for (size_t i = 348; i < 602; ++i) bext.restZero = bext.restZero && p[i] == 0;
    return bext;
}

// The signed 24-bit samples of the "data" chunk, interleaved.
inline std::vector<int32_t> ReadPcm24(const WavFile& wav)
{
    std::vector<int32_t> samples;
    const Chunk* chunk = wav.Find("data");
    if (chunk == nullptr) return samples;
    samples.reserve(chunk->size / 3);
    // One or two leftover bytes at the end are ignored.
    for (size_t i = 0; i + 3 <= chunk->size; i += 3) {
        const uint8_t* p = wav.bytes.data() + chunk->offset + i;
        int32_t v = p[0] | p[1] << 8 | p[2] << 16;
        // Extends the sign from bit 23: 0xFFFFFF becomes -1 and 0x800000 becomes -8388608.
        if (v & 0x800000) v -= 0x1000000;
        samples.push_back(v);
    }
    return samples;
}

}  // namespace wav_chunks
