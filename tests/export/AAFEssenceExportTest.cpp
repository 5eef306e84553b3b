// The AAF session of an export, from a timeline made here with generated source files: the layers
// chosen, the essence files and their names, the track layout, the clips' positions and source offsets,
// markers, the reverb return and what a failure leaves. Sessions are read back through the test tree's own
// AAF reader (tests/export/tools/aaf_session_reader.py) and essences through the WAV chunk reader.

#include "export/AAFEssenceExport.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "app/Jobs.h"
#include "app/BuildIntake.h"
#include "builder/BlockGains.h"
#include "builder/LazyBlocks.h"
#include "builder/RenderCache.h"
#include "builder/RenderLayer.h"
#include "export/BroadcastWav.h"
#include "export/ExportRequest.h"
#include "export/ExportRun.h"
#include "export/ExportStart.h"
#include "model/AppFolders.h"
#include "model/ProjectFile.h"
#include "ui/panels/SettingsState.h"
#include "model/Json.h"
#include "support/CommandOutput.h"
#include "support/ReadFaults.h"
#include "tests/export/ExportScene.h"

namespace fs = std::filesystem;
using namespace export_scene;

namespace {

// One clip of the composition as the reader gives it.
struct ReadClip {
    std::string essence;  // master mob name: the essence file's name
    int64_t at = 0;
    int64_t length = 0;
    int64_t sourceStart = 0;
};

struct ReadSlot {
    std::string name;
    std::vector<ReadClip> clips;
    std::vector<std::string> kinds;  // every component's kind, in order
};

struct ReadBack {
    bool ok = false;
    std::vector<ReadSlot> slots;      // audio slots in order
    std::vector<std::string> markers; // comments
    std::map<std::string, std::string> urls;  // essence name -> locator URL
    // The timecode slot: its edit rate and its Timecode's start and frames per second (-1 without one).
    int64_t tcRateNumerator = -1, tcRateDenominator = -1, tcStart = -1, tcFps = -1, tcDrop = -1;
};

std::string Text(const JsonValue& v) { return std::string(v.text()); }
int64_t Int(const JsonValue& v) { return static_cast<int64_t>(v.number()); }
const JsonValue& Get(const JsonValue& v, std::string_view k) { return JsonObjectGet(v, k); }

ReadBack ReadAAF(const std::string& path)
{
    ReadBack r;
    const std::string out = CommandOutput(std::string("/usr/bin/python3 '") + QV_AAF_READER + "' '" + path + "'");
    const JsonValue doc = JsonParseDocument(out);
    if (doc.type() != JsonValue::Object) {
        ADD_FAILURE() << "the reader refused " << path << "\n" << out;
        return r;
    }
    r.ok = true;
    std::map<std::string, std::string> masterNames;
    std::map<std::string, std::string> sourceOfMaster;
    for (const JsonValue& m : Get(doc, "mobs").elements()) {
        if (Text(Get(m, "kind")) == "MasterMob") masterNames[Text(Get(m, "id"))] = Text(Get(m, "name"));
        if (Text(Get(m, "kind")) == "SourceMob")
            r.urls[Text(Get(m, "name"))] = Text(Get(Get(m, "descriptor"), "locators").elements()[0]);
    }
    for (const JsonValue& m : Get(doc, "mobs").elements()) {
        if (Text(Get(m, "kind")) != "CompositionMob") continue;
        for (const JsonValue& s : Get(m, "slots").elements()) {
            const JsonValue& seg = Get(s, "segment");
            if (Text(Get(s, "kind")) == "EventMobSlot") {
                for (const JsonValue& c : Get(seg, "components").elements()) r.markers.push_back(Text(Get(c, "comment")));
                continue;
            }
            if (Text(Get(s, "name")) == "TC") {
                r.tcRateNumerator = Int(Get(s, "editRate").elements()[0]);
                r.tcRateDenominator = Int(Get(s, "editRate").elements()[1]);
                r.tcStart = Int(Get(seg, "start"));
                r.tcFps = Int(Get(seg, "fps"));
                r.tcDrop = Int(Get(seg, "drop"));
                continue;
            }
            ReadSlot slot;
            slot.name = Text(Get(s, "name"));
            for (const JsonValue& c0 : Get(seg, "components").elements()) {
                slot.kinds.push_back(Text(Get(c0, "kind")));
                const JsonValue* c = &c0;
                while (Text(Get(*c, "kind")) == "OperationGroup") c = &Get(*c, "inputs").elements()[0];
                if (Text(Get(*c, "kind")) != "SourceClip") continue;
                slot.clips.push_back({masterNames[Text(Get(*c, "sourceId"))], Int(Get(c0, "at")), Int(Get(*c, "length")),
                                      Int(Get(*c, "start"))});
            }
            r.slots.push_back(std::move(slot));
        }
    }
    return r;
}

// A timeline of layers with generated source files, exported as an AAF session.
struct AAFScene : ExportScene {
    AAFExportArgs args;

    AAFScene()
    {
        args.outputFolder = request.outputFolder;
        args.exportName = "Reel 1";
        args.layers = &layers;
        args.engine = engine.get();
        args.sampleRate = kRate;
        args.trackGroupNames = {"BG", "FX A", "FX B"};
        args.events = &events;
        args.withHandles = false;
        args.fillVirtual = false;
        args.aafSourceChannels = false;
        args.aafVolAuto = false;
        args.totalDuration = 30.0f;
    }

    // A mono (or multichannel) source file of `seconds` of noise; its path.
    std::string Source(const std::string& name, float seconds, int channels = 1, uint32_t mask = 0)
    {
        const std::string path = dir / name;
        std::vector<std::vector<float>> data;
        for (int c = 0; c < channels; ++c)
            data.push_back(Noise(static_cast<int64_t>(seconds * kRate), 0.3f, static_cast<uint32_t>(c + 7)));
        const bool ok = channels == 1 ? WriteBWFClipMono(path, data[0].data(), static_cast<int32_t>(data[0].size()),
                                                         kRate, 0.0, nullptr)
                        : channels == 2
                            ? WriteBWFStereo(path, data[0].data(), data[1].data(),
                                             static_cast<int64_t>(data[0].size()), kRate, 0.0, nullptr)
                            : WriteBWFMulti(path, data, mask, kRate, 0.0, nullptr, false, mask != 0);
        EXPECT_TRUE(ok) << path;
        return path;
    }

    // A layer of `file` at `start` playing [offset, offset + duration) of it; its block holds that many
    // samples. Returns the layer index.
    int32_t Layer(const std::string& name, const std::string& file, float start, float offset, float duration,
                  int32_t group = 1, int32_t lane = 0, bool stereo = false)
    {
        const int32_t block = Add(name, start, Noise(static_cast<int64_t>(duration * kRate), 0.2f, 3), group, lane,
                                  stereo ? Noise(static_cast<int64_t>(duration * kRate), 0.2f, 4) : std::vector<float>{});
        LayerResult& layer = layers.back();
        layer.filepath = file;
        layer.sourceOffset = offset;
        layer.sourceDuration = duration;
        layer.stereo = stereo;
        layer.fadeIn = 0.0f;
        layer.fadeOut = 0.0f;
        engine->blocks[static_cast<size_t>(block)].resultIndex = static_cast<int32_t>(layers.size() - 1);
        return static_cast<int32_t>(layers.size() - 1);
    }

    std::string SessionFolder() const { return request.outputFolder + "/Reel 1"; }
    std::string Essence(const std::string& name) const { return SessionFolder() + "/Audio Files/" + name; }

