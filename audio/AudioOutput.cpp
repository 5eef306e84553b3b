#include "audio/AudioOutput.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <alsa/asoundlib.h>
#include <rtaudio/RtAudio.h>

#include "audio/AudioEngine.h"
#include "audio/AudioOutputRealtime.h"
#include "audio/PulseStream.h"

static_assert(kOutputRenderMaxFrames <= kMixChunkFrames, "the callback renders within the engine's work buffers");

// The user data of one library stream: the output it renders for, until the stream is retired. A stream
// whose stop is left to a thread of its own (CloseStreamLocked) may call back once more when its thread
// comes free, long after the output has opened another stream: it then plays silence of its own channel
// count and reaches nothing of the output.
struct OutputStreamLink {
    AudioOutput* out = nullptr;
    int32_t channels = 2;  // of the stream's buffers
    std::atomic<bool> retired{false};
    std::atomic<bool> inside{false};  // a callback of the stream is running in AudioCallback
};

namespace {

// Buffers the library keeps between the callback and the device. A sound server left to its defaults
// buffers about two seconds, far too late for a picture-locked transport; eight buffers of 512 frames
// (85 ms at 48 kHz) still ride out a busy machine.
constexpr unsigned int kStreamBuffers = 8;
constexpr const char* kStreamName = "Quorvane";

constexpr const char* kStatusCouldNotOpen = "Could not open audio device";
constexpr const char* kStatusSwitchedToDefault = "Audio device disconnected — switched to default";
constexpr const char* kStatusCouldNotReopen = "Audio device lost — could not reopen";

// Errors the library reports on the stream's own thread (a write to a device or server that is gone).
// The library's error callback carries no user data, so the count is process-wide; each output
// remembers the count at the start of its stream.
std::atomic<uint64_t> gStreamErrors{0};
// Set on the thread that runs the stream callback, so that errors of device probing on other threads
// (a busy device while listing) do not count as a lost stream.
thread_local bool tOnStreamThread = false;
// The stream whose callback this thread runs: the errors of a retired stream (one left to finish its
// stop on a thread of its own) are not the open stream's.
thread_local OutputStreamLink* tStreamLink = nullptr;

void OnStreamError(RtAudioError::Type type, const std::string& text) {
    if (!tOnStreamThread || type == RtAudioError::DEBUG_WARNING) return;
    if (tStreamLink && tStreamLink->retired.load()) return;
    // ALSA reports an underrun it has already recovered from as a warning: the device is still there.
    if (type == RtAudioError::WARNING && text.find("underrun") != std::string::npos) return;
    gStreamErrors.fetch_add(1, std::memory_order_relaxed);
}

// ---- ALSA's messages ----
// The ALSA library reports each step of a failure as a line of its own on the terminal: a machine without
// a sound card gets eight ("cannot find card '0'" ... "Invalid CTL default") before our own message.
// They go to our log instead, collapsed: the messages of one call into the output (starting, listing,
// opening, reopening) become one line, the first message, which names the cause, with the number of the
// others. A message outside such a call (on the stream's thread) is a line of its own. ALSA may call the
// handler on any thread: each thread collects in a buffer of its own, and nothing is allocated.

struct AlsaMessages {
    int depth = 0;  // nested calls into the output on this thread
    int count = 0;  // messages collected since the outermost call began
    char first[256] = {};
};
thread_local AlsaMessages tAlsaMessages;

void FormatAlsaMessage(char* text, size_t size, int err, const char* format, va_list args) {
    std::vsnprintf(text, size, format ? format : "", args);
    if (err != 0) {
        const size_t used = std::strlen(text);
        std::snprintf(text + used, size - used, ": %s", snd_strerror(err));
    }
}

void OnAlsaMessage(const char* /*file*/, int /*line*/, const char* /*function*/, int err, const char* format, ...) {
    AlsaMessages& messages = tAlsaMessages;
    va_list args;
    va_start(args, format);
    if (messages.depth > 0) {
        if (messages.count++ == 0) FormatAlsaMessage(messages.first, sizeof(messages.first), err, format, args);
    } else {
        char text[256];
        FormatAlsaMessage(text, sizeof(text), err, format, args);
        std::fprintf(stderr, "[Audio] ALSA: %s\n", text);
    }
    va_end(args);
}

// Writes the messages this thread has collected as one line, before a line of our own that follows from
// them.
void WriteAlsaMessages() {
    AlsaMessages& messages = tAlsaMessages;
    if (messages.count == 0) return;
    if (messages.count == 1) {
        std::fprintf(stderr, "[Audio] ALSA: %s\n", messages.first);
    } else {
        std::fprintf(stderr, "[Audio] ALSA: %s (%d more message%s)\n", messages.first, messages.count - 1,
                     messages.count == 2 ? "" : "s");
    }
    messages.count = 0;
    messages.first[0] = '\0';
}

// Collects ALSA's messages on this thread while it lives; the outermost one writes them as one line.
class AlsaMessageScope {
public:
    AlsaMessageScope() {
        static std::once_flag installed;
        std::call_once(installed, [] { snd_lib_error_set_handler(OnAlsaMessage); });
        ++tAlsaMessages.depth;
    }
    ~AlsaMessageScope() {
        if (--tAlsaMessages.depth == 0) WriteAlsaMessages();
    }
    AlsaMessageScope(const AlsaMessageScope&) = delete;
    AlsaMessageScope& operator=(const AlsaMessageScope&) = delete;
};

int RtCallback(void* outputBuffer, void* inputBuffer, unsigned int frames, double streamTime,
               RtAudioStreamStatus status, void* user) {
    auto* link = static_cast<OutputStreamLink*>(user);
    if (!link) return 0;
    tStreamLink = link;
    // Paired with RetireStreamLink: either the retirement is seen here, or the retiring thread sees this
    // callback inside and waits for it to end.
    link->inside.store(true);
    if (link->retired.load()) {
        link->inside.store(false);
        if (outputBuffer) {
            auto* output = static_cast<float*>(outputBuffer);
            std::fill(output, output + static_cast<size_t>(frames) * static_cast<size_t>(std::max(link->channels, 1)),
                      0.0f);
        }
        return 0;
    }
    const int result = AudioCallback(static_cast<float*>(outputBuffer), static_cast<float*>(inputBuffer), frames,
                                     streamTime, status, link->out);
    link->inside.store(false);
    return result;
}

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t DefaultOutputDeviceId(RtAudio& audio) {
    try {
        return audio.getDefaultOutputDevice();
    } catch (const RtAudioError& error) {
        std::fprintf(stderr, "[Audio] no default output device: %s\n", error.what());
        return 0;
    }
}

bool StreamRunningNoThrow(RtAudio& audio) {
    try {
        return audio.isStreamRunning();
    } catch (const RtAudioError&) {
        return false;
    }
}

// Whether the library's callback thread for this back end loops on its own (PulseAudio, ALSA): a stop
// from another thread marks the stream stopped before it takes the stream's lock, and until it has it
// the callback thread goes round its loop without blocking.
bool LibraryLoopsOnItsOwnThread(const AudioOutput& out) { return out.apiName == "pulse" || out.apiName == "alsa"; }

// A stream asked to stop from its callback thread that gives no buffer for this long is blocked in the
// device or server (a buffer lasts about 11 ms): its stop is not waited for.
constexpr int64_t kStopNoBufferNs = 250000000;
// How long the closing thread waits for a stream's stop and close on their own thread: a healthy close
// takes milliseconds (on a machine loaded with sanitized test programs it was seen to take more than half
// a second); a stalled stream's close is waited for only briefly (an ALSA device that comes free at once
// can then be opened again), so a window that closes it stays responsive.
constexpr int64_t kCloseWaitNs = 2000000000;
constexpr int64_t kStalledCloseWaitNs = 100000000;

std::atomic<int32_t> gStreamsLeftClosing{0};

// One stream's stop and close on a thread of its own, and its library instance once the closing thread
// has stopped waiting for them.
struct StreamCloser {
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;
    bool leftBehind = false;
    std::unique_ptr<RtAudio> audio;          // owned here once left behind, destroyed after the close
    std::shared_ptr<OutputStreamLink> link;  // the stream's user data, kept until its thread is gone
};

// Waits up to `waitNs` for the closer's thread to finish. When it has not, the closer is marked left
// behind (counted among the streams left closing) and `leave` runs, both under the closer's lock, so the
// thread, finishing later, sees them together. Whether the thread finished.
template <typename Leave>
bool WaitForCloser(StreamCloser& closer, int64_t waitNs, Leave leave) {
    std::unique_lock<std::mutex> lock(closer.mutex);
    const bool finished = closer.finishedChanged.wait_for(
        lock, std::chrono::nanoseconds(std::max<int64_t>(waitNs, 0)), [&closer] { return closer.finished; });
    if (!finished) {
        closer.leftBehind = true;
        leave();
        gStreamsLeftClosing.fetch_add(1);
    }
    return finished;
}

void StopAndCloseNoThrow(RtAudio& audio) {
    try {
        if (audio.isStreamRunning()) audio.abortStream();
    } catch (const RtAudioError& error) {
        std::fprintf(stderr, "[Audio] stopping the stream: %s\n", error.what());
    }
    try {
        if (audio.isStreamOpen()) audio.closeStream();
    } catch (const RtAudioError& error) {
        std::fprintf(stderr, "[Audio] closing the stream: %s\n", error.what());
    }
}

std::unique_ptr<RtAudio> NewLibraryInstance(RtAudio::Api api) {
    try {
        auto audio = std::make_unique<RtAudio>(api);
        audio->showWarnings(false);
        return audio;
    } catch (const RtAudioError& error) {
        std::fprintf(stderr, "[Audio] %s: %s\n", RtAudio::getApiName(api).c_str(), error.what());
        return nullptr;
    }
}

// From here on the open library stream's callbacks play silence without reaching the output. A callback
// already past the check renders to its end first: it never waits, so this is short.
void RetireStreamLink(AudioOutput& out) {
    if (!out.streamLink) return;
    OutputStreamLink& link = *out.streamLink;
    link.retired.store(true);
    while (link.inside.load()) std::this_thread::yield();
}

// Stops and closes the library's stream on a thread of its own and waits up to `waitNs` for it. When the
// stop has not returned by then, the thread is left to finish on its own with the library instance,
// which it destroys once the stream is closed (never before: the stream's own thread may be inside it),
// and the output goes on with a new instance of the same back end.
void StopAndCloseStream(AudioOutput& out, int64_t waitNs) {
    auto closer = std::make_shared<StreamCloser>();
    closer->link = std::move(out.streamLink);
    RtAudio* audio = out.audio.get();
    std::thread thread;
    try {
        thread = std::thread([closer, audio] {
            StopAndCloseNoThrow(*audio);
            std::unique_ptr<RtAudio> owned;
            {
                std::lock_guard<std::mutex> lock(closer->mutex);
                closer->finished = true;
                owned = std::move(closer->audio);
                if (closer->leftBehind) gStreamsLeftClosing.fetch_sub(1);
            }
            closer->finishedChanged.notify_all();
            if (owned) std::fprintf(stderr, "[Audio] a stream left to close on its own has closed\n");
        });
    } catch (const std::system_error&) {
        StopAndCloseNoThrow(*audio);  // no thread to be had: here, as it must be done
        return;
    }
    // The back end of the instance left behind, read before the closing thread may take and destroy it.
    const RtAudio::Api api = audio->getCurrentApi();
    const bool finished = WaitForCloser(*closer, waitNs, [&closer, &out] { closer->audio = std::move(out.audio); });
    if (finished) {
        thread.join();
        return;
    }
    thread.detach();
    std::fprintf(stderr, "[Audio] the stream's stop does not return; left to finish on its own\n");
    out.audio = NewLibraryInstance(api);
}

// How long the closing thread waits for one of our own PulseAudio streams to close: a close does not wait
// for the server, so it takes milliseconds; the limit only keeps libpulse from ever holding the window (or
// a quit) for long. A close left behind finishes on its own and holds nothing the next stream needs.
constexpr int64_t kPulseCloseWaitNs = kStopNoBufferNs;

// Closes our own PulseAudio stream, if one is open, on a thread of its own and waits up to `waitNs` for
// it; a close that has not returned by then is left to finish on its own (counted as a stream left
// closing). Its callbacks reach the output no more from the start.
void ClosePulseStream(AudioOutput& out, int64_t waitNs) {
    if (!out.pulse) return;
    RetirePulseStream(*out.pulse);
    PulseStream* stream = out.pulse.release();
    auto closer = std::make_shared<StreamCloser>();
    std::thread thread;
    try {
        thread = std::thread([closer, stream] {
            PulseStreamDeleter()(stream);
            bool leftBehind = false;
            {
                std::lock_guard<std::mutex> lock(closer->mutex);
                closer->finished = true;
                leftBehind = closer->leftBehind;
                if (leftBehind) gStreamsLeftClosing.fetch_sub(1);
            }
            closer->finishedChanged.notify_all();
            if (leftBehind) std::fprintf(stderr, "[Audio] a stream left to close on its own has closed\n");
        });
    } catch (const std::system_error&) {
        PulseStreamDeleter()(stream);  // no thread to be had: here, as it must be done
        return;
    }
    const bool finished = WaitForCloser(*closer, waitNs, [] {});
    if (finished) {
        thread.join();
        return;
    }
    thread.detach();
    std::fprintf(stderr, "[Audio] the stream's close does not return; left to finish on its own\n");
}

// Stops (without draining) and closes the stream, whatever state it is in. No callback reaches the output
// afterwards. A running stream of a back end whose callback thread loops on its own is stopped from that
// thread: its next callback asks the library to stop (the stream's lock is then free), and the thread
// waits for the stream to start again instead of going round its loop. Stopped from another thread, the
// callback thread, real-time and possibly sharing a CPU with that one, would spin until the other got the
// lock: on a busy machine most of a second, and under RealtimeKit's RLIMIT_RTTIME the kernel kills the
// process for it. The library's own stop and close then run on a thread of their own: a stream whose
// callbacks have stalled (`stalled`, or none comes within kStopNoBufferNs of the request) has its thread
// blocked in the device or server while it holds the stream's lock, which the stop waits for as long as
// the server does not answer.
void CloseStreamLocked(AudioOutput& out, bool stalled = false) {
    ClosePulseStream(out, stalled ? kStalledCloseWaitNs : kPulseCloseWaitNs);
    // A thread that waited for RealtimeKit is gone with its stream.
    out.realtimeKitThread.store(0, std::memory_order_relaxed);
    if (!out.audio) return;
    RtAudio& audio = *out.audio;
    bool open = false;
    try {
        open = audio.isStreamOpen();
    } catch (const RtAudioError&) {
    }
    if (!open) {
        RetireStreamLink(out);
        out.streamLink.reset();
        out.stopRequested.store(false, std::memory_order_relaxed);
        return;
    }
    if (!stalled && LibraryLoopsOnItsOwnThread(out) && StreamRunningNoThrow(audio)) {
        out.stopRequested.store(true, std::memory_order_release);
        const int64_t start = SteadyNowNs();
        uint64_t seen = out.callbackCount.load(std::memory_order_relaxed);
        int64_t seenAt = start;
        while (StreamRunningNoThrow(audio)) {
            const int64_t now = SteadyNowNs();
            const uint64_t count = out.callbackCount.load(std::memory_order_relaxed);
            if (count != seen) {
                seen = count;
                seenAt = now;
            }
            if (now - seenAt >= kStopNoBufferNs) {
                stalled = true;
                break;
            }
            if (now - start >= kOutputStallNs) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    RetireStreamLink(out);
    StopAndCloseStream(out, stalled ? kStalledCloseWaitNs : kCloseWaitNs);
    out.stopRequested.store(false, std::memory_order_relaxed);
}

// Every stream on PulseAudio goes through libpulse (PulseStream.h says why); the library opens none there.
bool UsesPulseStream(const AudioOutput& out) { return out.apiName == "pulse"; }

bool StreamRunning(AudioOutput& out) {
    if (out.pulse) return PulseStreamRunning(*out.pulse);
    bool running = false;
    try {
        running = out.audio && out.audio->isStreamRunning();
    } catch (const RtAudioError&) {
    }
    return running;
}

bool TryOpenStream(AudioOutput& out, uint32_t deviceId, int32_t channels, uint32_t rate) {
    if (UsesPulseStream(out)) return true;  // opened and started with its positions below
    RtAudio& audio = *out.audio;
    RtAudio::StreamParameters params;
    params.deviceId = deviceId;
    params.nChannels = static_cast<unsigned int>(channels);
    params.firstChannel = 0;
    RtAudio::StreamOptions options;
    // The library starts its callback thread at real-time priority where the kernel allows it (and at
    // normal priority otherwise; the callback then tries again itself).
    options.flags = RTAUDIO_SCHEDULE_REALTIME;
    options.priority = kAudioThreadPriority;
    options.numberOfBuffers = kStreamBuffers;
    options.streamName = kStreamName;
    unsigned int bufferFrames = kOutputBufferFrames;
    RetireStreamLink(out);
    auto link = std::make_shared<OutputStreamLink>();
    link->out = &out;
    link->channels = channels;
    out.streamLink = link;
    try {
        audio.openStream(&params, nullptr, RTAUDIO_FLOAT32, rate, &bufferFrames, &RtCallback, link.get(), &options,
                         &OnStreamError);
    } catch (const RtAudioError& error) {
        std::fprintf(stderr, "[Audio] could not open device %u with %d channels at %u Hz: %s\n", deviceId, channels,
                     rate, error.what());
    }
    bool open = false;
    try {
        open = audio.isStreamOpen();
    } catch (const RtAudioError&) {
    }
    return open;
}

// Whether the stream's source renders stereo (the stereo callable) or all channels (the interleaved one).
// Without an interleaved callable, a device with other than two channels hears the stereo mix on its
// first two channels.
bool UsesStereoSource(const AudioOutput& out) { return out.openedChannels == 2 || !out.interleavedRender; }

// Writes stereo frames into an interleaved buffer of `channels` channels: left and right on channels 0
// and 1, silence on the others; a single-channel device gets the average of both.
void WriteStereoFrames(float* output, int32_t channels, const float* left, const float* right, int32_t frames) {
    if (channels == 2) {
        for (int32_t i = 0; i < frames; ++i) {
            output[2 * i] = left[i];
            output[2 * i + 1] = right[i];
        }
        return;
    }
    if (channels == 1) {
        for (int32_t i = 0; i < frames; ++i) output[i] = 0.5f * (left[i] + right[i]);
        return;
    }
    for (int32_t i = 0; i < frames; ++i) {
        float* frame = output + static_cast<size_t>(i) * static_cast<size_t>(channels);
        frame[0] = left[i];
        frame[1] = right[i];
        std::fill(frame + 2, frame + channels, 0.0f);
    }
}

// Same rates: the device's buffer is rendered in pieces of at most kOutputRenderMaxFrames frames.
void RenderDirect(AudioOutput& out, float* output, int32_t channels, uint32_t frames) {
    const bool stereoSource = UsesStereoSource(out);
    const int32_t capacity = static_cast<int32_t>(std::min(out.scratchL.size(), out.scratchR.size()));
    const int32_t pieceMax = std::min(kOutputRenderMaxFrames, capacity);
    uint32_t done = 0;
    while (done < frames) {
        float* target = output + static_cast<size_t>(done) * static_cast<size_t>(channels);
        if (pieceMax < 1) {
            std::fill(target, output + static_cast<size_t>(frames) * static_cast<size_t>(channels), 0.0f);
            return;
        }
        const int32_t piece = static_cast<int32_t>(std::min<uint32_t>(frames - done, static_cast<uint32_t>(pieceMax)));
        if (stereoSource) {
            out.stereoRender(out.scratchL.data(), out.scratchR.data(), piece);
            WriteStereoFrames(target, channels, out.scratchL.data(), out.scratchR.data(), piece);
        } else {
            out.interleavedRender(target, channels, piece);
        }
        done += static_cast<uint32_t>(piece);
    }
}

// Renders `count` more engine frames to the end of the conversion store.
void RenderIntoStore(AudioOutput& out, bool stereoSource, int32_t sourceChannels, int32_t count) {
    float* store = out.scratchInterleaved.data() +
                   static_cast<size_t>(out.resampleFrames) * static_cast<size_t>(sourceChannels);
    if (stereoSource) {
        out.stereoRender(out.scratchL.data(), out.scratchR.data(), count);
        WriteStereoFrames(store, 2, out.scratchL.data(), out.scratchR.data(), count);
    } else {
        out.interleavedRender(store, sourceChannels, count);
    }
    out.resampleFrames += count;
}

inline float CatmullRom(float xm1, float x0, float x1, float x2, float t) {
    return x0 + 0.5f * t *
                    ((x1 - xm1) +
                     t * ((2.0f * xm1 - 5.0f * x0 + 4.0f * x1 - x2) + t * (3.0f * (x0 - x1) + x2 - xm1)));
}

// Different rates: 4-point cubic interpolation of the engine's frames at the device rate. The engine
// frames are one continuous stream: the last ones a buffer read stay in the store as history for the
// next buffer, every render asks for exactly the frames the next output frames reach, and the play
// position therefore advances by the frames consumed (plus a constant look-ahead of three frames).
void RenderResampled(AudioOutput& out, float* output, int32_t channels, uint32_t frames) {
    const bool stereoSource = UsesStereoSource(out);
    const int32_t sourceChannels = stereoSource ? 2 : channels;
    const size_t totalSamples = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    const int32_t capacity = static_cast<int32_t>(
        std::min<size_t>(out.scratchInterleaved.size() / static_cast<size_t>(sourceChannels),
                         static_cast<size_t>(kOutputRenderMaxFrames)));
    if (capacity < 8 || (stereoSource && std::min(out.scratchL.size(), out.scratchR.size()) <
                                             static_cast<size_t>(capacity))) {
        std::fill(output, output + totalSamples, 0.0f);
        return;
    }
    if (sourceChannels != out.resampleChannels) {
        out.resampleChannels = sourceChannels;
        out.resampleFrames = 0;
        out.resamplePhase = 0.0;
    }
    const double ratio = static_cast<double>(out.engineRate) / static_cast<double>(out.deviceRate);
    float* store = out.scratchInterleaved.data();
    uint32_t done = 0;
    while (done < frames) {
        double phase = out.resamplePhase;
        // The most output frames whose four taps all fit in the store: the last one reads up to
        // trunc(phase + (k - 1) × ratio) + 2.
        const double room = static_cast<double>(capacity - 3) - phase;
        if (room < 0.0) {
            std::fill(output + static_cast<size_t>(done) * static_cast<size_t>(channels), output + totalSamples, 0.0f);
            return;
        }
        const double most = std::floor(room / ratio) + 1.0;
        const uint32_t k = static_cast<uint32_t>(std::min(most, static_cast<double>(frames - done)));
        const int32_t lastIndex = static_cast<int32_t>(phase + static_cast<double>(k - 1) * ratio);
        const int32_t needed = lastIndex + 3;
        if (needed > out.resampleFrames) {
            RenderIntoStore(out, stereoSource, sourceChannels, needed - out.resampleFrames);
        }
        const int32_t last = out.resampleFrames - 1;
        for (uint32_t j = 0; j < k; ++j) {
            const double p = phase + static_cast<double>(j) * ratio;
            const int32_t i = static_cast<int32_t>(p);
            const float t = static_cast<float>(p - static_cast<double>(i));
            const float* xm1 = store + static_cast<size_t>(std::max(i - 1, 0)) * sourceChannels;
            const float* x0 = store + static_cast<size_t>(i) * sourceChannels;
            const float* x1 = store + static_cast<size_t>(std::min(i + 1, last)) * sourceChannels;
            const float* x2 = store + static_cast<size_t>(std::min(i + 2, last)) * sourceChannels;
            float* frame = output + static_cast<size_t>(done + j) * static_cast<size_t>(channels);
            if (sourceChannels == channels) {
                for (int32_t c = 0; c < channels; ++c) frame[c] = CatmullRom(xm1[c], x0[c], x1[c], x2[c], t);
            } else {
                const float left = CatmullRom(xm1[0], x0[0], x1[0], x2[0], t);
                const float right = CatmullRom(xm1[1], x0[1], x1[1], x2[1], t);
                WriteStereoFrames(frame, channels, &left, &right, 1);
            }
        }
        phase += static_cast<double>(k) * ratio;
        // Frames before the next read position's left tap are no longer needed.
        const int32_t drop = std::min(static_cast<int32_t>(phase) - 1, out.resampleFrames);
        if (drop > 0) {
            const int32_t keep = out.resampleFrames - drop;
            if (keep > 0) {
                std::memmove(store, store + static_cast<size_t>(drop) * sourceChannels,
                             static_cast<size_t>(keep) * sourceChannels * sizeof(float));
            }
            out.resampleFrames = keep;
            phase -= static_cast<double>(drop);
        }
        out.resamplePhase = phase;
        done += k;
    }
}

// On the first buffer of a stream that asks for it: a callback thread at normal priority raises itself
// to real-time scheduling, or is left for the user-interface thread to hand to RealtimeKit.
void CheckCallbackThreadPriority(AudioOutput& out) {
    if (ThisThreadIsRealtime()) return;
    const int error = MakeThisThreadRealtime(kAudioThreadPriority);
    if (error == 0) return;
    out.realtimeError.store(error, std::memory_order_relaxed);
    out.realtimeKitThread.store(ThisThreadKernelId(), std::memory_order_release);
}

// Appends `line` to the log at `path`: never through a symbolic link, only to a regular file, and the
// file is emptied first when the line would take it past kAudioDiagnosticsMaxBytes.
void AppendDiagnosticsLine(const std::string& path, const std::string& line) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) return;
    struct stat info = {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return;
    }
    if (static_cast<int64_t>(info.st_size) + static_cast<int64_t>(line.size()) > kAudioDiagnosticsMaxBytes) {
        if (ftruncate(fd, 0) != 0) {
            close(fd);
            return;
        }
    }
    const ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
}

void AppendFixed2(std::string& text, double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
    if (result.ec == std::errc()) text.append(buffer, result.ptr);
}

template <typename Integer>
void AppendWhole(std::string& text, Integer value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    text.append(buffer, result.ptr);
}

// Counter difference; a counter that was reset meanwhile counts from 0.
uint64_t Since(uint64_t current, uint64_t baseline) { return current >= baseline ? current - baseline : current; }

}  // namespace

