#include "audio/EngineRate.h"

#include <mutex>

#include "audio/AudioEngine.h"
#include "audio/AudioOutput.h"
#include "audio/Binaural.h"
#include "audio/Reverb.h"

void SetEngineSampleRate(AudioEngine& engine, AudioOutput& output, int32_t rate) {
    if (rate < 1) return;
    engine.sampleRate.store(rate);
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        InitReverb(engine.reverbState, rate);
    }
    SetLimiterRate(engine, rate);
    // The virtual speakers' delays and filters are set up for a rate: a fold built for the old rate would
    // place every speaker wrongly.
    if (engine.binaural.load()) SetMonitorLayout(engine, engine.monitorLayout.load());
    if (output.engineRate == rate) return;
    if (output.streamOpen) {
        SetOutputSampleRate(output, static_cast<uint32_t>(rate));
    } else {
        output.engineRate = rate;  // no callback runs: the next open (or the lost-device check) uses it
    }
}
