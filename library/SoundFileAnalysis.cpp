#include "library/SoundFileAnalysis.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string_view>
#include <system_error>
#include <vector>

#include <kissfft/kiss_fftr.h>
#include <sndfile.h>
#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/ChannelLayout.h"
#include "audio/Pitch.h"
#include "audio/SoundFileReader.h"
#include "library/ChannelInfo.h"
#include "library/FileIdentity.h"
#include "library/KeywordVocabulary.h"
#include "library/UcsGuess.h"
#include "model/TextHelpers.h"

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(QV_TSAN)
// The per-block loops are built twice, for AVX2 and for the baseline, and the processor picks at load.
// Not under ThreadSanitizer: the resolvers that pick run before its runtime has started, and crash it.
#define QV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QV_VECTOR_CLONES
#endif
// Helpers of those loops, compiled into each build of them.
#if defined(__GNUC__) || defined(__clang__)
#define QV_INLINE inline __attribute__((always_inline))
#else
#define QV_INLINE inline
#endif

constexpr int32_t kBlock = 2048;
constexpr int32_t kBins = 1024;  // bins 0..1023 of the 1025 the FFT gives
constexpr float kAnalysedSeconds = 30.0f;
constexpr size_t kMaxIxmlBytes = 1048576;

// A 32-byte aligned float buffer, freed with std::free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
std::unique_ptr<T[], FreeDeleter> AlignedBuffer(size_t count) {
    const size_t bytes = (count * sizeof(T) + 31) / 32 * 32;
    return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(std::aligned_alloc(32, bytes)));
}

// Sums of f(k) over [begin, end) in 32 interleaved partial sums, which the compiler turns into several
// independent vector adds (a single running sum is a chain it may not reorder, and one vector of partial
// sums still waits on each add's latency).
template <typename F>
inline float LaneSum(int32_t begin, int32_t end, F f) {
    constexpr int32_t kLanes = 32;
    float lanes[kLanes] = {};
    int32_t k = begin;
    for (; k + kLanes <= end; k += kLanes) {
        for (int32_t j = 0; j < kLanes; ++j) lanes[j] += f(k + j);
    }
    float tail = 0.0f;
    for (; k < end; ++k) tail += f(k);
    for (int32_t width = kLanes / 2; width >= 1; width /= 2) {
        for (int32_t j = 0; j < width; ++j) lanes[j] += lanes[j + width];
    }
    return lanes[0] + tail;
}

// The largest of x[begin, end) (of their absolute values with `absolute`), at least 0; NaN is passed over.
QV_INLINE float LargestValue(const float* x, int32_t begin, int32_t end, bool absolute) {
    int32_t k = begin;
    float largest = 0.0f;
#if defined(__SSE2__)
    const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(absolute ? 0x7FFFFFFF : -1));
    __m128 a = _mm_setzero_ps();
    __m128 b = _mm_setzero_ps();
    __m128 c = _mm_setzero_ps();
    __m128 d = _mm_setzero_ps();
    for (; k + 16 <= end; k += 16) {
        // maxps returns its second operand when either is NaN: the running maximum stays.
        a = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + k), mask), a);
        b = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + k + 4), mask), b);
        c = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + k + 8), mask), c);
        d = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + k + 12), mask), d);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(a, b), _mm_max_ps(c, d)));
    for (float lane : lanes) largest = std::max(largest, lane);
#endif
    for (; k < end; ++k) {
        const float v = absolute ? std::fabs(x[k]) : x[k];
        if (v > largest) largest = v;
    }
    return largest;
}

// |X[k]| for k = 0..count-1. The square roots are of sums of squares, never negative, so the vector
// instruction gives what std::sqrt gives (which the compiler keeps scalar for the sake of errno).
QV_INLINE void Magnitudes(const kiss_fft_cpx* spectrum, float* magnitude, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
        magnitude[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
    }
    int32_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= count; k += 4) _mm_store_ps(magnitude + k, _mm_sqrt_ps(_mm_load_ps(magnitude + k)));
#endif
    for (; k < count; ++k) magnitude[k] = std::sqrt(magnitude[k]);
}

