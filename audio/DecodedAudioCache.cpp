#include "audio/DecodedAudioCache.h"

#include "audio/Prefault.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/ChannelLayout.h"
#include "audio/Resample.h"
#include "audio/SoundFileReader.h"
#include "audio/SoundFileSupport.h"
#include "library/ChannelInterpretation.h"
#include "model/BackgroundRelease.h"

namespace {

constexpr float kMinus3dB = 0.70710677f;

// Left and right gains of each channel by its role.
struct FoldGains {
    std::vector<float> left;
    std::vector<float> right;
};

FoldGains GainsForRoles(const std::vector<int32_t>& roles, int32_t channels) {
    FoldGains gains;
    gains.left.assign(static_cast<size_t>(channels), 1.0f);
    gains.right.assign(static_cast<size_t>(channels), 1.0f);
    for (int32_t c = 0; c < channels && static_cast<size_t>(c) < roles.size(); ++c) {
        float l = 1.0f;
        float r = 1.0f;
        switch (roles[static_cast<size_t>(c)]) {
        case RoleL:
            r = 0.0f;
            break;
        case RoleR:
            l = 0.0f;
            break;
        case RoleC:
            l = r = kMinus3dB;
            break;
        case RoleLFE:
            l = r = 0.0f;
            break;
        case RoleLs:
        case RoleLrs:
        case RoleLtf:
        case RoleLtr:
            l = kMinus3dB;
            r = 0.0f;
            break;
        case RoleRs:
        case RoleRrs:
        case RoleRtf:
        case RoleRtr:
            l = 0.0f;
            r = kMinus3dB;
            break;
        default:
            break;
        }
        gains.left[static_cast<size_t>(c)] = l;
        gains.right[static_cast<size_t>(c)] = r;
    }
    return gains;
}

// Adds channel by channel over the chunk rather than frame by frame: the same sums, in loops the compiler
// can vectorise. A channel's zero gain skips it (x × 0 adds nothing).
void FoldChunk(const float* samples, sf_count_t count, int32_t channels, const FoldGains& gains, float* left,
               float* right) {
    std::fill(left, left + count, 0.0f);
    std::fill(right, right + count, 0.0f);
    for (int32_t c = 0; c < channels; ++c) {
        const float gl = gains.left[static_cast<size_t>(c)];
        const float gr = gains.right[static_cast<size_t>(c)];
        const float* source = samples + c;
        if (gl != 0.0f) {
            for (sf_count_t i = 0; i < count; ++i) {
                left[i] += source[i * channels] * gl;
            }
        }
        if (gr != 0.0f) {
            for (sf_count_t i = 0; i < count; ++i) {
                right[i] += source[i * channels] * gr;
            }
        }
    }
}

void AverageChunk(const float* samples, sf_count_t count, int32_t channels, float* out) {
    if (channels == 1) {
        std::copy(samples, samples + count, out);
        return;
    }
    const float scale = 1.0f / static_cast<float>(channels);
    if (channels == 2) {
        for (sf_count_t i = 0; i < count; ++i) {
            out[i] = (samples[2 * i] + samples[2 * i + 1]) * scale;
        }
        return;
    }
    for (sf_count_t i = 0; i < count; ++i) {
        out[i] = samples[i * channels];
    }
    for (int32_t c = 1; c < channels; ++c) {
        const float* source = samples + c;
        for (sf_count_t i = 0; i < count; ++i) {
            out[i] += source[i * channels];
        }
    }
    for (sf_count_t i = 0; i < count; ++i) {
        out[i] *= scale;
    }
}

// How the file's channels become the one or two delivered.
enum class Shape { StereoByRoles, MonoByRoles, MonoAverage, Ambisonic };

// Turns interleaved chunks into the delivered channels.
class Shaper {
public:
    Shaper(Shape shape, const ChannelLayoutInfo& layout, int32_t channels)
        : shape_(shape), layout_(layout), channels_(channels) {
        if (shape == Shape::StereoByRoles || shape == Shape::MonoByRoles) {
            gains_ = GainsForRoles(layout.roles, channels);
        }
    }