    ReadBack Export()
    {
        AssignGlobalTracks();
        if (!ExportAAFSession(args)) return {};
        return ReadAAF(SessionFolder() + "/Reel 1.aaf");
    }
};

std::vector<std::string> FilesUnder(const std::string& folder)
{
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out.push_back(fs::relative(e.path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// [SECTION] Positions and names

TEST(AAFEssenceExport, SnapToFrame)
{
    const std::vector<std::pair<int64_t, int64_t>> cases = {{999, 0}, {1000, 2000}, {2999, 2000}, {3000, 4000}, {0, 0}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(SnapToFrame(in, true, 2000.0), out) << in;
        EXPECT_EQ(SnapToFrame(in, false, 2000.0), in) << in;
    }
    EXPECT_EQ(SnapToFrame(1234, true, 0.0), 1234);  // no frame rate
    // 29.97 at 48 kHz: frames of 1601.6 samples, each starting on the sample nearest its exact start (frame
    // 108012, 01:00:00:12, at 172,992,019.2), not on multiples of 1602.
    const double ntsc = 48000.0 * 1001.0 / 30000.0;
    const std::vector<std::pair<int64_t, int64_t>> ntscCases = {
        {172992019, 172992019}, {172992019 + 800, 172992019}, {172992019 + 802, 172993621}, {4, 0}, {801, 1602}};
    for (const auto& [in, out] : ntscCases) EXPECT_EQ(SnapToFrame(in, true, ntsc), out) << in;
}

TEST(AAFEssenceExport, ChannelSuffixes)
{
    ChannelLayoutInfo surround;
    surround.roles = {RoleL, RoleR, RoleC, RoleLFE, RoleLs, RoleRs};
    std::vector<std::string> got;
    for (int c = 0; c < 6; ++c) got.push_back(ChannelSuffix(surround, c));
    EXPECT_EQ(got, (std::vector<std::string>{".L", ".R", ".C", ".LFE", ".Ls", ".Rs"}));
    ChannelLayoutInfo ambix;
    ambix.roles = {kRoleNone, kRoleNone, kRoleNone, kRoleNone};
    EXPECT_EQ(ChannelSuffix(ambix, 0), ".1");
    EXPECT_EQ(ChannelSuffix(ambix, 3), ".4");
    EXPECT_EQ(ChannelSuffix(surround, 7), ".8");  // past the list
    ChannelLayoutInfo mono;
    mono.roles = {RoleC};
    EXPECT_EQ(ChannelSuffix(mono, 0), "");
}

TEST(AAFEssenceExport, EssenceNamesShortenOnlyTheClipPart)
{
    EXPECT_EQ(AAFEssenceFileName("FX A3_007_", "Door: slam/2", ".wav"), "FX A3_007_Door_ slam_2.wav");
    EXPECT_EQ(AAFEssenceFileName("x_", "a*b?c\"d<e>f|g\\h", ".wav"), "x_a_b_c_d_e_f_g_h.wav");
    // The prefix carries the group's name, which is cleaned as well.
    EXPECT_EQ(AAFEssenceFileName("BG/Foley1_000_", "a", ".wav"), "BG_Foley1_000_a.wav");
    EXPECT_EQ(AAFEssenceFileName("x/../../escape1_000_", "a", ".wav"), "x_.._.._escape1_000_a.wav");
    // Control characters and bytes that are no UTF-8, in the name and in the group's prefix.
    EXPECT_EQ(AAFEssenceFileName("BG\n1_000_", "rain\nloop\t\xFF\xC3", ".wav"), "BG_1_000_rain_loop___.wav");
    EXPECT_EQ(AAFEssenceFileName("x_", "caf\xC3\xA9 \xE2\x80\xB2", ".wav"), "x_caf\xC3\xA9 \xE2\x80\xB2.wav");
    // A long name of two-byte characters: prefix and suffix stay, the cut never splits a character, and
    // the name with its temporary suffix fits 255 bytes.
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "\xC3\xA9";
    for (const char* suffix : {".L.wav", ".R.wav"}) {
        const std::string name = AAFEssenceFileName("FX A3_007_", longName, suffix);
        EXPECT_EQ(name.rfind("FX A3_007_", 0), 0u);
        EXPECT_EQ(name.substr(name.size() - 6), suffix);
        EXPECT_LE(name.size() + kExportTempSuffixBytes, 255u);
        const std::string clip = name.substr(10, name.size() - 16);
        EXPECT_EQ(clip.size() % 2, 0u) << "a character was cut";
    }
}

// [SECTION] Layers, names and tracks

TEST(AAFEssenceExport, WorkAreaNamesAndTrackNames)
{
    AAFScene scene;
    const std::string src = scene.Source("src.wav", 12.0f);
    scene.Layer("left out", src, 5.0f, 0.0f, 5.0f, 0, 0);      // ends where the work area starts
    scene.Layer("kept", src, 5.0f, 0.0f, 5.1f, 0, 1);
    for (int i = 2; i < 7; ++i) {
        scene.Layer("muted", src, 12.0f, 0.0f, 1.0f, 0, 2);
        scene.layers.back().muted = true;
    }
    scene.Layer("Door: slam/2", src, 12.0f, 1.0f, 2.0f, 1, 2);  // index 7
    scene.args.workAreaIn = 10.0f;
    scene.args.workAreaOut = 20.0f;
    const ReadBack r = scene.Export();
    ASSERT_TRUE(r.ok);
    std::map<std::string, std::string> essenceSlot;
    for (const ReadSlot& s : r.slots)
        for (const ReadClip& c : s.clips) essenceSlot[c.essence] = s.name;
    EXPECT_EQ(essenceSlot.count("BG1_000_left out.wav"), 0u);
    EXPECT_EQ(essenceSlot["BG2_001_kept.wav"], "BG 2");
    EXPECT_EQ(essenceSlot["FX A3_007_Door_ slam_2.wav"], "FX A 3");
    EXPECT_EQ(essenceSlot.size(), 2u);
    EXPECT_TRUE(fs::exists(scene.Essence("FX A3_007_Door_ slam_2.wav")));
    EXPECT_EQ(r.urls.at("FX A3_007_Door_ slam_2.wav"),
              "file://" + scene.dir.path() + "/out/Reel%201/Audio%20Files/FX%20A3_007_Door_%20slam_2.wav");
}

// The clip names the session shows and the locators of its essence files are the cleaned file names: a
// newline or a byte that is no UTF-8 garbles neither, and a layer named as its source file (a Bed's) is
// not named "….wav.wav". Track names are cleaned the same way ("/" stays in a name).
TEST(AAFEssenceExport, ClipNamesAndLocatorsAreCleanedAsTheFileNames)
{
    AAFScene scene;
    scene.args.trackGroupNames = {"BG", "FX/A\n\xFF", "FX B"};
    const std::string src = scene.Source("rain.wav", 4.0f);
    scene.Layer("rain\nloop\xFF", src, 0.0f, 0.0f, 1.0f, 1, 0);
    scene.Layer("rain.wav", src, 2.0f, 0.0f, 1.0f, 1, 0);
    const ReadBack r = scene.Export();
    ASSERT_TRUE(r.ok);
    std::vector<std::string> names;
    for (const ReadSlot& s : r.slots)
        for (const ReadClip& c : s.clips) names.push_back(c.essence);
    ASSERT_EQ(r.slots.size(), 1u);
    EXPECT_EQ(r.slots[0].name, "FX/A__ 1");
    EXPECT_EQ(names, (std::vector<std::string>{"FX_A__1_000_rain_loop_.wav", "FX_A__1_001_rain.wav"}));
    for (const std::string& name : names) {
        EXPECT_TRUE(fs::exists(scene.Essence(name))) << name;
        ASSERT_EQ(r.urls.count(name), 1u) << name;
        EXPECT_EQ(r.urls.at(name).substr(r.urls.at(name).rfind('/') + 1),
                  name) << "the locator spells the file's name";
    }
}

// A link planted at the session folder or at its Audio Files is refused: the session fails naming the
// folder, and no essence, no session file and nothing over a same-named file reaches the link's target.
TEST(AAFEssenceExport, ALinkAtTheSessionFolderOrItsAudioFilesIsRefused)
{
    for (const char* planted : {"Reel 1", "Reel 1/Audio Files"}) {
        SCOPED_TRACE(planted);
        AAFScene scene;
        const std::string src = scene.Source("src.wav", 4.0f);
        scene.Layer("door", src, 0.0f, 0.0f, 1.0f, 1, 0);
        const std::string target = scene.dir / "shared";
        fs::create_directories(target);
        const std::string victim = scene.dir.Write("shared/Reel 1.aaf", "someone else's file");
        scene.dir.Write("shared/FX A1_000_door.wav", "someone else's file");
        const std::string link = scene.request.outputFolder + "/" + planted;
        fs::create_directories(fs::path(link).parent_path());
        fs::create_directory_symlink(target, link);
        scene.AssignGlobalTracks();
        ExportKindReport report;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ExportAAFSession(scene.args, &report));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(report.outcome, ExportOutcome::Failed);
        EXPECT_EQ(report.cause, "folder \"" + fs::path(link).filename().string() + "\" is a link, not written through");
        EXPECT_NE(log.find(link), std::string::npos) << log;
        EXPECT_EQ(FilesUnder(target), (std::vector<std::string>{"FX A1_000_door.wav", "Reel 1.aaf"}));
        for (const std::string& file : {victim, target + "/FX A1_000_door.wav"}) {
            std::ifstream in(file);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's file") << file;
        }
        EXPECT_TRUE(fs::is_symlink(link));
    }
}

TEST(AAFEssenceExport, StereoKeyTakesTwoSlotsAndItsMonosTheFirst)
{
    AAFScene scene;
    const std::string src = scene.Source("src.wav", 10.0f);
    scene.Layer("mono a", src, 0.0f, 0.0f, 1.0f, 1, 0);
    scene.Layer("wide", src, 2.0f, 0.0f, 1.0f, 1, 0, true);
    scene.Layer("mono b", src, 4.0f, 0.0f, 1.0f, 1, 0);
    scene.Layer("other", src, 0.0f, 0.0f, 1.0f, 2, 0);
    const ReadBack r = scene.Export();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.slots.size(), 3u);
    EXPECT_EQ(r.slots[0].name, "FX A 1.L");
    EXPECT_EQ(r.slots[1].name, "FX A 1.R");
    EXPECT_EQ(r.slots[2].name, "FX B 1");
    std::vector<std::string> first, second;
    for (const ReadClip& c : r.slots[0].clips) first.push_back(c.essence);
    for (const ReadClip& c : r.slots[1].clips) second.push_back(c.essence);
    EXPECT_EQ(first, (std::vector<std::string>{"FX A1_000_mono a.wav", "FX A1_001_wide.L.wav", "FX A1_002_mono b.wav"}));
    EXPECT_EQ(second, (std::vector<std::string>{"FX A1_001_wide.R.wav"}));
}

TEST(AAFEssenceExport, SourceChannelsAsMultiMonoTracks)
{
    AAFScene scene;
    scene.args.aafSourceChannels = true;
    scene.args.withHandles = true;
    scene.args.handleDuration = 0.5f;
    const std::string surround = scene.Source("surround.wav", 4.0f, 6, 0x3F);
    const std::string mono = scene.Source("mono.wav", 4.0f);
    scene.Layer("five one", surround, 1.0f, 1.0f, 1.0f, 1, 0);
    scene.Layer("plain", mono, 1.0f, 1.0f, 1.0f, 2, 0);
    const ReadBack r = scene.Export();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.slots.size(), 7u);
    const char* suffixes[] = {".L", ".R", ".C", ".LFE", ".Ls", ".Rs"};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(r.slots[static_cast<size_t>(c)].name, std::string("FX A 1") + suffixes[c]);
        ASSERT_EQ(r.slots[static_cast<size_t>(c)].clips.size(), 1u);
        EXPECT_EQ(r.slots[static_cast<size_t>(c)].clips[0].essence, std::string("FX A1_000_five one") + suffixes[c] + ".wav");
    }
    EXPECT_EQ(r.slots[6].name, "FX B 1");
    EXPECT_EQ(r.slots[6].clips[0].essence, "FX B1_001_plain.wav");
}

