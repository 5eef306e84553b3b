#include "library/ScanSkips.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "audio/SoundFileReader.h"
#include "library/AudioFiles.h"
#include "model/TextHelpers.h"

namespace {

constexpr size_t kHeadBytes = 65536;       // enough for the format chunks of any sound file header
constexpr sf_count_t kAnalysisBlock = 2048;  // the analysis needs one full block

// What the first bytes say the file is.
enum class Kind {
    Unknown,        // no sound file format
    Wav,            // RIFF/RIFX/RF64/BW64 WAVE
    Aiff,           // FORM AIFF or AIFC
    OtherReadable,  // another format libsndfile reads (CAF, AU, FLAC, Ogg, MPEG audio, W64, PAF, ...)
    Foreign,        // a sound format libsndfile does not read (WavPack, Monkey's Audio, AMR, MPEG-4 audio)
};

struct Head {
    std::string bytes;
    bool Has(size_t offset, std::string_view text) const {
        return bytes.size() >= offset + text.size() && std::string_view(bytes).substr(offset, text.size()) == text;
    }
    uint8_t Byte(size_t offset) const { return static_cast<uint8_t>(bytes[offset]); }
    uint32_t U32(size_t offset, bool bigEndian) const {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) {
            const uint32_t b = Byte(offset + (bigEndian ? i : 3 - i));
            v = (v << 8) | b;
        }
        return v;
    }
    uint16_t U16(size_t offset, bool bigEndian) const {
        return bigEndian ? static_cast<uint16_t>((Byte(offset) << 8) | Byte(offset + 1))
                         : static_cast<uint16_t>((Byte(offset + 1) << 8) | Byte(offset));
    }
};

Kind KindOf(const Head& h) {
    // A RIFF header cut off before its form type counts as a WAVE file: the sound format it was.
    const bool riff = h.Has(0, "RIFF") || h.Has(0, "RIFX") || h.Has(0, "RF64") || h.Has(0, "BW64");
    if (riff && (h.Has(8, "WAVE") || h.bytes.size() < 12)) return Kind::Wav;
    if (h.Has(0, "FORM") && (h.Has(8, "AIFF") || h.Has(8, "AIFC"))) return Kind::Aiff;
    static constexpr std::array<std::string_view, 11> kReadable = {
        "caff", ".snd", "dns.", "fLaC", "OggS", "ID3", "riff", " paf", "fap ", "Creative Voice File", "NIST_1A"};
    for (std::string_view magic : kReadable) {
        if (h.Has(0, magic)) return Kind::OtherReadable;
    }
    if (h.Has(0, "FORM") && (h.Has(8, "8SVX") || h.Has(8, "16SV"))) return Kind::OtherReadable;
    if (h.Has(0, "2BIT") || h.Has(0, "IMPS")) return Kind::OtherReadable;
    // An MPEG audio frame header: eleven sync bits, a version and a layer that are not reserved.
    if (h.bytes.size() >= 2 && h.Byte(0) == 0xFF && (h.Byte(1) & 0xE0) == 0xE0 && (h.Byte(1) & 0x18) != 0x08 &&
        (h.Byte(1) & 0x06) != 0) {
        return Kind::OtherReadable;
    }
    if (h.Has(0, "wvpk") || h.Has(0, "MAC ") || h.Has(0, "#!AMR") || (h.Has(4, "ftyp") && h.Has(8, "M4A"))) {
        return Kind::Foreign;
    }
    return Kind::Unknown;
}

// What a WAVE file's chunks say: its format tag (the sub-format's for WAVE_FORMAT_EXTENSIBLE) and whether
// it declares sound data.
struct WaveFacts {
    bool formatFound = false;
    uint16_t formatTag = 0;
    bool dataDeclared = false;
};

WaveFacts ReadWaveChunks(const Head& h) {
    WaveFacts facts;
    const bool bigEndian = h.Has(0, "RIFX");
    size_t at = 12;
    while (at + 8 <= h.bytes.size()) {
        const uint32_t size = h.U32(at + 4, bigEndian);
        const size_t body = at + 8;
        if (h.Has(at, "fmt ") && size >= 2 && body + 2 <= h.bytes.size()) {
            facts.formatFound = true;
            facts.formatTag = h.U16(body, bigEndian);
            if (facts.formatTag == 0xFFFE && size >= 26 && body + 26 <= h.bytes.size()) {
                facts.formatTag = h.U16(body + 24, bigEndian);
            }
        } else if (h.Has(at, "data")) {
            facts.dataDeclared = size > 0;
            break;
        }
        at = body + static_cast<size_t>(size) + (size & 1u);
        if (size == 0xFFFFFFFFu) break;  // an RF64 size kept in its ds64 chunk
    }
    return facts;
}

bool WaveEncodingKnown(uint16_t tag) {
    // PCM, MS ADPCM, float, A-law, mu-law, IMA ADPCM, GSM 6.10, G.721, MPEG layer 3.
    static constexpr std::array<uint16_t, 9> kKnown = {0x0001, 0x0002, 0x0003, 0x0006, 0x0007,
                                                       0x0011, 0x0031, 0x0040, 0x0055};
    for (const uint16_t known : kKnown) {
        if (tag == known) return true;
    }
    return false;
}

// An AIFC file's compression type, "" for AIFF or when the COMM chunk is not in the head.
std::string AifcCompression(const Head& h) {
    if (!h.Has(8, "AIFC")) return std::string();
    size_t at = 12;
    while (at + 8 <= h.bytes.size()) {
        const uint32_t size = h.U32(at + 4, true);
        if (h.Has(at, "COMM")) {
            return size >= 22 && at + 8 + 22 <= h.bytes.size() ? h.bytes.substr(at + 8 + 18, 4) : std::string();
        }
        at += 8 + static_cast<size_t>(size) + (size & 1u);
    }
    return std::string();
}

