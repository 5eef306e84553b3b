// Candidate scoring: the keyword rules, the brightness window, the variety term, bans, likes, the
// fallback entry, the order of the result, and the repetition factor.

#include "builder/Scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "ScoringFixtures.h"
#include "model/Project.h"

using scoring_test::FileForWeight;

namespace {

std::vector<const LibraryFile*> Pointers(const std::vector<LibraryFile>& files) {
    std::vector<const LibraryFile*> list;
    for (const LibraryFile& f : files) list.push_back(&f);
    return list;
}

float Score(const LibraryFile& file, float weight, const std::vector<KeywordToken>& sets,
            float descriptorTarget = -1.0f, int32_t descriptorCount = 0) {
    return ScoreCandidate(file, weight, 1.0f, 0, sets, 0.5f, nullptr, descriptorTarget, descriptorCount);
}

std::vector<ScoredCandidate> ScoreAll(const Project& project, const std::vector<LibraryFile>& files, float weight,
                                      const std::vector<KeywordToken>& sets, int32_t maxCount = 20) {
    return ScoreCandidates(project, Pointers(files), weight, 1.0f, 0, sets, maxCount, 0.5f, nullptr, -1.0f, 0);
}

TEST(ScoreCandidateTest, BrightnessWindowIsClosedAtFourTenths) {
    const float weight = 0.5f;
    const float centre = 0.8f * weight + 0.1f;
    struct Case {
        const char* name;
        std::vector<KeywordToken> sets;
    };
    const Case cases[] = {{"no keywords", {}}, {"keywords", {{"hit", 0}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryFile file = FileForWeight("hit_01", weight);
        file.brightness = centre - 0.4f;
        ASSERT_EQ(std::fabs(file.brightness - centre), 0.4f);
        EXPECT_GT(Score(file, weight, c.sets), 0.0f);
        // A hair more: the nearest brightness whose distance rounds above 0.4.
        while (!(std::fabs(file.brightness - centre) > 0.4f)) {
            file.brightness = std::nextafter(file.brightness, -1.0f);
        }
        ASSERT_LT(std::fabs(file.brightness - centre), 0.4f + 1e-6f);
        EXPECT_EQ(Score(file, weight, c.sets), 0.0f);
    }
}

TEST(ScoreCandidateTest, RequiredAndExcludedSets) {
    struct Case {
        const char* stem;
        std::string keywords;
        std::vector<KeywordToken> sets;
        bool kept;
    };
    const Case cases[] = {
        {"doorbell_ring", "", {{"door", 1}}, false},
        {"doorbell_ring", "", {{"door*", 1}}, true},
        {"bell_ring", "front door", {{"door", 1}}, true},  // a match in the keywords is enough
        {"Door_Slam_01", "", {{"door", 1}, {"metal", 2}}, true},
        {"metal_door_hit", "", {{"door", 1}, {"metal", 2}}, false},
        {"wood_hit", "metal", {{"metal", 2}}, false},
        {"wood_hit", "", {{"z", 1}}, false},  // a required one-character word never matches
        {"wood_hit", "", {{"z", 0}}, true},   // a plain one does not reject
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        LibraryFile file = FileForWeight(c.stem, 0.5f);
        file.keywords = c.keywords;
        EXPECT_EQ(Score(file, 0.5f, c.sets) > 0.0f, c.kept);
    }
}

TEST(ScoreCandidateTest, ClassifyKeywordSetPrefersTheStem) {
    LibraryFile file = FileForWeight("Door_Slam", 0.5f);
    file.path = "/sfx/Wood Library/Door_Slam.wav";
    file.description = "heavy oak";
    file.keywords = "Slam Impact";
    EXPECT_EQ(ClassifyKeywordSet(file, {"door", 0}), 3);
    EXPECT_EQ(ClassifyKeywordSet(file, {"wood", 0}), 2);  // in the path
    EXPECT_EQ(ClassifyKeywordSet(file, {"oak", 0}), 2);   // in the description
    EXPECT_EQ(ClassifyKeywordSet(file, {"impact", 0}), 2);
    EXPECT_EQ(ClassifyKeywordSet(file, {"glass", 0}), 0);
    EXPECT_EQ(ClassifyKeywordSet(file, {"D", 0}), 0);
}

TEST(ScoreCandidateTest, OnlyExcludedSetsTakeFifteenPercent) {
    // The file sits exactly where the weight wants it (M = B = 1), so with keyword sets the final factor
    // is 1 and a stem match (C = 50) only adds 50 to the same running score.
    const LibraryFile file = FileForWeight("door_slam", 0.3f);
    const float matched = Score(file, 0.3f, {{"door", 0}});
    const float excludedOnly = Score(file, 0.3f, {{"metal", 2}});
    const float twoExcluded = Score(file, 0.3f, {{"metal", 2}, {"glass", 2}});
    ASSERT_GT(matched, 50.0f);
    EXPECT_NEAR(excludedOnly, 0.15f * (matched - 50.0f), 1e-3f);
    EXPECT_FLOAT_EQ(twoExcluded, excludedOnly);
    // A plain word that matches nothing also leaves C at 0.
    EXPECT_FLOAT_EQ(Score(file, 0.3f, {{"metal", 2}, {"glass", 0}}), excludedOnly);
}

TEST(ScoreCandidateTest, VarietyTermWithOneAndTwoChosenSounds) {
    const LibraryFile file = FileForWeight("rain_soft", 0.6f);
    const float own = DescriptorScore(file);
    const float plain = Score(file, 0.6f, {});
    ASSERT_GT(plain, 0.0f);
    // Without keywords the final factor of a perfectly placed file is 1: the bonus shows as it is.
    const float far = own > 0.5f ? own - 0.5f : own + 0.5f;
    EXPECT_NEAR(Score(file, 0.6f, {}, far, 1) - plain, 12.0f, 1e-3f);
    // Close to the chosen sounds: one chosen sound adds nothing and never takes 30 %.
    EXPECT_FLOAT_EQ(Score(file, 0.6f, {}, own, 1), plain);
    EXPECT_NEAR(Score(file, 0.6f, {}, own, 2), 0.7f * plain, 1e-4f);
    EXPECT_NEAR(Score(file, 0.6f, {}, own + 0.1f, 2), 0.7f * (plain + 12.0f * 0.2f), 1e-3f);
    // A negative target leaves the term out whatever the count.
    EXPECT_FLOAT_EQ(Score(file, 0.6f, {}, -1.0f, 5), plain);
}

TEST(ScoreCandidateTest, DescriptorScoreOrdersNoiseAboveTone) {
    LibraryFile noise = FileForWeight("noise", 0.5f);
    noise.harmonicity = 0.0f;
    noise.flatness = 0.9f;
    noise.zeroCrossingRate = 0.8f;
    LibraryFile tone = FileForWeight("tone", 0.5f);
    tone.harmonicity = 0.95f;
    tone.flatness = 0.02f;
    tone.zeroCrossingRate = 0.05f;
    tone.pitchConfidence = 0.9f;
    EXPECT_GT(DescriptorScore(noise), 0.8f);
    EXPECT_LT(DescriptorScore(tone), 0.2f);
    tone.harmonicity = 5.0f;  // out-of-range descriptors stay within 0..1
    EXPECT_EQ(DescriptorScore(tone), 0.0f);
}

class ScoreCandidatesTest : public ::testing::Test {
protected:
    std::unique_ptr<Project> project = std::make_unique<Project>();
};

TEST_F(ScoreCandidatesTest, BannedFilesNeverComeBack) {
    std::vector<LibraryFile> files = {FileForWeight("a", 0.5f), FileForWeight("b", 0.5f), FileForWeight("c", 0.5f)};
    files[1].fileId = "00000000000000bb";
    // Hundreds of bans, among them one path and one identity of the list.
    for (int i = 0; i < 300; ++i) {
        project->bannedFiles.push_back("/other/" + std::to_string(i) + ".wav");
        project->bannedFileIds.push_back("");
    }
    project->bannedFiles.push_back(files[0].path);
    project->bannedFileIds.push_back("");
    project->bannedFiles.push_back("/moved/b.wav");
    project->bannedFileIds.push_back(files[1].fileId);
    const auto result = ScoreAll(*project, files, 0.5f, {});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].file, &files[2]);

    project->bannedFiles.push_back(files[2].path);
    project->bannedFileIds.push_back("");
    EXPECT_TRUE(ScoreAll(*project, files, 0.5f, {}).empty()) << "every candidate banned gives nothing";
    // An empty identity on a file never matches an empty identity in the list.
    project->bannedFiles = {"/x.wav"};
    project->bannedFileIds = {""};
    EXPECT_EQ(ScoreAll(*project, files, 0.5f, {}).size(), 3u);
}

TEST_F(ScoreCandidatesTest, NothingAboveFiveGivesTheBestOnceAtLeastOneHundredth) {
    // Excluded-only sets take 15 %, a far brightness takes the rest: every score is positive but below 5.
    std::vector<LibraryFile> files;
    for (float offset : {0.33f, 0.31f, 0.35f}) {
        LibraryFile file = FileForWeight("low_" + std::to_string(files.size()), 0.5f);
        file.brightness = 0.5f - offset;
        files.push_back(file);
    }
    const std::vector<KeywordToken> sets = {{"metal", 2}};
    float best = -1.0f;
    size_t bestIndex = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const float s = Score(files[i], 0.5f, sets);
        ASSERT_GT(s, 0.0f);
        ASSERT_LE(s, 5.0f);
        if (s > best) {
            best = s;
            bestIndex = i;
        }
    }
    auto result = ScoreAll(*project, files, 0.5f, sets);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].file, &files[bestIndex]);
    EXPECT_FLOAT_EQ(result[0].score, std::max(0.01f, best));

    // Every candidate outside the brightness window: still one entry, the first, at 0.01.
    for (LibraryFile& file : files) file.brightness = 0.95f;
    result = ScoreAll(*project, files, 0.1f, {});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].file, &files[0]);
    EXPECT_FLOAT_EQ(result[0].score, 0.01f);
}