// [SECTION] Positions, handles and pitch

TEST(AAFEssenceExport, HandlesPitchAndTimeReferences)
{
    struct Case {
        const char* name;
        float handle;
        float pitch;
        int64_t essenceLength;
        int64_t sourceStart;
    };
    // Source 10 s; the layer plays 3 s .. 5 s of it at 2 s on the timeline, start timecode 1 hour.
    const std::vector<Case> cases = {
        {"one-second handles", 1.0f, 0.0f, 4 * kRate, kRate},
        {"whole source", -1.0f, 0.0f, 10 * kRate, 3 * kRate},
        {"a tiny pitch shift is not resampled", 1.0f, 0.005f, 4 * kRate, kRate},
        {"an octave up halves the source and the head", 1.0f, 12.0f, 2 * kRate, kRate / 2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        AAFScene scene;
        scene.args.withHandles = true;
        scene.args.handleDuration = tc.handle;
        scene.args.startTimecodeSeconds = 3600.0;
        const std::string src = scene.Source("src.wav", 10.0f);
        scene.Layer("hit", src, 2.0f, 3.0f, 2.0f);
        scene.layers.back().pitchShift = tc.pitch;
        const ReadBack r = scene.Export();
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.slots.size(), 1u);
        ASSERT_EQ(r.slots[0].clips.size(), 1u);
        const ReadClip& clip = r.slots[0].clips[0];
        const int64_t position = (3600 + 2) * static_cast<int64_t>(kRate);
        EXPECT_EQ(clip.at, position);
        EXPECT_EQ(clip.sourceStart, tc.sourceStart);
        const std::string essence = scene.Essence("FX A1_000_hit.wav");
        const auto channels = ReadChannels(essence);
        ASSERT_EQ(channels.size(), 1u);
        EXPECT_NEAR(static_cast<double>(channels[0].size()), static_cast<double>(tc.essenceLength), 1.0);
        // The essence's time reference puts its first sample where the clip's source start lands.
        EXPECT_EQ(static_cast<int64_t>(TimeReference(essence)), clip.at - clip.sourceStart);
    }
}

TEST(AAFEssenceExport, FillChunksBecomeOverlappingClips)
{
    AAFScene scene;
    scene.args.fillVirtual = true;
    scene.args.withHandles = true;
    const std::string src = scene.Source("bed.wav", 1.0f);
    scene.Layer("bed", src, 0.0f, 0.0f, 1700.0f / kRate);
    LayerResult& layer = scene.layers.back();
    layer.procMode = 1;
    layer.fadeIn = 100.0f / kRate;
    layer.fadeOut = 200.0f / kRate;
    scene.engine->blocks.back().segments = {{0, 1000, 0}, {5000, 0, 0}, {20000, 800, 100}};
    const ReadBack r = scene.Export();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.slots.size(), 1u);
    const ReadSlot& s = r.slots[0];
    ASSERT_EQ(s.clips.size(), 2u);
    EXPECT_EQ(s.clips[0].essence, "FX A1_000_src_bed.wav");
    EXPECT_EQ(s.clips[0].at, 0);
    EXPECT_EQ(s.clips[0].length, 1000);
    EXPECT_EQ(s.clips[0].sourceStart, 0);
    EXPECT_EQ(s.clips[1].at, 900);                 // 100 samples before the first ends
    EXPECT_EQ(s.clips[1].at + s.clips[1].length, 1700);  // ends at the layer's end
    EXPECT_EQ(s.clips[1].sourceStart, 20000);
    // The fade-in of the first clip, the crossfade between them and the fade-out of the second.
    EXPECT_EQ(std::count(s.kinds.begin(), s.kinds.end(), "Transition"), 3);
}

// Where the mixdown plays the block of layer `layer`: the offset into the mix (from `from` to `to`) at which
// the middle of the block's samples matches the mix best. The block is noise, so only its own place matches.
int64_t MixPlacement(AAFScene& scene, int32_t layer, int64_t from, int64_t to)
{
    WavExportOptions options;
    options.kind = 0;
    options.applyMasterGain = false;
    options.exportName = "Reel 1";
    EXPECT_EQ(scene.ExportScene::Export(options), 1);
    const std::vector<std::vector<float>> mix = ReadChannels(scene.Path("Reel 1.wav"));
    if (mix.empty()) return -1;
    const RenderBlock* block = nullptr;
    for (const RenderBlock& b : scene.engine->blocks)
        if (b.resultIndex == layer) block = &b;
    if (block == nullptr) return -1;
    const int64_t first = block->sampleCount / 4, count = block->sampleCount / 4;  // away from its fades
    int64_t best = -1;
    double bestSum = 0.0;
    for (int64_t k = std::max<int64_t>(from, 0); k <= to; ++k) {
        if (k + first + count > static_cast<int64_t>(mix[0].size())) break;
        double sum = 0.0;
        for (int64_t i = first; i < first + count; ++i)
            sum += static_cast<double>(mix[0][static_cast<size_t>(k + i)]) * block->samplesL[static_cast<size_t>(i)];
        if (sum > bestSum) {
            bestSum = sum;
            best = k;
        }
    }
    return best;
}

