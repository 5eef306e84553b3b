#include "audio/PulseStream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <pulse/pulseaudio.h>

#include "audio/AudioOutput.h"
#include "audio/ChannelLayout.h"

struct PulseStream {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    AudioOutput* out = nullptr;
    size_t frameBytes = 0;
    std::atomic<bool> failed{false};
};

namespace {

constexpr uint32_t kBufferFrames = 512;
constexpr uint32_t kTargetBuffers = 4;  // the server keeps about this many buffers queued
constexpr const char* kStreamName = "Quorvane";

void OnContextState(pa_context* context, void* user) {
    auto* s = static_cast<PulseStream*>(user);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) s->failed.store(true);
    pa_threaded_mainloop_signal(s->loop, 0);
}

void OnStreamState(pa_stream* stream, void* user) {
    auto* s = static_cast<PulseStream*>(user);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) s->failed.store(true);
    pa_threaded_mainloop_signal(s->loop, 0);
}

// The server asks for `bytes`: rendered in the server's own buffers, as many whole frames as it gives.
void OnStreamWrite(pa_stream* stream, size_t bytes, void* user) {
    auto* s = static_cast<PulseStream*>(user);
    while (bytes >= s->frameBytes) {
        void* data = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
        const size_t frames = size / s->frameBytes;
        if (frames == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        AudioCallback(static_cast<float*>(data), nullptr, static_cast<uint32_t>(frames), 0.0, 0, s->out);
        const size_t written = frames * s->frameBytes;
        if (pa_stream_write(stream, data, written, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        bytes -= std::min(bytes, written);
    }
}

// Waits (mainloop locked) until `ready` or `failed` holds for the object.
template <typename Ready, typename Failed>
bool WaitUntil(pa_threaded_mainloop* loop, Ready ready, Failed failed) {
    for (;;) {
        if (ready()) return true;
        if (failed()) return false;
        pa_threaded_mainloop_wait(loop);
    }
}

bool HasRole(const std::vector<int32_t>& roles, int32_t role) {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

}  // namespace

std::vector<int32_t> PulseChannelPositions(const std::vector<int32_t>& roles, int32_t channels) {
    const bool rearPair = HasRole(roles, RoleLrs) || HasRole(roles, RoleRrs);
    std::vector<int32_t> positions;
    int32_t aux = 0;
    for (int32_t c = 0; c < channels; ++c) {
        const int32_t role = static_cast<size_t>(c) < roles.size() ? roles[static_cast<size_t>(c)] : -1;
        pa_channel_position_t position;
        switch (role) {
        case RoleL: position = PA_CHANNEL_POSITION_FRONT_LEFT; break;
        case RoleR: position = PA_CHANNEL_POSITION_FRONT_RIGHT; break;
        case RoleC: position = PA_CHANNEL_POSITION_FRONT_CENTER; break;
        case RoleLFE: position = PA_CHANNEL_POSITION_LFE; break;
        case RoleLs: position = rearPair ? PA_CHANNEL_POSITION_SIDE_LEFT : PA_CHANNEL_POSITION_REAR_LEFT; break;
        case RoleRs: position = rearPair ? PA_CHANNEL_POSITION_SIDE_RIGHT : PA_CHANNEL_POSITION_REAR_RIGHT; break;
        case RoleLrs: position = PA_CHANNEL_POSITION_REAR_LEFT; break;
        case RoleRrs: position = PA_CHANNEL_POSITION_REAR_RIGHT; break;
        case RoleLtf: position = PA_CHANNEL_POSITION_TOP_FRONT_LEFT; break;
        case RoleRtf: position = PA_CHANNEL_POSITION_TOP_FRONT_RIGHT; break;
        case RoleLtr: position = PA_CHANNEL_POSITION_TOP_REAR_LEFT; break;
        case RoleRtr: position = PA_CHANNEL_POSITION_TOP_REAR_RIGHT; break;
        default:
            position = static_cast<pa_channel_position_t>(PA_CHANNEL_POSITION_AUX0 + std::min(aux++, 31));
            break;
        }
        positions.push_back(static_cast<int32_t>(position));
    }
    return positions;
}

void PulseStreamDeleter::operator()(PulseStream* s) const {
    if (!s) return;
    if (s->loop) {
        pa_threaded_mainloop_lock(s->loop);
        if (s->stream) {
            pa_stream_set_write_callback(s->stream, nullptr, nullptr);
            pa_stream_set_state_callback(s->stream, nullptr, nullptr);
            pa_stream_disconnect(s->stream);
            pa_stream_unref(s->stream);
        }
        if (s->context) {
            pa_context_set_state_callback(s->context, nullptr, nullptr);
            pa_context_disconnect(s->context);
            pa_context_unref(s->context);
        }
        pa_threaded_mainloop_unlock(s->loop);
        pa_threaded_mainloop_stop(s->loop);
        pa_threaded_mainloop_free(s->loop);
    }
    delete s;
}

PulseStreamPtr OpenPulseStream(AudioOutput& out, int32_t channels, uint32_t rate, const std::vector<int32_t>& roles) {
    if (channels < 1 || channels > static_cast<int32_t>(PA_CHANNELS_MAX) || rate < 1 || rate > PA_RATE_MAX) return nullptr;
    PulseStreamPtr s(new PulseStream);
    s->out = &out;
    s->frameBytes = sizeof(float) * static_cast<size_t>(channels);
    s->loop = pa_threaded_mainloop_new();
    if (!s->loop) return nullptr;
    s->context = pa_context_new(pa_threaded_mainloop_get_api(s->loop), kStreamName);
    if (!s->context) return nullptr;
    pa_context_set_state_callback(s->context, OnContextState, s.get());
    if (pa_context_connect(s->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(s->loop) < 0) return nullptr;

    pa_threaded_mainloop_lock(s->loop);
    PulseStream* raw = s.get();
    const bool connected = WaitUntil(
        s->loop, [raw] { return pa_context_get_state(raw->context) == PA_CONTEXT_READY; },
        [raw] { return raw->failed.load(); });
    bool started = false;
    if (connected) {
        pa_sample_spec spec;
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.rate = rate;
        spec.channels = static_cast<uint8_t>(channels);
        pa_channel_map map;
        pa_channel_map_init(&map);
        map.channels = static_cast<uint8_t>(channels);
        const std::vector<int32_t> positions = PulseChannelPositions(roles, channels);
        for (int32_t c = 0; c < channels; ++c) {
            map.map[c] = static_cast<pa_channel_position_t>(positions[static_cast<size_t>(c)]);
        }
        s->stream = pa_stream_new(s->context, kStreamName, &spec, &map);
        if (s->stream) {
            pa_stream_set_state_callback(s->stream, OnStreamState, raw);
            pa_stream_set_write_callback(s->stream, OnStreamWrite, raw);
            pa_buffer_attr attr;
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.tlength = static_cast<uint32_t>(kTargetBuffers * kBufferFrames * s->frameBytes);
            attr.prebuf = static_cast<uint32_t>(-1);
            attr.minreq = static_cast<uint32_t>(kBufferFrames * s->frameBytes);
            attr.fragsize = static_cast<uint32_t>(-1);
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_NO_REMAP_CHANNELS);
            if (pa_stream_connect_playback(s->stream, nullptr, &attr, flags, nullptr, nullptr) == 0) {
                started = WaitUntil(
                    s->loop, [raw] { return pa_stream_get_state(raw->stream) == PA_STREAM_READY; },
                    [raw] { return raw->failed.load(); });
            }
        }
    }
    if (!started) {
        std::fprintf(stderr, "[Audio] PulseAudio stream of %d channels at %u Hz: %s\n", channels, rate,
                     pa_strerror(pa_context_errno(s->context)));
    }
    pa_threaded_mainloop_unlock(s->loop);
    if (!started) return nullptr;
    return s;
}

bool PulseStreamRunning(const PulseStream& stream) { return !stream.failed.load(); }

namespace {

// The answers of one probe, filled by libpulse's callbacks on the probing thread.
struct ProbeAnswers {
    bool serverAnswered = false;
    bool hasSink = false;
    bool hasSource = false;
    bool sinkAnswered = false;
    int32_t sinkChannels = 0;
    pa_operation* sinkQuery = nullptr;
};

void OnProbeSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* a = static_cast<ProbeAnswers*>(user);
    if (info && eol == 0) a->sinkChannels = info->channel_map.channels;
    if (eol != 0) a->sinkAnswered = true;
}

void OnProbeServer(pa_context* context, const pa_server_info* info, void* user) {
    auto* a = static_cast<ProbeAnswers*>(user);
    a->serverAnswered = true;
    if (!info) return;
    a->hasSink = info->default_sink_name != nullptr && info->default_sink_name[0] != '\0';
    a->hasSource = info->default_source_name != nullptr && info->default_source_name[0] != '\0';
    if (a->hasSink) a->sinkQuery = pa_context_get_sink_info_by_name(context, info->default_sink_name, OnProbeSink, a);
}

}  // namespace

PulseServerProbe ProbePulseServer(int32_t timeoutMs) {
    PulseServerProbe probe;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return probe;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), kStreamName);
    pa_operation* serverQuery = nullptr;
    ProbeAnswers answers;
    if (context && pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) == 0) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        bool failed = false;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
                failed = true;
                break;
            }
            if (state == PA_CONTEXT_READY && !serverQuery) {
                serverQuery = pa_context_get_server_info(context, OnProbeServer, &answers);
                if (!serverQuery) {
                    failed = true;
                    break;
                }
            }
            if (answers.serverAnswered && (!answers.hasSink || !answers.sinkQuery || answers.sinkAnswered)) break;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            // One turn of the loop, waiting at most 50 ms (or what is left) for the server.
            if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(left, 50000))) < 0 ||
                pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
                failed = true;
                break;
            }
        }
        if (answers.serverAnswered) {
            if (answers.hasSink && answers.hasSource) {
                probe.output = PulseServerOutput::Output;
                probe.sinkChannels = answers.sinkChannels;
            } else {
                probe.output = PulseServerOutput::NoOutput;
            }
        } else if (!failed) {
            // Still connecting or waiting for the answer when the time ran out.
            probe.output = PulseServerOutput::NoAnswer;
        }
        for (pa_operation* operation : {serverQuery, answers.sinkQuery}) {
            if (!operation) continue;
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
        }
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return probe;
}
