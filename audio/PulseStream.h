#pragma once
// Output streams of more than two channels on the PulseAudio back end, opened straight through libpulse.
// RtAudio opens its PulseAudio streams without a channel map, so the server gives a 6-channel stream its
// own default map (front-left, front-left-of-center, front-center, ...) and refuses 8 and 12 channels:
// the speakers of a 5.1 or 7.1.4 monitor would play on the wrong outputs or not at all. A stream opened
// here carries one position per channel, from the speaker role of that channel, and lands every channel
// on the sink channel of the same position; channels beyond the roles take aux positions, which the
// server leaves out of the speakers. The stream renders through the same AudioCallback as RtAudio's.
//
// Threads: opened and closed by the output under its own mutex (user interface thread); libpulse's
// mainloop thread calls the callback, under the mainloop lock, which closing takes.

#include <cstdint>
#include <memory>
#include <vector>

struct AudioOutput;
struct PulseStream;

struct PulseStreamDeleter {
    void operator()(PulseStream* stream) const;  // stops and closes the stream and its connection
};
using PulseStreamPtr = std::unique_ptr<PulseStream, PulseStreamDeleter>;

// The PulseAudio channel position (pa_channel_position_t) of each of `channels` stream channels whose
// first ones play `roles`: L front-left, R front-right, C front-center, LFE lfe; Ls and Rs rear-left and
// rear-right in a layout without rear surrounds (5.1), side-left and side-right beside them (7.1.4), Lrs
// and Rrs rear-left and rear-right; the height roles the four top positions; further channels aux0 on.
std::vector<int32_t> PulseChannelPositions(const std::vector<int32_t>& roles, int32_t channels);

// Opens and starts a 32-bit float stream of `channels` channels at `rate` on the server's default sink
// that fills its buffers with AudioCallback(out). Null when no stream could be started.
PulseStreamPtr OpenPulseStream(AudioOutput& out, int32_t channels, uint32_t rate, const std::vector<int32_t>& roles);

// False once the stream or its connection failed (the server went away or the sink was removed).
bool PulseStreamRunning(const PulseStream& stream);

// What the sound server has for output, asked through a connection of its own that waits at most a given
// time for the server: a hung or stopped server must not hold the caller.
enum class PulseServerOutput : int32_t {
    NoServer,  // no server could be reached (none runs, or the connection was refused)
    NoAnswer,  // a server was reached but did not answer in time (hung, stopped, or busy past the limit)
    NoOutput,  // the server answered without a default sink or default source: it has no output
    Output,    // the server has a default sink (and, as every sink brings its monitor, a default source)
};

struct PulseServerProbe {
    PulseServerOutput output = PulseServerOutput::NoServer;
    int32_t sinkChannels = 0;  // channels of the default sink (0 unless Output)
};

// How long a probe waits for the server in all: a server on the same machine answers in milliseconds.
inline constexpr int32_t kPulseProbeTimeoutMs = 1000;

// Connects the way RtAudio's PulseAudio back end does (autospawn as the client configuration allows),
// asks for the server's default sink and source names and the default sink's channels, and disconnects.
PulseServerProbe ProbePulseServer(int32_t timeoutMs = kPulseProbeTimeoutMs);