// Deconfliction offsets whose sum with a start of 0.5 s rounds, in single precision, across a sample
// boundary that the exact sum does not reach (or the other way): the builder places such a block a sample
// from where the start and the offset added in double precision fall. One later and one earlier.
std::vector<float> OffsetsThatRoundAcrossASample()
{
    std::vector<float> found;
    for (const int64_t from : {int64_t{24960}, int64_t{23500}}) {  // 0.52 s and 0.4896 s
        for (int64_t n = from; n < from + 4000; ++n) {
            const float offset = static_cast<float>(static_cast<double>(n) / kRate - 0.5);
            const float start = 0.5f + offset;
            const auto single = static_cast<int64_t>(static_cast<double>(start) * kRate);
            const auto exact = static_cast<int64_t>((0.5 + static_cast<double>(offset)) * kRate);
            if (single != exact) {
                found.push_back(offset);
                break;
            }
        }
    }
    return found;
}

// The forms a moved layer is exported in, by the kind of layer (0: a Spot's or a Scatter's plain segment,
// 1: a Fill's chunks, 2: a Bloom's fitted segment, 3: an Alloy) and the session's settings.
struct MovedForm {
    const char* name;
    int32_t procMode;
    bool fillVirtual;
    bool sourceChannels;
    bool withHandles;
    const char* essence;
};

const std::vector<MovedForm>& MovedForms()
{
    static const std::vector<MovedForm> forms = {
        {"whole source per channel", 1, true, true, true, "FX A1_000_src_bed.wav"},
        {"whole source", 1, true, false, true, "FX A1_000_src_bed.wav"},
        {"rendered fill", 1, false, false, true, "FX A1_000_bed.wav"},
        {"per source channel", 0, false, true, true, "FX A1_000_bed.wav"},
        {"source with handles", 0, false, false, true, "FX A1_000_bed.wav"},
        {"rendered", 0, false, false, false, "FX A1_000_bed.wav"},
        {"fitted per source channel", 2, false, true, true, "FX A1_000_bed.wav"},
        {"fitted with handles", 2, false, false, true, "FX A1_000_bed.wav"},
        {"fitted rendered", 2, false, false, false, "FX A1_000_bed.wav"},
        {"Alloy rendered", 3, true, true, true, "FX A1_000_bed.wav"},
    };
    return forms;
}

// A layer at 0.5 s moved by `offset` sounds where the mix plays its block; its AAF clip starts on that
// sample in `form`, the essence's time reference puts the clip's source start there too, and the layer's
// clip WAV file starts there.
void ExpectAMovedLayerWhereTheMixPlaysIt(const MovedForm& form, float offset)
{
    SCOPED_TRACE(std::string(form.name) + " moved by " + std::to_string(offset));
    AAFScene scene;
    scene.totalDuration = 1.5f;  // the mix the placement is measured in
    scene.args.fillVirtual = form.fillVirtual;
    scene.args.aafSourceChannels = form.sourceChannels;
    scene.args.withHandles = form.withHandles;
    const std::string src = scene.Source("bed.wav", 1.0f);
    const int32_t index = scene.Layer("bed", src, 0.5f, 0.25f, 0.5f);
    LayerResult& layer = scene.layers.back();
    RenderBlock& block = scene.engine->blocks.back();
    layer.procMode = form.procMode;
    layer.deconOffset = offset;
    block.start = layer.startTime + layer.deconOffset;  // as the builder places a moved layer
    if (form.procMode == 1) block.segments = {{0, block.sampleCount, 0}};

    // Searched around where the start and the offset put it; the mix alone says where it is.
    const int64_t near = kRate / 2 + static_cast<int64_t>(std::lround(offset * kRate));
    const int64_t played = MixPlacement(scene, index, near - 40, near + 40);
    ASSERT_NE(played, -1);
    EXPECT_EQ(played, static_cast<int64_t>(static_cast<double>(block.start) * kRate));
    const ReadBack r = scene.Export();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.slots.size(), 1u);
    ASSERT_FALSE(r.slots[0].clips.empty());
    const ReadClip& clip = r.slots[0].clips[0];
    EXPECT_EQ(clip.essence, form.essence);
    EXPECT_EQ(clip.at, played);
    EXPECT_EQ(static_cast<int64_t>(TimeReference(scene.Essence(clip.essence))), clip.at - clip.sourceStart);
    WavExportOptions clips;
    clips.kind = 3;
    ASSERT_EQ(scene.ExportScene::Export(clips), 1);
    EXPECT_EQ(static_cast<int64_t>(TimeReference(scene.Path("Clips/Reel 1 - bed.wav"))), played);
}

// Offsets of whole samples, exact in single precision: 1125 samples later and 375 earlier, for the forms
// of plain and fill layers.
TEST(AAFEssenceExport, AMovedLayerSitsWhereTheMixPlaysItInEveryForm)
{
    for (const float offset : {3.0f / 128.0f, -1.0f / 128.0f})
        for (const MovedForm& form : MovedForms())
            if (form.procMode <= 1) ExpectAMovedLayerWhereTheMixPlaysIt(form, offset);
}

// Offsets whose single-precision sum with the start rounds across a sample: every kind of layer in every
// form (one of the two offsets each), its AAF clip and its clip WAV on the sample the mix plays it.
TEST(AAFEssenceExport, EveryKindOfMovedLayerSitsOnTheMixsSampleWhenItsSumRounds)
{
    const std::vector<float> rounding = OffsetsThatRoundAcrossASample();
    ASSERT_EQ(rounding.size(), 2u);
    const std::vector<MovedForm>& forms = MovedForms();
    for (size_t f = 0; f < forms.size(); ++f) ExpectAMovedLayerWhereTheMixPlaysIt(forms[f], rounding[f % 2]);
}

// [SECTION] Markers and reverb

TEST(AAFEssenceExport, MarkersAndReverbReturn)
{
    AAFScene scene;
    scene.args.aafMarkers = true;
    scene.args.reverbStem = true;
    scene.reverb.enabled = true;
    scene.args.reverb = &scene.reverb;
    scene.args.totalDuration = 3.0f;
    const std::string src = scene.Source("src.wav", 3.0f);
    for (int lane = 0; lane < 5; ++lane) scene.Layer("l", src, 0.5f * lane, 0.0f, 0.5f, 1, lane);
    Event spot;
    spot.shape = kKindSpot;
    spot.time = 1.0f;
    spot.duration = 1.5f;
    spot.keywords.Set("door slam");
    scene.events.push_back(spot);
    spot.keywords.Set("");
    spot.time = 2.0f;
    scene.events.push_back(spot);
    const ReadBack r = scene.Export();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.markers, (std::vector<std::string>{"Spot,1.5,door slam", "Spot,1.5"}));
    ASSERT_EQ(r.slots.size(), 7u);
    EXPECT_EQ(r.slots[5].name, "Reverb.L");
    EXPECT_EQ(r.slots[6].name, "Reverb.R");
    EXPECT_EQ(r.slots[5].clips.at(0).essence, "Reverb.L.wav");
    EXPECT_EQ(r.slots[6].clips.at(0).length, 3 * kRate);
    EXPECT_EQ(Description(scene.Essence("Reverb.R.wav")), "Reverb R");
}

// Reverb returns as long as a timeline of more than an hour cannot be written: the session is written
// without them (no render of the range either), and its report says so. A work area within the hour keeps
// them.
TEST(AAFEssenceExport, ReverbReturnsOverAnHourAreLeftOutAndSaid)
{
    struct Case {
        const char* name;
        float workIn, workOut;
        size_t slots;
        const char* leftOut;
    };
    for (const Case& c : {Case{"the whole timeline", -1.0f, -1.0f, 1, "no reverb returns (longer than one hour)"},
                          Case{"a work area of two seconds", 0.0f, 2.0f, 3, ""}}) {
        SCOPED_TRACE(c.name);
        AAFScene scene;
        scene.args.reverbStem = true;
        scene.reverb.enabled = true;
        scene.args.reverb = &scene.reverb;
        scene.args.totalDuration = 3600.5f;
        scene.args.workAreaIn = c.workIn;
        scene.args.workAreaOut = c.workOut;
        scene.Layer("hit", scene.Source("src.wav", 2.0f), 0.5f, 0.0f, 1.0f);
        scene.AssignGlobalTracks();
        ExportKindReport report;
        ASSERT_TRUE(ExportAAFSession(scene.args, &report)) << report.cause;
        EXPECT_EQ(report.outcome, ExportOutcome::Written);
        EXPECT_EQ(report.leftOut, c.leftOut);
        const ReadBack r = ReadAAF(scene.SessionFolder() + "/Reel 1.aaf");
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.slots.size(), c.slots);
        EXPECT_EQ(r.slots[0].clips.at(0).essence, "FX A1_000_hit.wav");
        EXPECT_EQ(fs::exists(scene.Essence("Reverb.L.wav")), c.slots == 3);
    }
}