AudioOutput::AudioOutput() = default;
AudioOutput::~AudioOutput() = default;

AudioOutput& GetAudioOutput() {
    static AudioOutput output;
    return output;
}

uint64_t AudioStreamErrorCount() { return gStreamErrors.load(std::memory_order_relaxed); }

uint32_t ChooseStreamRate(uint32_t requested, const std::vector<uint32_t>& deviceRates, uint32_t preferredRate) {
    if (deviceRates.empty()) return requested;
    if (std::find(deviceRates.begin(), deviceRates.end(), requested) != deviceRates.end()) return requested;
    if (preferredRate != 0) return preferredRate;
    return deviceRates.back();
}

int32_t ChooseStreamChannels(int32_t requested, int32_t deviceChannels) {
    int32_t channels = std::max(requested, 2);
    if (deviceChannels < channels) channels = deviceChannels > 1 ? 2 : deviceChannels;
    return channels;
}

int32_t FindOutputDevice(const std::vector<OutputDevice>& devices, const std::string& name, uint32_t id) {
    int32_t byName = -1;
    for (size_t i = 0; i < devices.size(); ++i) {
        const OutputDevice& device = devices[i];
        if (name.empty()) {
            if (device.id == id) return static_cast<int32_t>(i);
            continue;
        }
        if ((device.key.empty() ? device.name : device.key) != name) continue;
        if (device.id == id) return static_cast<int32_t>(i);
        if (byName < 0) byName = static_cast<int32_t>(i);
    }
    return byName;
}

