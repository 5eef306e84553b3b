/*
 * Checks how exported variation takes get their descriptions, keywords, categories and file names.
 * The fixture tests turn small tables of layers, library records and event keywords into a
 * library, a project and a run of events, and compare what BuildVariationNaming makes of them. Its
 * result then feeds the base file name, the numbered take path and the iXML text, which the worked
 * example follows from end to end. The remaining tests call those text and path helpers directly
 * with hand-made input, mostly at their limits: long names, odd characters, take counts around 100
 * and absent values.
 */
#include "presets/VariationNaming.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "library/LibraryManager.h"
#include "model/LayerResult.h"
#include "model/Project.h"
#include "presets/Variations.h"

namespace {

// One layer as a test writes it, copied field by field into a LayerResult. Trailing fields can be
// left out: the layer is then audible and belongs to event 0.
struct LayerRow {
    std::string name;
    std::string fileId;
    std::string path;
    bool muted = false;
    // Name() puts events 0 up to the number of keyword strings into the run, so with a single
    // string an index of 5 lies outside it.
    int32_t eventIdx = 0;
};

// One library record. A layer can reach its description through the id or through the path, so a
// case may fill in just one of them.
struct IndexedFile {
    std::string path;
    std::string fileId;
    std::string description;
};

class VariationNamingTest : public ::testing::Test {
protected:
    // Builds the inputs from the tables and returns the naming for them. Each entry of
    // eventKeywords makes one event of the run, so a case without keywords passes one empty
    // string: an empty list would leave a run without events, to which no layer could belong.
    VariationNaming Name(const std::vector<LayerRow>& rows, const std::vector<IndexedFile>& indexed,
                         const std::vector<std::string>& eventKeywords, bool scanning = false) {
        // The fixture's library and project are reused by each call in a loop, so what the
        // previous case left has to go first.
        library.libraries.clear();
        LibraryIndex& index = library.libraries.emplace_back();
        index.name = "sfx";
        index.folder = "/lib";
        for (const IndexedFile& file : indexed) {
            LibraryFile& record = index.files.emplace_back();
            record.path = file.path;
            record.fileId = file.fileId;
            record.description = file.description;
        }
        library.scanning.store(scanning ? 1 : 0);
        project.events.clear();
        std::set<int32_t> run;
        for (const std::string& keywords : eventKeywords) {
            Event& event = project.events.emplace_back();
            event.keywords.Set(keywords);
            // The event was just appended, so its index is the new size minus one.
            run.insert(static_cast<int32_t>(project.events.size()) - 1);
        }
        std::vector<LayerResult> layers;
        for (const LayerRow& row : rows) {
            LayerResult& layer = layers.emplace_back();
            layer.name = row.name;
            layer.fileId = row.fileId;
            layer.filepath = row.path;
            layer.muted = row.muted;
            layer.eventIdx = row.eventIdx;
        }
        VariationNaming naming = BuildVariationNaming(layers, run, project, library);
        // Cleared before returning, so a scan in one case does not hide the library from the next
        // call.
        library.scanning.store(0);
        return naming;
    }

