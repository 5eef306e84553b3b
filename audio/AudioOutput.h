#pragma once
// The output device: one RtAudio instance, the list of output devices, one 32-bit float output stream and
// its callback, which asks the engine's stereo or interleaved mix for every buffer and converts the rate
// when the device runs at another rate than the engine. Also the per-frame check for a lost device and the
// audio diagnostics log.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/PulseStream.h"

class RtAudio;
struct AudioEngine;
struct OutputStreamLink;
struct OutputDeviceListing;

// Fills `frames` samples of both planar buffers (bound to MixStereo on the process-wide engine).
using StereoRenderFn = std::function<void(float* left, float* right, int32_t frames)>;
// Fills `frames` interleaved frames of `channels` channels (bound to RenderInterleaved; without one the
// callback plays the stereo mix on channels 0 and 1).
using InterleavedRenderFn = std::function<void(float* interleaved, int32_t channels, int32_t frames)>;

struct OutputDevice {
    // The library's device id, an index that shifts when devices come and go; on PulseAudio the server's
    // index of the sink, which stays while the sink does.
    uint32_t id = 0;
    std::string name;            // what the user sees
    bool isDefault = false;      // the back end's default output device
    int32_t outputChannels = 0;
    // The back end's own name of the device, unique among its devices: PulseAudio's sink name (two sinks
    // may share a description, never a name); empty where the back end has none beside `name`.
    std::string key;
};

// Engine frames the callback renders at most per render call: the engine's mixes are complete only within
// the first 4096 frames of a call (send, return and bus buffers).
inline constexpr int32_t kOutputRenderMaxFrames = 4096;
// Frames per device buffer asked for; the library may negotiate another size, which the callback accepts.
inline constexpr uint32_t kOutputBufferFrames = 512;
// With no buffer (no callback) for this long while the stream should run, the device counts as lost.
inline constexpr int64_t kOutputStallNs = 1000000000;
// A stream that has just started may take this long before its first buffers flow steadily (a sound
// server fills its own latency first); the stall check waits this long after each start.
inline constexpr int64_t kOutputStartGraceNs = 3000000000;

struct AudioOutput {
    std::unique_ptr<RtAudio> audio;
    StereoRenderFn stereoRender;
    InterleavedRenderFn interleavedRender;
    std::atomic<bool>* playingFlag = nullptr;  // the engine's playing flag
    uint32_t deviceId = 0;                     // device of the open stream
    std::string deviceName;                    // its name as the user sees it
    std::string deviceKey;                     // its unique name (OutputDevice::key): ids shift, so a refresh
                                               // finds the device by it
    int32_t engineRate = 48000;                // rate the engine renders at
    int32_t deviceRate = 48000;                // rate the stream runs at
    int32_t requestedChannels = 2;             // 2, or the monitor layout's count
    int32_t openedChannels = 2;
    std::vector<OutputDevice> devices;         // output devices with at least one output channel
    int32_t selectedIndex = 0;                 // index in devices of the open device
    std::mutex mutex;                          // serialises opening and closing; never taken by the callback
    bool streamOpen = false;                   // a stream was opened and started
    std::string status;                        // last status text for the Settings tab
    float checkTimer = 0.0f;                   // seconds of frame time since the last lost-device check
    std::string apiName;                       // the library's back end in use ("pulse", "alsa", "jack")
    // Speaker roles of the stream's first channels (the monitor layout's, or L and R): the positions of a
    // surround stream on PulseAudio. Every stream on PulseAudio runs through libpulse (`pulse`) instead of
    // the library, which there neither lists nor opens anything (PulseStream.h).
    std::vector<int32_t> channelRoles = {0, 1};
    PulseStreamPtr pulse;
    // The device listing running on a thread of its own (StartOutputDeviceListing), until it is taken.
    std::shared_ptr<OutputDeviceListing> listing;
    // What the library's stream calls back with: it leads to this object until the stream is closed
    // (AudioOutput.cpp), so that a stream whose stop is left to a thread of its own never reaches it again.
    std::shared_ptr<OutputStreamLink> streamLink;

