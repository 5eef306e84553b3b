// Makes the "DemoContent" folder that ships beside the program: a few recipes and a chain written by the
// program's own preset writers, one small demo project, and two small libraries of synthesized sounds
// (nothing recorded is kept in the repository). Run by the build: MakeDemoContent <output folder>.
// The output is made afresh each time, so a changed writer changes the shipped files.

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/AppFolders.h"
#include "model/AudioCollection.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "presets/ChainFile.h"
#include "presets/RecipeFile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

// A small, repeatable noise source (the same bytes on every build).
struct Noise {
    // The seed is fixed and every draw advances it, so the values a sound gets depend on how many
    // draws came before it.
    uint32_t state = 12345;
    float Next() {
        state = state * 1103515245u + 12345u;
        // Takes 15 of the high bits, 0 to 32767, and maps them onto -1 to 1: 0 gives -1 and 32767
        // gives 1.
        return static_cast<float>((state >> 16) & 0x7FFF) / 16383.5f - 1.0f;
    }
};

// Calls the sampler frame by frame, and channel by channel within a frame, so a sampler that keeps
// state sees a fixed order of calls. Six seconds in stereo are 288000 frames, or 576000 calls.
// Samples should stay within -1 to 1, the range libsndfile scales to 16 bits.
bool WriteSound(const std::string& path, double seconds, int channels, const std::function<float(double, int)>& sample) {
    SF_INFO info = {};
    info.samplerate = kRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    const auto frames = static_cast<size_t>(seconds * kRate);
    std::vector<float> data(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        for (int c = 0; c < channels; ++c) data[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = sample(t, c);
    }
    const bool ok = sf_writef_float(file, data.data(), static_cast<sf_count_t>(frames)) == static_cast<sf_count_t>(frames);
    // The close stands first in the condition so that it runs even after a short write; the sound
    // counts as written only if both succeed.
    return sf_close(file) == 0 && ok;
}

bool WriteLibraries(const std::string& root) {
    const std::string impacts = root + "/Libraries/Demo Impacts";
    const std::string ambience = root + "/Libraries/Demo Ambience";
    fs::create_directories(impacts);
    fs::create_directories(ambience);
    // One generator feeds the whoosh, the rain and the room tone in turn. A noisy sound added,
    // removed or made longer ahead of another changes the samples of those after it.
    Noise noise;
    // The &= does not short-circuit, so the remaining sounds are still written after one has
    // failed.
    bool ok = true;
    // A low thud: a falling sine under a fast decay.
    ok &= WriteSound(impacts + "/IMPTHud_Door Slam Wood Heavy.wav", 1.2, 1, [](double t, int) {
        // At the start f is 150 Hz, and it settles towards 60 Hz as the exponential dies away.
        const double f = 60.0 + 90.0 * std::exp(-t * 18.0);
        return static_cast<float>(0.8 * std::exp(-t * 6.0) * std::sin(2.0 * kPi * f * t));
    });
    // A metal hit: inharmonic partials ringing out.
    ok &= WriteSound(impacts + "/METLImpt_Metal Hit Bright.wav", 1.5, 1, [](double t, int) {
        double v = 0.0;
        // Higher partials die sooner: 523 Hz decays at about 2.6 per second, 2803 Hz at about 5.1.
        // Four partials of at most 1 each, scaled by 0.25 below, stay within full scale.
        for (const double f : {523.0, 1187.0, 1931.0, 2803.0}) v += std::sin(2.0 * kPi * f * t) * std::exp(-t * (2.0 + f / 900.0));
        return static_cast<float>(0.25 * v);
    });
    // A whoosh: noise under a swelling and falling envelope, moving across the stereo field.
    ok &= WriteSound(impacts + "/WHSH_Whoosh Air Pass.wav", 1.6, 2, [&noise](double t, int c) {
        // The squared sine is zero at the start, 1 at 0.8 s and back to zero at 1.6 s. The 1.6
        // here and in the pan has to match the length given to WriteSound.
        const double env = std::sin(kPi * std::min(1.0, t / 1.6)) * std::sin(kPi * std::min(1.0, t / 1.6));
        // The left channel goes from 1 to 0 while the right goes from 0 to 1. The 0.4 floor in the
        // gain keeps the far side audible.
        const double pan = c == 0 ? 1.0 - t / 1.6 : t / 1.6;
        return static_cast<float>(0.5 * env * (0.4 + 0.6 * pan) * noise.Next());
    });
    // Rain: dense noise with sparse drops.
    ok &= WriteSound(ambience + "/RAIN_Rain Light Steady.wav", 6.0, 2, [&noise](double, int) {
        // Values above 0.995 are about 0.25% of the draws, roughly 120 drops a second in each
        // channel. A drop adds at most 0.6 to the 0.12 bed, so the peak is 0.72.
        const float drop = noise.Next() > 0.995f ? 0.6f : 0.0f;
        return 0.12f * noise.Next() + drop * noise.Next();
    });
    // Room tone: quiet low hum and hiss.
    ok &= WriteSound(ambience + "/AMBRoom_Room Tone Quiet.wav", 6.0, 1, [&noise](double t, int) {
        return static_cast<float>(0.03 * std::sin(2.0 * kPi * 50.0 * t) + 0.02 * noise.Next());
    });
    return ok;
}

// The kind indexes the table of default spreads, so it must be one of the kKind constants. Only a
// bloom gets a sync offset, at half its length.
EventPreset Recipe(const char* name, const char* keywords, int32_t kind, float duration) {
    EventPreset preset;
    preset.name.Set(name);
    preset.keywords.Set(keywords);
    preset.shape = kind;
    preset.duration = duration;
    preset.spread = kKindDefaultSpreads[kind];
    preset.weightCenter = 0.5f;
    preset.syncOffset = kind == kKindBloom ? duration * 0.5f : 0.0f;
    // The curves are made from the centre and spread, so both are set first. The sync offset goes
    // in as a fraction of the length: a 2 s bloom has an offset of 1 s and passes 0.5. A zero
    // length passes 0 instead of dividing.
    InitEventCurves(kind, preset.weightCenter, preset.spread, preset.weight, preset.intensity,
                    duration > 0.0f ? preset.syncOffset / duration : 0.0f);
    return preset;
}

// Fills an event by the same rules as Recipe, but the duration must be above zero because the sync
// offset is divided by it.
Event DemoEvent(float time, int32_t kind, float duration, const char* keywords) {
    Event event;
    event.time = time;
    event.shape = kind;
    event.duration = duration;
    event.spread = kKindDefaultSpreads[kind];
    event.weightCenter = 0.5f;
    event.syncOffset = kind == kKindBloom ? duration * 0.5f : 0.0f;
    event.keywords.Set(keywords);
    InitEventCurves(kind, event.weightCenter, event.spread, event.weight, event.intensity,
                    event.syncOffset / duration);
    return event;
}

bool WritePresets(const std::string& root) {
    const std::string recipes = root + "/Recipes";
    const std::string chains = root + "/Chains";
    fs::create_directories(recipes);
    fs::create_directories(chains);
    const EventPreset list[] = {
        Recipe("Door Slam", "door slam wood", kKindSpot, 1.2f),
        Recipe("Metal Hit", "metal hit", kKindSpot, 1.0f),
        Recipe("Whoosh Pass", "whoosh air", kKindBloom, 2.0f),
        Recipe("Rising Tension", "metal whoosh", kKindContour, 4.0f),
        Recipe("Rain Fill", "rain", kKindFill, 8.0f),
        Recipe("Debris Scatter", "metal hit door", kKindScatter, 3.0f),
    };
    bool ok = true;
    for (const EventPreset& preset : list) {
        ok &= WriteTextFileAtomic(recipes + "/" + RecipeFileStem(preset.name.c_str()) + ".qvrecipe", RecipeFileText(preset));
    }
    // The 2 s whoosh has a sync offset of 1 s, which is the time of the door slam; the metal hit
    // follows 0.6 s later, before the whoosh has ended.
    const std::vector<Event> hits = {DemoEvent(0.0f, kKindBloom, 2.0f, "whoosh air"),
                                     DemoEvent(1.0f, kKindSpot, 1.2f, "door slam"),
                                     DemoEvent(1.6f, kKindSpot, 1.0f, "metal hit")};
    ok &= WriteTextFileAtomic(chains + "/" + ChainFileStem("Whoosh and Slam") + ".qvchain",
                              ChainFileText("Whoosh and Slam", hits, {0, 1, 2}));
    return ok;
}

bool WriteProject(const std::string& root) {
    const std::string folder = root + "/Projects/Demo Scene";
    fs::create_directories(folder);
    Project project;
    project.totalDuration = 30.0f;
    // The rain comes last in the list but starts at 0 and lasts 12 s, so it lies under the three
    // other events.
    project.events = {DemoEvent(2.0f, kKindSpot, 1.2f, "door slam"), DemoEvent(5.0f, kKindBloom, 2.0f, "whoosh air"),
                      DemoEvent(8.0f, kKindSpot, 1.0f, "metal hit"), DemoEvent(0.0f, kKindFill, 12.0f, "rain")};
    ProjectSaveContext context;
    // The context only points at the local project, which must stay alive until the text has been
    // built.
    context.project = &project;
    const std::string path = folder + "/Demo Scene.qvproj";
    return WriteTextFileAtomic(path, BuildProjectFileText(path, context, CollectedPathMap()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeDemoContent <output folder>\n");
        return 2;
    }
    const std::string root = argv[1];
    std::error_code error;
    // Everything under the given folder is deleted first, so the argument must name a folder that
    // holds nothing else worth keeping.
    fs::remove_all(root, error);
    fs::create_directories(root, error);
    // The steps run in order and the first failure skips the rest. A failed write exits with 1, a
    // wrong argument count with 2.
    if (error || !WriteLibraries(root) || !WritePresets(root) || !WriteProject(root)) {
        std::fprintf(stderr, "MakeDemoContent: could not write %s\n", root.c_str());
        return 1;
    }
    return 0;
}