    bool TwoChannels() const { return shape_ == Shape::StereoByRoles || (shape_ == Shape::Ambisonic && channels_ >= 2); }

    // `count` frames into left[at..] (and right[at..] when two channels are delivered).
    void Take(const float* samples, sf_count_t count, float* left, float* right) {
        switch (shape_) {
        case Shape::StereoByRoles:
            FoldChunk(samples, count, channels_, gains_, left, right);
            break;
        case Shape::MonoByRoles:
            foldLeft_.resize(static_cast<size_t>(count));
            foldRight_.resize(static_cast<size_t>(count));
            FoldChunk(samples, count, channels_, gains_, foldLeft_.data(), foldRight_.data());
            for (sf_count_t i = 0; i < count; ++i) {
                left[i] = (foldLeft_[static_cast<size_t>(i)] + foldRight_[static_cast<size_t>(i)]) * kMinus3dB;
            }
            break;
        case Shape::MonoAverage:
            AverageChunk(samples, count, channels_, left);
            break;
        case Shape::Ambisonic:
            TakeAmbisonic(samples, count, left, right);
            break;
        }
    }

private:
    // W and Y of the chunk, after the components of a B-format file are brought into AmbiX order: its
    // own map may store W, X, Y, Z with W 3 dB down, where channel 1 is X (front-back), not Y.
    void TakeAmbisonic(const float* samples, sf_count_t count, float* left, float* right) {
        if (channels_ < 2) {
            std::copy(samples, samples + count, left);
            return;
        }
        const int32_t kept = std::min(channels_, 4);
        components_.resize(static_cast<size_t>(kept));
        for (int32_t c = 0; c < kept; ++c) {
            std::vector<float>& component = components_[static_cast<size_t>(c)];
            component.resize(static_cast<size_t>(count));
            for (sf_count_t i = 0; i < count; ++i) {
                component[static_cast<size_t>(i)] = samples[i * channels_ + c];
            }
        }
        ConvertToAmbiX(layout_, components_);
        const std::vector<float>& w = components_[0];
        const std::vector<float>& y = components_[1];
        for (sf_count_t i = 0; i < count; ++i) {
            const auto k = static_cast<size_t>(i);
            left[i] = (w[k] + y[k]) * kMinus3dB;
            right[i] = (w[k] - y[k]) * kMinus3dB;
        }
    }

    Shape shape_;
    const ChannelLayoutInfo& layout_;
    int32_t channels_;
    FoldGains gains_;
    std::vector<float> foldLeft_;
    std::vector<float> foldRight_;
    std::vector<std::vector<float>> components_;
};

// Reads up to `frames` frames from the current position, shaping chunk by chunk into left (and right).
// Returns the frames read; -1 when a read of the file failed (a read error is no end of the file).
sf_count_t ReadShaped(SNDFILE* file, int32_t channels, sf_count_t frames, Shaper& shaper, std::vector<float>& left,
                      std::vector<float>& right) {
    const bool two = shaper.TwoChannels();
    const sf_count_t reserve = FirstReserve(file, channels, frames);
    left.clear();
    right.clear();
    ReserveMapped(left, static_cast<size_t>(reserve));
    if (two) {
        ReserveMapped(right, static_cast<size_t>(reserve));
    }
    const sf_count_t chunkFrames = std::max<sf_count_t>(1, kChunkSamples / channels);
    std::vector<float> chunk(static_cast<size_t>(std::min(chunkFrames, frames) * channels));
    sf_count_t done = 0;
    while (done < frames) {
        const sf_count_t want = std::min(chunkFrames, frames - done);
        const sf_count_t got = sf_readf_float(file, chunk.data(), want);
        if (got <= 0) {
            break;
        }
        left.resize(static_cast<size_t>(done + got));
        if (two) {
            right.resize(static_cast<size_t>(done + got));
        }
        shaper.Take(chunk.data(), got, left.data() + done, two ? right.data() + done : nullptr);
        done += got;
        if (got < want) {
            break;
        }
    }
    return done < frames && SoundFileReadError(file) != 0 ? -1 : done;
}

// Releases spare room left by a header that promised more frames than arrived, so the cache's byte count
// is what the entry really holds.
void Trim(std::vector<float>& samples) {
    if (samples.capacity() - samples.size() > samples.size() / 8) {
        samples.shrink_to_fit();
    }
}

// The file's subtypes whose samples do not depend on where a read starts: a seek lands on the very
// sample, and each sample decodes on its own (lossless FLAC stores these subtypes too). Pages of such a
// file put together give exactly what one read of the stretch gives. Lossy codecs decode a seek's first
// frames from a state the read did not build, so their stretches are read whole, as they are asked for.
bool ReadsTheSameFromAnyStart(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return true;
    default:
        return false;
    }
}