    LibraryManager library;
    Project project;
};

TEST_F(VariationNamingTest, WorkedExampleGivesItsDescriptionKeywordsCategoryAndFileName) {
    const VariationNaming naming = Name({{"DOORWood_Barn Slam", "", "/lib/barn.wav"}, {"Old Hinge Creak", "", "/lib/hinge.wav"}},
                                        {{"/lib/hinge.wav", "", "Old rusty hinge, slow creak"}}, {"hinge"});
    // The second layer is described by its library text, which takes the place of its name: "Old
    // Hinge Creak" does not appear as a phrase.
    EXPECT_EQ(naming.description, "Quorvane variation, DOORWood, Barn Slam, Old rusty hinge, slow creak");
    // Words are listed once, in order of first use, after the CatID. The event keyword "hinge"
    // adds nothing because the library text already supplied it.
    EXPECT_EQ(naming.keywords, "DOORWood, Barn, Slam, Old, Rusty, Hinge, Slow, Creak");
    EXPECT_EQ(naming.sourceCatId, "DOORWood");
    EXPECT_EQ(naming.catId, "DOORWood");
    EXPECT_EQ(naming.category, "doors");
    EXPECT_EQ(naming.subcategory, "wood");
    // The words are kept in lower case and without the CatID; the keyword list above shows the
    // same seven capitalised.
    EXPECT_EQ(naming.words, (std::vector<std::string>{"barn", "slam", "old", "rusty", "hinge", "slow", "creak"}));

    // Style 1 builds the name from the CatID, the first four of the seven words and the QV ending.
    // The run name "hinge" is passed but not used here, as the naming has words of its own.
    const std::string base = VariationBaseName(naming, "hinge", 1, false);
    EXPECT_EQ(base, "DOORWood_Barn_Slam_Old_Rusty_QV");
    // A count of 8 still gives two digits, hence 01.
    EXPECT_EQ(VariationTakePath("/v/hinge", base, VariationDigits(8), 1), "/v/hinge/DOORWood_Barn_Slam_Old_Rusty_QV_01.wav");
    EXPECT_EQ(VariationBaseName(naming, "hinge", 1, true), "DOORWood_Barn_Slam_Old_Rusty_Reverb_QV");

    // Category and subcategory are lower case in the naming and become upper case only in this
    // text.
    EXPECT_EQ(BuildIXmlChunk(naming.description, naming.keywords, naming.catId, naming.category, naming.subcategory),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<BWFXML>\n"
              "  <IXML_VERSION>1.5</IXML_VERSION>\n"
              "  <PROJECT>Quorvane</PROJECT>\n"
              "  <USER>\n"
              "    <Description>Quorvane variation, DOORWood, Barn Slam, Old rusty hinge, slow creak</Description>\n"
              "    <Keywords>DOORWood, Barn, Slam, Old, Rusty, Hinge, Slow, Creak</Keywords>\n"
              "    <CatID>DOORWood</CatID>\n"
              "    <Category>DOORS</Category>\n"
              "    <SubCategory>WOOD</SubCategory>\n"
              "    <Designer>Quorvane</Designer>\n"
              "  </USER>\n"
              "</BWFXML>\n");
}

// What each case must give: the description, the keywords and the sourceCatId.
struct NamingCase {
    // Printed with a failed check, to tell which row of the table it came from.
    const char* what;
    std::vector<LayerRow> layers;
    std::vector<IndexedFile> indexed;
    std::vector<std::string> eventKeywords;
    bool scanning;
    const char* description;
    const char* keywords;
    const char* sourceCatId;
};

// Layers sharing a file id count once, so "Glass Smash" with the id of "Glass Break" gives neither
// phrase nor word. CatIDs are counted without regard to case: DOORWood and doorwood make two
// against one GLASBrk and win, while one against one has no winner. A layer with only a path is
// skipped, but an id beside the path is enough to have its name read from the file name.
TEST_F(VariationNamingTest, EdgeCasesOfTheNamingRules) {
    // Phrases and keywords follow different rules. From "Impact 03 Heavy x Go" the phrase loses
    // only 03, while the keywords also lose the short runs x and Go. Event keywords go into the
    // keyword list but not into the description. Repeats are found without regard to case, so
    // "breeze GUST" after "Breeze gust" is dropped.
    const std::vector<NamingCase> cases = {
        {"one file id counted once; names tell layers without ids apart",
         {{"Glass Break", "aa11", "/lib/a.wav"}, {"Glass Smash", "aa11", "/lib/b.wav"}, {"Wood Knock", "", ""}, {"Wood Tap", "", ""}},
         {}, {""}, false,
         "Quorvane variation, Glass Break, Wood Knock, Wood Tap", "Glass, Break, Wood, Knock, Tap", ""},
        {"a muted layer adds nothing",
         {{"Metal Clang", "", "", true}, {"Bell Ring", "", ""}}, {}, {""}, false,
         "Quorvane variation, Bell Ring", "Bell, Ring", ""},
        {"a layer of another event adds nothing",
         {{"Metal Clang", "", "", false, 5}, {"Bell Ring", "", ""}}, {}, {""}, false,
         "Quorvane variation, Bell Ring", "Bell, Ring", ""},
        {"tied CatIDs leave sourceCatId empty but both are listed",
         {{"DOORWood_Slam", "", ""}, {"GLASBrk_Shatter", "", ""}}, {}, {""}, false,
         "Quorvane variation, DOORWood, GLASBrk, Slam, Shatter", "DOORWood, GLASBrk, Slam, Shatter", ""},
        {"the more frequent CatID wins",
         {{"DOORWood_Slam", "", ""}, {"GLASBrk_Shatter", "", ""}, {"doorwood-Creak", "", ""}}, {}, {""}, false,
         "Quorvane variation, DOORWood, GLASBrk, Slam, Shatter, Creak", "DOORWood, GLASBrk, Slam, Shatter, Creak",
         "DOORWood"},
        {"a CatID in any case is written as the table writes it",
         {{"doorwood Creak", "", ""}}, {}, {""}, false,
         "Quorvane variation, DOORWood, Creak", "DOORWood, Creak", "DOORWood"},
        {"runs with digits, one- and two-letter runs are no keyword words; digit tokens leave the phrase",
         {{"Impact 03 Heavy x Go", "", "/lib/impact_03.wav"}}, {}, {""}, false,
         "Quorvane variation, Impact Heavy x Go", "Impact, Heavy", ""},
        {"excluded event keywords add nothing",
         {{"Bell Ring", "", ""}}, {}, {"-metal +Chime, breeze"}, false,
         "Quorvane variation, Bell Ring", "Bell, Ring, Chime, Breeze", ""},
        {"one phrase per comma piece, empty pieces skipped, repeats once",
         {{"x", "f1", "/lib/a.wav"}, {"y", "", "/lib/b.wav"}},
         {{"/lib/zzz.wav", "f1", "Breeze gust, , Leaves rustle,breeze GUST"}, {"/lib/b.wav", "", "leaves rustle"}},
         {""}, false,
         "Quorvane variation, Breeze gust, Leaves rustle", "Breeze, Gust, Leaves, Rustle", ""},
        {"no library text while a scan runs",
         {{"Old Hinge Creak", "", "/lib/hinge.wav"}}, {{"/lib/hinge.wav", "", "Old rusty hinge, slow creak"}}, {""}, true,
         "Quorvane variation, Old Hinge Creak", "Old, Hinge, Creak", ""},
        {"a layer without a name is read from its path; one without name and id is skipped",
         {{"", "ff00", "/snd/Drip_Heavy-Roof.wav"}, {"", "", "/snd/Unnamed.wav"}}, {}, {""}, false,
         "Quorvane variation, Drip Heavy Roof", "Drip, Heavy, Roof", ""},
    };
    for (const NamingCase& c : cases) {
        const VariationNaming naming = Name(c.layers, c.indexed, c.eventKeywords, c.scanning);
        EXPECT_EQ(naming.description, c.description) << c.what;
        EXPECT_EQ(naming.keywords, c.keywords) << c.what;
        EXPECT_EQ(naming.sourceCatId, c.sourceCatId) << c.what;
    }
}

TEST_F(VariationNamingTest, WithoutASourceCatIdTheCategoryIsGuessed) {
    // One vote for each CatID is a tie, so sourceCatId stays empty and the category is guessed,
    // here with the event keyword "glass" to go by.
    const VariationNaming tied = Name({{"DOORWood_Slam", "", ""}, {"GLASBrk_Shatter", "", ""}}, {}, {"glass"});
    EXPECT_TRUE(tied.sourceCatId.empty());
    EXPECT_EQ(tied.category, "glass");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The rest of the CatID is left open.
    EXPECT_EQ(tied.catId.rfind("GLAS", 0), 0u) << tied.catId;

    // Words that fit no category still give a complete result, the general one for designed
    // sounds, rather than empty fields.
    const VariationNaming nothing = Name({{"Zqx Vvb", "", ""}}, {}, {""});
    EXPECT_EQ(nothing.catId, "DSGNMisc");
    EXPECT_EQ(nothing.category, "designed");
    EXPECT_EQ(nothing.subcategory, "misc");
}

TEST_F(VariationNamingTest, FindLibraryDescriptionMatchesIdOrPathInLibraryOrder) {
    LibraryIndex& first = library.libraries.emplace_back();
    first.files.push_back(LibraryFile{});
    first.files.back().path = "/a.wav";
    first.files.back().fileId = "id1";
    first.files.back().description = "first";
    LibraryIndex& second = library.libraries.emplace_back();
    second.files.push_back(LibraryFile{});
    second.files.back().path = "/b.wav";
    second.files.back().fileId = "id2";
    second.files.back().description = "second";

    EXPECT_EQ(FindLibraryDescription(library, "id2", ""), "second");
    EXPECT_EQ(FindLibraryDescription(library, "", "/b.wav"), "second");
    // The id belongs to the second library and the path to the first. Library order decides, not
    // the kind of match.
    EXPECT_EQ(FindLibraryDescription(library, "id2", "/a.wav"), "first");  // the first record that matches either
    EXPECT_EQ(FindLibraryDescription(library, "", "/A.wav"), "");           // byte for byte
    EXPECT_EQ(FindLibraryDescription(library, "", ""), "");
    // A running scan hides even a record that matches by both id and path.
    library.scanning.store(1);
    EXPECT_EQ(FindLibraryDescription(library, "id1", "/a.wav"), "");
    library.scanning.store(0);
}

TEST(VariationIXml, OptionalElementsAndEscaping) {
    const std::string bare = BuildIXmlChunk("", "", "", "", "");
    // The description element is written even when its text is empty; the four optional ones below
    // are left out.
    EXPECT_NE(bare.find("    <Description></Description>\n"), std::string::npos);
    for (const char* absent : {"<Keywords>", "<CatID>", "<Category>", "<SubCategory>"}) {
        EXPECT_EQ(bare.find(absent), std::string::npos) << absent;
    }
    EXPECT_NE(bare.find("    <Designer>Quorvane</Designer>\n  </USER>\n</BWFXML>\n"), std::string::npos);
    EXPECT_EQ(bare.back(), '\n');
    EXPECT_EQ(bare.find('\0'), std::string::npos);

    const std::string full = BuildIXmlChunk("Tom & \"Jerry\" <'s>", "a, b", "DOORWood", "doors", "wood & more");
    EXPECT_NE(full.find("<Description>Tom &amp; &quot;Jerry&quot; &lt;&apos;s&gt;</Description>"), std::string::npos);
    EXPECT_NE(full.find("<Category>DOORS</Category>"), std::string::npos);
    // Upper case has to come before escaping: the other way round, the & would end up as &AMP;,
    // which is not a predefined XML entity.
    EXPECT_NE(full.find("<SubCategory>WOOD &amp; MORE</SubCategory>"), std::string::npos);
}

TEST(VariationNames, SimpleStyleNumbersAndFolders) {
    // Left empty: the simple style, 0, builds the base from the run name alone, with _reverb added
    // for wet takes.
    VariationNaming naming;
    const std::string dry = VariationBaseName(naming, "door", 0, false);
    const std::string wet = VariationBaseName(naming, "door", 0, true);
    const struct {
        int32_t count;
        // Refers to dry or wet above, so both have to outlive the table.
        const std::string& base;
        const char* first;
        const char* last;
    } cases[] = {
        {12, dry, "/p/Variations/door/door_01.wav", "/p/Variations/door/door_12.wav"},
        {12, wet, "/p/Variations/door/door_reverb_01.wav", "/p/Variations/door/door_reverb_12.wav"},
        {99, dry, "/p/Variations/door/door_01.wav", "/p/Variations/door/door_99.wav"},
        {100, dry, "/p/Variations/door/door_001.wav", "/p/Variations/door/door_100.wav"},
        {150, dry, "/p/Variations/door/door_001.wav", "/p/Variations/door/door_150.wav"},
        {1, dry, "/p/Variations/door/door_01.wav", "/p/Variations/door/door_01.wav"},
    };
    const std::string folder = VariationOutputFolder("/p/film.qvproj", "/docs", "door");
    EXPECT_EQ(folder, "/p/Variations/door");
    for (const auto& c : cases) {
        // Two digits serve up to 99 takes and three from 100 on. The width comes from the count,
        // not from the take's own number, so take 1 of 100 is 001 and the files sort in order.
        const int32_t digits = VariationDigits(c.count);
        EXPECT_EQ(VariationTakePath(folder, c.base, digits, 1), c.first) << c.count;
        EXPECT_EQ(VariationTakePath(folder, c.base, digits, c.count), c.last) << c.count;
    }
    // Without a project path, or with one that has no folder part, the documents folder is used.
    // With neither there is no folder, and the result is empty.
    EXPECT_EQ(VariationOutputFolder("", "/docs", "door"), "/docs/Variations/door");
    EXPECT_EQ(VariationOutputFolder("film.qvproj", "/docs", "door"), "/docs/Variations/door");
    EXPECT_EQ(VariationOutputFolder("", "", "door"), "");
}

TEST(VariationNames, ALongBaseIsShortenedButNeverItsNumber) {
    std::string base;
    // Makes 300 bytes. The ending _007.wav takes 8 of the 255 allowed, which leaves 247, and the
    // 247th byte is the first half of a two-byte character. A plain cut at the limit would split
    // it, so at most 246 bytes can stay.
    for (int i = 0; i < 100; ++i) base += "\xC3\xA9x";  // two-byte characters between one-byte ones
    const std::string path = VariationTakePath("/v", base, 3, 7);
    const std::string file = path.substr(3);
    EXPECT_LE(file.size(), 255u);
    EXPECT_EQ(file.substr(file.size() - 8), "_007.wav");
    const std::string kept = file.substr(0, file.size() - 8);
    // The kept part is an unchanged beginning of the base: it is shortened from the end only.
    EXPECT_EQ(base.compare(0, kept.size(), kept), 0);
    // Bytes whose top two bits are 10 continue a UTF-8 character. With the next check this
    // requires the kept part to end on the one-byte x.
    EXPECT_NE(static_cast<unsigned char>(kept.back()) & 0xC0, 0x80);
    EXPECT_NE(static_cast<unsigned char>(kept.back()), 0xC3);  // never the lead byte of a cut character
}

TEST(VariationNames, UcsStyleFallsBackToTheRunNameAndDropsForbiddenCharacters) {
    VariationNaming naming;
    naming.words = {"door", "creak"};
    const std::string base = VariationBaseName(naming, "run", 1, false);
    EXPECT_EQ(base.size() >= 3 && base.compare(base.size() - 3, 3, "_QV"), 0) << base;
    for (const char c : base) EXPECT_FALSE(IsForbiddenFileNameChar(c)) << base;
    // The CatID is passed in lower case and comes out as the table spells it.
    EXPECT_EQ(BuildUcsFileName({"door", "creak"}, {"door", "creak"}, "doorwood", 4).rfind("DOORWood", 0), 0u);
}

TEST(VariationNames, RunNamesAreCleanedIntoOneFolderInsideVariations) {
    // Separators and other forbidden characters are dropped, not replaced, and dots and spaces go
    // from both ends. "../x" without its slash is "..x" and then "x", so the name cannot lead out
    // of its folder. When nothing is left, as with "..", the name becomes "variation".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b", "ab"},         {"../x", "x"},   {"..", "variation"}, {"a\\b", "ab"},
        {"tab\there", "tabhere"}, {"?*:|<>\"", "variation"}, {" . door . ", "door"}, {"door", "door"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(CleanVariationName(in), out) << in;
}

TEST(VariationNames, BextDescriptionIsCutAtACommaBetween33And255) {
    const std::string head(40, 'a');
    std::string longText = head;
    while (longText.size() < 300) longText += ", word";
    // The separators begin at 40, 46, 52 and so on. The last one within the limit is at 250, the
    // next at 256, so 250 bytes are kept and the text resumes with the separator itself.
    const std::string cut = CutBextDescription(longText);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_GE(cut.size(), 250u);
    EXPECT_EQ(longText.compare(cut.size(), 2, ", "), 0);
    EXPECT_EQ(longText.compare(0, cut.size(), cut), 0);

    std::string early = std::string(10, 'b') + ", " + std::string(300, 'c');
    // With no usable separator the text is cut hard at 255 bytes.
    EXPECT_EQ(CutBextDescription(early), early.substr(0, 255));  // the only ", " begins before 33
    // A text that already fits stays whole, comma included.
    EXPECT_EQ(CutBextDescription("short, text"), "short, text");
}

}  // namespace