// [SECTION] Folders and failures

TEST(AAFEssenceExport, EmptyNameTakesTheFolderName)
{
    AAFScene scene;
    scene.args.exportName = "";
    scene.args.outputFolder = scene.dir / "exports/Reel 1";
    const std::string src = scene.Source("src.wav", 2.0f);
    scene.Layer("a", src, 0.0f, 0.0f, 1.0f);
    scene.AssignGlobalTracks();
    ASSERT_TRUE(ExportAAFSession(scene.args));
    EXPECT_TRUE(fs::exists(scene.dir / "exports/Reel 1/Reel 1/Reel 1.aaf"));
    EXPECT_TRUE(fs::exists(scene.dir / "exports/Reel 1/Reel 1/Audio Files/FX A1_000_a.wav"));
}

// Every temporary name of the session file taken (by folders here): the session cannot be written after
// its essences were.
void TakeEveryTemporaryName(const std::string& aafPath, bool take)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (take)
            fs::create_directories(AtomicTempPath(aafPath, attempt));
        else
            fs::remove(AtomicTempPath(aafPath, attempt));
    }
}

TEST(AAFEssenceExport, AFailedWriteLeavesNothingAndKeepsTheEarlierSession)
{
    AAFScene scene;
    const std::string src = scene.Source("src.wav", 2.0f);
    scene.Layer("a", src, 0.0f, 0.0f, 1.0f);
    scene.AssignGlobalTracks();
    const std::string aafPath = scene.SessionFolder() + "/Reel 1.aaf";
    // No earlier session: the failure removes every file and folder of the call.
    fs::create_directories(scene.request.outputFolder);
    TakeEveryTemporaryName(aafPath, true);
    ExportKindReport report;
    EXPECT_FALSE(ExportAAFSession(scene.args, &report));
    EXPECT_EQ(report.outcome, ExportOutcome::Failed);
    EXPECT_EQ(report.cause, "File exists");
    EXPECT_FALSE(fs::exists(scene.SessionFolder() + "/Audio Files"));  // made by the call, with its essence
    EXPECT_EQ(FilesUnder(scene.SessionFolder()).size(), 100u);         // the taken names alone
    TakeEveryTemporaryName(aafPath, false);

    // An earlier session stays whole when a re-export fails.
    ASSERT_TRUE(ExportAAFSession(scene.args));
    const auto before = FilesUnder(scene.SessionFolder());
    const auto aafSize = fs::file_size(aafPath);
    scene.Layer("b", src, 1.0f, 0.0f, 1.0f);
    scene.AssignGlobalTracks();
    TakeEveryTemporaryName(aafPath, true);
    EXPECT_FALSE(ExportAAFSession(scene.args));
    TakeEveryTemporaryName(aafPath, false);
    EXPECT_EQ(FilesUnder(scene.SessionFolder()), before);
    EXPECT_EQ(fs::file_size(aafPath), aafSize);
}

// Links planted at the names the export writes under are neither written through nor removed: the export
// takes the next free name, the link targets keep their bytes, and libgsf makes no temporary of its own.
TEST(AAFEssenceExport, LinksAtTheTemporaryNamesAreNotFollowed)
{
    AAFScene scene;
    const std::string src = scene.Source("src.wav", 2.0f);
    scene.Layer("a", src, 0.0f, 0.0f, 1.0f);
    scene.AssignGlobalTracks();
    const std::string victim = scene.dir.Write("victim.txt", "not an export");
    const std::string aafPath = scene.SessionFolder() + "/Reel 1.aaf";
    fs::create_directories(scene.SessionFolder() + "/Audio Files");
    const std::vector<std::string> links = {AtomicTempPath(aafPath, 0), AtomicTempPath(aafPath, 1),
                                            aafPath + ".part", AtomicTempPath(scene.Essence("FX A1_000_a.wav"), 0)};
    for (const std::string& link : links) fs::create_symlink(victim, link);
    ExportKindReport report;
    ASSERT_TRUE(ExportAAFSession(scene.args, &report));
    EXPECT_EQ(report.outcome, ExportOutcome::Written);
    EXPECT_EQ(wav_chunks::ReadBytes(victim).size(), std::string("not an export").size());
    for (const std::string& link : links) EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_TRUE(ReadAAF(aafPath).ok);
    EXPECT_FALSE(fs::is_symlink(aafPath));
    for (const std::string& name : FilesUnder(scene.SessionFolder()))
        EXPECT_EQ(name.find(".gsf-save"), std::string::npos) << name;
}

TEST(AAFEssenceExport, NoClipNoSession)
{
    AAFScene scene;
    scene.Layer("a", scene.Source("src.wav", 2.0f), 0.0f, 0.0f, 1.0f);
    scene.engine->blocksReady = false;
    scene.AssignGlobalTracks();
    ExportKindReport report;
    EXPECT_FALSE(ExportAAFSession(scene.args, &report));
    EXPECT_EQ(report.outcome, ExportOutcome::Failed);
    EXPECT_EQ(report.cause, "the audio is not ready");
    EXPECT_FALSE(fs::exists(scene.request.outputFolder));

    // Every layer muted: nothing to write, which is no failure.
    scene.engine->blocksReady = true;
    scene.layers.back().muted = true;
    EXPECT_FALSE(ExportAAFSession(scene.args, &report));
    EXPECT_EQ(report.outcome, ExportOutcome::NothingToWrite);
    EXPECT_FALSE(fs::exists(scene.request.outputFolder));
}

// Sound files deleted after the build: the export writes what it can and says what it could not. The layers
// of a deleted file are left out of the AAF session, whether their blocks were released and rendered again
// from the missing file (silence) or still held their audio; the released ones are silence in every WAV
// kind; the final text counts and names them, and no "Export complete" hides them.
TEST(AAFEssenceExport, LayersWhoseSoundFileIsGoneAreLeftOutAndCounted)
{
    AAFScene scene;
    const std::string kept = scene.Source("Kept.wav", 2.0f);
    const std::string door = scene.Source("Door Slam 02.wav", 2.0f);
    const std::string rain = scene.Source("Rain.wav", 2.0f);
    scene.Layer("kept", kept, 0.5f, 0.25f, 0.5f, 0, 0);
    scene.Layer("door", door, 1.0f, 0.25f, 0.5f, 1, 0);
    scene.Layer("rain", rain, 1.5f, 0.25f, 0.5f, 2, 0);
    scene.Layer("door again", door, 2.0f, 0.5f, 0.5f, 1, 1);
    scene.AssignGlobalTracks();
    // The two blocks of the door far from the playhead gave their audio back; the rain's kept it.
    ReleaseBlockAudio(scene.engine->blocks[1]);
    ReleaseBlockAudio(scene.engine->blocks[3]);
    ASSERT_TRUE(fs::remove(door));
    ASSERT_TRUE(fs::remove(rain));

    ExportRequest& request = scene.request;
    request.formatAAF = request.formatWAV = true;
    request.wavMixdown = request.wavStems = request.wavTracks = request.wavClips = true;
    request.withHandles = request.aafSourceChannels = true;
    request.reverbStem = false;
    request.sampleRate = kRate;
    request.totalDuration = 3.0f;
    Project project;
    project.results = scene.layers;
    project.events = scene.events;
    project.trackGroups = scene.groups;
    ExportJob job;
    RunExportJob(request, project, *scene.engine, job);
    // 1 session, 1 mix, 3 stems, 4 tracks, 4 clips.
    EXPECT_EQ(ExportStatusText(job), "Export incomplete — 13 files; 3 layers have no sound file (Door Slam 02.wav, "
                                     "Rain.wav): left out of the AAF, 2 silent in the WAVs");

    const ReadBack r = ReadAAF(scene.SessionFolder() + "/Reel 1.aaf");
    ASSERT_TRUE(r.ok);
    std::vector<std::string> essences;
    for (const ReadSlot& slot : r.slots)
        for (const ReadClip& clip : slot.clips) essences.push_back(clip.essence);
    EXPECT_EQ(essences, (std::vector<std::string>{"BG1_000_kept.wav"}));
    EXPECT_EQ(FilesUnder(scene.SessionFolder() + "/Audio Files"), (std::vector<std::string>{"BG1_000_kept.wav"}));

    // The released blocks came back as silence; the rain's clip is its audio, the kept one's too.
    const auto silent = [&scene](const std::string& clip) {
        const auto channels = ReadChannels(scene.Path("Clips/Reel 1 - " + clip + ".wav"));
        EXPECT_FALSE(channels.empty()) << clip;
        for (const auto& channel : channels)
            for (float v : channel)
                if (v != 0.0f) return false;
        return true;
    };
    EXPECT_TRUE(silent("door"));
    EXPECT_TRUE(silent("door again"));
    EXPECT_FALSE(silent("rain"));
    EXPECT_FALSE(silent("kept"));
    EXPECT_TRUE(scene.engine->blocks[1].sourceUnread);
    EXPECT_FALSE(scene.engine->blocks[2].sourceUnread);
}