// One source file opened for a request, with the shape its channels are delivered in; opened only when
// something the cache does not hold has to be read.
class OpenedSource {
public:
    OpenedSource(const std::string& path, bool stereoRequested, int32_t channelOrder, int32_t interpretation) {
        file_.reset(OpenSoundFile(path, info_));
        failed_ = !file_ && SoundFileOpenError() != 0;
        if (!file_ || info_.frames < 1 || info_.channels < 1 || !RateSupported(info_.samplerate)) {
            file_.reset();
            return;
        }
        DetectChannelLayout(layout_, file_.get(), info_.channels, channelOrder, interpretation);
        const bool stereoOut = stereoRequested && info_.channels >= 2 && !layout_.ambisonic && !layout_.discrete &&
                               (info_.channels == 2 || layout_.knownLayout);
        Shape shape = Shape::MonoAverage;
        if (layout_.ambisonic) {
            shape = Shape::Ambisonic;
        } else if (stereoOut) {
            shape = Shape::StereoByRoles;
        } else if (layout_.knownLayout && info_.channels > 2) {
            shape = Shape::MonoByRoles;
        }
        shaper_.emplace(shape, layout_, info_.channels);
    }
    OpenedSource(const OpenedSource&) = delete;
    OpenedSource& operator=(const OpenedSource&) = delete;

    bool Ok() const { return file_ != nullptr; }
    // Whether opening or a read of the file failed with an error (never taken for its end).
    bool Failed() const { return failed_; }

    // The facts every request of this source needs, as the cache keeps them.
    std::shared_ptr<const DecodedAudio> Facts() const {
        auto facts = std::make_shared<DecodedAudio>();
        facts->stereo = shaper_->TwoChannels() ? 1 : 0;
        facts->sampleRate = info_.samplerate;
        facts->fileFrames = info_.frames;
        facts->paged = ReadsTheSameFromAnyStart(info_.format) ? 1 : 0;
        return facts;
    }

    // `frames` frames from `startFrame`, shaped, into left (and right). The frames read; 0 when the seek
    // failed or nothing was read, -1 when a read failed (Failed() then holds).
    sf_count_t Read(sf_count_t startFrame, sf_count_t frames, std::vector<float>& left, std::vector<float>& right) {
        if (sf_seek(file_.get(), startFrame, SEEK_SET) != startFrame) {
            failed_ = failed_ || SoundFileReadError(file_.get()) != 0;
            return failed_ ? -1 : 0;
        }
        const sf_count_t got = ReadShaped(file_.get(), info_.channels, frames, *shaper_, left, right);
        failed_ = failed_ || got < 0;
        return got;
    }

private:
    bool failed_ = false;
    SF_INFO info_{};
    SoundFile file_;
    ChannelLayoutInfo layout_;
    std::optional<Shaper> shaper_;
};