std::string MakeOutputDeviceKey(const AudioOutput& out) {
    const bool selected = out.selectedIndex >= 0 && static_cast<size_t>(out.selectedIndex) < out.devices.size();
    std::string key = selected ? out.devices[static_cast<size_t>(out.selectedIndex)].name : std::string("default");
    key += '|';
    key += std::to_string(std::max(out.openedChannels, 2));
    return key;
}

namespace {

// Whether the back end has devices to list and open now, and on PulseAudio the server's sinks. RtAudio's
// PulseAudio back end copies the server's default sink name without looking, and a server without any
// sink has none: the copy crashes the process, however soon after our own look the sink went. Its listing
// also waits for the server without a time limit. So on PulseAudio the library is never asked: the sinks
// are listed on a connection of our own that waits a limited time (ListPulseSinks), and streams are
// opened through libpulse on the sink chosen from that list. A server without output, or one that does not
// answer, counts as having no device. Other back ends list through the library as they are.
struct ListingPermit {
    bool mayList = true;
    PulseServerOutput server = PulseServerOutput::Output;
    std::vector<PulseSink> sinks;  // PulseAudio's sinks, when `mayList`
};

const char* PulseServerText(PulseServerOutput server) {
    switch (server) {
        case PulseServerOutput::NoServer: return "no sound server";
        case PulseServerOutput::NoAnswer: return "the sound server does not answer";
        case PulseServerOutput::NoOutput: return "the sound server has no output";
        case PulseServerOutput::Output: break;
    }
    return "the sound server has an output";
}

// Lists PulseAudio's sinks (on any thread: it touches nothing of the output); other back ends may list.
ListingPermit AskBeforeListing(const std::string& apiName) {
    ListingPermit permit;
    if (apiName != "pulse") return permit;
    PulseSinkList list = ListPulseSinks();
    permit.server = list.output;
    permit.mayList = list.output == PulseServerOutput::Output;
    permit.sinks = std::move(list.sinks);
    // Said once for each change: the Settings tab asks every few seconds.
    static std::atomic<int32_t> lastSaid{static_cast<int32_t>(PulseServerOutput::Output)};
    const auto said = static_cast<PulseServerOutput>(lastSaid.exchange(static_cast<int32_t>(list.output)));
    if (said != list.output) std::fprintf(stderr, "[Audio] %s\n", PulseServerText(list.output));
    return permit;
}

// The sink of the PulseAudio listing with the server's index `id`; the open device's sink found by its
// name (which the server keeps unique, where descriptions repeat) when `id` is the open device's and its
// sink has come back under another index; null when it is not there.
const PulseSink* FindPulseSink(const AudioOutput& out, const ListingPermit& permit, uint32_t id) {
    for (const PulseSink& sink : permit.sinks) {
        if (sink.index == id) return &sink;
    }
    if (id != out.deviceId || out.deviceKey.empty()) return nullptr;
    for (const PulseSink& sink : permit.sinks) {
        if (sink.name == out.deviceKey) return &sink;
    }
    return nullptr;
}

// The id of the back end's default output device: on PulseAudio the server's default sink (the first
// sink when the listing marks none), otherwise the library's.
uint32_t DefaultDeviceId(AudioOutput& out, const ListingPermit& permit) {
    if (!UsesPulseStream(out)) return out.audio ? DefaultOutputDeviceId(*out.audio) : 0;
    for (const PulseSink& sink : permit.sinks) {
        if (sink.isDefault) return sink.index;
    }
    return permit.sinks.empty() ? 0 : permit.sinks.front().index;
}

// The output devices of PulseAudio's listing: every sink (a mono one plays the mix folded to one
// channel), by the server's index, known again by the server's name of it.
std::vector<OutputDevice> PulseOutputDevices(const ListingPermit& permit) {
    std::vector<OutputDevice> devices;
    if (!permit.mayList) return devices;
    for (const PulseSink& sink : permit.sinks) {
        if (sink.channels < 1) continue;
        devices.push_back(OutputDevice{sink.index, sink.description, sink.isDefault, sink.channels, sink.name});
    }
    return devices;
}

// Puts `devices` in the list and finds the open device in it again. Ids are positions in the library's
// list and shift when devices come and go (PulseAudio's sink indexes do not, but a sink that comes back
// gets a new one): the open device is found again by its name, and its id follows. Output mutex held.
void InstallOutputDevicesLocked(AudioOutput& out, std::vector<OutputDevice> devices) {
    out.devices = std::move(devices);
    const int32_t index = FindOutputDevice(out.devices, out.deviceKey, out.deviceId);
    if (index >= 0) {
        out.selectedIndex = index;
        out.deviceId = out.devices[static_cast<size_t>(index)].id;
    } else {
        out.selectedIndex = 0;
    }
}

void RefreshOutputDevicesWith(AudioOutput& out, const ListingPermit& permit) {
    const AlsaMessageScope alsaMessages;
    if (UsesPulseStream(out)) {
        // Listed already: the output's mutex is held only to install the list.
        std::vector<OutputDevice> devices = PulseOutputDevices(permit);
        std::lock_guard<std::mutex> lock(out.mutex);
        if (out.audio) InstallOutputDevicesLocked(out, std::move(devices));
        return;
    }
    std::lock_guard<std::mutex> lock(out.mutex);
    if (!out.audio) return;
    RtAudio& audio = *out.audio;
    std::vector<OutputDevice> devices;
    unsigned int count = 0;
    if (permit.mayList) {
        try {
            count = audio.getDeviceCount();
        } catch (const RtAudioError& error) {
            std::fprintf(stderr, "[Audio] listing devices: %s\n", error.what());
        }
    }
    const uint32_t defaultId = count > 0 ? DefaultOutputDeviceId(audio) : 0;
    for (unsigned int id = 0; id < count; ++id) {
        RtAudio::DeviceInfo info;
        int32_t channels = 0;
        try {
            info = audio.getDeviceInfo(id);
            if (info.probed) channels = static_cast<int32_t>(info.outputChannels);
        } catch (const RtAudioError&) {
            channels = 0;
        }
        if (channels < 1) continue;
        devices.push_back(OutputDevice{id, info.name, id == defaultId, channels, info.name});
    }
    InstallOutputDevicesLocked(out, std::move(devices));
}

}  // namespace