// ln of the product of the values above 1e-12 in v[1..count-1]. Kept as eight running products whose
// binary exponents are moved out every eight factors (a logarithm per bin would cost as much as the FFT);
// every factor is at least 1e-12, so eight of them on a mantissa of at least 1/2 stay far inside the
// range of a double.
double LogProduct(const float* v, int32_t count) {
    int32_t k = 1;
    double log = 0.0;
#if defined(__SSE2__)
    {
        const __m128 threshold = _mm_set1_ps(1e-12f);
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128i exponentBits = _mm_set1_epi64x(0x7FF0000000000000LL);
        const __m128i half = _mm_set1_epi64x(0x3FE0000000000000LL);  // exponent of 0.5
        __m128d products[4] = {_mm_set1_pd(1.0), _mm_set1_pd(1.0), _mm_set1_pd(1.0), _mm_set1_pd(1.0)};
        __m128i exponents = _mm_setzero_si128();
        int64_t normalisations = 0;
        // Each product to a mantissa in [1/2, 1), its biased exponent added to `exponents`.
        auto normalise = [&]() {
            for (__m128d& product : products) {
                const __m128i bits = _mm_castpd_si128(product);
                exponents = _mm_add_epi64(exponents, _mm_srli_epi64(_mm_and_si128(bits, exponentBits), 52));
                product = _mm_castsi128_pd(_mm_or_si128(_mm_andnot_si128(exponentBits, bits), half));
            }
            ++normalisations;
        };
        auto factors = [&](const float* at) {
            const __m128 x = _mm_loadu_ps(at);
            const __m128 keep = _mm_cmpgt_ps(x, threshold);  // false for NaN as well
            return _mm_or_ps(_mm_and_ps(keep, x), _mm_andnot_ps(keep, one));
        };
        int32_t rounds = 0;
        for (; k + 8 <= count; k += 8) {
            const __m128 a = factors(v + k);
            const __m128 b = factors(v + k + 4);
            products[0] = _mm_mul_pd(products[0], _mm_cvtps_pd(a));
            products[1] = _mm_mul_pd(products[1], _mm_cvtps_pd(_mm_movehl_ps(a, a)));
            products[2] = _mm_mul_pd(products[2], _mm_cvtps_pd(b));
            products[3] = _mm_mul_pd(products[3], _mm_cvtps_pd(_mm_movehl_ps(b, b)));
            if (++rounds == 8) {
                normalise();
                rounds = 0;
            }
        }
        normalise();
        alignas(16) int64_t lanesExponent[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanesExponent), exponents);
        const int64_t exponent = lanesExponent[0] + lanesExponent[1] - normalisations * 8 * 1022;
        log = static_cast<double>(exponent) * std::numbers::ln2;
        for (const __m128d& product : products) {
            alignas(16) double lanes[2];
            _mm_store_pd(lanes, product);
            log += std::log(lanes[0]) + std::log(lanes[1]);
        }
    }
#endif
    // The rest (all of them without SSE2), normalised the same way with frexp.
    double tail = 1.0;
    for (int32_t factors = 0; k < count; ++k) {
        if (!(v[k] > 1e-12f)) continue;
        tail *= v[k];
        if (++factors == 8) {
            int exponent = 0;
            tail = std::frexp(tail, &exponent);
            log += exponent * std::numbers::ln2;
            factors = 0;
        }
    }
    return log + std::log(tail);
}

void FillHannWindow(std::vector<float>& window) {
    window.resize(kBlock);
    const double step = 2.0 * std::numbers::pi / kBlock;
    for (int32_t i = 0; i < kBlock; ++i) {
        window[static_cast<size_t>(i)] = static_cast<float>(0.5 * (1.0 - std::cos(step * i)));
    }
}


// What one block of the mono mix contributes before its spectrum.
struct TimeBlock {
    float squares = 0.0f;   // sum of s^2
    float weighted = 0.0f;  // sum of i x s^2, i the index inside the block
    float peak = 0.0f;      // largest |s|
    int32_t changes = 0;    // sign changes between the block's own frames
};