// Finishes a stretch read at the file's rate: `left` (and `right`) resampled into the entry when the rates
// differ; when they agree they are the entry's own buffers already. False when nothing is left.
bool FinishStretch(std::vector<float>& left, std::vector<float>& right, bool stereo, int32_t fileRate,
                   int32_t targetRate, DecodedAudio& audio, int32_t& rate) {
    if (fileRate != targetRate) {
        // At most 600 s at the highest rate, so the length fits.
        const sf_count_t newLength = RoundedLength(static_cast<sf_count_t>(left.size()), targetRate, fileRate);
        if (newLength < 1) {
            return false;
        }
        const double step = static_cast<double>(fileRate) / static_cast<double>(targetRate);
        ResampleToLength(static_cast<int32_t>(newLength), step, left.data(), static_cast<int64_t>(left.size()),
                         audio.left);
        if (stereo) {
            ResampleToLength(static_cast<int32_t>(newLength), step, right.data(), static_cast<int64_t>(right.size()),
                             audio.right);
        }
        rate = targetRate;
    }
    Trim(audio.left);
    Trim(audio.right);
    audio.stereo = stereo ? 1 : 0;
    audio.sampleRate = rate;
    audio.frameCount = static_cast<int32_t>(audio.left.size());
    return !audio.left.empty();
}

// Buffers kept per thread for a stretch that is resampled (a fresh buffer faults in page by page, and this
// one is dropped once converted); trimmed back after a long stretch.
struct ReadBuffers {
    std::vector<float> left;
    std::vector<float> right;
};
ReadBuffers& ThreadReadBuffers() {
    thread_local ReadBuffers buffers;
    return buffers;
}
struct TrimReadBuffers {
    ~TrimReadBuffers() {
        constexpr std::size_t kKeptFloats = std::size_t{4} << 20;
        ReadBuffers& buffers = ThreadReadBuffers();
        if (buffers.left.capacity() > kKeptFloats) std::vector<float>().swap(buffers.left);
        if (buffers.right.capacity() > kKeptFloats) std::vector<float>().swap(buffers.right);
    }
};

}  // namespace

std::size_t DecodedAudioBytes(const DecodedAudio& audio) {
    return sizeof(DecodedAudio) + (audio.left.capacity() + audio.right.capacity()) * sizeof(float);
}

// ---- DecodedAudioCache ----------------------------------------------------------------------------------

std::shared_ptr<const DecodedAudio> DecodedAudioCache::Find(std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) {
        return nullptr;
    }
    Order& order = found->second->stretch ? stretches_ : order_;
    order.splice(order.begin(), order, found->second);
    return found->second->audio;
}

void DecodedAudioCache::Drop(Order& order, std::vector<std::shared_ptr<const DecodedAudio>>& released) {
    Slot& oldest = order.back();
    held_ -= oldest.bytes;
    if (oldest.stretch) stretchHeld_ -= oldest.bytes;
    index_.erase(oldest.key);
    released.push_back(std::move(oldest.audio));
    order.pop_back();
}

void DecodedAudioCache::EvictFor(std::size_t incoming, std::vector<std::shared_ptr<const DecodedAudio>>& released) {
    // Stretches first: they are put together again from the pages at the cost of a copy.
    while (!stretches_.empty() && held_ + incoming > budget_) {
        Drop(stretches_, released);
    }
    while (!order_.empty() && held_ + incoming > budget_) {
        Drop(order_, released);
    }
    while (!stretches_.empty() && stretchHeld_ > StretchRoom()) {
        Drop(stretches_, released);
    }
}

void DecodedAudioCache::Store(std::string_view key, std::shared_ptr<const DecodedAudio> audio, bool stretch) {
    if (!audio) {
        return;
    }
    const std::size_t bytes = DecodedAudioBytes(*audio) + key.size();
    // Built before the lock; the replaced and evicted entries are freed after it.
    Order fresh;
    fresh.push_back(Slot{std::string(key), std::move(audio), bytes, stretch});
    std::vector<std::shared_ptr<const DecodedAudio>> released;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto existing = index_.find(key);
    if (existing != index_.end()) {
        const Order::iterator slot = existing->second;
        held_ -= slot->bytes;
        if (slot->stretch) stretchHeld_ -= slot->bytes;
        released.push_back(std::move(slot->audio));
        index_.erase(existing);
        (slot->stretch ? stretches_ : order_).erase(slot);
    }
    if (bytes > budget_) {
        return;  // it would empty the cache and still not fit
    }
    if (stretch) {
        // The stretches together hold at most kStretchShare times the rest: one larger than that is not
        // kept, else the least recently used stretches make room.
        if (bytes > StretchRoom()) {
            return;
        }
        while (!stretches_.empty() && stretchHeld_ + bytes > StretchRoom()) {
            Drop(stretches_, released);
        }
    }
    EvictFor(bytes, released);
    Order& order = stretch ? stretches_ : order_;
    order.splice(order.begin(), fresh);
    index_.emplace(order.front().key, order.begin());
    held_ += bytes;
    if (stretch) stretchHeld_ += bytes;
}

