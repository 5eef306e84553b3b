#include "audio/DecodedAudioCache.h"

#include "audio/Prefault.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <utility>

#include <sndfile.h>

#include "audio/ChannelLayout.h"
#include "audio/Resample.h"
#include "audio/SoundFileReader.h"
#include "audio/SoundFileSupport.h"
#include "library/ChannelInterpretation.h"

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
// Returns the frames read.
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
    return done;
}

// Releases spare room left by a header that promised more frames than arrived, so the cache's byte count
// is what the entry really holds.
void Trim(std::vector<float>& samples) {
    if (samples.capacity() - samples.size() > samples.size() / 8) {
        samples.shrink_to_fit();
    }
}

// Decodes the request (the miss path of GetDecodedAudio). `rate` and `stereo` are written as the steps
// that decide them are passed, also when a later step fails.
bool Decode(const std::string& path, float start, float duration, int32_t targetRate, bool stereoRequested,
            int32_t channelOrder, int32_t interpretation, DecodedAudio& audio, int32_t& rate, uint8_t& stereo) {
    if (!RateSupported(targetRate)) {
        return false;
    }
    SF_INFO info;
    SoundFile file(OpenSoundFile(path, info));
    if (!file || info.frames < 1 || info.channels < 1 || !RateSupported(info.samplerate)) {
        return false;
    }
    rate = info.samplerate;

    ChannelLayoutInfo layout;
    DetectChannelLayout(layout, file.get(), info.channels, channelOrder, interpretation);
    const bool stereoOut = stereoRequested && info.channels >= 2 && !layout.ambisonic && !layout.discrete &&
                           (info.channels == 2 || layout.knownLayout);
    stereo = stereoOut ? 1 : 0;

    const double fileRate = info.samplerate;
    const sf_count_t startFrame = std::max<sf_count_t>(FramesAt(start, fileRate), 0);
    if (startFrame >= info.frames) {
        return false;  // past the end of a file shortened since: its head is not what was asked for
    }
    if (startFrame > 0 && sf_seek(file.get(), startFrame, SEEK_SET) != startFrame) {
        return false;
    }
    const sf_count_t frames = std::min({FramesAt(duration, fileRate), info.frames - startFrame,
                                        static_cast<sf_count_t>(info.samplerate) *
                                            static_cast<sf_count_t>(kMaxRegionSeconds)});
    if (frames < 1) {
        return false;
    }

    Shape shape = Shape::MonoAverage;
    if (layout.ambisonic) {
        shape = Shape::Ambisonic;
    } else if (stereoOut) {
        shape = Shape::StereoByRoles;
    } else if (layout.knownLayout && info.channels > 2) {
        shape = Shape::MonoByRoles;
    }
    Shaper shaper(shape, layout, info.channels);
    // A stretch to resample is read into buffers kept per thread (a fresh buffer faults in page by page,
    // and this one is dropped once converted); the conversion writes the entry's own buffers at their
    // length. A stretch at the target rate is read straight into the entry.
    const bool resample = info.samplerate != targetRate;
    thread_local std::vector<float> readLeft;
    thread_local std::vector<float> readRight;
    struct TrimReadBuffers {
        ~TrimReadBuffers() {
            constexpr std::size_t kKeptFloats = std::size_t{4} << 20;
            if (readLeft.capacity() > kKeptFloats) std::vector<float>().swap(readLeft);
            if (readRight.capacity() > kKeptFloats) std::vector<float>().swap(readRight);
        }
    } trimReadBuffers;
    std::vector<float>& left = resample ? readLeft : audio.left;
    std::vector<float>& right = resample ? readRight : audio.right;
    const sf_count_t got = ReadShaped(file.get(), info.channels, frames, shaper, left, right);
    file.reset();
    if (got < 1) {
        return false;
    }
    if (shaper.TwoChannels()) {
        stereo = 1;
    }
    audio.stereo = stereo;

    if (info.samplerate != targetRate) {
        // At most 600 s at the highest rate, so the length fits.
        const sf_count_t newLength = RoundedLength(got, targetRate, info.samplerate);
        if (newLength < 1) {
            return false;
        }
        const double step = fileRate / static_cast<double>(targetRate);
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
    audio.sampleRate = rate;
    audio.frameCount = static_cast<int32_t>(audio.left.size());
    return !audio.left.empty();
}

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
    order_.splice(order_.begin(), order_, found->second);
    return found->second->audio;
}