// Mixes n interleaved frames to mono in m (the rest of the 2048 zeroed) and measures them.
QV_VECTOR_CLONES void MixAndMeasure(const float* frames, int32_t channels, int32_t n, float scale, float* m,
                                    TimeBlock& out) {
    if (channels == 1) {
        std::memcpy(m, frames, static_cast<size_t>(n) * sizeof(float));
    } else if (channels == 2) {
        for (int32_t i = 0; i < n; ++i) m[i] = (frames[2 * i] + frames[2 * i + 1]) * scale;
    } else {
        for (int32_t i = 0; i < n; ++i, frames += channels) {
            float sum = 0.0f;
            for (int32_t c = 0; c < channels; ++c) sum += frames[c];
            m[i] = sum * scale;
        }
    }
    if (n < kBlock) std::fill(m + n, m + kBlock, 0.0f);
    out.squares = LaneSum(0, n, [m](int32_t i) { return m[i] * m[i]; });
    out.weighted = LaneSum(0, n, [m](int32_t i) { return static_cast<float>(i) * (m[i] * m[i]); });
    out.peak = LargestValue(m, 0, n, true);
    int32_t changes = 0;
    for (int32_t i = 1; i < n; ++i) {
        changes += static_cast<int32_t>(m[i] >= 0.0f) ^ static_cast<int32_t>(m[i - 1] >= 0.0f);
    }
    out.changes = changes;
}

QV_VECTOR_CLONES void ApplyWindow(const float* m, const float* window, float* x) {
    for (int32_t i = 0; i < kBlock; ++i) x[i] = m[i] * window[i];
}

// What one full block's spectrum contributes.
struct SpectrumBlock {
    float bands[5] = {};        // magnitude sums of the five bands
    float magnitudeSum = 0.0f;  // bins 1..1023
    float binSum = 0.0f;        // sum of k x |X[k]| over bins 1..1023
    float high = 0.0f;          // bins from edge(2000) up
    float difference = 0.0f;    // sum of squared differences to the previous block's magnitudes
    float flatSum = 0.0f;       // bins 1..1023 above 1e-12: their sum, count and ln of their product
    int32_t flatCount = 0;
    double logProduct = 0.0;
    float strongest = 0.0f;     // largest magnitude from `harmonicStart` up, at least 0
};

// The magnitudes of bins 0..1023 into mag, and every sum the descriptors take from them.
QV_VECTOR_CLONES void MeasureSpectrum(const kiss_fft_cpx* spectrum, float* mag, const float* previous,
                                      bool hasPrevious, const int32_t* edges, int32_t harmonicStart,
                                      SpectrumBlock& out) {
    Magnitudes(spectrum, mag, kBins);
    for (int32_t b = 0; b < 5; ++b) out.bands[b] = LaneSum(edges[b], edges[b + 1], [mag](int32_t k) { return mag[k]; });
    out.magnitudeSum = LaneSum(1, kBins, [mag](int32_t k) { return mag[k]; });
    out.binSum = LaneSum(1, kBins, [mag](int32_t k) { return static_cast<float>(k) * mag[k]; });
    out.high = LaneSum(edges[3], kBins, [mag](int32_t k) { return mag[k]; });
    if (hasPrevious) {
        out.difference = LaneSum(0, kBins, [mag, previous](int32_t k) {
            const float d = mag[k] - previous[k];
            return d * d;
        });
    }
    int32_t count = 0;
    for (int32_t k = 1; k < kBins; ++k) count += static_cast<int32_t>(mag[k] > 1e-12f);
    out.flatCount = count;
    out.flatSum = LaneSum(1, kBins, [mag](int32_t k) { return mag[k] > 1e-12f ? mag[k] : 0.0f; });
    if (count >= 1 && out.flatSum > 0.0f) out.logProduct = LogProduct(mag, kBins);
    out.strongest = LargestValue(mag, harmonicStart, kBins, false);
}

// Closes the file and frees a plan this call made for itself.
struct CallResources {
    SNDFILE* file = nullptr;
    kiss_fftr_cfg privatePlan = nullptr;
    void Release() {
        CloseSoundFile(file);
        file = nullptr;
        if (privatePlan != nullptr) kiss_fftr_free(privatePlan);
        privatePlan = nullptr;
    }
    ~CallResources() { Release(); }
};