// A listing of PulseAudio's sinks on a thread of its own. The thread fills `permit` and then sets `done`;
// it touches nothing else, so it may outlive the output (a detached thread ends within the listing's time
// limit).
struct OutputDeviceListing {
    ListingPermit permit;
    std::atomic<bool> done{false};
};

void RefreshOutputDevices(AudioOutput& out) {
    if (!out.audio) return;
    RefreshOutputDevicesWith(out, AskBeforeListing(out.apiName));
}

void StartOutputDeviceListing(AudioOutput& out) {
    if (!out.audio || out.listing) return;
    if (!UsesPulseStream(out)) {
        // The library's instance serves one thread, and another instance could not look into a device the
        // open stream holds: listed here.
        RefreshOutputDevices(out);
        return;
    }
    auto listing = std::make_shared<OutputDeviceListing>();
    try {
        std::thread([listing] {
            listing->permit = AskBeforeListing("pulse");
            listing->done.store(true, std::memory_order_release);
        }).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "[Audio] no thread to list the devices on: %s\n", error.what());
        return;
    }
    out.listing = std::move(listing);
}

bool TakeOutputDeviceListing(AudioOutput& out) {
    if (!out.listing || !out.listing->done.load(std::memory_order_acquire)) return false;
    const std::shared_ptr<OutputDeviceListing> listing = std::move(out.listing);
    out.listing.reset();
    // The back end may have changed since the listing started (a new start of the output).
    if (!out.audio || !UsesPulseStream(out)) return false;
    RefreshOutputDevicesWith(out, listing->permit);
    return true;
}