// [SECTION] End to end

namespace {

std::string gChosenPath;
std::string ChosenPath() { return gChosenPath; }

// What `ffprobe -v error <options>` prints (its errors too) for each of the files, from one shell: a
// process started from this large test process costs far more than ffprobe itself.
std::vector<std::string> ProbeEach(const std::vector<std::string>& paths, const std::string& options)
{
    std::string command;
    for (const std::string& path : paths)
        command += "echo '@@probe'; ffprobe -v error " + options + " '" + path + "' 2>&1; ";
    const std::string output = CommandOutput(command);
    std::vector<std::string> outputs;
    for (size_t at = output.find("@@probe\n"); at != std::string::npos;) {
        const size_t from = at + 8;
        at = output.find("@@probe\n", from);
        outputs.push_back(output.substr(from, at == std::string::npos ? std::string::npos : at - from));
    }
    EXPECT_EQ(outputs.size(), paths.size()) << output;
    outputs.resize(paths.size());
    return outputs;
}

}  // namespace

// A start timecode typed in the Settings tab, or read back from the project file, reaches every file to
// the exact sample: 01:00:00:12 and the last frame of a day at the six common rates, the NTSC rates
// counting 1001 fractions of a second per frame. The mixdown, a stem, a clip file, an essence and the AAF
// clip all land on that sample (plus the layer's place on the timeline), and the session's timecode slot
// counts the project's own frames, so that a reader labels the clip with the timecode the program shows.
TEST(AAFEssenceExport, TheStartTimecodeReachesEveryFileToTheSample)
{
    struct Rate {
        float fps;  // as the Settings tab stores it
        int64_t numerator, denominator, nominal;
    };
    const Rate rates[] = {{23.976f, 24000, 1001, 24}, {24.0f, 24, 1, 24},          {25.0f, 25, 1, 25},
                          {29.97f, 30000, 1001, 30},  {30.0f, 30, 1, 30},          {59.94f, 60000, 1001, 60}};
    const float layerStart = 1.25f;  // seconds into the timeline: 60,000 samples
    const int64_t layerSamples = 60000;
    for (const Rate& rate : rates) {
        // 23:59:59:29 where the rate has a frame 29, else the last frame of the day.
        const int64_t lastFrame = std::min<int64_t>(29, rate.nominal - 1);
        const struct {
            std::string text;
            int64_t frames;  // the frame it names, counted at the nominal rate
        } timecodes[] = {{"01:00:00:12", 3600 * rate.nominal + 12},
                         {"23:59:59:" + std::to_string(lastFrame), 86399 * rate.nominal + lastFrame}};
        for (const auto& tc : timecodes) {
            // The exact sample: frames × rate × denominator / numerator, to the nearest.
            const int64_t scaled = tc.frames * kRate * rate.denominator;
            const int64_t exact = (2 * scaled + rate.numerator) / (2 * rate.numerator);
            for (const bool throughFile : {false, true}) {
                SCOPED_TRACE(tc.text + " at " + std::to_string(rate.fps) + (throughFile ? ", project file" : ", Settings"));
                AAFScene scene;
                const std::string src = scene.Source("src.wav", 4.0f);
                scene.Layer("hit", src, layerStart, 1.0f, 1.0f);
                scene.AssignGlobalTracks();
                Project project;
                project.fps = rate.fps;
                ASSERT_TRUE(ReadSettingsTimecode(tc.text.c_str(), project.fps, &project.startTC));
                if (throughFile) {
                    const std::string path = scene.dir / "Film/Film.qvproj";
                    ProjectSaveContext context;
                    context.project = &project;
                    ASSERT_TRUE(WriteProjectFile(path, context));
                    Project read;
                    ASSERT_TRUE(ReadProjectFile(path, read).ok);
                    EXPECT_EQ(read.startTC, project.startTC);
                    project.startTC = read.startTC;
                }
                char shown[32];
                FormatSettingsTimecode(project.startTC, project.fps, shown, sizeof shown);
                EXPECT_EQ(std::string(shown), tc.text);
                project.totalDuration = 3.0f;
                project.results = scene.layers;
                project.events = scene.events;
                project.trackGroups = scene.groups;
                ExportRequest request = MakeExportRequest(GetAppState(), project, scene.request.outputFolder + "/Reel 1");
                request.sampleRate = kRate;
                request.formatAAF = request.formatWAV = true;
                request.wavMixdown = request.wavStems = request.wavClips = true;
                request.wavTracks = false;
                request.reverbStem = false;
                request.wavLayout = 0;
                request.wavLufsIndex = 0;
                request.aafSourceChannels = false;
                request.handleDuration = 1.0f;
                ExportJob job;
                RunExportJob(request, project, *scene.engine, job);
                ASSERT_EQ(ExportStatusText(job), "Export complete — 4 files");

                EXPECT_EQ(TimeReference(scene.Path("Reel 1.wav")), static_cast<uint64_t>(exact));
                EXPECT_EQ(TimeReference(scene.Path("Reel 1 - FX A.wav")), static_cast<uint64_t>(exact));
                EXPECT_EQ(TimeReference(scene.Path("Clips/Reel 1 - hit.wav")), static_cast<uint64_t>(exact + layerSamples));
                const ReadBack r = ReadAAF(scene.SessionFolder() + "/Reel 1.aaf");
                ASSERT_TRUE(r.ok);
                ASSERT_EQ(r.slots.size(), 1u);
                ASSERT_EQ(r.slots[0].clips.size(), 1u);
                const ReadClip& clip = r.slots[0].clips[0];
                EXPECT_EQ(clip.at, exact + layerSamples);
                EXPECT_EQ(clip.sourceStart, kRate);  // one second of handle before the used region
                // The essence starts its handle earlier: its first sample lands where the clip's source start does.
                EXPECT_EQ(static_cast<int64_t>(TimeReference(scene.Essence("FX A1_000_hit.wav"))),
                          clip.at - clip.sourceStart);

                // The timecode slot counts the project's frames from 00:00:00:00 at the nominal rate, non-drop:
                // the clip's position in those frames is the start's frame plus the layer's 1.25 s.
                EXPECT_EQ(r.tcRateNumerator, rate.numerator);
                EXPECT_EQ(r.tcRateDenominator, rate.denominator);
                EXPECT_EQ(r.tcStart, 0);
                EXPECT_EQ(r.tcFps, rate.nominal);
                EXPECT_EQ(r.tcDrop, 0);
                const double clipFrames = static_cast<double>(clip.at) * static_cast<double>(rate.numerator) /
                                          (static_cast<double>(kRate) * static_cast<double>(rate.denominator));
                const double layerFrames = 1.25 * static_cast<double>(rate.numerator) / static_cast<double>(rate.denominator);
                EXPECT_NEAR(clipFrames, static_cast<double>(tc.frames) + layerFrames, 0.001);
            }
        }
    }
}

