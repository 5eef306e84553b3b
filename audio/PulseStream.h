#pragma once
// The PulseAudio back end's output streams and device list, straight through libpulse. RtAudio's own
// PulseAudio listing copies the server's default sink name without looking (a server without a sink has
// none, and the copy crashes the process) and waits for the server without a time limit; its streams
// carry no channel map, so the server gives a 6-channel stream its own default map (front-left,
// front-left-of-center, front-center, ...) and refuses 8 and 12 channels. So on PulseAudio the sinks are
// listed here, on a connection that waits a limited time, and every stream, stereo too, is opened here.
// A stereo stream carries the standard stereo map; a surround stream carries one position per channel,
// from the speaker role of that channel, and lands every channel on the sink channel of that position;
// channels beyond the roles take aux positions, which the server leaves out of the speakers. The stream
// renders through the same AudioCallback as RtAudio's streams on the other back ends.
//
// Threads: opened by the output under its own mutex (user interface thread), closed there or on a thread
// of its own; libpulse's mainloop thread calls the callback, under the mainloop lock, which closing takes.
// A listing keeps to its own connection and may run on any thread.

#include <cstdint>
#include <memory>
#include <string>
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

// How long opening a stream waits for the server in all (connection and stream).
inline constexpr int32_t kPulseOpenTimeoutMs = 1000;

// Opens and starts a 32-bit float stream of `channels` channels at `rate` on the sink the server calls
// `sinkName` (the server's default sink when empty) that fills its buffers with AudioCallback(out); the
// server converts the rate to the sink's. Waits at most `timeoutMs` for the server. Null when no stream
// could be started.
PulseStreamPtr OpenPulseStream(AudioOutput& out, int32_t channels, uint32_t rate, const std::vector<int32_t>& roles,
                               const std::string& sinkName = std::string(), int32_t timeoutMs = kPulseOpenTimeoutMs);

// False once the stream or its connection failed (the server went away or the sink was removed).
bool PulseStreamRunning(const PulseStream& stream);

// From here on the stream's callbacks render nothing and never reach the output; one already running
// ends first (it never waits, so this is short). For a stream whose close is handed to another thread.
void RetirePulseStream(PulseStream& stream);

// What the sound server has for output, asked through a connection of its own that waits at most a given
// time for the server: a hung or stopped server must not hold the caller.
enum class PulseServerOutput : int32_t {
    NoServer,  // no server could be reached (none runs, or the connection was refused)
    NoAnswer,  // a server was reached but did not answer in time (hung, stopped, or busy past the limit)
    NoOutput,  // the server answered without a default sink or without any sink: it has no output
    Output,    // the server has a default sink and lists its sinks
};

struct PulseServerProbe {
    PulseServerOutput output = PulseServerOutput::NoServer;
    int32_t sinkChannels = 0;  // channels of the default sink (0 unless Output)
};

// How long a probe or a listing waits for the server in all: a server on the same machine answers in
// milliseconds.
inline constexpr int32_t kPulseProbeTimeoutMs = 1000;

// One sink of the server.
struct PulseSink {
    uint32_t index = 0;       // the server's index of the sink: kept for as long as the sink exists
    std::string name;         // the server's name of the sink, which a stream connects to
    std::string description;  // what the user sees (the name when the sink has no description)
    int32_t channels = 0;
    bool isDefault = false;   // the server's default sink
};

struct PulseSinkList {
    PulseServerOutput output = PulseServerOutput::NoServer;
    std::vector<PulseSink> sinks;  // in the server's order; empty unless `output` is Output
};

// Connects the way RtAudio's PulseAudio back end did (autospawn as the client configuration allows), asks
// for the server's default sink name and its list of sinks, and disconnects. A sink or default without a
// name counts as absent; a server that names no default sink, or lists no sink, has no output.
PulseSinkList ListPulseSinks(int32_t timeoutMs = kPulseProbeTimeoutMs);

// ListPulseSinks told short: the server's state and the default sink's channels.
PulseServerProbe ProbePulseServer(int32_t timeoutMs = kPulseProbeTimeoutMs);