void DecodedAudioCache::Insert(std::string_view key, std::shared_ptr<const DecodedAudio> audio) {
    Store(key, std::move(audio), false);
}

void DecodedAudioCache::InsertStretch(std::string_view key, std::shared_ptr<const DecodedAudio> audio) {
    Store(key, std::move(audio), true);
}

void DecodedAudioCache::Clear() {
    // What the cache held (a large project's decoded files) is freed beside the caller: emptied when a
    // project is replaced, it would take that frame long to free.
    struct Dropped {
        Order order;
        Order stretches;
        decltype(index_) index;
    } dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.index.swap(index_);
        dropped.order.swap(order_);
        dropped.stretches.swap(stretches_);
        held_ = 0;
        stretchHeld_ = 0;
    }
    ReleaseInBackground(std::move(dropped));
}

void DecodedAudioCache::SetByteBudget(std::size_t bytes) {
    std::vector<std::shared_ptr<const DecodedAudio>> released;
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = bytes;
    EvictFor(0, released);
}

std::size_t DecodedAudioCache::ByteBudget() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return budget_;
}

std::size_t DecodedAudioCache::EntryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.size();
}

std::size_t DecodedAudioCache::BytesHeld() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

bool DecodedAudioCache::Contains(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.count(key) != 0;
}

DecodedAudioCache& GetDecodedAudioCache() {
    static DecodedAudioCache cache(DefaultDecodedAudioBudget());
    return cache;
}

void ClearDecodedAudioCache() { GetDecodedAudioCache().Clear(); }

// ---- requests -------------------------------------------------------------------------------------------

std::size_t DecodedAudioBudgetFor(uint64_t physicalBytes) {
    if (physicalBytes == 0) {
        return DecodedAudioCache::kDefaultByteBudget;
    }
    return static_cast<std::size_t>(
        std::min<uint64_t>(DecodedAudioCache::kDefaultByteBudget, physicalBytes / kDecodedAudioMemoryShare));
}

std::size_t DefaultDecodedAudioBudget() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const uint64_t physical =
        pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
    return DecodedAudioBudgetFor(physical);
}

namespace {

// The key of one source as a request shapes it: the path, the file's modification time (ns) and size,
// then "|%d|f%d|o%d|i%d" (stereo requested, the constant 2, the channel-order preference, the file's
// channel interpretation). Its entries add what they hold.
std::string DecodedSourceKey(const std::string& path, int64_t modifiedNs, int64_t sizeBytes, bool stereoRequested,
                             int32_t channelOrder, int32_t interpretation) {
    char suffix[128];
    std::snprintf(suffix, sizeof suffix, "|m%lld|b%lld|%d|f%d|o%d|i%d", static_cast<long long>(modifiedNs),
                  static_cast<long long>(sizeBytes), stereoRequested ? 1 : 0, 2, channelOrder, interpretation);
    return path + suffix;
}

// The keys of one source's entries: its facts, a page, and a stretch as it was asked for.
std::string FactsKey(const std::string& source) { return source + "|h"; }
std::string PageKey(const std::string& source, sf_count_t page) {
    return source + "|p" + std::to_string(static_cast<long long>(page));
}
std::string StretchKey(const std::string& source, float start, float duration, int32_t targetRate) {
    // Nine digits tell every two floats apart, so only requests for the very same stretch share one.
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "|r%.9g|%.9g|%d", static_cast<double>(start), static_cast<double>(duration),
                  targetRate);
    return source + suffix;
}