bool AifcEncodingKnown(const std::string& compression) {
    static constexpr std::array<std::string_view, 19> kKnown = {
        "NONE", "twos", "sowt", "raw ", "in24", "42ni", "in32", "23ni", "fl32", "FL32",
        "fl64", "FL64", "ulaw", "ULAW", "alaw", "ALAW", "ima4", "GSM ", "DWVW"};
    for (std::string_view known : kKnown) {
        if (compression == known) return true;
    }
    return false;
}

bool IsHeaderlessExtension(std::string_view extension) {
    auto same = [&extension](std::string_view known) {
        if (extension.size() != known.size()) return false;
        for (size_t i = 0; i < known.size(); ++i) {
            char c = extension[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != known[i]) return false;
        }
        return true;
    };
    return same(".raw") || same(".sd2") || same(".pcm");
}

// The reason for a file libsndfile does or does not open, given what its head says.
ScanSkipReason ReasonFromDecoder(const std::string& path, Kind kind, const Head& head) {
    SF_INFO info;
    SNDFILE* file = OpenSoundFile(path, info);
    if (file == nullptr) {
        if (kind == Kind::Wav) {
            const WaveFacts facts = ReadWaveChunks(head);
            if (facts.formatFound && !WaveEncodingKnown(facts.formatTag)) return ScanSkipReason::UnsupportedEncoding;
        } else if (kind == Kind::Aiff) {
            const std::string compression = AifcCompression(head);
            if (!compression.empty() && !AifcEncodingKnown(compression)) return ScanSkipReason::UnsupportedEncoding;
        }
        return ScanSkipReason::Damaged;
    }
    ScanSkipReason reason = ScanSkipReason::Damaged;
    if (info.channels < 1 || info.samplerate < 1) {
        reason = ScanSkipReason::Damaged;
    } else if (info.frames < 1) {
        // A header that promises sound the file does not hold is a cut-off file, not an empty one.
        reason = kind == Kind::Wav && ReadWaveChunks(head).dataDeclared ? ScanSkipReason::Damaged : ScanSkipReason::Empty;
    } else if (info.frames < kAnalysisBlock) {
        reason = ScanSkipReason::TooShort;
    }
    CloseSoundFile(file);
    return reason;
}

}  // namespace

const char* ScanSkipReasonText(ScanSkipReason reason) {
    switch (reason) {
        case ScanSkipReason::Empty: return "empty";
        case ScanSkipReason::Damaged: return "damaged";
        case ScanSkipReason::NotSoundFile: return "not a sound file";
        case ScanSkipReason::UnsupportedEncoding: return "unsupported encoding";
        case ScanSkipReason::Unreadable: return "unreadable";
        case ScanSkipReason::TooShort: return "too short to analyse";
    }
    return "damaged";
}

ScanSkipReason ClassifySkippedSoundFile(const std::string& path) {
    // O_NONBLOCK: a FIFO put in place of the file must not hold the scan.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return ScanSkipReason::Unreadable;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ScanSkipReason::Unreadable;
    }
    if (st.st_size == 0) {
        close(fd);
        return ScanSkipReason::Empty;
    }
    Head head;
    head.bytes.resize(static_cast<size_t>(std::min<off_t>(st.st_size, static_cast<off_t>(kHeadBytes))));
    size_t got = 0;
    while (got < head.bytes.size()) {
        const ssize_t n = read(fd, head.bytes.data() + got, head.bytes.size() - got);
        if (n < 0) {
            close(fd);
            return ScanSkipReason::Unreadable;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    head.bytes.resize(got);
    if (got == 0) return ScanSkipReason::Empty;

    const Kind kind = KindOf(head);
    switch (kind) {
        case Kind::Unknown:
            return IsHeaderlessExtension(FileNameExtension(path)) ? ScanSkipReason::UnsupportedEncoding
                                                                  : ScanSkipReason::NotSoundFile;
        case Kind::Foreign: return ScanSkipReason::UnsupportedEncoding;
        case Kind::Wav:
        case Kind::Aiff:
        case Kind::OtherReadable: break;
    }
    return ReasonFromDecoder(path, kind, head);
}

std::string SkippedFilesSummary(const std::vector<ScanSkippedFile>& files) {
    if (files.empty()) return std::string();
    std::array<int, kScanSkipReasonCount> counts = {};
    for (const ScanSkippedFile& file : files) ++counts[static_cast<size_t>(file.reason)];
    // Each reason as it reads after its count.
    static constexpr std::array<std::array<const char*, 2>, kScanSkipReasonCount> kPhrases = {{
        {"empty", "empty"},
        {"damaged", "damaged"},
        {"not a sound file", "not sound files"},
        {"in an unsupported encoding", "in unsupported encodings"},
        {"unreadable", "unreadable"},
        {"too short", "too short"},
    }};
    char head[64];
    std::snprintf(head, sizeof(head), "%zu file%s skipped: ", files.size(), files.size() == 1 ? "" : "s");
    std::string text = head;
    bool first = true;
    for (size_t r = 0; r < counts.size(); ++r) {
        if (counts[r] == 0) continue;
        if (!first) text += ", ";
        first = false;
        text += std::to_string(counts[r]) + " " + kPhrases[r][counts[r] == 1 ? 0 : 1];
    }
    return text;
}

std::string SkippedFileLine(const ScanSkippedFile& file) {
    if (!file.cause.empty()) return PrintablePath(file.name) + " \xE2\x80\x94 could not be read: " + file.cause;
    return PrintablePath(file.name) + " \xE2\x80\x94 " + ScanSkipReasonText(file.reason);
}
