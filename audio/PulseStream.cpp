/*
 * Plays an AudioOutput through libpulse and asks the sound server which sinks it has. Opening a
 * stream starts a mainloop thread and waits, under its lock, for the connection and then the
 * stream to become ready, with state callbacks and one deadline timer waking the wait. From then
 * on the server's write requests run on that thread and pull samples from AudioCallback straight
 * into the server's buffers. A stream closed on another thread is retired first, so that rendering
 * has ended before the deleter takes the connection apart. Listing sinks shares none of this: it
 * turns a private mainloop on the calling thread.
 */
#include "audio/PulseStream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <pulse/pulseaudio.h>

#include "audio/AudioOutput.h"
#include "audio/ChannelLayout.h"

// Shared between the thread that opens or closes the stream and the mainloop thread. The pointers
// are filled in step by step while opening, so the deleter must cope with any of them still null.
// `out` is borrowed and must stay alive until the stream is retired or closed.
struct PulseStream {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    AudioOutput* out = nullptr;
    size_t frameBytes = 0;
    // Atomic because PulseStreamRunning reads it without the mainloop lock. Nothing sets it back
    // to false.
    std::atomic<bool> failed{false};
    bool timedOut = false;  // the open's time ran out (mainloop locked)
    // Set by RetirePulseStream; `inside` while a write callback renders (RetirePulseStream waits for it).
    std::atomic<bool> retired{false};
    std::atomic<bool> inside{false};
};

