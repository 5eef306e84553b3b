// Candidate lists: the palette filter over libraries, their groups, their earlier names and the
// enabled switch.

#include "builder/Candidates.h"

#include <gtest/gtest.h>

#include "library/LibraryRecords.h"

namespace {

// Each library gets two files, "/name/0.wav" and "/name/1.wav". LibrariesOf reads the name back
// out of the path, so a name given here must not contain a slash. The default group of -1 lets a
// library through whatever group is asked for.
LibraryIndex Library(const std::string& name, int32_t trackGroup = -1, uint8_t enabled = 1,
                     std::vector<std::string> previousNames = {}) {
    LibraryIndex library;
    library.name = name;
    library.trackGroup = trackGroup;
    library.enabled = enabled;
    library.previousNames = std::move(previousNames);
    for (int i = 0; i < 2; ++i) {
        LibraryFile file;
        file.path = "/" + name + "/" + std::to_string(i) + ".wav";
        library.files.push_back(file);
    }
    return library;
}

// The libraries (by name) whose files the list holds, in list order, each once per run of its files.
std::vector<std::string> LibrariesOf(const std::vector<const LibraryFile*>& list) {
    std::vector<std::string> names;
    for (const LibraryFile* file : list) {
        // Takes the text between the first two slashes: in "/Foley/0.wav" the second slash is at
        // 6, so five characters from position 1 give "Foley".
        const std::string name = file->path.substr(1, file->path.find('/', 1) - 1);
        // Compares only with the last name, so a library whose files come in two separate runs is
        // listed twice and fails the comparison.
        if (names.empty() || names.back() != name) names.push_back(name);
    }
    return names;
}

TEST(FilterCandidatesByPaletteTest, Table) {
    const std::vector<LibraryIndex> libraries = {
        Library("Foley"),      Library("Impacts", 1),       Library("Wind", 0),
        Library("~none~"),     Library("Punches", 2, 1, {"Hits"}),
        Library("Muted", -1, 0), Library("Foley Extra"),
    };
    struct Case {
        const char* name;
        const char* filter;
        int32_t group;
        std::vector<std::string> expected;
    };
    // A filter that is exactly "~none~" selects nothing, while the same word after a space is
    // trimmed and matched like an ordinary name. In "Hits,Wind" with group 2, Wind matches by name
    // but drops out because its group is 0.
    const Case cases[] = {
        {"no filter, any group", nullptr, -1, {"Foley", "Impacts", "Wind", "~none~", "Punches", "Foley Extra"}},
        {"empty filter", "", -1, {"Foley", "Impacts", "Wind", "~none~", "Punches", "Foley Extra"}},
        {"~none~", "~none~", -1, {}},
        {"~none~ with a space", " ~none~", -1, {"~none~"}},
        {"three names", "Foley, Impacts ,,Wind", -1, {"Foley", "Impacts", "Wind"}},
        {"earlier name", "Hits", -1, {"Punches"}},
        {"current name", "Punches", -1, {"Punches"}},
        {"group 1", nullptr, 1, {"Foley", "Impacts", "~none~", "Foley Extra"}},
        {"group 0", nullptr, 0, {"Foley", "Wind", "~none~", "Foley Extra"}},
        {"group 2 by earlier name", "Hits,Wind", 2, {"Punches"}},
        {"disabled", "Muted", -1, {}},
        {"spaces only", "   ", -1, {}},
        {"commas only", ",,,", -1, {}},
        {"case counts", "foley", -1, {}},
        {"tabs are not trimmed", "\tFoley", -1, {}},
        {"inner space kept", "Foley Extra", -1, {"Foley Extra"}},
    };
    // The form that fills a list the caller keeps: it starts with what the previous case left there.
    std::vector<const LibraryFile*> reused = {&libraries[6].files[1]};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto list = FilterCandidatesByPalette(libraries, c.group, c.filter);
        EXPECT_EQ(LibrariesOf(list), c.expected);
        // LibrariesOf folds a run of files into one name, so only this count shows a file that is
        // missing or listed twice.
        EXPECT_EQ(list.size(), 2 * c.expected.size());
        FilterCandidatesByPalette(libraries, c.group, c.filter, reused);
        // Compares addresses in order, and would fail if the earlier contents of the list were
        // kept.
        EXPECT_EQ(reused, list);
    }
}

TEST(FilterCandidatesByPaletteTest, PointsIntoTheLibrariesInFileOrder) {
    const std::vector<LibraryIndex> libraries = {Library("A"), Library("B")};
    // The filter names B first, yet the result follows the order of the libraries.
    const auto list = FilterCandidatesByPalette(libraries, 1, "B,A");
    ASSERT_EQ(list.size(), 4u);
    // The list refers to the caller's own files, so the libraries must outlive it and stay where
    // they are.
    EXPECT_EQ(list[0], &libraries[0].files[0]);
    EXPECT_EQ(list[1], &libraries[0].files[1]);
    EXPECT_EQ(list[3], &libraries[1].files[1]);
}

TEST(MatchesFilterListTest, Items) {
    struct Case {
        const char* name;
        const char* filter;
        bool matches;
    };
    // A null or empty filter lets every name through, but one of only spaces or commas matches
    // nothing, not even an empty name.
    const Case cases[] = {
        {"Foley", nullptr, true}, {"Foley", "", true},         {"Foley", "Foley", true},
        {"Foley", "  Foley  ", true}, {"Foley", "Fol", false}, {"Foley", "x,Foley,", true},
        {"", "   ", false},        {"", ",", false},           {"a b", " a b ", true},
    };
    for (const Case& c : cases) {
        // Building a std::string from a null pointer is undefined, hence the substitute text.
        SCOPED_TRACE(std::string(c.name) + " in [" + (c.filter ? c.filter : "null") + "]");
        EXPECT_EQ(MatchesFilterList(c.name, c.filter), c.matches);
    }
}

}  // namespace