    // Rate conversion, carried between callbacks: the engine frames still needed by the interpolation are
    // kept at the front of scratchInterleaved (resampleFrames of them, stride resampleChannels), and
    // resamplePhase is the read position of the next output frame relative to the first of them.
    double resamplePhase = 0.0;
    int32_t resampleFrames = 0;
    int32_t resampleChannels = 2;
    std::vector<float> scratchL;
    std::vector<float> scratchR;
    std::vector<float> scratchInterleaved;

    // The stream's settings (rates, channels, rate conversion, scratch buffers, error baseline) are
    // published by callbackReady: cleared before a stream opens (RtAudio may start the callback thread
    // inside its open call), set with release once they are in place, read with acquire at the top of
    // every callback, which plays silence while it is clear. Until then the callback knows only the
    // channel count being opened.
    std::atomic<bool> callbackReady{false};
    std::atomic<int32_t> openingChannels{2};

    // Real-time scheduling of the callback threads (AudioOutputRealtime.h). Streams opened by
    // OpenAudioStream ask for it; the first callback of such a stream checks its thread, and leaves a
    // thread the kernel would not raise in realtimeKitThread (with the refusal's errno in realtimeError)
    // for the user-interface thread to hand to RealtimeKit.
    bool realtimeCallback = false;
    std::atomic<bool> callbackThreadChecked{false};
    std::atomic<int64_t> realtimeKitThread{0};
    std::atomic<int32_t> realtimeError{0};

    // Set while a library stream is being closed: its next callback plays silence and has the library stop
    // the stream from the callback thread itself (CloseStreamLocked in AudioOutput.cpp says why).
    std::atomic<bool> stopRequested{false};

    // Lost-device detection. The callback counts its calls; the user-interface thread watches the count.
    std::atomic<uint64_t> callbackCount{0};
    uint64_t errorBaseline = 0;    // stream errors already counted when the stream started
    uint64_t watchCount = 0;       // callbackCount when the user-interface thread last saw it move
    int64_t watchSinceNs = 0;      // when that was (steady clock)
    int64_t streamStartNs = 0;     // when the stream was started (steady clock)

    AudioOutput();
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;
};

// The process-wide output.
AudioOutput& GetAudioOutput();

// Stores both callables and the playing flag, creates the library instance (the first back end whose
// default output opens: JACK when its server runs, then PulseAudio, then ALSA), lists the devices and opens
// the default output at `sampleRate`. On failure `status` is "Could not open audio device" and false
// comes back; the program then runs without sound.
bool StartAudio(AudioOutput& out, StereoRenderFn stereo, std::atomic<bool>* playing, uint32_t sampleRate,
                InterleavedRenderFn interleaved);

// Stops and closes the stream and releases the library instance (at shutdown).
void StopAudio(AudioOutput& out);

// While no stream runs, opens the default output again at the engine rate (the first back end that opens,
// as at start-up, when there is no library instance); true when a stream runs. Playback asks for it: a
// server or device that came back after the output was lost is used again. Does nothing before
// StartAudio.
bool RetryAudioOutput(AudioOutput& out);

// Streams whose stop and close were handed to a thread of their own and have not returned: the thread
// waits in the library for a server or device that does not answer. Such a thread is never joined; the
// process ends without waiting for it (and without running what would wait for it at exit).
int32_t AudioStreamsLeftClosing();

// Lists the output devices with one or more output channels in the back end's order; then finds the open
// device again in the new list, by its unique name first (ids shift), and updates `selectedIndex` and
// `deviceId`. On
// PulseAudio waits up to kPulseProbeTimeoutMs for the server.
void RefreshOutputDevices(AudioOutput& out);

// The same listing for a caller that must not wait (the Settings tab's periodic refresh): on PulseAudio it
// runs on a thread of its own, one at a time (nothing starts while one runs or waits to be taken), and
// TakeOutputDeviceListing installs its result; other back ends list here, as RefreshOutputDevices does.
void StartOutputDeviceListing(AudioOutput& out);