std::string StemOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return name;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

// The text of the first element named `tag`, the name compared without regard to ASCII case: iXML
// writers spell the same element "DESCRIPTION" (the usual, upper-case form) or "Description".
std::string IxmlElementText(std::string_view xml, std::string_view tag) {
    size_t from = 0;
    while (true) {
        const size_t open = xml.find('<', from);
        if (open == std::string_view::npos || open + 1 + tag.size() + 1 > xml.size()) return {};
        from = open + 1;
        if (!EqualIgnoringCase(xml.substr(open + 1, tag.size()), tag) || xml[open + 1 + tag.size()] != '>') continue;
        const size_t start = open + 1 + tag.size() + 1;
        // The closing tag is found the same way, after the opening one.
        size_t search = start;
        while (true) {
            const size_t close = xml.find("</", search);
            if (close == std::string_view::npos || close + 2 + tag.size() + 1 > xml.size()) return {};
            if (EqualIgnoringCase(xml.substr(close + 2, tag.size()), tag) && xml[close + 2 + tag.size()] == '>') {
                // Unescaping is the shared reader's, on the element re-spelled with the tag as asked.
                std::string element;
                element.reserve(close - start + 2 * tag.size() + 5);
                element.append("<").append(tag).append(">");
                element.append(xml.substr(start, close - start));
                element.append("</").append(tag).append(">");
                return XmlElementText(element, tag);
            }
            search = close + 2;
        }
    }
}

void AppendMetadata(SNDFILE* file, LibraryFile& out) {
    SF_BROADCAST_INFO bext;
    std::memset(&bext, 0, sizeof(bext));
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &bext, sizeof(bext)) == SF_TRUE) {
        // A full 256-byte description has no terminating zero.
        out.description.assign(bext.description, strnlen(bext.description, sizeof(bext.description)));
    }

    auto text = [&](int kind) -> std::string_view {
        const char* value = sf_get_string(file, kind);
        return value == nullptr ? std::string_view() : std::string_view(value);
    };
    if (std::string_view comment = text(SF_STR_COMMENT); !comment.empty()) AppendUniqueText(out.description, comment);
    if (std::string_view title = text(SF_STR_TITLE); !title.empty()) {
        if (out.description.empty()) AppendUniqueText(out.description, title);
        AppendUniqueText(out.keywords, title);
    }
    for (int kind : {SF_STR_ARTIST, SF_STR_ALBUM, SF_STR_GENRE}) {
        if (std::string_view value = text(kind); !value.empty()) AppendUniqueText(out.keywords, value);
    }

    const std::string ixml = ReadIxmlChunk(file);
    if (!ixml.empty()) {
        for (std::string_view tag : {"Description", "Notes"}) {
            AppendUniqueText(out.description, IxmlElementText(ixml, tag));
        }
        for (std::string_view tag : {"Keywords", "Category", "SubCategory", "CatID"}) {
            AppendUniqueText(out.keywords, IxmlElementText(ixml, tag));
        }
    }

    const size_t cut = out.stem.find_first_of("_ -.");
    const std::string_view prefix = std::string_view(out.stem).substr(0, cut);
    if (const UcsRow* row = FindUcsCategory(prefix); row != nullptr && std::strcmp(row->code, "DSGN") != 0) {
        AppendUniqueText(out.keywords, row->category);
        AppendUniqueText(out.keywords, row->subcategory);
        std::string synonyms = row->synonyms;
        std::replace(synonyms.begin(), synonyms.end(), '|', ' ');
        // The list starts with a '|': no leading space, so the words stay one space apart.
        const size_t first = synonyms.find_first_not_of(' ');
        if (first != std::string::npos) AppendUniqueText(out.keywords, std::string_view(synonyms).substr(first));
    }
}

// Whether `file` decodes a frame at `frame`: a header's frame count, and a seek made by it, are believed
// only where the stream holds that frame. A read that fails there is no answer: `readError` gets its errno.
bool DecodesFrameAt(SNDFILE* file, int64_t frame, std::vector<float>& buffer, int& readError) {
    const bool decodes = sf_seek(file, static_cast<sf_count_t>(frame), SEEK_SET) == static_cast<sf_count_t>(frame) &&
                         sf_readf_float(file, buffer.data(), 1) == 1;
    if (!decodes) readError = SoundFileReadError(file);
    return decodes;
}