namespace {

// Frames per request asked of the server: 512 is 10.7 ms at 48 kHz.
constexpr uint32_t kBufferFrames = 512;
// The server keeps about this many buffers queued: 85 ms at 48 kHz, which rides out a busy machine while
// staying close enough to a picture-locked transport.
constexpr uint32_t kTargetBuffers = 8;
constexpr const char* kStreamName = "Quorvane";

// Runs on the mainloop thread. Every state change signals, not just a failure, because WaitUntil
// sleeps until signalled and then reads the state itself.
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
void WriteFrames(pa_stream* stream, size_t bytes, PulseStream* s) {
    // One request may take several turns, as the buffer handed over can be smaller than asked for.
    // A remainder shorter than a frame is left unwritten.
    while (bytes >= s->frameBytes) {
        void* data = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
        const size_t frames = size / s->frameBytes;
        // A buffer too short for one frame is handed back with a cancel, which ends the
        // begin_write; going on would loop without `bytes` ever shrinking.
        if (frames == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        AudioCallback(static_cast<float*>(data), nullptr, static_cast<uint32_t>(frames), 0.0, 0, s->out);
        const size_t written = frames * s->frameBytes;
        if (pa_stream_write(stream, data, written, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        // The minimum keeps the unsigned count from wrapping to a huge value should the buffer
        // have been larger than the request.
        bytes -= std::min(bytes, written);
    }
}

void OnStreamWrite(pa_stream* stream, size_t bytes, void* user) {
    auto* s = static_cast<PulseStream*>(user);
    // Paired with RetirePulseStream: either the retirement is seen here, or the retiring thread sees this
    // callback inside and waits for it to end.
    s->inside.store(true);
    // The order carries the guarantee: `inside` is raised before `retired` is read, while
    // RetirePulseStream raises `retired` before it reads `inside`. With sequentially consistent
    // atomics at least one side sees the other; weaker orderings would let both miss, and a render
    // could outlive the retirement.
    if (s->retired.load()) {
        s->inside.store(false);
        return;
    }
    WriteFrames(stream, bytes, s);
    s->inside.store(false);
}

// The open's time limit, on the mainloop thread.
void OnOpenDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    auto* s = static_cast<PulseStream*>(user);
    s->timedOut = true;
    pa_threaded_mainloop_signal(s->loop, 0);
}

// Waits (mainloop locked) until `ready` or `failed` holds for the object.
template <typename Ready, typename Failed>
bool WaitUntil(pa_threaded_mainloop* loop, Ready ready, Failed failed) {
    // The state is tested before the first wait, so a change that came earlier is not slept
    // through. The wait releases the lock while it sleeps, which lets the callbacks run, and the
    // loop tests again because a signal does not say what changed. Readiness wins when both
    // conditions hold.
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
    // Decides where Ls and Rs go: one rear surround role anywhere in the layout is enough to move
    // both to the sides, leaving the rear positions to Lrs and Rrs.
    const bool rearPair = HasRole(roles, RoleLrs) || HasRole(roles, RoleRrs);
    std::vector<int32_t> positions;
    int32_t aux = 0;
    for (int32_t c = 0; c < channels; ++c) {
        // Channels past the end of `roles` get -1 and so end up in the default case.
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
            // With 6 known roles and 8 channels, channels 6 and 7 become AUX0 and AUX1. AUX31 is
            // the last aux position, so the minimum makes any further channels share it instead of
            // running into other enum values.
            position = static_cast<pa_channel_position_t>(PA_CHANNEL_POSITION_AUX0 + std::min(aux++, 31));
            break;
        }
        positions.push_back(static_cast<int32_t>(position));
    }
    return positions;
}

// Also closes a stream whose opening stopped halfway. It must not run on the mainloop thread,
// which it stops and waits for.
void PulseStreamDeleter::operator()(PulseStream* s) const {
    if (!s) return;
    if (s->loop) {
        // Taking the lock waits out a callback in progress.
        pa_threaded_mainloop_lock(s->loop);
        if (s->stream) {
            // Callbacks are detached before disconnecting, so that the state changes this causes
            // no longer reach an object about to be deleted.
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
        // Stopping joins the mainloop thread, which needs the lock to finish, so the lock has to
        // be released first. Only after the join can the loop and `s` be freed.
        pa_threaded_mainloop_stop(s->loop);
        pa_threaded_mainloop_free(s->loop);
    }
    delete s;
}

PulseStreamPtr OpenPulseStream(AudioOutput& out, int32_t channels, uint32_t rate, const std::vector<int32_t>& roles,
                               const std::string& sinkName, int32_t timeoutMs) {
    // The channel limit also keeps the later casts to uint8_t from truncating.
    if (channels < 1 || channels > static_cast<int32_t>(PA_CHANNELS_MAX) || rate < 1 || rate > PA_RATE_MAX) return nullptr;
    PulseStreamPtr s(new PulseStream);
    s->out = &out;
    s->frameBytes = sizeof(float) * static_cast<size_t>(channels);
    s->loop = pa_threaded_mainloop_new();
    if (!s->loop) return nullptr;
    s->context = pa_context_new(pa_threaded_mainloop_get_api(s->loop), kStreamName);
    if (!s->context) return nullptr;
    // No lock is needed up to the start of the loop: its thread does not exist yet, so nothing
    // runs concurrently.
    pa_context_set_state_callback(s->context, OnContextState, s.get());
    if (pa_context_connect(s->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    if (pa_threaded_mainloop_start(s->loop) < 0) return nullptr;

    // No early return between here and the unlock: leaving would run the deleter with this lock
    // still held, and its join would wait for a thread that cannot get the lock.
    pa_threaded_mainloop_lock(s->loop);
    PulseStream* raw = s.get();
    // A hung server does not hold the caller past the time limit.
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(s->loop);
    struct timeval deadline;
    // One absolute deadline covers connection and stream together: time spent connecting is gone
    // for the stream. A negative limit counts as zero.
    pa_timeval_add(pa_gettimeofday(&deadline), static_cast<pa_usec_t>(std::max(timeoutMs, 0)) * PA_USEC_PER_MSEC);
    pa_time_event* timer = api->time_new(api, &deadline, OnOpenDeadline, raw);
    auto failedOrLate = [raw] { return raw->failed.load() || raw->timedOut; };
    // Without a timer the wait could last forever, so a null timer counts as not connected.
    const bool connected =
        timer && WaitUntil(s->loop, [raw] { return pa_context_get_state(raw->context) == PA_CONTEXT_READY; }, failedOrLate);
    bool started = false;
    if (connected) {
        pa_sample_spec spec;
        spec.format = PA_SAMPLE_FLOAT32LE;
        spec.rate = rate;
        spec.channels = static_cast<uint8_t>(channels);
        pa_channel_map map;
        pa_channel_map_init(&map);
        // Stereo (and mono) streams carry the standard map and are mixed to the sink as the server mixes any
        // stereo stream; wider streams carry their speakers' positions, channel for channel.
        const bool surround = channels > 2;
        if (surround) {
            map.channels = static_cast<uint8_t>(channels);
            const std::vector<int32_t> positions = PulseChannelPositions(roles, channels);
            for (int32_t c = 0; c < channels; ++c) {
                map.map[c] = static_cast<pa_channel_position_t>(positions[static_cast<size_t>(c)]);
            }
        } else {
            pa_channel_map_init_auto(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_DEFAULT);
        }
        s->stream = pa_stream_new(s->context, kStreamName, &spec, &map);
        if (s->stream) {
            // Both callbacks are in place before connecting, so no state change or write request
            // is missed.
            pa_stream_set_state_callback(s->stream, OnStreamState, raw);
            pa_stream_set_write_callback(s->stream, OnStreamWrite, raw);
            pa_buffer_attr attr;
            attr.maxlength = static_cast<uint32_t>(-1);
            // For stereo a frame is 8 bytes: 8 × 512 × 8 = 32768 bytes queued, requested in pieces
            // of at least 4096. Fields set to -1 leave the choice to the server.
            attr.tlength = static_cast<uint32_t>(kTargetBuffers * kBufferFrames * s->frameBytes);
            attr.prebuf = static_cast<uint32_t>(-1);
            attr.minreq = static_cast<uint32_t>(kBufferFrames * s->frameBytes);
            attr.fragsize = static_cast<uint32_t>(-1);
            const auto flags = static_cast<pa_stream_flags_t>(
                PA_STREAM_ADJUST_LATENCY | (surround ? PA_STREAM_NO_REMAP_CHANNELS : PA_STREAM_NOFLAGS));
            const char* device = sinkName.empty() ? nullptr : sinkName.c_str();
            // Zero means only that the request went out; whether the sink accepts the stream shows
            // in its state, under what is left of the same deadline.
            if (pa_stream_connect_playback(s->stream, device, &attr, flags, nullptr, nullptr) == 0) {
                started = WaitUntil(
                    s->loop, [raw] { return pa_stream_get_state(raw->stream) == PA_STREAM_READY; }, failedOrLate);
            }
        }
    }
    // Freed while the lock is held, so the deadline can no longer fire once opening is over.
    if (timer) api->time_free(timer);
    if (!started) {
        // A real failure takes precedence over a timeout when both happened. The message is built
        // before unlocking because it reads the context's error.
        const bool late = raw->timedOut && !raw->failed.load();
        std::fprintf(stderr, "[Audio] PulseAudio stream of %d channels at %u Hz on %s: %s\n", channels, rate,
                     sinkName.empty() ? "the default sink" : sinkName.c_str(),
                     late ? "the sound server did not answer in time" : pa_strerror(pa_context_errno(s->context)));
    }
    pa_threaded_mainloop_unlock(s->loop);
    if (!started) return nullptr;
    return s;
}

// Must not be called from within the stream's own AudioCallback: `inside` would stay true and the
// loop would spin forever. Retirement is final, as nothing clears the flag.
void RetirePulseStream(PulseStream& stream) {
    stream.retired.store(true);
    while (stream.inside.load()) std::this_thread::yield();
}

bool PulseStreamRunning(const PulseStream& stream) { return !stream.failed.load(); }

namespace {

// The answers of one listing, filled by libpulse's callbacks on the listing thread.
struct ListAnswers {
    bool serverAnswered = false;
    bool sinksAnswered = false;
    std::string defaultSink;  // empty when the server names none
    std::vector<PulseSink> sinks;
};

void OnListServer(pa_context*, const pa_server_info* info, void* user) {
    auto* a = static_cast<ListAnswers*>(user);
    a->serverAnswered = true;
    // A null info still counts as an answer; the name then stays empty, which ListPulseSinks
    // reports as NoOutput.
    if (info && info->default_sink_name) a->defaultSink = info->default_sink_name;
}

void OnListSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* a = static_cast<ListAnswers*>(user);
    // A negative end is a failed query: the list ends with what came.
    if (eol != 0) {
        a->sinksAnswered = true;
        return;
    }
    if (!info || !info->name || info->name[0] == '\0') return;
    PulseSink sink;
    sink.index = info->index;
    // The info belongs to libpulse and lasts only for this call, so its strings are copied.
    sink.name = info->name;
    sink.description = info->description && info->description[0] != '\0' ? info->description : info->name;
    sink.channels = info->channel_map.channels;
    a->sinks.push_back(std::move(sink));
}

}  // namespace

// The callbacks run inside this function's own dispatch calls, on the same thread, so `answers`
// needs no lock.
PulseSinkList ListPulseSinks(int32_t timeoutMs) {
    PulseSinkList list;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return list;
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), kStreamName);
    pa_operation* serverQuery = nullptr;
    pa_operation* sinkQuery = nullptr;
    ListAnswers answers;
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
            // The connection stays ready over many turns; a non-null `serverQuery` keeps the
            // questions from being sent again.
            if (state == PA_CONTEXT_READY && !serverQuery) {
                // Both questions go at once; the server answers them in order.
                serverQuery = pa_context_get_server_info(context, OnListServer, &answers);
                sinkQuery = serverQuery ? pa_context_get_sink_info_list(context, OnListSink, &answers) : nullptr;
                if (!serverQuery || !sinkQuery) {
                    failed = true;
                    break;
                }
            }
            // Tested before the deadline, so answers that arrived in the last turn still count
            // even if time has run out.
            if (answers.serverAnswered && answers.sinksAnswered) break;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            // One turn of the loop, waiting at most 50 ms (or what is left) for the server.
            if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(left, 50000))) < 0 ||
                pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
                // A failure leaves `list.output` at its initial NoServer, while running out of
                // time becomes NoAnswer below.
                failed = true;
                break;
            }
        }
        if (answers.serverAnswered && answers.sinksAnswered) {
            // The default is marked by name; a default the list no longer holds (a sink removed between the
            // two answers) marks none.
            for (PulseSink& sink : answers.sinks) sink.isDefault = !answers.defaultSink.empty() && sink.name == answers.defaultSink;
            // Needs a default name and at least one sink, but not that the name is among them: the
            // result can be Output with no sink marked.
            const bool output = !answers.defaultSink.empty() && !answers.sinks.empty();
            list.output = output ? PulseServerOutput::Output : PulseServerOutput::NoOutput;
            if (output) list.sinks = std::move(answers.sinks);
        } else if (!failed) {
            // Still connecting or waiting for the answers when the time ran out.
            list.output = PulseServerOutput::NoAnswer;
        }
        for (pa_operation* operation : {serverQuery, sinkQuery}) {
            if (!operation) continue;
            // Cancelled before `answers` goes out of scope, since an unfinished query would still
            // point to it.
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
        }
        pa_context_disconnect(context);
    }
    // The context is built on the loop's API, so it is released before the loop is freed.
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return list;
}

PulseServerProbe ProbePulseServer(int32_t timeoutMs) {
    const PulseSinkList list = ListPulseSinks(timeoutMs);
    PulseServerProbe probe;
    probe.output = list.output;
    // `sinkChannels` stays 0 when no sink is marked as the default, even if the state is Output.
    for (const PulseSink& sink : list.sinks) {
        if (sink.isDefault) probe.sinkChannels = sink.channels;
    }
    return probe;
}