void PrepareOutputCallback(AudioOutput& out) {
    const size_t frames = static_cast<size_t>(kOutputRenderMaxFrames);
    const int32_t sourceChannels = UsesStereoSource(out) ? 2 : std::max(out.openedChannels, 1);
    if (out.scratchL.size() < frames) out.scratchL.resize(frames, 0.0f);
    if (out.scratchR.size() < frames) out.scratchR.resize(frames, 0.0f);
    const size_t store = frames * static_cast<size_t>(std::max(sourceChannels, 2));
    if (out.scratchInterleaved.size() < store) out.scratchInterleaved.resize(store, 0.0f);
    out.resamplePhase = 0.0;
    out.resampleFrames = 0;
    out.resampleChannels = sourceChannels;
    out.callbackReady.store(true, std::memory_order_release);
}

namespace {

bool OpenAudioStreamWith(AudioOutput& out, uint32_t deviceId, uint32_t sampleRate, const ListingPermit& permit) {
    const AlsaMessageScope alsaMessages;
    std::lock_guard<std::mutex> lock(out.mutex);
    if (!out.audio || sampleRate < 1) return false;
    CloseStreamLocked(out);
    // A close left to its own thread goes on with a new library instance (or none).
    if (!out.audio || !permit.mayList) return false;
    const bool viaPulse = UsesPulseStream(out);

    std::string deviceName;
    std::string deviceKey;
    uint32_t rate = sampleRate;
    int32_t deviceChannels = 2;
    std::string sinkName;  // the sink a PulseAudio stream connects to; empty: the server's default
    if (viaPulse) {
        // A sink of the listing just made: the server converts any rate to the sink's.
        const PulseSink* sink = FindPulseSink(out, permit, deviceId);
        if (!sink) {
            std::fprintf(stderr, "[Audio] output %u is no longer there\n", deviceId);
            return false;
        }
        deviceId = sink->index;
        deviceName = sink->description;
        deviceKey = sink->name;
        deviceChannels = sink->channels;
        if (!sink->isDefault) sinkName = sink->name;
    } else {
        RtAudio::DeviceInfo info;
        bool known = false;
        try {
            info = out.audio->getDeviceInfo(deviceId);
            known = info.probed;
        } catch (const RtAudioError& error) {
            std::fprintf(stderr, "[Audio] device %u: %s\n", deviceId, error.what());
        }
        if (known) {
            rate = ChooseStreamRate(sampleRate, info.sampleRates, info.preferredSampleRate);
            deviceName = info.name;
            deviceKey = info.name;
            // A device that cannot be asked is tried as a stereo device.
            deviceChannels = static_cast<int32_t>(info.outputChannels);
        }
    }
    const int32_t wanted = ChooseStreamChannels(out.requestedChannels, deviceChannels);
    if (wanted < 1) return false;

    // The callback reads the channel count and both rates: they change only while no stream runs.
    const uint32_t oldDeviceId = out.deviceId;
    const std::string oldDeviceName = out.deviceName;
    const std::string oldDeviceKey = out.deviceKey;
    const int32_t oldEngineRate = out.engineRate;
    const int32_t oldDeviceRate = out.deviceRate;
    const int32_t oldChannels = out.openedChannels;
    // The new stream's callback plays silence until its settings are in place.
    out.callbackReady.store(false, std::memory_order_relaxed);
    // Stereo is tried once: first, or after the channels asked for.
    const int32_t tries[2] = {wanted, 2};
    for (int32_t attempt = 0; attempt < (wanted == 2 ? 1 : 2); ++attempt) {
        const int32_t channels = tries[attempt];
        // A failed attempt's close may have been left to its own thread with the instance.
        if (!out.audio) break;
        RtAudio& library = *out.audio;
        out.openingChannels.store(channels, std::memory_order_relaxed);
        if (!TryOpenStream(out, deviceId, channels, rate)) continue;
        // Our own PulseAudio stream runs at the rate it asks for (the server converts to the sink's), as
        // the library's did.
        uint32_t streamRate = rate;
        if (!viaPulse) {
            try {
                const unsigned int actual = library.getStreamSampleRate();
                if (actual > 0) streamRate = actual;
            } catch (const RtAudioError&) {
            }
        }
        out.deviceId = deviceId;
        out.deviceName = deviceName;
        out.deviceKey = deviceKey;
        out.engineRate = static_cast<int32_t>(sampleRate);
        out.deviceRate = static_cast<int32_t>(streamRate);
        out.openedChannels = channels;
        out.errorBaseline = gStreamErrors.load(std::memory_order_relaxed);
        out.realtimeCallback = true;
        out.callbackThreadChecked.store(false, std::memory_order_relaxed);
        out.realtimeKitThread.store(0, std::memory_order_relaxed);
        PrepareOutputCallback(out);  // publishes the settings: the callback renders from here on
        const int64_t now = SteadyNowNs();
        out.streamStartNs = now;
        out.watchSinceNs = now;
        out.watchCount = out.callbackCount.load(std::memory_order_relaxed);

        if (viaPulse) {
            out.pulse = OpenPulseStream(out, channels, streamRate, out.channelRoles, sinkName);
        } else {
            try {
                library.startStream();
            } catch (const RtAudioError& error) {
                std::fprintf(stderr, "[Audio] could not start the stream: %s\n", error.what());
            }
        }
        if (StreamRunning(out) && (!viaPulse || out.pulse)) {
            out.streamOpen = true;
            out.status.clear();
            // Every open is said, the reopens after a change of device or format among them.
            std::printf("[Audio] output \"%s\" (%s), %d channels at %d Hz\n", out.deviceName.c_str(), out.apiName.c_str(),
                        out.openedChannels, out.deviceRate);
            if (out.engineRate != out.deviceRate) {
                std::printf("[Audio] %s runs at %d Hz; converting from the engine's %d Hz\n", out.deviceName.c_str(),
                            out.deviceRate, out.engineRate);
            }
            std::fflush(stdout);
            return true;
        }
        CloseStreamLocked(out);
        out.callbackReady.store(false, std::memory_order_relaxed);
        out.deviceId = oldDeviceId;
        out.deviceName = oldDeviceName;
        out.deviceKey = oldDeviceKey;
        out.engineRate = oldEngineRate;
        out.deviceRate = oldDeviceRate;
        out.openedChannels = oldChannels;
    }
    return false;
}

}  // namespace