// Page `page` of the source from the cache, or read and stored; null when nothing could be read there.
std::shared_ptr<const DecodedAudio> FindOrReadPage(DecodedAudioCache& cache, const std::string& source,
                                                   sf_count_t page, const DecodedAudio& facts,
                                                   std::unique_ptr<OpenedSource>& opened, const auto& open) {
    const std::string key = PageKey(source, page);
    if (std::shared_ptr<const DecodedAudio> hit = cache.Find(key)) {
        return hit;
    }
    if (!open()) {
        return nullptr;
    }
    const sf_count_t first = page * kDecodedAudioPageFrames;
    const sf_count_t frames = std::min<sf_count_t>(kDecodedAudioPageFrames, facts.fileFrames - first);
    auto read = std::make_shared<DecodedAudio>();
    if (frames < 1 || opened->Read(first, frames, read->left, read->right) < 1) {
        return nullptr;
    }
    Trim(read->left);
    Trim(read->right);
    read->stereo = facts.stereo;
    read->sampleRate = facts.sampleRate;
    read->frameCount = static_cast<int32_t>(read->left.size());
    std::shared_ptr<const DecodedAudio> entry = std::move(read);
    cache.Insert(key, entry);
    return entry;
}

// The entry of a request: its stretch from the cache, else put together from the source's pages (read
// and stored on a miss) and kept as a stretch, or, for a file that is not paged, read whole and stored;
// null when nothing was delivered.
// `rate` and `stereo` are written once the file's facts are known, also on a failure.
std::shared_ptr<const DecodedAudio> FindOrDecode(const std::string& path, float start, float duration,
                                                 int32_t targetRate, bool stereoRequested, int32_t& rate,
                                                 uint8_t& stereo) {
    if (!std::isfinite(start) || !std::isfinite(duration) || !RateSupported(targetRate)) {
        return nullptr;
    }
    // The file's modification time and size are part of every key: a file written again is read again.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return nullptr;
    }
    const int32_t channelOrder = GetChannelOrderFallback();
    const int32_t interpretation = GetFileChannelInterpretation(path);
    const std::string source =
        DecodedSourceKey(path, static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
                         static_cast<int64_t>(status.st_size), stereoRequested, channelOrder, interpretation);
    DecodedAudioCache& cache = GetDecodedAudioCache();

    std::unique_ptr<OpenedSource> opened;
    const auto open = [&]() {
        if (!opened) {
            opened = std::make_unique<OpenedSource>(path, stereoRequested, channelOrder, interpretation);
        }
        return opened->Ok();
    };
    std::shared_ptr<const DecodedAudio> facts = cache.Find(FactsKey(source));
    if (!facts) {
        if (!open()) {
            return nullptr;
        }
        facts = opened->Facts();
        cache.Insert(FactsKey(source), facts);
    }
    rate = facts->sampleRate;
    stereo = facts->stereo;

    const double fileRate = facts->sampleRate;
    const sf_count_t startFrame = std::max<sf_count_t>(FramesAt(start, fileRate), 0);
    if (startFrame >= facts->fileFrames) {
        return nullptr;  // past the end of a file shortened since: its head is not what was asked for
    }
    const sf_count_t frames = std::min({FramesAt(duration, fileRate), facts->fileFrames - startFrame,
                                        static_cast<sf_count_t>(facts->sampleRate) *
                                            static_cast<sf_count_t>(kMaxRegionSeconds)});
    if (frames < 1) {
        return nullptr;
    }
    const bool two = facts->stereo != 0;
    const bool resample = facts->sampleRate != targetRate;
    TrimReadBuffers trimReadBuffers;
    ReadBuffers& buffers = ThreadReadBuffers();
    auto decoded = std::make_shared<DecodedAudio>();
    std::vector<float>& left = resample ? buffers.left : decoded->left;
    std::vector<float>& right = resample ? buffers.right : decoded->right;

    const std::string key = StretchKey(source, start, duration, targetRate);
    if (std::shared_ptr<const DecodedAudio> hit = cache.Find(key)) {
        rate = hit->sampleRate;
        return hit;
    }
    if (!facts->paged) {
        if (!open() || opened->Read(startFrame, frames, left, right) < 1 ||
            !FinishStretch(left, right, two, facts->sampleRate, targetRate, *decoded, rate)) {
            return nullptr;
        }
        std::shared_ptr<const DecodedAudio> entry = std::move(decoded);
        cache.Insert(key, entry);
        return entry;
    }

    // The pages that hold the stretch, as far as the file delivers: a page shorter than the file's header
    // promised is where its audio ends.
    std::vector<std::shared_ptr<const DecodedAudio>> pages;
    sf_count_t got = 0;
    for (sf_count_t page = startFrame / kDecodedAudioPageFrames; got < frames; ++page) {
        std::shared_ptr<const DecodedAudio> read = FindOrReadPage(cache, source, page, *facts, opened, open);
        if (!read) {
            break;
        }
        const sf_count_t pageStart = page * kDecodedAudioPageFrames;
        const sf_count_t from = std::max(startFrame, pageStart) - pageStart;
        const sf_count_t held = static_cast<sf_count_t>(read->left.size());
        got += std::clamp<sf_count_t>(std::min(held - from, frames - got), 0, frames);
        pages.push_back(std::move(read));
        if (pageStart + held < std::min(facts->fileFrames, pageStart + kDecodedAudioPageFrames)) {
            break;
        }
    }
    // A page that could not be read is no end of the audio: the stretch fails whole.
    if (got < 1 || (opened && opened->Failed())) {
        return nullptr;
    }
    left.resize(static_cast<size_t>(got));
    if (two) {
        right.resize(static_cast<size_t>(got));
    } else {
        right.clear();
    }
    sf_count_t at = 0;
    for (const std::shared_ptr<const DecodedAudio>& read : pages) {
        const sf_count_t pageStart = (startFrame + at) / kDecodedAudioPageFrames * kDecodedAudioPageFrames;
        const sf_count_t from = startFrame + at - pageStart;
        const sf_count_t count =
            std::clamp<sf_count_t>(std::min(static_cast<sf_count_t>(read->left.size()) - from, got - at), 0, got);
        std::copy_n(read->left.data() + from, count, left.data() + at);
        if (two) {
            std::copy_n(read->right.data() + from, count, right.data() + at);
        }
        at += count;
        if (count == 0) {
            break;
        }
    }
    if (!FinishStretch(left, right, two, facts->sampleRate, targetRate, *decoded, rate)) {
        return nullptr;
    }
    std::shared_ptr<const DecodedAudio> entry = std::move(decoded);
    cache.InsertStretch(key, entry);
    return entry;
}

}  // namespace

