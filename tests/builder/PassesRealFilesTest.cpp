// Clip and Bed layers from files sox wrote, measured against soxi, then the post-build passes and a save
// whose text Python's json module reads back: which layers carry curves and EQ cuts, and which are
// muted in the file (only the designer's mutes).

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "builder/PostBuildPasses.h"
#include "builder/RenderCache.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "support/TempDir.h"

namespace {

// Takes sound files written by sox through loading, the post-build passes, saving and reopening.
// Clip and bed layers are loaded first and spot layers are added by hand, so that each pass finds
// something to change. The saved text is then read by a Python script and compared with the layers
// in memory, line by line in list order. Positions in the results matter throughout: 0 and 1 are
// clips, 2 to 4 beds, 5 to 11 spots. Without the tools the test is skipped.
bool ToolsAvailable() {
    return std::system("command -v sox >/dev/null 2>&1 && command -v soxi >/dev/null 2>&1 && "
                       "command -v python3 >/dev/null 2>&1") == 0;
}

// Returns what the command prints, or an empty string if the pipe cannot be opened. The exit
// status is dropped, so a failed command shows only through its text; callers that parse a number
// get an exception from std::stod or std::stoi on empty text.
std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    pclose(pipe);
    return text;
}

// The -R option makes sox's random numbers repeatable, so the noise files are the same on each
// run, and the gain of -6 dB leaves headroom. The function returns void because ASSERT_EQ needs
// it.
void Sox(const std::string& path, int rate, int channels, const char* synth) {
    const std::string command = "sox -R -n -r " + std::to_string(rate) + " -b 16 -c " + std::to_string(channels) +
                                " '" + path + "' synth " + synth + " gain -6 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Puts each layer in the one group whose track count the test limits, so that they compete for the
// same tracks.
LayerResult Layer(int32_t event, const std::string& file, float start, float duration, float gain, float weight) {
    LayerResult layer;
    layer.eventIdx = event;
    layer.filepath = file;
    layer.name = "spot";
    layer.startTime = start;
    layer.duration = duration;
    layer.sourceDuration = duration;
    layer.layerGain = gain;
    layer.weight = weight;
    layer.group = kGroupFxA;
    return layer;
}

// One line per layer of the file: "muted hasDecon eq0 eq1 eq2 eq3 eq4" ("-" for eq when absent).
constexpr const char* kReadLayers = R"PY(
import json, sys
def find(node):
    if isinstance(node, dict):
        if isinstance(node.get("results"), list):
            return node["results"]
        for value in node.values():
            found = find(value)
            if found is not None:
                return found
    return None
with open(sys.argv[1], encoding="utf-8") as f:
    doc = json.load(f)
for layer in find(doc):
    eq = layer.get("eqGains")
    print(int(layer.get("muted", False)), int("deconGain" in layer), " ".join(repr(v) for v in eq) if eq else "-")
)PY";

}  // namespace