bool OpenAudioStream(AudioOutput& out, uint32_t deviceId, uint32_t sampleRate) {
    if (!out.audio || sampleRate < 1) return false;
    return OpenAudioStreamWith(out, deviceId, sampleRate, AskBeforeListing(out.apiName));
}

namespace {

// Opens the default output of the first back end whose default output opens: JACK only while its server
// runs, then the sound server (PulseAudio, or PipeWire's pulse server), then ALSA. When none opens, the
// first back end with devices stays, so that a later reopen can still find them. A sound server that is
// there but has no output (or does not answer) is the system's sound: its back end stays, and the others
// are not tried (ALSA's default device would lead to the same server).
bool OpenFirstBackEnd(AudioOutput& out, uint32_t sampleRate) {
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    std::unique_ptr<RtAudio> fallback;
    PulseServerOutput server = PulseServerOutput::Output;
    for (RtAudio::Api api : apis) {
        if (api == RtAudio::RTAUDIO_DUMMY) continue;
        const std::string apiName = RtAudio::getApiName(api);
        const ListingPermit permit = AskBeforeListing(apiName);
        // No server: the library would find nothing either.
        if (permit.server == PulseServerOutput::NoServer) continue;
        std::unique_ptr<RtAudio> instance;
        unsigned int count = 0;
        try {
            instance = std::make_unique<RtAudio>(api);
            instance->showWarnings(false);
            // PulseAudio's sinks are listed already; the library is never asked there.
            if (apiName == "pulse") {
                count = static_cast<unsigned int>(permit.sinks.size());
            } else if (permit.mayList) {
                count = instance->getDeviceCount();
            }
        } catch (const RtAudioError& error) {
            std::fprintf(stderr, "[Audio] %s: %s\n", apiName.c_str(), error.what());
            continue;
        }
        if (!permit.mayList) {
            server = permit.server;
            fallback = std::move(instance);
            break;
        }
        if (count == 0) continue;
        out.audio = std::move(instance);
        out.apiName = apiName;
        out.deviceName.clear();
        out.deviceKey.clear();
        out.deviceId = DefaultDeviceId(out, permit);
        RefreshOutputDevicesWith(out, permit);
        const uint32_t defaultId = DefaultDeviceId(out, permit);
        const int32_t index = FindOutputDevice(out.devices, std::string(), defaultId);
        out.selectedIndex = index >= 0 ? index : 0;
        if (OpenAudioStreamWith(out, defaultId, sampleRate, permit)) {
            WriteAlsaMessages();
            return true;
        }
        if (!fallback) {
            fallback = std::move(out.audio);
        } else {
            out.audio.reset();
        }
    }
    out.audio = std::move(fallback);
    out.apiName = out.audio ? RtAudio::getApiName(out.audio->getCurrentApi()) : std::string();
    if (server != PulseServerOutput::Output) {
        // Nothing of a server without output is listed.
        std::lock_guard<std::mutex> lock(out.mutex);
        out.devices.clear();
        out.selectedIndex = 0;
    } else if (out.audio) {
        RefreshOutputDevices(out);
    }
    out.engineRate = static_cast<int32_t>(sampleRate);
    return false;
}

}  // namespace