// The frames `path` decodes to, read from the start to where its stream ends, so never more than the
// file's bytes hold whatever its header claims; `buffer` holds whole frames of `channels`. -1 when the
// file no longer opens as it did, or when a read failed (`readError` then holds its errno).
int64_t CountDecodedFrames(const std::string& path, std::vector<float>& buffer, int32_t channels, int& readError) {
    SF_INFO info;
    SNDFILE* file = OpenSoundFile(path, info);
    if (file == nullptr || info.channels != channels) {
        if (file == nullptr) readError = SoundFileOpenError();
        CloseSoundFile(file);
        return -1;
    }
    const auto block = static_cast<sf_count_t>(buffer.size() / static_cast<size_t>(channels));
    int64_t frames = 0;
    for (sf_count_t got = 0; (got = sf_readf_float(file, buffer.data(), block)) > 0;) frames += got;
    readError = SoundFileReadError(file);
    CloseSoundFile(file);
    return readError != 0 ? -1 : frames;
}

// Sets `*failure` to the system's text for `error` (when asked for) and returns false. A file that is gone
// (removed during the scan) is no read failure: it simply cannot be analysed.
bool FailOnReadError(int error, std::string* failure) {
    if (failure != nullptr && error != ENOENT && error != ENOTDIR) {
        *failure = std::error_code(error, std::generic_category()).message();
    }
    return false;
}

}  // namespace

int64_t FileLastWriteSeconds(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return 0;
    return static_cast<int64_t>(info.st_mtim.tv_sec);
}

std::string ReadIxmlChunk(SNDFILE* file) {
    if (file == nullptr) return {};
    SF_CHUNK_INFO chunk;
    std::memset(&chunk, 0, sizeof(chunk));
    std::memcpy(chunk.id, "iXML", 4);
    chunk.id_size = 4;
    SF_CHUNK_ITERATOR* iterator = sf_get_chunk_iterator(file, &chunk);
    if (iterator == nullptr) return {};
    if (sf_get_chunk_size(iterator, &chunk) != SF_ERR_NO_ERROR || chunk.datalen < 1 || chunk.datalen > kMaxIxmlBytes) {
        return {};
    }
    std::string text(chunk.datalen, '\0');
    chunk.data = text.data();
    if (sf_get_chunk_data(iterator, &chunk) != SF_ERR_NO_ERROR) return {};
    // The chunk is copied whole, exactly its size; its padding zeros stay part of the text.
    text.resize(std::min<size_t>(chunk.datalen, text.size()));
    return text;
}