TEST_F(ScoreCandidatesTest, KeywordRejectionsNeverStandIn) {
    std::vector<LibraryFile> files = {FileForWeight("Door_Slam", 0.5f), FileForWeight("metal_clang", 0.5f),
                                      FileForWeight("wind_gust", 0.5f)};
    struct Case {
        const char* text;
        std::vector<const LibraryFile*> expected;
    };
    const Case cases[] = {
        {"+zz", {}},
        {"+z", {}},
        {"+door", {&files[0]}},
        {"-metal -door -wind", {}},
        {"+door -door", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = ScoreAll(*project, files, 0.5f, SplitTokens(c.text));
        std::vector<const LibraryFile*> got;
        for (const ScoredCandidate& r : result) got.push_back(r.file);
        EXPECT_EQ(got, c.expected);
    }
    // "-metal" over a library of metal sounds only: nothing, not the least bad metal sound.
    std::vector<LibraryFile> metal = {FileForWeight("metal_a", 0.5f), FileForWeight("metal_b", 0.5f)};
    EXPECT_TRUE(ScoreAll(*project, metal, 0.5f, SplitTokens("-metal")).empty());
    // A file that the keywords accept but the brightness window rejects still stands in.
    std::vector<LibraryFile> dark = {FileForWeight("metal_dark", 0.5f)};
    dark[0].brightness = 0.05f;
    const auto standIn = ScoreAll(*project, dark, 0.9f, SplitTokens("+metal"));
    ASSERT_EQ(standIn.size(), 1u);
    EXPECT_FLOAT_EQ(standIn[0].score, 0.01f);
}

TEST_F(ScoreCandidatesTest, LikedFileTakesExactlyHalfAgainAndNoProfileBonus) {
    std::vector<LibraryFile> files = {FileForWeight("liked", 0.5f), FileForWeight("twin", 0.5f)};
    const float unliked = Score(files[0], 0.5f, {});
    ASSERT_GT(unliked, 5.0f);
    ASSERT_FLOAT_EQ(Score(files[1], 0.5f, {}), unliked);
    // The profile equals both files' descriptors: the one not liked gets the full 15 points.
    float p[5];
    float sum = 0.0f;
    for (float e : files[0].bandEnergy) sum += e;
    for (int i = 0; i < 5; ++i) p[i] = files[0].bandEnergy[static_cast<size_t>(i)] / sum;
    project->likedBandMeans = {p[0], p[1], p[2], p[3], p[4]};
    project->likedDescriptorMeans = {files[0].weight, files[0].zeroCrossingRate, files[0].flatness};
    project->likedFiles = {files[0].path};
    project->likesEnabled = true;

    struct Case {
        int32_t likedCount;
        bool enabled;
        float liked;
        float twin;
    };
    const Case cases[] = {
        {1, true, 1.5f * unliked, unliked + 15.0f},
        {0, true, unliked, unliked},
        {3, false, unliked, unliked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.likedCount);
        project->likedCount = c.likedCount;
        project->likesEnabled = c.enabled;
        const auto result = ScoreAll(*project, files, 0.5f, {});
        ASSERT_EQ(result.size(), 2u);
        for (const ScoredCandidate& r : result) {
            EXPECT_NEAR(r.score, r.file == &files[0] ? c.liked : c.twin, 1e-3f);
        }
    }
}

TEST_F(ScoreCandidatesTest, ResultIsSortedCutAndTiesKeepCandidateOrder) {
    std::vector<LibraryFile> files;
    for (int i = 0; i < 12; ++i) {
        files.push_back(FileForWeight("f" + std::to_string(i), 0.5f));
        files.back().brightness = 0.5f + 0.02f * static_cast<float>(i % 6);  // pairs of equal scores
    }
    auto all = ScoreAll(*project, files, 0.5f, {}, 100);
    ASSERT_EQ(all.size(), files.size()) << "maxCount above the kept count returns the whole list";
    for (size_t i = 1; i < all.size(); ++i) {
        ASSERT_GE(all[i - 1].score, all[i].score);
        if (all[i - 1].score == all[i].score) {
            EXPECT_LT(all[i - 1].file, all[i].file) << "equal scores keep candidate order";
        }
    }
    const auto top = ScoreAll(*project, files, 0.5f, {}, 5);
    ASSERT_EQ(top.size(), 5u);
    for (size_t i = 0; i < top.size(); ++i) {
        EXPECT_EQ(top[i].file, all[i].file);
        EXPECT_EQ(top[i].score, all[i].score);
    }
    // The reversed list reverses the order within each pair of equal scores.
    std::vector<const LibraryFile*> reversed = Pointers(files);
    std::reverse(reversed.begin(), reversed.end());
    const auto back = ScoreCandidates(*project, reversed, 0.5f, 1.0f, 0, {}, 100, 0.5f, nullptr, -1.0f, 0);
    ASSERT_EQ(back.size(), all.size());
    EXPECT_EQ(back[0].file, all[1].file);
    EXPECT_EQ(back[1].file, all[0].file);
    EXPECT_TRUE(ScoreAll(*project, files, 0.5f, {}, 0).empty());
    EXPECT_TRUE(ScoreCandidates(*project, {}, 0.5f, 1.0f, 0, {}, 10, 0.5f, nullptr, -1.0f, 0).empty());
}

TEST_F(ScoreCandidatesTest, OccupiedBandsFavourTheFreeBands) {
    // The bands of a middling weight are taken: a sound that fills the low band fits better beside them
    // than one that piles onto the middle.
    const LibraryFile low = FileForWeight("low", 0.2f);
    const LibraryFile mid = FileForWeight("mid", 0.5f);
    const float occupied[5] = {0.05f, 0.4f, 1.0f, 0.4f, 0.05f};
    auto score = [&](const LibraryFile& f, const float* occ) {
        return ScoreCandidate(f, 0.35f, 1.0f, 0, {}, 0.5f, occ, -1.0f, 0);
    };
    EXPECT_GT(score(low, occupied) - score(low, nullptr), score(mid, occupied) - score(mid, nullptr));
}

TEST(RepetitionFactorTest, Table) {
    const std::vector<SoundUse> none;
    auto use = [](const char* path, float start, uint64_t group = 0) { return SoundUse{path, 0.0f, 1.0f, start, group}; };
    struct Case {
        const char* name;
        std::vector<SoundUse> eventUses;
        std::vector<SoundUse> projectUses;
        uint64_t groupId;
        float expected;
    };
    const Case cases[] = {
        {"unused", {}, {use("/b.wav", 10.0f)}, 0, 1.0f},
        {"nothing placed yet", {}, {}, 0, 1.0f},
        {"once 2 s away", {}, {use("/a.wav", 12.0f)}, 0, 0.075f},
        {"once 4 s away", {}, {use("/a.wav", 6.0f)}, 0, 0.15f},
        {"once 11 s away", {}, {use("/a.wav", 21.0f)}, 0, 0.375f},
        {"twice, nearest 20 s", {}, {use("/a.wav", 30.0f), use("/a.wav", 40.0f)}, 0, 0.5f},
        {"four times, nearest 20 s",
         {},
         {use("/a.wav", 30.0f), use("/a.wav", 40.0f), use("/a.wav", -30.0f), use("/a.wav", 90.0f)},
         0,
         0.3f},
        {"same event", {use("/a.wav", 100.0f)}, {}, 0, 0.0f},
        {"sibling of the same group in the event", {use("/a_R.wav", 10.0f, 7)}, {}, 7, 0.0f},
        {"other group in the event", {use("/a_R.wav", 10.0f, 8)}, {}, 7, 1.0f},
        {"ungrouped file beside ungrouped uses", {use("/c.wav", 10.0f, 0)}, {}, 0, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(RepetitionFactor("/a.wav", c.eventUses, c.projectUses, 10.0f, c.groupId), c.expected);
    }
}

}  // namespace

namespace {

// Bans are looked up only for the entries that reach the result and for the stand-in; the result must
// be the one that dropping the banned files first gives.
TEST(ScoreCandidatesBansTest, SameResultAsDroppingBannedFilesFirst) {
    std::vector<LibraryFile> files;
    for (int i = 0; i < 40; ++i) {
        files.push_back(FileForWeight("f" + std::to_string(i), 0.5f));
        files.back().brightness = 0.5f + 0.01f * static_cast<float>((i * 7) % 40);  // scores fall with distance
        files.back().fileId = "00000000000000" + std::to_string(10 + i);
    }
    auto all = std::make_unique<Project>();
    const auto ranked = ScoreCandidates(*all, Pointers(files), 0.5f, 1.0f, 0, {}, 100, 0.5f, nullptr, -1.0f, 0);
    ASSERT_GT(ranked.size(), 10u);
    struct Case {
        const char* name;
        std::vector<const LibraryFile*> banned;
        bool byId;
    };
    std::vector<const LibraryFile*> everyOther;
    for (size_t i = 0; i < files.size(); i += 2) everyOther.push_back(&files[i]);
    std::vector<const LibraryFile*> aboveFive;
    for (const ScoredCandidate& r : ranked) aboveFive.push_back(r.file);
    const Case cases[] = {
        {"the two best", {ranked[0].file, ranked[1].file}, false},
        {"the five best, by identity", {ranked[0].file, ranked[1].file, ranked[2].file, ranked[3].file, ranked[4].file}, true},
        {"every other file", everyOther, false},
        {"every file above the threshold", aboveFive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto project = std::make_unique<Project>();
        std::vector<const LibraryFile*> left;
        for (const LibraryFile& f : files) {
            if (std::find(c.banned.begin(), c.banned.end(), &f) == c.banned.end()) left.push_back(&f);
        }
        for (const LibraryFile* f : c.banned) {
            project->bannedFiles.push_back(c.byId ? "/moved/" + f->stem + ".wav" : f->path);
            project->bannedFileIds.push_back(c.byId ? f->fileId : "");
        }
        for (int32_t maxCount : {1, 3, 8, 100}) {
            SCOPED_TRACE(maxCount);
            const auto got = ScoreCandidates(*project, Pointers(files), 0.5f, 1.0f, 0, {}, maxCount, 0.5f, nullptr, -1.0f, 0);
            const auto expected = ScoreCandidates(*all, left, 0.5f, 1.0f, 0, {}, maxCount, 0.5f, nullptr, -1.0f, 0);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t k = 0; k < got.size(); ++k) {
                EXPECT_EQ(got[k].file, expected[k].file);
                EXPECT_EQ(got[k].score, expected[k].score);
            }
        }
    }
}

}  // namespace