TEST(PassesRealFilesTest, ClipBedPassesAndSave) {
    if (!ToolsAvailable()) GTEST_SKIP() << "sox, soxi (Debian package sox) or python3 is not installed";
    TempDir dir;
    const std::string clip = dir / "clip.wav";
    const std::string beds[3] = {dir / "bed-mono.wav", dir / "bed-stereo-a.wav", dir / "bed-stereo-b.wav"};
    Sox(clip, 44100, 2, "2.345 sine 440");
    Sox(beds[0], 48000, 1, "3 pinknoise");
    Sox(beds[1], 48000, 2, "3 brownnoise");
    Sox(beds[2], 44100, 2, "3 sine 200");
    // 2.345 s at 44100 Hz is 103414.5 samples, not a whole number, so the expected length is asked
    // of soxi instead of being taken from the synth argument.
    const double clipSeconds = std::stod(Output("soxi -D '" + clip + "'"));

    auto owned = std::make_unique<Project>();
    Project& p = *owned;
    p.totalDuration = 60.0f;
    p.fps = 25.0f;
    p.budgetMode = true;
    p.trackGroups[kGroupFxA].trackCount = 2;
    const int32_t clipEvent = AddEvent(p, 1.0f, kKindClip, 0.5f);
    // Only 60 - 58.8 = 1.2 s are left here, less than the clip's length, which forces the cut to
    // the project's end.
    const int32_t lateClip = AddEvent(p, 58.8f, kKindClip, 0.5f);
    const int32_t bed = AddEvent(p, 0.0f, kKindBed, 0.5f);
    for (const int32_t e : {clipEvent, lateClip}) {
        ASSERT_TRUE(SetEventPinnedFile(p.events[static_cast<size_t>(e)], clip, nullptr));
    }
    p.events[static_cast<size_t>(bed)].duration = 20.0f;
    p.events[static_cast<size_t>(bed)].pinnedFiles.assign(std::begin(beds), std::end(beds));
    ASSERT_TRUE(LoadClipEventResult(p, clipEvent));
    ASSERT_TRUE(LoadClipEventResult(p, lateClip));
    ASSERT_TRUE(LoadBedEventResults(p, bed));
    // The indices used further down, such as 9 and 10, hold only if two clips and three beds come
    // first.
    ASSERT_EQ(p.results.size(), 5u);

    EXPECT_NEAR(p.results[0].sourceDuration, clipSeconds, 1e-4);
    EXPECT_NEAR(p.results[1].sourceDuration, std::min(clipSeconds, 60.0 - 58.8), 1e-4) << "limited to the project";
    EXPECT_TRUE(p.results[0].stereo);
    for (int k = 0; k < 3; ++k) {
        // Bed layers follow the order of the pinned files, so layer 2 + k belongs to beds[k].
        const LayerResult& layer = p.results[static_cast<size_t>(2 + k)];
        const int channels = std::stoi(Output("soxi -c '" + beds[k] + "'"));
        EXPECT_EQ(layer.stereo, channels > 1) << beds[k];
    }

    // Two events from 30 s and one at 40 s leave a gap from 32 s: three loud layers and a quiet one
    // together (curves, EQ cuts, a budget of two), one the designer mutes, one that rings 20 ms before
    // the gap.
    const int32_t a = AddEvent(p, 30.0f, kKindSpot, 0.5f);
    const int32_t b = AddEvent(p, 30.0f, kKindSpot, 0.5f);
    const int32_t c = AddEvent(p, 40.0f, kKindSpot, 0.5f);
    for (const int32_t e : {a, b}) p.events[static_cast<size_t>(e)].duration = 2.0f;
    p.events[static_cast<size_t>(c)].duration = 1.0f;
    // The first of the spot layers, at index 5. The first five overlap from 30.3 s to 31.0 s,
    // which is more than the two tracks allowed.
    p.results.push_back(Layer(a, beds[0], 30.0f, 1.5f, 1.0f, 0.2f));
    p.results.push_back(Layer(b, beds[1], 30.0f, 1.5f, 1.0f, 0.2f));
    p.results.push_back(Layer(b, beds[2], 30.2f, 1.5f, 0.9f, 0.2f));
    p.results.push_back(Layer(a, beds[0], 30.3f, 1.0f, 0.1f, 0.2f));
    p.results.push_back(Layer(a, beds[1], 30.0f, 1.0f, 0.5f, 0.8f));
    // Index 10: it sounds from 31.98 s to 32.48 s, so nearly all of it lies in the gap.
    p.results.push_back(Layer(a, beds[2], 31.98f, 0.5f, 1.0f, 0.5f));
    p.results.push_back(Layer(c, beds[0], 40.0f, 1.0f, 1.0f, 0.5f));
    // Index 9 is the layer with weight 0.8. It is muted before the passes run, so they see the
    // designer's mute.
    p.results[9].muted = true;

    RunPostBuildPasses(p, true, true);
    int silenced = 0, budgeted = 0, curves = 0, cuts = 0;
    for (const LayerResult& l : p.results) {
        // Each flag adds 0 or 1, so the sums count layers.
        silenced += l.silenceMuted;
        budgeted += l.budgetMuted;
        curves += l.hasDeconGain;
        cuts += l.hasEqGains;
    }
    // These checks make sure each kind of result occurs; without them the comparison with the file
    // could pass with nothing to compare.
    ASSERT_EQ(silenced, 1);
    ASSERT_TRUE(p.results[10].silenceMuted);
    ASSERT_GT(budgeted, 0);
    ASSERT_GT(curves, 0);
    ASSERT_GT(cuts, 0);

    const std::string path = dir / "Film/Film.qvproj";
    ProjectSaveContext context;
    context.project = &p;
    ProjectSaveReport report;
    ASSERT_TRUE(WriteProjectFile(path, context, &report)) << report.error;
    const std::string script = dir / "read_layers.py";
    {
        FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(kReadLayers, f);
        std::fclose(f);
    }
    // The script prints one line per layer in the file's order, so the line number serves as the
    // index into the results.
    std::istringstream lines(Output("python3 '" + script + "' '" + path + "'"));
    std::string line;
    std::size_t i = 0;
    while (std::getline(lines, line)) {
        // Stops before a surplus line could index past the layers.
        ASSERT_LT(i, p.results.size());
        const LayerResult& layer = p.results[i];
        SCOPED_TRACE("layer " + std::to_string(i) + ": " + line);
        std::istringstream fields(line);
        int muted = -1, decon = -1;
        fields >> muted >> decon;
        EXPECT_EQ(muted != 0, layer.muted) << "only the designer's mute is saved";
        EXPECT_EQ(decon != 0, layer.hasDeconGain);
        std::string first;
        // Read as text first, because the field may be "-" instead of a number.
        fields >> first;
        if (!layer.hasEqGains) {
            EXPECT_EQ(first, "-");
        } else {
            ASSERT_NE(first, "-");
            EXPECT_NEAR(std::stod(first), layer.eqGains[0], 1e-5);
            for (std::size_t k = 1; k < 5; ++k) {
                double v = 0.0;
                fields >> v;
                EXPECT_NEAR(v, layer.eqGains[k], 1e-5);
            }
        }
        ++i;
    }
    // Catches missing layers, and also a script that failed and printed nothing, in which case the
    // loop never ran.
    EXPECT_EQ(i, p.results.size());

    // Reopened: the designer's mute is back from the file; the silence and budget mutes are found again.
    auto reopened = std::make_unique<Project>();
    const ProjectLoadResult read = ReadProjectFile(path, *reopened);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(reopened->results.size(), p.results.size());
    // Has to run before the comparison, since the file carries only the designer's mutes and the
    // other two kinds are worked out anew from the layers.
    SettleOpenedProjectLayers(*reopened, true);
    for (std::size_t k = 0; k < p.results.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(reopened->results[k].muted, p.results[k].muted);
        EXPECT_EQ(reopened->results[k].silenceMuted, p.results[k].silenceMuted);
        EXPECT_EQ(reopened->results[k].budgetMuted, p.results[k].budgetMuted);
    }
}
