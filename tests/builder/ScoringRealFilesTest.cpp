// Scoring sound files that sox wrote and the library's analysis measured: the keyword rules over real
// names, bans and likes, and the weight steering between a low rumble and a bright hiss.

#include "builder/Scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

#include "library/SoundFileAnalysis.h"
#include "model/Project.h"
#include "support/TempDir.h"

namespace {

// Each test starts from a fresh fixture, whose setup renders the table of recipes into a temporary
// directory, analyses every file and builds a list of pointers to the records. The tests pass that
// list through one scoring helper, so only the weight, the keywords and the project's bans and
// likes vary. Results point back at the same records, which lets a test find a file by its
// address. Without sox on the path, setup skips the test before its body runs.
bool SoxAvailable() {
    return std::system("command -v sox >/dev/null 2>&1") == 0;
}

// The name supplies the words that the keyword rules see, and the effects decide the spectrum that
// the analysis measures.
struct SoxFile {
    const char* name;
    const char* effects;  // after "sox -R -n -r 48000 -b 16 -c 1 <file>"
};

// The door files share one kind of noise (pink noise, band-limited the same way), so one weight
// keeps them all inside the brightness window; the others differ in spectrum.
const SoxFile kFiles[] = {
    {"Door_Slam_01.wav", "synth 0.6 pinknoise fade q 0.005 0.6 0.4 vol 0.8"},
    {"doors_creak.wav", "synth 1.5 pinknoise tremolo 7 60 vol 0.6"},
    {"trapdoor_open.wav", "synth 1.2 pinknoise fade q 0.2 1.2 0.3 vol 0.7"},
    {"doorbell_ring.wav", "synth 1.0 pinknoise tremolo 3 40 vol 0.7"},
    {"metal_door_hit.wav", "synth 0.8 pinknoise fade q 0.002 0.8 0.6 vol 0.9"},
    {"wind_room_tone.wav", "synth 3 pinknoise highpass 300 lowpass 1500 vol 0.7"},
    {"low_rumble.wav", "synth 2 brownnoise lowpass 400 vol 0.9"},
    {"bright_hiss.wav", "synth 2 whitenoise highpass 2500 vol 0.5"},
    {"tone_200.wav", "synth 1.5 sine 200 vol 0.5"},
    {"tone_3000.wav", "synth 1.5 sine 3000 vol 0.5"},
    {"noise_burst_a.wav", "synth 0.3 whitenoise lowpass 3000 fade q 0.001 0.3 0.25 vol 0.8"},
    {"noise_burst_b.wav", "synth 0.4 whitenoise bandpass 1500 500 fade q 0.001 0.4 0.3 vol 0.8"},
};

class ScoringRealFilesTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in here also keeps the test body from running, so the tests can
    // rely on one record per table entry.
    void SetUp() override {
        if (!SoxAvailable()) GTEST_SKIP() << "sox (Debian package sox) is not installed";
        for (const SoxFile& f : kFiles) {
            const std::string path = temp / f.name;
            // The quotes keep a path with spaces in one piece, while the effects stay unquoted so
            // that the shell splits them into separate arguments. With -R sox seeds its noise the
            // same way on each run, which keeps the measured values repeatable.
            const std::string command = "sox -R -n -r 48000 -b 16 -c 1 '" + path + "' " + f.effects + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            LibraryFile file;
            ASSERT_TRUE(AnalyseSoundFile(path, &file, nullptr)) << path;
            files.push_back(std::move(file));
        }
        // The pointers are taken only once the vector is full, because a push_back that
        // reallocates would leave earlier ones dangling. For the same reason nothing may be added
        // to the records afterwards.
        for (const LibraryFile& f : files) candidates.push_back(&f);
        project = std::make_unique<Project>();
    }

    // An unknown stem fails the test but does not stop it: the first record is returned so that
    // the reference stays valid.
    const LibraryFile& File(const std::string& stem) const {
        for (const LibraryFile& f : files) {
            if (f.stem == stem) return f;
        }
        ADD_FAILURE() << "no file " << stem;
        return files.front();
    }

    // The limit of 32 exceeds the twelve files, so a missing file was rejected and not cut off. No
    // occupied bands are given, and the negative descriptor target leaves out the variety term.
    std::vector<ScoredCandidate> Score(float weight, const char* keywords) const {
        return ScoreCandidates(*project, candidates, weight, 1.0f, 0, SplitTokens(keywords), 32, 0.5f, nullptr,
                               -1.0f, 0);
    }

    // A set drops the order, so callers compare only which files came back.
    static std::set<std::string> Stems(const std::vector<ScoredCandidate>& result) {
        std::set<std::string> stems;
        for (const ScoredCandidate& r : result) stems.insert(r.file->stem);
        return stems;
    }