bool StartAudio(AudioOutput& out, StereoRenderFn stereo, std::atomic<bool>* playing, uint32_t sampleRate,
                InterleavedRenderFn interleaved) {
    const AlsaMessageScope alsaMessages;
    StopAudio(out);
    out.stereoRender = std::move(stereo);
    out.interleavedRender = std::move(interleaved);
    out.playingFlag = playing;
    if (OpenFirstBackEnd(out, sampleRate)) return true;
    out.status = kStatusCouldNotOpen;
    WriteAlsaMessages();
    std::fprintf(stderr, "[Audio] %s; running without sound\n", kStatusCouldNotOpen);
    return false;
}

void StopAudio(AudioOutput& out) {
    const AlsaMessageScope alsaMessages;
    {
        std::lock_guard<std::mutex> lock(out.mutex);
        CloseStreamLocked(out);
        out.streamOpen = false;
    }
    out.audio.reset();
    out.listing.reset();  // a listing still running ends on its own
}

bool SetOutputSampleRate(AudioOutput& out, uint32_t rate) {
    const AlsaMessageScope alsaMessages;
    if (rate < 1 || static_cast<int64_t>(rate) == static_cast<int64_t>(out.engineRate)) return rate >= 1;
    const bool wasPlaying = out.playingFlag ? out.playingFlag->exchange(false) : false;
    const bool opened = out.audio && OpenAudioStream(out, out.deviceId, rate);
    if (!opened) {
        // The engine renders at the requested rate from now on, so the device-lost check reopens at it.
        out.engineRate = static_cast<int32_t>(rate);
        char text[96];
        std::snprintf(text, sizeof(text), "Could not open audio device at %u Hz", rate);
        out.status = text;
        WriteAlsaMessages();
        std::fprintf(stderr, "[Audio] %s\n", text);
    }
    if (wasPlaying) out.playingFlag->store(true);
    return opened;
}

bool AudioStreamStalled(AudioOutput& out, int64_t nowNs) {
    const uint64_t count = out.callbackCount.load(std::memory_order_relaxed);
    if (count != out.watchCount) {
        out.watchCount = count;
        out.watchSinceNs = nowNs;
        return false;
    }
    return nowNs - out.streamStartNs >= kOutputStartGraceNs && nowNs - out.watchSinceNs >= kOutputStallNs;
}

void ServiceAudioThreadPriority(AudioOutput& out) {
    const int64_t thread = out.realtimeKitThread.exchange(0, std::memory_order_acquire);
    if (thread == 0) return;
    std::string why;
    if (RequestRealtimeKit(thread, kAudioThreadPriority, &why)) return;
    rlimit limit = {};
    const bool haveLimit = getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    std::fprintf(stderr,
                 "[Audio] real-time scheduling refused (%s, RLIMIT_RTPRIO %lld; RealtimeKit: %s): the audio thread "
                 "runs at normal priority\n",
                 std::strerror(out.realtimeError.load(std::memory_order_relaxed)),
                 haveLimit ? static_cast<long long>(limit.rlim_cur) : -1LL, why.c_str());
}

namespace {

// Lists the devices again and opens the library's default output at the engine rate; true when a stream
// runs, with the default device selected.
bool ReopenDefaultOutput(AudioOutput& out) {
    if (!out.audio) return false;
    const ListingPermit permit = AskBeforeListing(out.apiName);
    RefreshOutputDevicesWith(out, permit);
    if (!permit.mayList || !out.audio) return false;
    const uint32_t defaultId = DefaultDeviceId(out, permit);
    if (!OpenAudioStreamWith(out, defaultId, static_cast<uint32_t>(std::max(out.engineRate, 1)), permit)) return false;
    const int32_t index = FindOutputDevice(out.devices, std::string(), defaultId);
    if (index >= 0) out.selectedIndex = index;
    return true;
}

}  // namespace