bool GetDecodedAudio(const std::string& path, float start, float duration, int32_t targetRate, bool stereoRequested,
                     std::vector<float>& left, std::vector<float>& right, int32_t& rate, uint8_t& stereo) {
    try {
        const std::shared_ptr<const DecodedAudio> audio =
            FindOrDecode(path, start, duration, targetRate, stereoRequested, rate, stereo);
        if (!audio) {
            return false;
        }
        // The entry is immutable and this reference keeps it alive: copied without the lock.
        left.assign(audio->left.begin(), audio->left.end());
        right.assign(audio->right.begin(), audio->right.end());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

std::shared_ptr<const DecodedAudio> GetDecodedAudioShared(const std::string& path, float start, float duration,
                                                          int32_t targetRate, bool stereoRequested) {
    try {
        int32_t rate = 0;
        uint8_t stereo = 0;
        return FindOrDecode(path, start, duration, targetRate, stereoRequested, rate, stereo);
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

void FoldToStereoByRoles(const float* interleaved, int64_t frames, int32_t channels, const std::vector<int32_t>& roles,
                         std::vector<float>& left, std::vector<float>& right) {
    const auto count = static_cast<size_t>(std::max<int64_t>(frames, 0));
    left.assign(count, 0.0f);
    right.assign(count, 0.0f);
    if (count == 0 || channels < 1 || interleaved == nullptr) {
        return;
    }
    FoldChunk(interleaved, static_cast<sf_count_t>(count), channels, GainsForRoles(roles, channels), left.data(),
              right.data());
}
