// The recent-projects list and the description cache.

#include <filesystem>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "model/LifecycleFixtures.h"
#include "model/ProjectFile.h"
#include "model/RecentProjects.h"

namespace {

using namespace lifecycle_test;

// The paths are added in the order given, while the expected list runs from newest to oldest. The
// name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct RecentCase {
    const char* name;
    std::vector<std::string> added;
    std::vector<std::string> expected;
};

class RecentListTest : public ::testing::TestWithParam<RecentCase> {};

// Both ends are included: Numbered(2, 4) gives /p/2.qvproj, /p/3.qvproj and /p/4.qvproj. A last
// below first gives an empty list.
std::vector<std::string> Numbered(int first, int last) {
    std::vector<std::string> paths;
    for (int i = first; i <= last; ++i) paths.push_back("/p/" + std::to_string(i) + ".qvproj");
    return paths;
}

TEST_P(RecentListTest, Adds) {
    AppState app;
    for (const std::string& path : GetParam().added) AddRecentProject(app, path);
    EXPECT_EQ(app.recentProjects, GetParam().expected);
}

// The rows fix three rules. A path needs a separator, slash or backslash, and may not contain a
// line feed; others are dropped silently. A repeat moves to the front instead of appearing twice.
// Repeats are found by exact text, so another case or a doubled slash makes a separate entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecentListTest,
    ::testing::Values(
        RecentCase{"RepeatMovesToFront", {"/a/A.qvproj", "/b/B.qvproj", "/a/A.qvproj"}, {"/a/A.qvproj", "/b/B.qvproj"}},
        RecentCase{"ElevenKeepTen", Numbered(1, 11),
                   [] {
                       // Eleven paths go in and ten stay: /p/1.qvproj, the oldest, falls out, and
                       // the reversal puts /p/11.qvproj first.
                       std::vector<std::string> v = Numbered(2, 11);
                       std::reverse(v.begin(), v.end());
                       return v;
                   }()},
        RecentCase{"BareNameIgnored", {"/a/A.qvproj", "Film.qvproj"}, {"/a/A.qvproj"}},
        RecentCase{"BackslashCounts", {"C:\\w\\F.qvproj"}, {"C:\\w\\F.qvproj"}},
        RecentCase{"TabAcceptedLineFeedIgnored", {"/a/t\tb.qvproj", "/a/x\ny.qvproj", ""}, {"/a/t\tb.qvproj"}},
        RecentCase{"CaseAndSeparatorsAreOtherEntries", {"/a/A.qvproj", "/A/A.qvproj", "/a//A.qvproj"},
                   {"/a//A.qvproj", "/A/A.qvproj", "/a/A.qvproj"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecentListTest2, AddingAnEntryOfTheListItself) {
    AppState app;
    AddRecentProject(app, "/a/A.qvproj");
    AddRecentProject(app, "/b/B.qvproj");
    // After two additions index 1 is /a/A.qvproj. The argument may refer to a string inside the
    // very list being reordered, so its text has to survive the removal of the old entry.
    AddRecentProject(app, app.recentProjects[1]);
    EXPECT_EQ(app.recentProjects, (std::vector<std::string>{"/a/A.qvproj", "/b/B.qvproj"}));
}

TEST(ProjectDescriptionTest, ReadsOnlyTheHeadAndCachesPerRun) {
    HomeScope home;
    Project project;
    // The 400 events make the file long enough for a read of the head to differ clearly from a
    // read of the whole.
    for (int i = 0; i < 400; ++i) AddEvent(project, static_cast<float>(i), kKindSpot, 0.5f);
    ProjectSaveContext context;
    context.project = &project;
    // Quotes and a multi-byte UTF-8 character check that the text survives escaping on writing and
    // decoding on reading.
    context.projectDescription = "Chase \"scene\" \xE2\x80\x94 night";
    const std::string path = home / "P/P.qvproj";
    pfile_test::MakeFolders(home / "P");
    ASSERT_TRUE(WriteProjectFile(path, context));

    size_t bytesRead = 0;
    EXPECT_EQ(ReadProjectDescriptionFromFile(path, &bytesRead), context.projectDescription);
    // Holds only while the description is written ahead of the events; moving it behind them would
    // force the reader through nearly the whole file.
    EXPECT_LT(bytesRead, std::filesystem::file_size(path) / 4) << "the events were read too";

    // This call fills the cache. The file is then rewritten with another text, and the second
    // cached call must still return the first one.
    EXPECT_EQ(ReadProjectDescriptionCached(path), context.projectDescription);
    context.projectDescription = "changed";
    ASSERT_TRUE(WriteProjectFile(path, context));
    EXPECT_EQ(ReadProjectDescriptionCached(path), "Chase \"scene\" \xE2\x80\x94 night") << "read once per run";
}

// The text is the raw content of the file. An empty expected value stands for all failures alike,
// since the reader reports no separate error.
struct DescriptionCase {
    const char* name;
    std::string text;
    std::string expected;
};

class DescriptionTextTest : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(DescriptionTextTest, Reads) {
    HomeScope home;
    const std::string path = home / "d.qvproj";
    pfile_test::WriteText(path, GetParam().text);
    EXPECT_EQ(ReadProjectDescriptionFromFile(path), GetParam().expected);
}

// With a repeated key the first value wins. Braces and quotes inside nested strings must not end
// the skipping early. In the raw literal, x\ny is a JSON escape, whereas the expected string holds
// a real line feed. A value cut off before its closing quote gives empty text, not the fragment.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptionTextTest,
    ::testing::Values(DescriptionCase{"First", R"({"projectDescription":"one","projectDescription":"two"})", "one"},
                      DescriptionCase{"NotAString", R"({"projectDescription":5})", ""},
                      DescriptionCase{"AfterNestedValues", R"({"a":{"b":["}",{"c":"\""}]},"projectDescription":"x\ny"})",
                                      "x\ny"},
                      DescriptionCase{"Missing", R"({"format":"Quorvane","events":[]})", ""},
                      DescriptionCase{"NotAnObject", R"(["projectDescription","x"])", ""},
                      DescriptionCase{"Truncated", R"({"format":"Quorvane","projectDescription":"unfini)", ""},
                      DescriptionCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The cached path has to cope with a file that cannot be opened, and gives the same empty result
// as a file without a description.
TEST(ProjectDescriptionTest, MissingFileGivesEmptyText) {
    HomeScope home;
    EXPECT_EQ(ReadProjectDescriptionCached(home / "none.qvproj"), "");
}

}  // namespace
