// Files of the broadcast WAV writers as other tools read them: ffprobe (FFmpeg), exiftool and mediainfo,
// each parsed from its JSON output. scripts/setup installs all three.

#include "export/BroadcastWav.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "model/Json.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"

namespace {

// Runs a tool on one file (the path is single-quoted; TempDir paths hold no quote) and returns its output.
std::string RunTool(const std::string& command, const std::string& path)
{
    // Standard error is dropped so that a tool's warnings cannot mix with the JSON the tests
    // parse.
    return CommandOutput(command + " '" + path + "' 2>/dev/null");
}

// The shell's own "command -v" exits with 0 when the name resolves, so this goes through
// std::system. The name is pasted in unquoted and must be a plain word.
bool HaveTool(const char* name)
{
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string Text(const JsonValue& node) { return std::string(node.text()); }

// One row of the table the three tests share: how to write a file and what the tools must then
// report. The name is both the file's stem and the trace label.
struct WrittenFile {
    const char* name;
    std::function<bool(const std::string& path)> write;
    std::string description;
    std::string timeReference;  // as the tools print it
    int channels;
    std::string ffprobeLayout;  // only a file with a channel mask names its layout; "" for the others
    // The time reference divided by the sample rate, with nine decimals: 66150 / 44100 gives
    // 1.500000000.
    std::string mediainfoDelay;
};

std::vector<WrittenFile> Files()
{
    // Static, because the captureless lambdas below use it and run after Files() has returned.
    static const std::vector<float> tone = [] {
        std::vector<float> s(4800);
        // A ramp that repeats every 100 samples: i = 0 gives -0.5, i = 50 gives 0 and i = 99 gives
        // 0.49.
        for (size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * static_cast<float>((i % 100) / 50.0 - 1.0);
        return s;
    }();
    // Each time reference is the start in seconds times the rate, such as 10.0 * 48000 = 480000.
    // The stereo row's 4800000000 is above 4294967295, so it comes out right only if both 32-bit
    // halves are written and read. The mono row passes no description and expects the default
    // text.
    return {
        {"five_one",
         [](const std::string& p) {
             // Mask 63 sets the six lowest speaker bits, one for each channel, which ffprobe names
             // 5.1.
             return WriteBWFMulti(p, std::vector<std::vector<float>>(6, tone), 63, 48000, 10.0, "Dialog pass", false,
                                  true);
         },
         "Dialog pass", "480000", 6, "5.1", "10.000000000"},
        {"stereo",
         [](const std::string& p) {
             return WriteBWFStereo(p, tone.data(), tone.data(), 4800, 48000, 100000.0, "Stereo mix");
         },
         "Stereo mix", "4800000000", 2, "", "100000.000000000"},
        {"mono",
         [](const std::string& p) { return WriteBWFClipMono(p, tone.data(), 4800, 44100, 1.5, nullptr); },
         "Quorvane export", "66150", 1, "", "1.500000000"},
        {"ambix",
         [](const std::string& p) {
             return WriteBWFMulti(p, std::vector<std::vector<float>>(4, tone), 0x33, 48000, 2.0, "AmbiX", true, true);
         },
         "AmbiX", "96000", 4, "", "2.000000000"},
    };
}

}  // namespace

TEST(ExternalReaders, Ffprobe)
{
    // A missing tool fails the test instead of skipping it.
    ASSERT_TRUE(HaveTool("ffprobe")) << "ffprobe is missing: run scripts/setup";
    TempDir dir;
    for (const WrittenFile& file : Files()) {
        SCOPED_TRACE(file.name);
        const std::string path = dir / (std::string(file.name) + ".wav");
        ASSERT_TRUE(file.write(path));
        const std::string output =
            RunTool("ffprobe -v error -show_entries format_tags:stream=channels,channel_layout,codec_name,sample_rate -of json",
                path);
        const JsonValue root = JsonParseDocument(output);
        const JsonValue& tags = JsonObjectGet(JsonObjectGet(root, "format"), "tags");
        // ffprobe shows the bext description under the tag name "comment".
        EXPECT_EQ(Text(JsonObjectGet(tags, "comment")), file.description) << output;
        EXPECT_EQ(Text(JsonObjectGet(tags, "encoded_by")), "Quorvane");
        EXPECT_EQ(Text(JsonObjectGet(tags, "time_reference")), file.timeReference);
        // An assertion, since the next line takes element 0.
        ASSERT_EQ(JsonArraySize(JsonObjectGet(root, "streams")), 1) << output;
        const JsonValue& stream = JsonArrayAt(JsonObjectGet(root, "streams"), 0);
        EXPECT_EQ(Text(JsonObjectGet(stream, "codec_name")), "pcm_s24le");
        EXPECT_EQ(JsonGetInt(JsonObjectGet(stream, "channels"), 0), file.channels);
        if (!file.ffprobeLayout.empty()) {
            EXPECT_EQ(Text(JsonObjectGet(stream, "channel_layout")), file.ffprobeLayout);
        }
    }
}

TEST(ExternalReaders, Exiftool)
{
    ASSERT_TRUE(HaveTool("exiftool")) << "exiftool is missing: run scripts/setup (libimage-exiftool-perl)";
    TempDir dir;
    for (const WrittenFile& file : Files()) {
        SCOPED_TRACE(file.name);
        const std::string path = dir / (std::string(file.name) + ".wav");
        ASSERT_TRUE(file.write(path));
        // -j asks for JSON, -G1 puts the group before each tag name (hence the "RIFF:" keys) and
        // -a keeps duplicate tags.
        const std::string output = RunTool("exiftool -j -G1 -a", path);
        const JsonValue root = JsonParseDocument(output);
        // exiftool prints an array with one object for each file, even when there is a single
        // file.
        ASSERT_EQ(JsonArraySize(root), 1) << output;
        const JsonValue& tags = JsonArrayAt(root, 0);
        EXPECT_EQ(Text(JsonObjectGet(tags, "RIFF:Description")), file.description) << output;
        EXPECT_EQ(Text(JsonObjectGet(tags, "RIFF:Originator")), "Quorvane");
        // The integer cast makes to_string print the number without decimals; it takes 64 bits
        // because of the stereo row's 4800000000.
        EXPECT_EQ(std::to_string(static_cast<uint64_t>(JsonObjectGet(tags, "RIFF:TimeReference").number())),
                  file.timeReference);
        EXPECT_EQ(JsonGetInt(JsonObjectGet(tags, "RIFF:BWFVersion"), 0), 1);
        EXPECT_FALSE(JsonHasKey(tags, "RIFF:CodingHistory"));
        EXPECT_EQ(JsonGetInt(JsonObjectGet(tags, "RIFF:NumChannels"), 0), file.channels);
        EXPECT_EQ(JsonGetInt(JsonObjectGet(tags, "RIFF:BitsPerSample"), 0), 24);
    }
}

TEST(ExternalReaders, Mediainfo)
{
    ASSERT_TRUE(HaveTool("mediainfo")) << "mediainfo is missing: run scripts/setup";
    TempDir dir;
    for (const WrittenFile& file : Files()) {
        SCOPED_TRACE(file.name);
        const std::string path = dir / (std::string(file.name) + ".wav");
        ASSERT_TRUE(file.write(path));
        const std::string output = RunTool("mediainfo --Output=JSON", path);
        const JsonValue root = JsonParseDocument(output);
        const JsonValue& tracks = JsonObjectGet(JsonObjectGet(root, "media"), "track");
        // The general track and one audio track, in the order the next two lines rely on.
        ASSERT_EQ(JsonArraySize(tracks), 2) << output;
        const JsonValue& general = JsonArrayAt(tracks, 0);
        const JsonValue& audio = JsonArrayAt(tracks, 1);
        EXPECT_EQ(Text(JsonObjectGet(general, "Description")), file.description) << output;
        EXPECT_EQ(Text(JsonObjectGet(general, "Producer")), "Quorvane");
        EXPECT_EQ(Text(JsonObjectGet(JsonObjectGet(general, "extra"), "bext_Version")), "1");
        EXPECT_FALSE(JsonHasKey(general, "Encoded_Library_Settings"));  // where it shows a coding history
        // mediainfo turns the time reference into the stream's delay in seconds.
        EXPECT_EQ(Text(JsonObjectGet(audio, "Delay")), file.mediainfoDelay);
        EXPECT_EQ(Text(JsonObjectGet(audio, "Channels")), std::to_string(file.channels));
        EXPECT_EQ(Text(JsonObjectGet(audio, "BitDepth")), "24");
        // Sample frames, not samples summed over the channels: each row writes 4800, the length of
        // the tone.
        EXPECT_EQ(Text(JsonObjectGet(audio, "SamplingCount")), "4800");
    }
}