// When the listing StartOutputDeviceListing began has finished: installs its devices as
// RefreshOutputDevices does (holding the output's mutex only for that) and returns true. Never waits.
bool TakeOutputDeviceListing(AudioOutput& out);

// Index in `devices` of the device called `name`, its unique name (`key`) where the back end gives one and
// its `name` elsewhere (the one with `id` when several share the name); by id alone when the name is
// empty; -1 when it is not there.
int32_t FindOutputDevice(const std::vector<OutputDevice>& devices, const std::string& name, uint32_t id);

// Stops and closes any open stream, then opens and starts a stream on `deviceId` at `sampleRate` (or the
// rate the device can do). True when a stream runs; a failure leaves the recorded device, rates and
// channel count as they were.
bool OpenAudioStream(AudioOutput& out, uint32_t deviceId, uint32_t sampleRate);

// Reopens the current device at `rate` while the transport is paused. The requested rate is kept as the
// engine rate even when the reopen fails (the device-lost check then retries at that rate); the failure
// is reported in `status` and by the result.
bool SetOutputSampleRate(AudioOutput& out, uint32_t rate);

// Called regularly by the user-interface thread: hands a callback thread waiting for real-time scheduling
// to RealtimeKit (ServiceAudioThreadPriority); then, when the stream has stopped, reported a fatal error,
// or given no buffer for about a second while it should run, reopens the default output at the engine rate
// and reports "Audio device disconnected — switched to default" or "Audio device lost — could not reopen".
void HandleAudioDeviceLost(AudioOutput& out);

// When the stream's callback thread could not raise itself to real-time scheduling, asks RealtimeKit for
// it; when that is refused too, writes one line to the log (the stream plays on at normal priority).
// User-interface thread; waits for RealtimeKit's answer.
void ServiceAudioThreadPriority(AudioOutput& out);

// The stall check of HandleAudioDeviceLost at time `nowNs` (steady clock): true when the callback count
// has not moved for kOutputStallNs, once the stream has been running for kOutputStartGraceNs.
bool AudioStreamStalled(AudioOutput& out, int64_t nowNs);

// The key under which the preferences keep a channel map: the selected device's name ("default" when the
// selection is outside the list), "|" and max(openedChannels, 2).
std::string MakeOutputDeviceKey(const AudioOutput& out);

// The rate and channel count a stream on a device is opened with.
uint32_t ChooseStreamRate(uint32_t requested, const std::vector<uint32_t>& deviceRates, uint32_t preferredRate);
int32_t ChooseStreamChannels(int32_t requested, int32_t deviceChannels);

// Sizes the callback's buffers and resets the rate conversion for a stream of `openedChannels` channels
// at `engineRate` and `deviceRate`, then publishes the settings to the callback (callbackReady). Runs
// while the callback does not read them (no stream runs, or callbackReady is clear), after every other
// field the callback reads is set; the callback itself never allocates.
void PrepareOutputCallback(AudioOutput& out);

// The stream callback: fills `frames` interleaved frames of `openedChannels` channels. Returns 0 to go on,
// or 2, with silence in the buffer, when the stream is to stop (stopRequested) or has reported a fatal
// error: the library then stops the stream from the callback's own thread.
int32_t AudioCallback(float* output, float* input, uint32_t frames, double streamTime, uint32_t status,
                      AudioOutput* user);

// Stream errors reported by the library since the process started (underruns not counted).
uint64_t AudioStreamErrorCount();

// Appends one line to "Quorvane_audio_diag.log" in HOME at most once a second while buffers are mixed.
// Never called from the audio thread.
void WriteAudioDiagnostics(AudioEngine& engine, uint64_t nowNanoseconds);

// The log's path ("$HOME/Quorvane_audio_diag.log", "./Quorvane_audio_diag.log" without HOME).
std::string AudioDiagnosticsPath();
// The log is emptied before a line would take it past this size.
inline constexpr int64_t kAudioDiagnosticsMaxBytes = 256 * 1024;