void HandleAudioDeviceLost(AudioOutput& out) {
    const AlsaMessageScope alsaMessages;
    if (!out.audio || !out.streamOpen) return;
    ServiceAudioThreadPriority(out);
    const int64_t now = SteadyNowNs();
    const bool running = StreamRunning(out);
    const char* reason = nullptr;
    if (!running) {
        reason = "the stream stopped";
    } else if (AudioStreamErrorCount() != out.errorBaseline) {
        reason = "the stream reported an error";
    } else if (AudioStreamStalled(out, now)) {
        reason = "no buffer for a second";
    }
    if (!reason) return;

    std::fprintf(stderr, "[Audio] output lost (%s); reopening the default device\n", reason);
    out.streamOpen = false;
    const bool stalled = running && AudioStreamErrorCount() == out.errorBaseline;
    {
        // The dead stream goes first: while its thread still runs, the library is not safe to ask
        // anything else (both report errors through the same instance state). A stalled stream's stop is
        // left to a thread of its own, and a new instance asks instead.
        std::lock_guard<std::mutex> lock(out.mutex);
        CloseStreamLocked(out, stalled);
    }
    if (!ReopenDefaultOutput(out)) {
        out.status = kStatusCouldNotReopen;
        WriteAlsaMessages();
        std::fprintf(stderr, "[Audio] %s\n", kStatusCouldNotReopen);
        return;
    }
    out.status = kStatusSwitchedToDefault;
}

bool RetryAudioOutput(AudioOutput& out) {
    const AlsaMessageScope alsaMessages;
    if (out.streamOpen) return true;
    // Before StartAudio there is nothing to render.
    if (!out.stereoRender && !out.interleavedRender) return false;
    const uint32_t rate = static_cast<uint32_t>(std::max(out.engineRate, 1));
    // Without a library instance the back ends are tried again as at start-up (which says what opened).
    if (!out.audio) {
        if (OpenFirstBackEnd(out, rate)) return true;
    } else if (ReopenDefaultOutput(out)) {
        WriteAlsaMessages();
        return true;
    }
    WriteAlsaMessages();
    std::fprintf(stderr, "[Audio] still no output; running without sound\n");
    return false;
}

int32_t AudioStreamsLeftClosing() { return gStreamsLeftClosing.load(); }

int32_t AudioCallback(float* output, float* /*input*/, uint32_t frames, double /*streamTime*/, uint32_t /*status*/,
                      AudioOutput* user) {
    tOnStreamThread = true;
    if (!output || !user) return 0;
    AudioOutput& out = *user;
    out.callbackCount.fetch_add(1, std::memory_order_relaxed);
    if (out.stopRequested.load(std::memory_order_acquire)) {
        // The library stops the stream from this thread on 2 (CloseStreamLocked).
        const int32_t bufferChannels = out.callbackReady.load(std::memory_order_acquire)
                                           ? out.openedChannels
                                           : out.openingChannels.load(std::memory_order_relaxed);
        std::fill(output, output + static_cast<size_t>(frames) * static_cast<size_t>(std::max(bufferChannels, 1)),
                  0.0f);
        return 2;
    }
    if (!out.callbackReady.load(std::memory_order_acquire)) {
        // The stream is still being set up: its buffer has the channel count being opened.
        const int32_t opening = std::max(out.openingChannels.load(std::memory_order_relaxed), 1);
        std::fill(output, output + static_cast<size_t>(frames) * static_cast<size_t>(opening), 0.0f);
        return 0;
    }
    if (out.realtimeCallback && !out.callbackThreadChecked.load(std::memory_order_relaxed)) {
        out.callbackThreadChecked.store(true, std::memory_order_relaxed);
        CheckCallbackThreadPriority(out);
    }
    const int32_t channels = out.openedChannels;
    const size_t totalSamples = static_cast<size_t>(frames) * static_cast<size_t>(std::max(channels, 1));
    const bool stereoSource = channels == 2 || !out.interleavedRender;
    const bool haveRender = stereoSource ? static_cast<bool>(out.stereoRender) : static_cast<bool>(out.interleavedRender);
    // After a fatal stream error the library may call back as fast as it can while the device is gone:
    // play silence without rendering, so the play position does not race ahead, and have the library
    // stop the stream from this thread (a real-time thread calling back in a loop starves the others,
    // and under RLIMIT_RTTIME gets the process killed) until the stream is replaced.
    const bool failed = gStreamErrors.load(std::memory_order_relaxed) != out.errorBaseline;
    if (failed) {
        std::fill(output, output + totalSamples, 0.0f);
        return 2;
    }
    if (channels < 1 || !haveRender || out.engineRate < 1 || out.deviceRate < 1) {
        std::fill(output, output + totalSamples, 0.0f);
        return 0;
    }
    if (out.engineRate == out.deviceRate) {
        RenderDirect(out, output, channels, frames);
    } else {
        RenderResampled(out, output, channels, frames);
    }
    return 0;
}

std::string AudioDiagnosticsPath() {
    const char* home = std::getenv("HOME");
    const std::string folder = (home && home[0]) ? std::string(home) : std::string(".");
    return folder + "/Quorvane_audio_diag.log";
}

void WriteAudioDiagnostics(AudioEngine& engine, uint64_t nowNanoseconds) {
    const int64_t now = static_cast<int64_t>(nowNanoseconds);
    const uint64_t buffers = engine.buffersMixed.load();
    const uint64_t dropouts = engine.dropouts.load();
    const uint64_t restores = engine.restores.load();
    if (!engine.diagStarted) {
        engine.diagStarted = true;
        engine.diagStartNs = now;
        engine.diagLastWriteNs = now;
        engine.diagBaseBuffers = buffers;
        engine.diagBaseDropouts = dropouts;
        engine.diagBaseRestores = restores;
        return;
    }
    if (now - engine.diagLastWriteNs < 1000000000) return;
    const uint64_t newBuffers = Since(buffers, engine.diagBaseBuffers);
    const uint64_t newDropouts = Since(dropouts, engine.diagBaseDropouts);
    const uint64_t newRestores = Since(restores, engine.diagBaseRestores);
    engine.diagLastWriteNs = now;
    engine.diagBaseBuffers = buffers;
    engine.diagBaseDropouts = dropouts;
    engine.diagBaseRestores = restores;
    if (newBuffers == 0 && newDropouts == 0) return;

    // Every mix attempt counts as a buffer, a dropped one too: the share dropped is dropouts ÷ buffers.
    const double percent = newBuffers > 0 ? static_cast<double>(newDropouts) * 100.0 / static_cast<double>(newBuffers)
                                          : 100.0;
    std::string line = "t=";
    AppendFixed2(line, static_cast<double>(now - engine.diagStartNs) / 1e9);
    line += "s buffers=";
    AppendWhole(line, newBuffers);
    line += " dropouts=";
    AppendWhole(line, newDropouts);
    line += " (";
    AppendFixed2(line, std::min(percent, 100.0));
    line += "%) restores=";
    AppendWhole(line, newRestores);
    line += " evictPass[last=";
    AppendFixed2(line, engine.lastEvictMs);
    line += "ms max=";
    AppendFixed2(line, engine.maxEvictMs);
    line += "ms] pendingRestores=";
    AppendWhole(line, engine.pendingRestores);
    line += '\n';
    AppendDiagnosticsLine(AudioDiagnosticsPath(), line);
}