bool AnalyseSoundFile(const std::string& path, LibraryFile* out, AnalysisScratch* scratch, std::string* readFailure) {
    if (readFailure != nullptr) readFailure->clear();
    if (out == nullptr) return false;
    CallResources resources;

    // Format and identity.
    SF_INFO info;
    std::memset(&info, 0, sizeof(info));
    resources.file = OpenSoundFile(path, info);
    if (resources.file == nullptr) {
        const int error = SoundFileOpenError();
        return error != 0 ? FailOnReadError(error, readFailure) : false;
    }
    if (info.frames < 1 || info.samplerate < 1 || info.channels < 1) return false;
    SNDFILE* file = resources.file;
    const int32_t channels = info.channels;
    const float sampleRate = static_cast<float>(info.samplerate);

    out->path = path;
    out->stem = StemOf(path);
    out->sampleRate = sampleRate;
    out->channels = channels;
    out->bitDepth = BitsForSubtype(static_cast<int16_t>(info.format & SF_FORMAT_SUBMASK));
    out->mtime = FileLastWriteSeconds(path);

    ChannelLayoutInfo layout;
    DetectChannelLayout(layout, file, channels, GetChannelOrderFallback(), 0);
    out->layoutCode = layout.fromChannelMap != 0 ? ChannelLayoutCode(channels, layout) : -1;

    uint64_t hash = 0;
    uint64_t size = 0;
    if (ComputeQuickFileHash(path, &hash, &size)) {
        out->contentHash = hash;
        out->fileSize = size;
        out->fileId = IdentifyFileWithHash(GetFileIdentityCache(), path, hash, size).id;
    }

    AppendMetadata(file, *out);

    // Preparation of the descriptor pass.
    const float binWidth = sampleRate * (1.0f / kBlock);
    const int64_t framesToAnalyse =
        std::min(static_cast<int64_t>(sampleRate * kAnalysedSeconds), static_cast<int64_t>(info.frames));

    kiss_fftr_cfg plan = nullptr;
    const std::vector<float>* window = nullptr;
    std::vector<float> privateWindow;
    if (scratch != nullptr) {
        if (scratch->fftPlan == nullptr) scratch->fftPlan = kiss_fftr_alloc(kBlock, 0, nullptr, nullptr);
        if (scratch->fftPlan != nullptr) {
            if (scratch->window.size() != static_cast<size_t>(kBlock)) FillHannWindow(scratch->window);
            plan = static_cast<kiss_fftr_cfg>(scratch->fftPlan);
            window = &scratch->window;
        }
    }
    if (plan == nullptr) {
        resources.privatePlan = kiss_fftr_alloc(kBlock, 0, nullptr, nullptr);
        if (resources.privatePlan == nullptr) return false;
        plan = resources.privatePlan;
        FillHannWindow(privateWindow);
        window = &privateWindow;
    }

    auto edge = [binWidth](float hz) {
        return std::clamp(static_cast<int32_t>(hz / binWidth), 0, kBins - 1);
    };
    const int32_t edges[6] = {edge(20.0f), edge(150.0f), edge(750.0f), edge(2000.0f), edge(6000.0f), edge(16000.0f)};
    const int32_t harmonicStart = edge(50.0f);

    std::vector<float> interleaved(static_cast<size_t>(kBlock) * static_cast<size_t>(channels));
    auto mono = AlignedBuffer<float>(kBlock);
    auto windowed = AlignedBuffer<float>(kBlock);
    auto spectrum = AlignedBuffer<kiss_fft_cpx>(kBins + 1);
    auto magnitude = AlignedBuffer<float>(kBins);
    auto previous = AlignedBuffer<float>(kBins);
    if (!mono || !windowed || !spectrum || !magnitude || !previous) return false;

    double sumSquares = 0.0;
    double peak = 0.0;
    int64_t peakIndex = 0;
    int64_t signChanges = 0;
    bool previousNonNegative = false;
    double weightedSquares = 0.0;  // sum of i x s^2
    double bandSums[5] = {};
    double centroidMagnitude = 0.0;
    double centroidFrequency = 0.0;
    double spectrumTotal = 0.0;
    double spectrumHigh = 0.0;
    double fluxSum = 0.0;
    int64_t fluxCount = 0;
    double flatnessLogSum = 0.0;
    double flatnessLinearSum = 0.0;
    int64_t flatnessCount = 0;
    double harmonicSum = 0.0;
    int64_t harmonicCount = 0;
    std::vector<float> envelope;
    envelope.reserve(static_cast<size_t>(framesToAnalyse / kBlock + 1));
    float envelopeMax = 0.0f;
    std::vector<float> pitchBuffer;

    int64_t consumed = 0;
    int64_t framesRead = 0;  // also the running frame index
    int64_t fullBlocks = 0;
    const float channelScale = 1.0f / static_cast<float>(channels);

    while (consumed < framesToAnalyse) {
        const sf_count_t want = static_cast<sf_count_t>(std::min<int64_t>(framesToAnalyse - consumed, kBlock));
        const sf_count_t got = sf_readf_float(file, interleaved.data(), want);
        // A short read is the end of the file, unless a read failed: then the file cannot be measured at
        // all (what came before the error is not the file).
        if (got < want) {
            if (const int error = SoundFileReadError(file)) return FailOnReadError(error, readFailure);
        }
        if (got < 1) break;
        const int32_t n = static_cast<int32_t>(got);

        float* m = mono.get();
        TimeBlock time;
        MixAndMeasure(interleaved.data(), channels, n, channelScale, m, time);
        if (time.peak > peak) {
            int32_t at = 0;
            while (std::fabs(m[at]) != time.peak) ++at;
            peak = time.peak;
            peakIndex = framesRead + at;
        }
        int32_t changes = time.changes;
        if (framesRead > 0 && (m[0] >= 0.0f) != previousNonNegative) ++changes;
        signChanges += changes;
        previousNonNegative = m[n - 1] >= 0.0f;
        const double blockSquares = time.squares;
        weightedSquares += static_cast<double>(framesRead) * blockSquares + static_cast<double>(time.weighted);
        sumSquares += blockSquares;
        framesRead += n;
        const float blockRms = std::sqrt(time.squares / static_cast<float>(n));
        envelope.push_back(blockRms);
        envelopeMax = std::max(envelopeMax, blockRms);

        if (n < kBlock) {
            consumed += n;
            continue;
        }

        // Spectrum of the full block.
        float* x = windowed.get();
        ApplyWindow(m, window->data(), x);
        kiss_fftr(plan, x, spectrum.get());
        float* mag = magnitude.get();
        SpectrumBlock measured;
        MeasureSpectrum(spectrum.get(), mag, previous.get(), fullBlocks > 0, edges, harmonicStart, measured);

        for (int32_t b = 0; b < 5; ++b) bandSums[b] += measured.bands[b];
        centroidMagnitude += measured.magnitudeSum;
        centroidFrequency += static_cast<double>(measured.binSum) * binWidth;
        spectrumTotal += static_cast<double>(mag[0]) + measured.magnitudeSum;
        spectrumHigh += measured.high;
        if (fullBlocks > 0) {
            fluxSum += std::sqrt(measured.difference);
            ++fluxCount;
        }
        std::memcpy(previous.get(), mag, kBins * sizeof(float));
        if (measured.flatCount >= 1 && measured.flatSum > 0.0f) {
            flatnessLogSum += measured.logProduct / measured.flatCount;
            flatnessLinearSum += static_cast<double>(measured.flatSum) / measured.flatCount;
            ++flatnessCount;
        }

        {
            // The strongest bin from 50 Hz up; the first of equals.
            int32_t p = 0;
            if (measured.strongest > 0.0f) {
                p = harmonicStart;
                while (mag[p] != measured.strongest) ++p;
            }
            if (p >= 1 && mag[p] > 1e-10f) {
                const float total = measured.magnitudeSum;
                float harmonic = 0.0f;
                for (int32_t h = 1; h <= 8 && h * p < kBins; ++h) {
                    const int32_t lo = std::max(1, h * p - 2);
                    const int32_t hi = std::min(kBins - 1, h * p + 2);
                    for (int32_t k = lo; k <= hi; ++k) harmonic += mag[k];
                }
                if (total > 0.0f) {
                    harmonicSum += harmonic / total;
                    ++harmonicCount;
                }
            }
        }

        if (pitchBuffer.empty() && envelope.size() >= 2 && blockRms > 0.5f * envelopeMax && blockRms > 0.01f) {
            pitchBuffer.assign(m, m + kBlock);
        }

        ++fullBlocks;
        consumed += n;
    }

    // The length is what the file decodes to. A header may claim far more than the file holds (a FLAC
    // STREAMINFO total of 2^36 - 1 samples in a file of a few kilobytes): a stream that ended before the
    // claim gives its own count; past the analysed part, the claim stands when its last frame decodes, and
    // otherwise the rest of the file is decoded to count it.
    int64_t decoded = static_cast<int64_t>(info.frames);
    int readError = 0;
    if (consumed < framesToAnalyse) {
        decoded = framesRead;
    } else if (decoded > framesRead && !DecodesFrameAt(file, decoded - 1, interleaved, readError)) {
        if (readError != 0) return FailOnReadError(readError, readFailure);
        resources.Release();
        decoded = CountDecodedFrames(path, interleaved, channels, readError);
        if (readError != 0) return FailOnReadError(readError, readFailure);
        if (decoded < 1) return false;
    }
    out->frameCount = decoded;
    out->duration = static_cast<float>(decoded) / sampleRate;

    resources.Release();

    if (framesRead == 0 || fullBlocks == 0) return false;

    const double rms = std::sqrt(sumSquares / static_cast<double>(framesRead));
    if (rms > 0.0) {
        out->rmsDb = static_cast<float>(20.0 * std::log10(rms));
        out->crestDb = static_cast<float>(20.0 * std::log10(peak / rms));
    } else {
        out->rmsDb = -100.0f;
        out->crestDb = 0.0f;
    }
    out->peakToRmsDb = out->crestDb;

    const int64_t analysed = std::min(framesToAnalyse, consumed);
    out->peakPosition = analysed > 0 ? static_cast<float>(static_cast<double>(peakIndex) / analysed) : 0.0f;
    out->zeroCrossingRate = static_cast<float>(
        std::clamp(static_cast<double>(signChanges) / static_cast<double>(framesRead) * 4.0, 0.0, 1.0));
    if (sumSquares > 0.0 && analysed > 0) {
        out->temporalCentroid =
            static_cast<float>(std::clamp(weightedSquares / sumSquares / static_cast<double>(analysed), 0.0, 1.0));
    }

    const double largestBand = *std::max_element(bandSums, bandSums + 5);
    if (largestBand > 0.0) {
        for (int32_t b = 0; b < 5; ++b) out->bandEnergy[static_cast<size_t>(b)] = static_cast<float>(bandSums[b] / largestBand);
    }
    const float bandTotal = out->bandEnergy[0] + out->bandEnergy[1] + out->bandEnergy[2] + out->bandEnergy[3] +
                            out->bandEnergy[4];
    if (bandTotal > 0.0f) {
        out->brightness = (0.1f * out->bandEnergy[0] + 0.3f * out->bandEnergy[1] + 0.5f * out->bandEnergy[2] +
                           0.7f * out->bandEnergy[3] + 0.9f * out->bandEnergy[4]) /
                          bandTotal;
    }
    if (centroidMagnitude > 0.0) {
        const double centroid = centroidFrequency / centroidMagnitude;
        const double scaled = (std::log10(std::max(100.0, centroid)) - 2.0) / (std::log10(8000.0) - 2.0);
        out->weight = static_cast<float>(std::clamp(scaled, 0.0, 1.0));
    }
    out->highShare = spectrumTotal > 0.0 ? static_cast<float>(spectrumHigh / spectrumTotal) : 0.0f;
    if (fluxCount > 0) {
        out->spectralFlux = static_cast<float>(std::clamp(fluxSum / static_cast<double>(fluxCount) / 30.0, 0.0, 1.0));
    }
    if (flatnessCount > 0) {
        const double logMean = flatnessLogSum / static_cast<double>(flatnessCount);
        const double linearMean = flatnessLinearSum / static_cast<double>(flatnessCount);
        if (linearMean > 1e-12) out->flatness = static_cast<float>(std::clamp(std::exp(logMean) / linearMean, 0.0, 1.0));
    }
    if (harmonicCount > 0) {
        out->harmonicity = static_cast<float>(std::clamp(harmonicSum / static_cast<double>(harmonicCount), 0.0, 1.0));
    }

    if (!pitchBuffer.empty()) {
        float confidence = 0.0f;
        const float frequency = DetectPitchYin(pitchBuffer.data(), kBlock, sampleRate, &confidence);
        out->pitchConfidence = confidence;
        if (frequency > 20.0f && frequency < 10000.0f && confidence > 0.3f) {
            out->pitchHz = frequency;
            FrequencyToNote(frequency, out->midiNote, out->pitchCents);
        }
    }

    if (envelope.size() >= 3) {
        const float threshold = 0.15f * envelopeMax;
        size_t onset = 0;
        for (size_t i = 0; i < envelope.size(); ++i) {
            if (envelope[i] > threshold) {
                onset = i;
                break;
            }
        }
        const size_t loudest =
            static_cast<size_t>(std::max_element(envelope.begin(), envelope.end()) - envelope.begin());
        out->onsetPosition = static_cast<float>(onset) / static_cast<float>(envelope.size());
        const double attack = (static_cast<double>(loudest) - static_cast<double>(onset)) * kBlock / sampleRate;
        out->attackSeconds = static_cast<float>(std::max(0.0, attack));
    }
    return true;
}