// The program's own road: layers of generated sources rendered into the process-wide engine, the Export
// tab's start with the save dialog answered here, the run on its thread polled as the frame polls it. Every
// written file is read by ffprobe, the session by mediainfo and the test reader: each essence's time
// reference is its clip's position minus the clip's source offset, and each clip sits where its layer is.
TEST(AAFEssenceExport, EndToEndThroughTheExportTab)
{
    TempDir dir;
    AppState& app = GetAppState();
    Project& project = GetProject();
    AudioEngine& engine = GetAudioEngine();
    const std::string src = dir / "source.wav";
    {
        const std::vector<float> samples = Noise(6 * kRate, 0.3f, 11);
        ASSERT_TRUE(WriteBWFClipMono(src, samples.data(), static_cast<int32_t>(samples.size()), kRate, 0.0, nullptr));
    }
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.results.clear();
        project.startTC = 10.0f;
        project.totalDuration = 4.0f;
        for (int i = 0; i < 4; ++i) {
            LayerResult layer;
            layer.name = "hit " + std::to_string(i);
            layer.filepath = src;
            layer.sourceOffset = 1.0f + 0.5f * i;
            layer.sourceDuration = 1.0f;
            layer.startTime = 0.75f * i;
            layer.duration = 1.0f;
            layer.group = i % 3;
            layer.groupTrack = 0;
            layer.weight = 0.5f;
            project.results.push_back(layer);
        }
        AssignTracks(project);
        engine.blocks.clear();
        engine.sampleRate = kRate;
        for (size_t i = 0; i < project.results.size(); ++i)
            RenderLayerBlock(engine, project.results[i], static_cast<int32_t>(i), kRate, nullptr, 0, nullptr, 0, 0,
                             false);
        NormaliseBlockGains(engine, true);
        RelinkRenderBlocks(engine, project);
    }
    ASSERT_EQ(engine.blocks.size(), 4u);
    ASSERT_TRUE(engine.blocksReady.load());

    const auto saved = std::make_tuple(app.exportFormatAAF, app.exportFormatWAV, app.exportWavMixdown,
                                       app.exportWavStems, app.exportWavTracks, app.exportWavClips, app.projectSampleRate);
    app.exportFormatAAF = app.exportFormatWAV = true;
    app.exportWavMixdown = app.exportWavStems = app.exportWavTracks = app.exportWavClips = true;
    app.projectSampleRate = kRate;
    gChosenPath = dir / "out/Scene 1.wav";
    app.saveExportHook = ChosenPath;
    ASSERT_TRUE(StartExportFromTab(app, project));
    for (double now = 1.0; app.exportJob.running.load() && now < 120.0; now += 0.05) {
        PollExportJob(app, now);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(app.exportJob.running.load());
    EXPECT_EQ(app.toastText, "Export complete");
    app.saveExportHook = nullptr;
    std::tie(app.exportFormatAAF, app.exportFormatWAV, app.exportWavMixdown, app.exportWavStems, app.exportWavTracks,
             app.exportWavClips, app.projectSampleRate) = saved;

    const std::string out = dir / "out";
    const std::string aaf = out + "/Scene 1/Scene 1.aaf";
    const std::string info = CommandOutput("mediainfo '" + aaf + "' 2>&1");
    EXPECT_NE(info.find("Format                                   : AAF"), std::string::npos) << info;
    std::vector<std::string> wavs;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.path().extension() == ".wav") wavs.push_back(e.path().string());
    const std::vector<std::string> probes = ProbeEach(wavs, "-show_entries stream=codec_name,sample_rate -of default=nw=1");
    for (size_t i = 0; i < wavs.size(); ++i) {
        EXPECT_NE(probes[i].find("codec_name=pcm_s24le"), std::string::npos) << wavs[i] << "\n" << probes[i];
        EXPECT_NE(probes[i].find("sample_rate=48000"), std::string::npos) << wavs[i];
    }
    EXPECT_GE(wavs.size(), 4u + 1u + 3u + 4u);  // essences, mixdown, stems, clips (and the tracks)
    const ReadBack r = ReadAAF(aaf);
    ASSERT_TRUE(r.ok);
    std::vector<ReadClip> clips;
    for (const ReadSlot& s : r.slots) {
        for (const ReadClip& c : s.clips) {
            if (c.essence.rfind("Reverb.", 0) != 0) clips.push_back(c);  // not the return of the engine's reverb
        }
    }
    std::vector<std::string> essences;
    for (const ReadClip& c : clips) essences.push_back(out + "/Scene 1/Audio Files/" + c.essence);
    const std::vector<std::string> refs = ProbeEach(essences, "-show_entries format_tags=time_reference -of default=nw=1:nk=1");
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        EXPECT_EQ(std::atoll(refs[i].c_str()), c.at - c.sourceStart) << c.essence << "\n" << refs[i];
        const int index = std::stoi(c.essence.substr(c.essence.find('_') + 1, 3));
        const int64_t expected = static_cast<int64_t>((10.0 + project.results[static_cast<size_t>(index)].startTime) * kRate);
        EXPECT_EQ(c.at, expected) << c.essence;
    }
    EXPECT_EQ(clips.size(), 4u);
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.results.clear();
        project.startTC = 0.0f;
        project.totalDuration = 30.0f;
    }
    engine.blocks.clear();
}

// [SECTION] Read errors

namespace {

// The frames an essence file holds, as libsndfile reads it.
int64_t EssenceFrames(const std::string& path)
{
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return -1;
    sf_close(file);
    return info.frames;
}

// The byte of a WAV file where its samples reach `seconds`: its data chunk's start plus those frames.
int64_t ByteAtSeconds(const std::string& path, double seconds)
{
    const wav_chunks::WavFile wav = wav_chunks::ReadWav(path);
    const wav_chunks::Chunk* data = wav.Find("data");
    EXPECT_NE(data, nullptr) << path;
    if (data == nullptr) return 0;
    const wav_chunks::FmtFields fmt = wav_chunks::ReadFmt(wav);
    const int64_t bytesPerFrame = fmt.bits / 8 * fmt.channels;
    return static_cast<int64_t>(data->offset) + static_cast<int64_t>(seconds * kRate) * bytesPerFrame;
}

}  // namespace

// A disk that fails part-way through two of the sound files while exporting, every kind switched on (or
// one at a time): the layers whose file cannot be read are counted with the unreadable ones and named with
// the real cause, never taken for shorter files; the AAF leaves them out, and every clip it keeps has its
// whole essence.
TEST(AAFEssenceExport, LayersWhoseSoundFileFailsPartWayAreCountedWithTheCause)
{
    struct Kinds {
        bool aaf, mix, stems, tracks, clips;
        const char* text;
    };
    const std::vector<Kinds> rows = {
        {true, true, true, true, true,
         "Export incomplete \u2014 13 files; 3 layers' sound files could not be read: Input/output error "
         "(Door Slam 02.wav, Rain.wav): left out of the AAF, 2 silent in the WAVs"},
        {true, false, false, false, false,
         "Export incomplete \u2014 1 file; 3 layers' sound files could not be read: Input/output error "
         "(Door Slam 02.wav, Rain.wav): left out of the AAF"},
        {false, true, false, false, false,
         "Export incomplete \u2014 1 file; 2 layers' sound files could not be read: Input/output error "
         "(Door Slam 02.wav): silent in the WAVs"},
        {false, false, true, false, false,
         "Export incomplete \u2014 3 files; 2 layers' sound files could not be read: Input/output error "
         "(Door Slam 02.wav): silent in the WAVs"},
    };
    for (const Kinds& kinds : rows) {
        SCOPED_TRACE(kinds.text);
        AAFScene scene;
        const std::string kept = scene.Source("Kept.wav", 2.0f);
        const std::string door = scene.Source("Door Slam 02.wav", 2.0f);
        const std::string rain = scene.Source("Rain.wav", 2.0f);
        scene.Layer("kept", kept, 0.5f, 0.25f, 0.5f, 0, 0);
        scene.Layer("door", door, 1.0f, 0.25f, 0.5f, 1, 0);
        scene.Layer("rain", rain, 1.5f, 0.25f, 0.5f, 2, 0);
        scene.Layer("door again", door, 2.0f, 0.5f, 0.5f, 1, 1);
        scene.AssignGlobalTracks();
        // The door's two blocks gave their audio back and are read again for the export; the rain's kept it.
        ReleaseBlockAudio(scene.engine->blocks[1]);
        ReleaseBlockAudio(scene.engine->blocks[3]);
        ReadFaultScope faults;
        FailReadsAt(door, ByteAtSeconds(door, 0.4));
        FailReadsAt(rain, ByteAtSeconds(rain, 0.4));

        ExportRequest& request = scene.request;
        request.formatAAF = kinds.aaf;
        request.formatWAV = kinds.mix || kinds.stems || kinds.tracks || kinds.clips;
        request.wavMixdown = kinds.mix;
        request.wavStems = kinds.stems;
        request.wavTracks = kinds.tracks;
        request.wavClips = kinds.clips;
        request.withHandles = request.aafSourceChannels = true;
        request.reverbStem = false;
        request.sampleRate = kRate;
        request.totalDuration = 3.0f;
        Project project;
        project.results = scene.layers;
        project.events = scene.events;
        project.trackGroups = scene.groups;
        ExportJob job;
        RunExportJob(request, project, *scene.engine, job);
        EXPECT_EQ(ExportStatusText(job), kinds.text);
        EXPECT_GT(FailedReadCount(), 0);
        EXPECT_TRUE(scene.engine->blocks[1].sourceUnread);
        EXPECT_TRUE(scene.engine->blocks[3].sourceUnread);
        if (kinds.clips) {
            // What was read of the door before the error is not played as the door: its clips are silent.
            for (const std::string clip : {"door", "door again"}) {
                for (const auto& channel : ReadChannels(scene.Path("Clips/Reel 1 - " + clip + ".wav")))
                    for (float v : channel) ASSERT_EQ(v, 0.0f) << clip;
            }
        }
        if (!kinds.aaf) continue;
        const ReadBack r = ReadAAF(scene.SessionFolder() + "/Reel 1.aaf");
        ASSERT_TRUE(r.ok);
        std::vector<std::string> essences;
        for (const ReadSlot& slot : r.slots) {
            for (const ReadClip& clip : slot.clips) {
                essences.push_back(clip.essence);
                EXPECT_GE(EssenceFrames(scene.Essence(clip.essence)), clip.sourceStart + clip.length) << clip.essence;
                EXPECT_EQ(clip.length, static_cast<int64_t>(0.5 * kRate)) << clip.essence;
            }
        }
        EXPECT_EQ(essences, (std::vector<std::string>{"BG1_000_kept.wav"}));
    }
}