void DecodedAudioCache::EvictFor(std::size_t incoming, std::vector<std::shared_ptr<const DecodedAudio>>& released) {
    while (!order_.empty() && held_ + incoming > budget_) {
        Slot& oldest = order_.back();
        held_ -= oldest.bytes;
        index_.erase(oldest.key);
        released.push_back(std::move(oldest.audio));
        order_.pop_back();
    }
}

void DecodedAudioCache::Insert(std::string_view key, std::shared_ptr<const DecodedAudio> audio) {
    if (!audio) {
        return;
    }
    const std::size_t bytes = DecodedAudioBytes(*audio) + key.size();
    // Built before the lock; the replaced and evicted entries are freed after it.
    Order fresh;
    fresh.push_back(Slot{std::string(key), std::move(audio), bytes});
    std::vector<std::shared_ptr<const DecodedAudio>> released;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto existing = index_.find(key);
    if (existing != index_.end()) {
        held_ -= existing->second->bytes;
        released.push_back(std::move(existing->second->audio));
        order_.erase(existing->second);
        index_.erase(existing);
    }
    if (bytes > budget_) {
        return;  // it would empty the cache and still not fit
    }
    EvictFor(bytes, released);
    order_.splice(order_.begin(), fresh);
    index_.emplace(order_.front().key, order_.begin());
    held_ += bytes;
}

void DecodedAudioCache::Clear() {
    Order dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    dropped.swap(order_);
    held_ = 0;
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
    static DecodedAudioCache cache;
    return cache;
}

void ClearDecodedAudioCache() { GetDecodedAudioCache().Clear(); }

// ---- requests -------------------------------------------------------------------------------------------

std::string DecodedAudioKey(const std::string& path, float start, float duration, int32_t targetRate,
                            bool stereoRequested, int32_t channelOrder, int32_t interpretation) {
    // "%.9g" is at most 15 characters per float; the buffer has room to spare, so no key is cut short.
    char suffix[160];
    std::snprintf(suffix, sizeof suffix, "|%.9g|%.9g|%d|%d|f%d|o%d|i%d", static_cast<double>(start),
                  static_cast<double>(duration), targetRate, stereoRequested ? 1 : 0, 2, channelOrder, interpretation);
    return path + suffix;
}

namespace {

// The entry of a request from the cache, or decoded and stored on a miss; null when nothing was
// delivered. `rate` and `stereo` are written as Decode writes them, also on a failure.
std::shared_ptr<const DecodedAudio> FindOrDecode(const std::string& path, float start, float duration,
                                                 int32_t targetRate, bool stereoRequested, int32_t& rate,
                                                 uint8_t& stereo) {
    if (!std::isfinite(start) || !std::isfinite(duration)) {
        return nullptr;
    }
    const int32_t channelOrder = GetChannelOrderFallback();
    const int32_t interpretation = GetFileChannelInterpretation(path);
    const std::string key =
        DecodedAudioKey(path, start, duration, targetRate, stereoRequested, channelOrder, interpretation);
    DecodedAudioCache& cache = GetDecodedAudioCache();
    if (std::shared_ptr<const DecodedAudio> hit = cache.Find(key)) {
        stereo = hit->stereo;
        rate = hit->sampleRate;
        return hit->frameCount > 0 ? hit : nullptr;
    }
    auto decoded = std::make_shared<DecodedAudio>();
    if (!Decode(path, start, duration, targetRate, stereoRequested, channelOrder, interpretation, *decoded, rate,
                stereo)) {
        return nullptr;
    }
    std::shared_ptr<const DecodedAudio> entry = std::move(decoded);
    cache.Insert(key, entry);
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
