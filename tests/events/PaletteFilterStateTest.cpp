#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/events/PaletteFilterState.h"

namespace {

LibraryIndex Library(const char* name, size_t files = 3, bool enabled = true, bool offline = false) {
    LibraryIndex library;
    library.name = name;
    library.files.resize(files);
    library.enabled = enabled ? 1 : 0;
    library.folderOffline = offline ? 1 : 0;
    return library;
}

}  // namespace

TEST(PaletteFilter, CheckboxChangesWriteTheShortestFilter) {
    const std::vector<LibraryIndex> abc = {Library("A"), Library("B"), Library("C")};
    struct Case {
        const char* filter;
        size_t index;
        bool checked;
        const char* expected;
    };
    const Case cases[] = {
        {"", 1, false, "A,C"},          // unchecking B of all
        {"A,C", 1, true, ""},           // all in again: empty, not "A,B,C"
        {"A", 0, false, ""},            // none in: empty, every library used again
        {"~none~", 0, true, "A"},       // after "None", checking A writes A alone
        {" A , ,C ", 1, true, ""},      // spaces and empty tokens are read as bare names
        {" A , ,C ", 2, false, "A"},
        {"A,Gone", 2, true, "A,C"},     // a name no longer listed is dropped by any change
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToggleLibraryInFilter(c.filter, abc, c.index, c.checked), c.expected) << c.filter;
    }
}

TEST(PaletteFilter, OnlyUsableLibrariesAreWritten) {
    const std::vector<LibraryIndex> libs = {Library("A"), Library("Off", 3, true, true), Library("B"),
                                            Library("Disabled", 3, false), Library("C")};
    EXPECT_FALSE(LibraryUsableInFilter(libs[1]));
    EXPECT_FALSE(LibraryUsableInFilter(libs[3]));
    // The offline name in the old filter goes on the next change; the index is into the full list.
    EXPECT_EQ(ToggleLibraryInFilter("A,Off,B", libs, 4, false), "A,B");
    EXPECT_EQ(ToggleLibraryInFilter("", libs, 2, false), "A,C");
}

TEST(PaletteFilter, ReadingNames) {
    struct Case {
        const char* filter;
        const char* name;
        bool named;
        bool included;
    };
    const Case cases[] = {
        {"", "A", false, true},
        {"~none~", "A", false, false},
        {"A,B", "B", true, true},
        {" A ,  B  ", "B", true, true},
        {"A,,B", "A", true, true},
        {"AB", "A", false, false},
        {"a", "A", false, false},         // case-sensitive
        {"Foo, Bar", "Foo, Bar", false, false},  // a name with a comma never matches
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LibraryFilterNames(c.filter, c.name), c.named) << c.filter << " / " << c.name;
        EXPECT_EQ(LibraryFilterIncludes(c.filter, c.name), c.included) << c.filter << " / " << c.name;
    }
}

TEST(PaletteFilter, LabelsAndWriting) {
    EXPECT_EQ(LibraryFileCountLabel("Doors", 1234), "Doors  (1.2k)");
    EXPECT_EQ(LibraryFileCountLabel("Doors", 999), "Doors  (999)");
    EXPECT_EQ(LibraryFileCountLabel("Doors", 1000), "Doors  (1.0k)");
    char small[4];
    WriteLibraryFilter(small, sizeof small, "A,B,C");
    EXPECT_STREQ(small, "A,B");
}