// Tracks laid out for a source's channels get its channels or nothing. A source whose reads fail part-way
// is left out with the cause in the per-channel forms (of a region, of a fill's whole source), never
// exported in another form in its place (the rendered block's one channel on the first of its tracks);
// reads that come a few bytes at a time give every channel's essence whole.
TEST(AAFEssenceExport, SourceChannelsOfASourceWhoseReadsFailAreLeftOutWithTheCause)
{
    struct Form {
        const char* name;
        int32_t procMode;
        bool fillVirtual;
        const char* essence;  // without the channel's suffix
        double from, to;      // the stretch of the source it holds (seconds)
    };
    const std::vector<Form> forms = {
        {"per source channel", 0, false, "FX A1_001_wide", 0.25, 0.75},
        {"whole source per channel", 1, true, "FX A1_001_src_wide", 0.0, 2.0},
    };
    struct Disk {
        const char* name;
        std::function<void(const std::string& path)> fault;
        bool fails;
    };
    const std::vector<Disk> disks = {
        {"failing part-way", [](const std::string& path) { FailReadsAt(path, ByteAtSeconds(path, 0.5)); }, true},
        {"7 bytes a read", [](const std::string& path) { ChopReads(path, 7); }, false},
    };
    for (const Form& form : forms) {
        for (const Disk& disk : disks) {
            SCOPED_TRACE(std::string(form.name) + ", " + disk.name);
            AAFScene scene;
            scene.args.aafSourceChannels = true;
            scene.args.withHandles = false;
            scene.args.fillVirtual = form.fillVirtual;
            const std::string kept = scene.Source("kept.wav", 2.0f);
            const std::string wide = scene.Source("wide.wav", 2.0f, 2);
            scene.Layer("kept", kept, 0.5f, 0.25f, 0.5f, 0, 0);
            const int32_t index = scene.Layer("wide", wide, 1.0f, 0.25f, 0.5f, 1, 0);
            scene.layers.back().procMode = form.procMode;
            RenderBlock& block = scene.engine->blocks.back();
            if (form.procMode == 1) block.segments = {{0, block.sampleCount, 0}};
            const std::vector<std::vector<float>> source = ReadChannels(wide);
            ASSERT_EQ(source.size(), 2u);
            scene.AssignGlobalTracks();

            ReadFaultScope faults;
            disk.fault(wide);
            ExportKindReport report;
            ASSERT_TRUE(ExportAAFSession(scene.args, &report));
            const ReadBack r = ReadAAF(scene.SessionFolder() + "/Reel 1.aaf");
            ASSERT_TRUE(r.ok);
            std::vector<std::string> essences;
            for (const ReadSlot& slot : r.slots)
                for (const ReadClip& clip : slot.clips) essences.push_back(clip.essence);
            std::sort(essences.begin(), essences.end());
            const std::string left = std::string(form.essence) + ".L.wav";
            const std::string right = std::string(form.essence) + ".R.wav";
            if (disk.fails) {
                EXPECT_GT(FailedReadCount(), 0);
                EXPECT_EQ(essences, (std::vector<std::string>{"BG1_000_kept.wav"}));
                EXPECT_EQ(FilesUnder(scene.SessionFolder() + "/Audio Files"),
                          (std::vector<std::string>{"BG1_000_kept.wav"}));
                EXPECT_EQ(report.unreadSources, (std::map<int32_t, std::string>{{index, "wide.wav"}}));
                EXPECT_EQ(report.unreadCauses,
                          (std::map<int32_t, std::string>{{index, "could not be read: Input/output error"}}));
                continue;
            }
            EXPECT_TRUE(report.unreadSources.empty());
            EXPECT_EQ(essences, (std::vector<std::string>{"BG1_000_kept.wav", left, right}));
            const auto from = static_cast<std::ptrdiff_t>(form.from * kRate);
            const auto to = static_cast<std::ptrdiff_t>(form.to * kRate);
            for (const auto& [essence, channel] : {std::pair{left, 0}, std::pair{right, 1}}) {
                const std::vector<std::vector<float>> written = ReadChannels(scene.Essence(essence));
                ASSERT_EQ(written.size(), 1u) << essence;
                const std::vector<float>& all = source[static_cast<size_t>(channel)];
                EXPECT_EQ(written[0], std::vector<float>(all.begin() + from, all.begin() + to)) << essence;
            }
        }
    }
}

// No essence is ever shorter than the clips that use it, and no clip is dropped: a source cut short since
// its layer was placed (the layer reaches past the file's end), a pitch that stretches the region, and
// clips snapped to frames, in every form that writes its own essence.
TEST(AAFEssenceExport, NoEssenceIsShorterThanItsClip)
{
    struct Form {
        const char* name;
        bool withHandles, sourceChannels, snap;
        float pitch;
    };
    const std::vector<Form> forms = {
        {"rendered", false, false, false, 0.0f},        {"rendered, snapped", false, false, true, 0.0f},
        {"with handles", true, false, false, 0.0f},     {"with handles, snapped", true, false, true, 0.0f},
        {"with handles, pitched", true, false, false, -3.0f},
        {"source channels", false, true, false, 0.0f},  {"source channels, snapped", false, true, true, 0.0f},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        AAFScene scene;
        scene.args.withHandles = form.withHandles;
        scene.args.handleDuration = 0.25f;
        scene.args.aafSourceChannels = form.sourceChannels;
        scene.args.snapToFrames = form.snap;
        scene.args.frameRate = 24.0f;
        // Files of 1 s: the first layer plays [0.7, 1.5) of its file, which ends at 1.0 (cut short since);
        // the second a block of 1001 samples (not a whole frame); the third lies within its file.
        const std::string cut = scene.Source("cut.wav", 1.0f);
        const std::string whole = scene.Source("whole.wav", 1.0f);
        scene.Layer("cut", cut, 0.5f, 0.7f, 0.8f, 1, 0);
        scene.Layer("odd", whole, 2.0f, 0.1f, 1001.0f / kRate, 1, 1);
        scene.Layer("inside", whole, 3.0f, 0.2f, 0.5f, 2, 0);
        for (LayerResult& layer : scene.layers) layer.pitchShift = form.pitch;
        const ReadBack r = scene.Export();
        ASSERT_TRUE(r.ok);
        std::map<int, int64_t> clipSamples;  // layer index -> the samples of its clips on one track
        for (const ReadSlot& slot : r.slots) {
            for (const ReadClip& clip : slot.clips) {
                const int64_t frames = EssenceFrames(scene.Essence(clip.essence));
                EXPECT_GE(frames, clip.sourceStart + clip.length) << clip.essence;
                EXPECT_GE(clip.length, 1) << clip.essence;
                const int index = std::stoi(clip.essence.substr(clip.essence.find('_') + 1, 3));
                clipSamples[index] = clip.length;
            }
        }
        // Every layer has its clip; one whose source holds all of it is as long as its block (to the frame
        // when snapped, as far as its essence reaches).
        ASSERT_EQ(clipSamples.size(), 3u);
        const int64_t inside = scene.engine->blocks[2].sampleCount;
        EXPECT_NEAR(static_cast<double>(clipSamples[2]), static_cast<double>(inside), form.snap ? kRate / 24.0 / 2.0 + 1 : 0.0);
    }
}
