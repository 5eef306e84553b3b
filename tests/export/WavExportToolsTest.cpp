// The WAV kinds as other tools read them: ffprobe for the layouts and the sample format, ffmpeg's ebur128
// filter for the mixdown's loudness, exiftool for every file's description and time reference.

#include "export/WavExport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/Json.h"
#include "tests/export/ExportScene.h"

namespace {

using namespace export_scene;

// Only standard output is returned, and the exit status is not looked at. A tool that can't start
// or fails early shows up as empty or cut-off text, so callers have to check the output before
// they index into it.
std::string RunTool(const std::string& command)
{
    std::string output;
    std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    // The buffer is not null-terminated, so each append takes the count fread returned.
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    pclose(pipe);
    return output;
}

// `command -v` is built into the shell, which std::system starts. It exits with 0 when the name
// can be run.
bool HaveTool(const char* name)
{
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Paths of the tests' temporary folders hold no single quote.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string Text(const JsonValue& node) { return std::string(node.text()); }

// A timeline with a block in each group, on the first lane, and one more FX A clip.
void Fill(ExportScene& scene)
{
    // The last block to end is the room, at 0.5 + 3 = 3.5 s, inside the 4 s timeline. The starts
    // 0.5, 1.25 and 2.0 reappear in the exiftool test's table, so change both together.
    scene.totalDuration = 4.0f;
    scene.Add("room", 0.5f, Noise(3 * kRate, 0.1f, 1), 0, 0, Noise(3 * kRate, 0.1f, 2));
    scene.Add("door", 1.25f, Noise(kRate, 0.2f, 3), 1);
    scene.Add("whoosh", 2.0f, Noise(kRate, 0.2f, 4), 2, 0, Noise(kRate, 0.2f, 5));
    scene.engine->blocks[2].azimuth = 0.8f;
}

TEST(WavExportTools, FfprobeReadsTheLayoutsOfTheMixdown)
{
    // A missing tool fails the test instead of skipping it. Without this check, RunTool's empty
    // text would fail later as a puzzling JSON mismatch.
    ASSERT_TRUE(HaveTool("ffprobe")) << "ffprobe is missing: run scripts/setup";
    struct Case {
        int32_t layout;
        int channels;
        const char* channelLayout;  // empty: a plain file that names none
    };
    // Each layout gets a fresh scene, because all four exports write the same "Reel 1.wav".
    for (const Case& c : {Case{0, 2, ""}, Case{1, 6, "5.1"}, Case{2, 12, ""}, Case{3, 4, ""}}) {
        ExportScene scene;
        Fill(scene);
        WavExportOptions options;
        options.kind = 0;
        options.layout = c.layout;
        options.spatialAmount = 0.5f;
        ASSERT_EQ(scene.Export(options), 1) << c.layout;
        const std::string output = RunTool("ffprobe -v error -show_entries stream=channels,channel_layout,codec_name -of json " +
                                       Quoted(scene.Path("Reel 1.wav")));
        const JsonValue root = JsonParseDocument(output);
        // Empty or broken ffprobe output stops here, before element 0 is read.
        ASSERT_EQ(JsonArraySize(JsonObjectGet(root, "streams")), 1) << output;
        const JsonValue& stream = JsonArrayAt(JsonObjectGet(root, "streams"), 0);
        EXPECT_EQ(Text(JsonObjectGet(stream, "codec_name")), "pcm_s24le") << output;
        EXPECT_EQ(JsonGetInt(JsonObjectGet(stream, "channels"), 0), c.channels) << output;
        if (c.channelLayout[0] != 0) {
            EXPECT_EQ(Text(JsonObjectGet(stream, "channel_layout")), c.channelLayout);
        }
        const wav_chunks::FmtFields fmt = wav_chunks::ReadFmt(wav_chunks::ReadWav(scene.Path("Reel 1.wav")));
        // 0xFFFE is the WAVE_FORMAT_EXTENSIBLE tag, whose chunk has the channel mask that names
        // 5.1; 1 is plain PCM.
        EXPECT_EQ(fmt.tag, c.layout == 1 ? 0xFFFE : 1) << c.layout;  // only 5.1 is extensible
    }
}

TEST(WavExportTools, Ebur128ReadsTheNormalisedStereoMixdownAtItsTarget)
{
    ASSERT_TRUE(HaveTool("ffmpeg")) << "ffmpeg is missing: run scripts/setup";
    ExportScene scene;
    Fill(scene);
    WavExportOptions options;
    options.kind = 0;
    options.lufsEnabled = true;
    options.lufsTarget = -23.0f;
    ASSERT_EQ(scene.Export(options), 1);
    const auto mix = ReadChannels(scene.Path("Reel 1.wav"));
    // This is the largest absolute sample over all channels. Had the limiter lowered peaks, the
    // loudness would drift from the target for reasons unrelated to the normalising.
    float peak = 0.0f;
    for (const auto& ch : mix) {
        for (float v : ch) peak = std::max(peak, std::fabs(v));
    }
    ASSERT_LT(peak, 0.84f) << "the limiter must leave this material alone";
    // The last integrated value the filter prints is the whole file's.
    const std::string output = RunTool("ffmpeg -nostats -hide_banner -i " + Quoted(scene.Path("Reel 1.wav")) +
                                   " -af ebur128=metadata=1,ametadata=mode=print:key=lavfi.r128.I:file=- -f null -");
    const size_t at = output.rfind("lavfi.r128.I=");
    ASSERT_NE(at, std::string::npos) << output;
    // "lavfi.r128.I=" is 13 characters long, and strtod stops at the end of the line:
    // "lavfi.r128.I=-23.05" gives -23.05, inside the 0.2 tolerance.
    const double loudness = std::strtod(output.c_str() + at + 13, nullptr);
    EXPECT_NEAR(loudness, -23.0, 0.2) << output.substr(at);
}

TEST(WavExportTools, ExiftoolReadsEveryFilesDescriptionAndTimeReference)
{
    ASSERT_TRUE(HaveTool("exiftool")) << "exiftool is missing: run scripts/setup (libimage-exiftool-perl)";
    ExportScene scene;
    Fill(scene);
    const double offset = 3600.0;
    // All four kinds export into the one scene, so their files are there together for the single
    // exiftool run below.
    for (int32_t kind : {0, 1, 2, 3}) {
        WavExportOptions options;
        options.kind = kind;
        options.timeOffset = offset;
        options.reverbStem = true;
        options.reverb = &scene.reverb;
        ASSERT_GT(scene.Export(options), 0) << kind;
    }
    struct Expected {
        const char* file;
        const char* description;
        // Seconds from the start of the timeline: 0 for mixdown, stems and tracks, the block's own
        // start for clips.
        double start;
    };
    const std::vector<Expected> files = {
        {"Reel 1.wav", "Reel 1", 0.0},
        {"Reel 1 - BG.wav", "Reel 1 - BG", 0.0},
        {"Reel 1 - FX A.wav", "Reel 1 - FX A", 0.0},
        {"Reel 1 - FX B.wav", "Reel 1 - FX B", 0.0},
        {"Reel 1 - Reverb.wav", "Reel 1 - Reverb", 0.0},
        {"Tracks/Reel 1 - BG 01.wav", "BG 01", 0.0},
        {"Tracks/Reel 1 - FX A 01.wav", "FX A 01", 0.0},
        {"Tracks/Reel 1 - FX B 01.wav", "FX B 01", 0.0},
        {"Clips/Reel 1 - room.wav", "room", 0.5},
        {"Clips/Reel 1 - door.wav", "door", 1.25},
        {"Clips/Reel 1 - whoosh.wav", "whoosh", 2.0},
    };
    // One exiftool run over every file (a perl start per file costs more than the reading): its answers
    // come in the order of the files given, each naming its file.
    std::string command = "exiftool -j -G1 -a";
    // -j prints JSON, -G1 puts the group before each tag, as in "RIFF:Description", and -a keeps
    // duplicate tags.
    for (const Expected& e : files) command += " " + Quoted(scene.Path(e.file));
    const std::string output = RunTool(command);
    const JsonValue root = JsonParseDocument(output);
    ASSERT_EQ(JsonArraySize(root), static_cast<int32_t>(files.size())) << output;
    for (size_t i = 0; i < files.size(); ++i) {
        const Expected& e = files[i];
        const JsonValue& tags = JsonArrayAt(root, static_cast<int64_t>(i));
        // Rows are matched to the table by position, so a mismatch stops the test before tags are
        // compared with another file's values.
        ASSERT_EQ(Text(JsonObjectGet(tags, "SourceFile")), scene.Path(e.file));
        EXPECT_EQ(Text(JsonObjectGet(tags, "RIFF:Description")), e.description) << e.file;
        // The time reference counts samples. For the door at a rate of 48000 it would be (3600 +
        // 1.25) * 48000 = 172860000.
        EXPECT_EQ(static_cast<uint64_t>(JsonObjectGet(tags, "RIFF:TimeReference").number()),
                  static_cast<uint64_t>((offset + e.start) * kRate))
            << e.file;
    }
}

}  // namespace