    // A weight whose brightness window is centred on the door files' mean brightness.
    float DoorWeight() const {
        float sum = 0.0f;
        int count = 0;
        for (const LibraryFile& f : files) {
            // The search is case-sensitive, so both spellings are needed to include Door_Slam_01.
            if (f.stem.find("door") != std::string::npos || f.stem.find("Door") != std::string::npos) {
                sum += f.brightness;
                ++count;
            }
        }
        return std::clamp((sum / static_cast<float>(count) - 0.1f) / 0.8f, 0.0f, 1.0f);
    }

    TempDir temp;
    std::vector<LibraryFile> files;
    std::vector<const LibraryFile*> candidates;
    std::unique_ptr<Project> project;
};

TEST_F(ScoringRealFilesTest, KeywordPatternsOverRealNames) {
    const float weight = DoorWeight();
    for (const LibraryFile& f : files) {
        if (f.stem.find("oor") == std::string::npos) continue;
        // A file further than 0.4 from the centre scores 0 whatever its name, and would then be
        // missing below for a reason that has nothing to do with keywords.
        ASSERT_LE(std::fabs(f.brightness - (0.8f * weight + 0.1f)), 0.4f) << f.stem << " outside the window";
    }
    struct Case {
        const char* keywords;
        std::set<std::string> expected;
    };
    // Without a star the word must stand alone, so "door" misses doors_creak. A star at the end
    // admits doorbell, one in front admits trapdoor. "+zz" expects nothing at all, since files
    // that the keywords reject do not serve as the fallback entry.
    const Case cases[] = {
        {"+door", {"Door_Slam_01", "metal_door_hit"}},
        {"+door*", {"Door_Slam_01", "metal_door_hit", "doors_creak", "doorbell_ring"}},
        {"+*door", {"Door_Slam_01", "metal_door_hit", "trapdoor_open"}},
        {"+*door*", {"Door_Slam_01", "metal_door_hit", "doors_creak", "doorbell_ring", "trapdoor_open"}},
        {"+door -metal", {"Door_Slam_01"}},
        {"+zz", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keywords);
        EXPECT_EQ(Stems(Score(weight, c.keywords)), c.expected);
    }
}

TEST_F(ScoringRealFilesTest, BansAndLikes) {
    const float weight = DoorWeight();
    const LibraryFile& slam = File("Door_Slam_01");
    const LibraryFile& hit = File("metal_door_hit");
    const auto before = Score(weight, "+door*");
    ASSERT_TRUE(Stems(before).count("metal_door_hit"));
    float unliked = 0.0f;
    for (const ScoredCandidate& r : before) {
        if (r.file == &slam) unliked = r.score;
    }
    // Also catches a slam missing from the list, which would leave 0 here. A score above 5 means
    // it is a regular result and not the fallback entry.
    ASSERT_GT(unliked, 5.0f);

    // Paths and identities are parallel lists, one entry in each per ban. The empty identity
    // leaves the path as the only thing that can match.
    project->bannedFiles = {hit.path};
    project->bannedFileIds = {""};
    for (const char* keywords : {"", "+door", "+door*", "metal"}) {
        SCOPED_TRACE(keywords);
        EXPECT_FALSE(Stems(Score(weight, keywords)).count("metal_door_hit"));
    }
    // By identity alone, under another path.
    ASSERT_FALSE(hit.fileId.empty());
    project->bannedFiles = {"/elsewhere/renamed.wav"};
    project->bannedFileIds = {hit.fileId};
    EXPECT_FALSE(Stems(Score(weight, "+door")).count("metal_door_hit"));

    project->bannedFiles.clear();
    project->bannedFileIds.clear();
    project->likesEnabled = true;
    // Likes count only when they are enabled and this number is above zero.
    project->likedCount = 1;
    project->likedFiles = {slam.path};
    bool found = false;
    for (const ScoredCandidate& r : Score(weight, "+door*")) {
        if (r.file == &slam) {
            found = true;
            // A liked file gets the factor alone and no profile bonus, so an unliked 40 would
            // become exactly 60.
            EXPECT_FLOAT_EQ(r.score, 1.5f * unliked);
        }
    }
    // Without this the loop would pass if the slam had dropped out of the results.
    EXPECT_TRUE(found);
}

// Weight 0 centres the window on brightness 0.1 and weight 1 on 0.9. Results are sorted by falling
// score, so the front entry is the best match.
TEST_F(ScoringRealFilesTest, WeightSteersBetweenRumbleAndHiss) {
    const auto low = Score(0.0f, "");
    const auto high = Score(1.0f, "");
    ASSERT_FALSE(low.empty());
    ASSERT_FALSE(high.empty());
    EXPECT_EQ(low.front().file->stem, "low_rumble");
    EXPECT_EQ(high.front().file->stem, "bright_hiss");
}

}  // namespace
