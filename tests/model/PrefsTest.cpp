// The preferences file: order and format of its lines, the clamps and forced values of the reader, the
// repeated keys and the values that are never written.

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "audio/AudioEngine.h"
#include "library/LibraryManager.h"
#include "model/AppFolders.h"
#include "model/LifecycleFixtures.h"
#include "model/Prefs.h"
#include "support/ReadOnlyDisk.h"
#include "support/TempLeftovers.h"

namespace {

namespace fs = std::filesystem;
using namespace lifecycle_test;

// A display side that only records what the preferences set.
struct FakeDisplay {
    // The state is static because the hook lambdas in Install capture nothing; through these
    // members the lambdas and the tests share one set of values.
    static inline int32_t theme = 0;
    // Each colour holds red in its lowest byte and alpha in its highest, the reverse of the order
    // in the file: 0xFF540144 has the bytes 44, 01, 54 from the bottom up and is written as
    // #440154. The slots are low, mid and high weight.
    static inline uint32_t colors[3] = {0xFF540144u, 0xFF8C9121u, 0xFF25E7FDu};
    // Records each preset in call order, so a test can tell what the file's own line applied from
    // what was applied after it: fontSizePreset=0 with fontSizeAuto=1 must leave 0 and then 1
    // here.
    static inline std::vector<int32_t> presets;
    static void Install() {
        theme = 0;
        presets.clear();
        PrefsDisplayHooks hooks;
        hooks.colorTheme = [] { return theme; };
        hooks.applyColorTheme = [](int32_t t) { theme = t; };
        hooks.getWeightColors = [](uint32_t out[3]) {
            for (int i = 0; i < 3; ++i) out[i] = colors[i];
        };
        // The slot indexes the array directly, so only 0 to 2 may arrive here.
        hooks.setWeightColor = [](int32_t slot, uint32_t color) { colors[slot] = color; };
        hooks.setTextSizePreset = [](AppState&, int32_t preset) { presets.push_back(preset); };
        // The hooks stay installed until they are replaced; PrefsTest::TearDown puts an empty set
        // in their place.
        SetPrefsDisplayHooks(hooks);
    }
};

// Preferences reach beyond AppState into the library manager, the audio engine, the project and
// the display hooks. Those outlive a test's local AppState, so the fixture resets them after each
// test; a test that changes another process-wide value has to have it reset here too.
class PrefsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSession();
        FakeDisplay::Install();
    }
    // Leftover libraries would do more than add lines to the next test's text: a libraryEx line
    // that matches a loaded library updates that library, while an unknown folder is queued in
    // pendingFolders. Both lists therefore have to start empty.
    void TearDown() override {
        SetPrefsDisplayHooks({});
        GetLibraryManager().libraries.clear();
        GetLibraryManager().pendingFolders.clear();
        GetAudioEngine().reverb = ReverbSettings{};
        GetProject().scaleType = 0;
        ResetSession();
    }

    // Cuts each line at its first '=', so "chmap.default|2=1,0" gives "chmap.default|2". A line
    // without '=' is kept whole, because find then returns npos, and would show up as an
    // unexpected key. The final line break adds no empty entry.
    std::vector<std::string> Keys(const std::string& text) {
        std::vector<std::string> keys;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) keys.push_back(line.substr(0, line.find('=')));
        return keys;
    }

    // As a member it is constructed before SetUp and destroyed after TearDown, so it covers the
    // whole test. PrefsPath() lies beneath it, in .config/Quorvane.
    HomeScope home;
};

// Fills every optional part first, so that the conditional lines appear too, then compares the
// complete key list. A new key has to be added to the expected list at the place where the writer
// puts it.
TEST_F(PrefsTest, KeysAreWrittenInTheirOrder) {
    AppState app;
    // Without this flag the writer stops after tm_valid and leaves out the model's values, as the
    // second half of the test checks.
    app.traceModel.valid = 1;
    app.channelMaps["default|2"] = {1, 0};
    app.dismissedUpdateVersion = "1.0";
    app.updateAvailable.store(true);
    // Two notes, like the two recent projects below, show that a list is written as one line per
    // entry under a repeated key.
    app.updateInfo = UpdateInfo{"2.0", "https://q.example/2.0", "2026-01-01", {"a", "b"}};
    app.recentProjects = {"/p/A.qvproj", "/p/B.qvproj"};
    // Only the folder is set, so the line expected below, "/sfx|1|-1", also pins the defaults of a
    // library: enabled, and track group -1.
    GetLibraryManager().libraries.resize(1);
    GetLibraryManager().libraries[0].folder = "/sfx";
    const std::vector<std::string> expected = {
        "handleDuration", "handleFullSource", "fadeInDuration", "fadeOutDuration", "exportAAFMarkers",
        "exportAAFVolAuto", "exportAAFSourceChannels", "exportFormatAAF", "exportFormatWAV", "exportWavMixdown",
        "exportWavStems", "exportWavLayout", "exportWavLUFSIndex", "exportSpatialMode", "spatialAmount",
        "spatialEnhanced", "spatialAmountLast", "monitorLayout", "monitorBinaural", "monitorGain", "chmap.default|2",
        "exportWavTracks", "exportWavClips", "exportReverbStem", "varCount", "varChannels", "varSampleRate",
        "varBitDepth", "varReverb", "varShowAdvanced", "varNameStyle", "varNormalize", "projectSampleRate",
        "maxEventDuration", "protectSilence", "destructiveEQ", "chainsImportAsGroup", "channelOrderFallback",
        "showSpectralHeatmap", "scaleType", "scaleRoot", "pitchShiftProb", "freqShiftIntensity", "reverseProb",
        "fontSizePreset", "fontSizeAuto", "boldFonts", "theme", "colorByWeight", "showAdvancedInspector",
        "lastIntensityMode", "autoSaveEnabled", "audioFocusLatched", "autoSaveInterval", "maxBackups",
        "weightColorLow", "weightColorMid", "weightColorHigh", "reverbEnabled", "reverbSize", "reverbDecay",
        "reverbDamping", "reverbPreDelay", "reverbDiffusion", "reverbModulation", "reverbMacro", "reverbSend0",
        "reverbSend1", "reverbSend2", "tm_valid", "tm_totalSpots", "tm_w0", "tm_w1", "tm_w2", "tm_w3", "tm_w4",
        "tm_defaultCompositeMean", "tm_thresholdScale", "tm_subtleScale", "tm_spotCutoff", "tm_gainA", "tm_gainB",
        "tm_weightBias", "tm_spotDurScale", "tm_sweepDurScale", "tm_minGap", "tm_posCount", "tm_posMean0",
        "tm_posMean1", "tm_posMean2", "tm_posMean3", "tm_posMean4", "tm_negCount", "tm_negMean0", "tm_negMean1",
        "tm_negMean2", "tm_negMean3", "tm_negMean4", "showLauncherOnStartup", "updateCheckEnabled",
        "dismissedUpdateVersion", "lastUpdateCheck", "updateAvailableVersion", "updateAvailablePageUrl",
        "updateAvailableDate", "updateAvailableNote", "updateAvailableNote", "recentProject", "recentProject",
        "libraryEx"};
    // The text is built from the process-wide state as well as from the app passed in: colours
    // from the display hooks, the reverb, the scale and the libraries.
    const std::string text = BuildPrefsText(app);
    EXPECT_EQ(Keys(text), expected);
    EXPECT_NE(text.find("\nweightColorLow=#440154\nweightColorMid=#21918C\nweightColorHigh=#FDE725\n"),
              std::string::npos);
    // rfind with position 0 can match only at the start, so this is a starts-with test. It fixes
    // the number formats too: two decimals for the handle, 0 or 1 for a flag, three decimals for
    // the fade.
    EXPECT_EQ(text.rfind("handleDuration=1.00\nhandleFullSource=0\nfadeInDuration=0.010\n", 0), 0u);
    EXPECT_NE(text.find("\nautoSaveInterval=300\n"), std::string::npos);
    EXPECT_NE(text.find("\nchmap.default|2=1,0\n"), std::string::npos);
    EXPECT_NE(text.find("\nlibraryEx=/sfx|1|-1\n"), std::string::npos);
    // Without the picture-read model and an update the optional lines are left out.
    AppState plain;
    // tm_valid is written even without a model, so a reader can tell "no model" from a file that
    // says nothing about it; only the values behind it are dropped.
    const std::vector<std::string> plainKeys = Keys(BuildPrefsText(plain));
    EXPECT_EQ(std::count(plainKeys.begin(), plainKeys.end(), "tm_valid"), 1);
    EXPECT_EQ(std::count(plainKeys.begin(), plainKeys.end(), "tm_w0"), 0);
    EXPECT_EQ(std::count(plainKeys.begin(), plainKeys.end(), "updateAvailableVersion"), 0);
    EXPECT_EQ(std::count(plainKeys.begin(), plainKeys.end(), "dismissedUpdateVersion"), 0);
}

// Writes one state, reads it into a fresh AppState and compares the two texts. The values differ
// from the ones the reset leaves, since a key the reader ignored would otherwise go unnoticed.
TEST_F(PrefsTest, WritingThenReadingRestoresEveryValue) {
    // Loading drops a recent project whose file is gone, so this entry has to name a file that
    // exists; otherwise its line would be missing from the second text.
    const std::string existing = home / "Work/A/A.qvproj";
    pfile_test::WriteText(existing, "{}");
    AppState a;
    // 2.25 fits the two decimals this key is written with, so nothing is lost to rounding before
    // the check below.
    a.handleDuration = 2.25f;
    a.fadeOutDuration = 0.125f;
    a.exportAAFMarkers = true;
    a.exportWavLayout = 2;
    a.spatialAmount = 0.4f;
    a.spatialEnhanced = true;
    a.spatialAmountLast = 0.4f;
    a.varCount = 12;
    a.varSampleRate = 96000;
    a.varBitDepth = 16;
    a.projectSampleRate = 44100;
    a.fontSizePreset = 2;
    a.fontSizeAuto = false;
    a.autoSaveInterval = 45.0f;
    a.maxBackups = 9;
    // Larger than 32 bits can hold, so a reader that narrowed the number would fail the check.
    a.lastUpdateCheck = 1767225600123LL;
    a.traceModel.valid = 1;
    a.traceModel.w3 = 0.123456f;
    a.traceModel.negCount = 4;
    // The device name holds a space and the key a bar, and the order is not the identity, so a map
    // rebuilt as 0, 1, 2, 3, 4, 5 would not pass.
    a.channelMaps["USB Out|6"] = {0, 1, 5, 4, 2, 3};
    a.updateAvailable.store(true);
    a.updateInfo = UpdateInfo{"2.1", "https://q.example/r", "", {"first note", "second"}};
    a.recentProjects = {existing};
    FakeDisplay::theme = 4;
    FakeDisplay::colors[1] = 0xFF332211u;
    GetAudioEngine().reverb.preDelay = 0.0375f;
    GetAudioEngine().reverb.sends[2] = 0.75f;
    GetProject().scaleType = 5;
    GetLibraryManager().libraries.resize(1);
    // The bar inside the folder is the same character that separates the fields of a libraryEx
    // line.
    GetLibraryManager().libraries[0].folder = "/sfx/a|b";
    GetLibraryManager().libraries[0].enabled = 0;
    GetLibraryManager().libraries[0].trackGroup = 2;
    const std::string first = BuildPrefsText(a);

    // Everything the file carries is reset before it is read back.
    FakeDisplay::theme = 0;
    FakeDisplay::colors[1] = 0;
    GetAudioEngine().reverb = ReverbSettings{};
    GetProject().scaleType = 0;
    // The library itself stays in the list; only its flag and group are changed. Its line must
    // then find the loaded entry and restore both, which is why pendingFolders is expected to be
    // empty at the end.
    GetLibraryManager().libraries[0].enabled = 1;
    GetLibraryManager().libraries[0].trackGroup = -1;
    AppState b;
    EXPECT_FALSE(ApplyPrefsText(b, first));
    // Comparing whole texts covers keys that have no check of their own. The checks after it name
    // single values, so a failure points at the field concerned.
    EXPECT_EQ(BuildPrefsText(b), first);
    EXPECT_FLOAT_EQ(b.handleDuration, 2.25f);
    EXPECT_EQ(b.varSampleRate, 96000);
    EXPECT_EQ(b.projectSampleRate, 44100);
    EXPECT_EQ(b.lastUpdateCheck, 1767225600123LL);
    EXPECT_EQ(b.channelMaps["USB Out|6"], (std::vector<int32_t>{0, 1, 5, 4, 2, 3}));
    // An ASSERT, because the lines after it dereference the optional.
    ASSERT_TRUE(b.updateInfo.has_value());
    EXPECT_EQ(b.updateInfo->notes, (std::vector<std::string>{"first note", "second"}));
    EXPECT_EQ(FakeDisplay::theme, 4);
    EXPECT_EQ(GetProject().scaleType, 5);
    EXPECT_EQ(GetLibraryManager().libraries[0].enabled, 0) << "a folder holding | keeps its flag and value";
    EXPECT_EQ(GetLibraryManager().libraries[0].trackGroup, 2);
    EXPECT_TRUE(GetLibraryManager().pendingFolders.empty());
}

// One row of the reader's table: a file text and the check to run after it is applied.
struct ReadCase {
    // Becomes part of the test's name, so it may hold only letters and digits and must be unique
    // within the table.
    const char* name;
    std::string text;
    // Receives the AppState that was read into. Checks on the display or the libraries ignore it
    // and look at the process-wide state instead.
    std::function<void(const AppState&)> check;
};

// Deriving from PrefsTest gives each row its own SetUp and TearDown, so libraries queued by one
// row do not reach the next.
class PrefsReadTest : public PrefsTest, public ::testing::WithParamInterface<ReadCase> {};

// The AppState is new for each row, so a refused value shows up as the default that was left in
// place.
TEST_P(PrefsReadTest, AppliesTheRule) {
    AppState app;
    ApplyPrefsText(app, GetParam().text);
    GetParam().check(app);
}

// Out-of-range input is treated in two ways. Some values move to the nearest limit: an interval of
// 5 becomes 30, 0 backups become 1 and 99 become 50, theme 9 becomes 6. A sample rate of 22050 is
// not rounded to a neighbour but ends as 48000. The 88200 row ends in "\r\n" to show that a
// carriage return does not spoil the number.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrefsReadTest,
    ::testing::Values(
        ReadCase{"IntervalBelowRange", "autoSaveInterval=5\n", [](const AppState& a) { EXPECT_FLOAT_EQ(a.autoSaveInterval, 30.0f); }},
        ReadCase{"BackupsZero", "maxBackups=0\n", [](const AppState& a) { EXPECT_EQ(a.maxBackups, 1); }},
        ReadCase{"BackupsHigh", "maxBackups=99\n", [](const AppState& a) { EXPECT_EQ(a.maxBackups, 50); }},
        ReadCase{"ProjectRateRefused", "projectSampleRate=22050\n", [](const AppState& a) { EXPECT_EQ(a.projectSampleRate, 48000); }},
        ReadCase{"ProjectRateTaken", "projectSampleRate=88200\r\n", [](const AppState& a) { EXPECT_EQ(a.projectSampleRate, 88200); }},
        ReadCase{"VariationRateForced", "varSampleRate=22050\n", [](const AppState& a) { EXPECT_EQ(a.varSampleRate, 48000); }},
        ReadCase{"DestructiveEqAlwaysStartsOff", "destructiveEQ=1\nshowSpectralHeatmap=1\n",
                 [](const AppState& a) {
                     // Both switches are on in the text and off after reading. The writer then
                     // puts destructiveEQ=0 in the file, so the old 1 does not survive the next
                     // save.
                     EXPECT_FALSE(a.destructiveEQ);
                     EXPECT_FALSE(a.showSpectralHeatmap);
                     EXPECT_NE(BuildPrefsText(a).find("\ndestructiveEQ=0\n"), std::string::npos);
                 }},
        ReadCase{"SpatialMigration", "exportSpatialMode=2\nspatialAmount=0\n",
                 [](const AppState& a) {
                     // A file with mode 2 and no spatialEnhanced key counts as an older one: the
                     // enhanced switch goes on and the amount becomes 0.9 although the text says
                     // 0. The remembered amount follows it.
                     EXPECT_TRUE(a.spatialEnhanced);
                     EXPECT_FLOAT_EQ(a.spatialAmount, 0.9f);
                     EXPECT_FLOAT_EQ(a.spatialAmountLast, 0.9f);
                 }},
        ReadCase{"NoMigrationWithTheNewKey", "exportSpatialMode=2\nspatialAmount=0\nspatialEnhanced=0\n",
                 [](const AppState& a) {
                     // The presence of the key decides, not its value: spatialEnhanced=0 is enough
                     // to stop the migration, and the written amount of 0 stands.
                     EXPECT_FALSE(a.spatialEnhanced);
                     EXPECT_FLOAT_EQ(a.spatialAmount, 0.0f);
                 }},
        ReadCase{"LeadingDigitsAndJunk", "varCount=17abc\nhandleDuration=x\nfadeInDuration=0.5s\n",
                 [](const AppState& a) {
                     // Numbers are read as far as they go, so "17abc" gives 17 and "0.5s" gives
                     // 0.5. "x" has no digits and counts as 0, which the handle's lower limit then
                     // raises to 0.01.
                     EXPECT_EQ(a.varCount, 17);
                     EXPECT_FLOAT_EQ(a.handleDuration, 0.01f);
                     EXPECT_FLOAT_EQ(a.fadeInDuration, 0.5f);
                 }},
        ReadCase{"ThemeClampedAndApplied", "theme=9\n", [](const AppState&) { EXPECT_EQ(FakeDisplay::theme, 6); }},
        ReadCase{"BadColourIgnored", "weightColorLow=#12\nweightColorMid=#0a0b0c\n",
                 [](const AppState&) {
                     // "#12" is too short to be a colour, so the slot keeps what it had; nothing
                     // is filled up or set to black.
                     EXPECT_EQ(FakeDisplay::colors[0], 0xFF540144u);
                     // #0a0b0c is red 0a, green 0b, blue 0c. With red in the lowest byte and full
                     // alpha that makes 0xFF0C0B0A; lower-case digits are accepted.
                     EXPECT_EQ(FakeDisplay::colors[1], 0xFF0C0B0Au);
                 }},
        ReadCase{"OnlyHttpsUpdatePage", "updateAvailablePageUrl=http://evil.example/\n",
                 [](const AppState& a) { EXPECT_FALSE(a.updateInfo.has_value() && !a.updateInfo->url.empty()); }},
        ReadCase{"HttpsUpdatePageEngages", "updateAvailablePageUrl=https://q.example/p\n",
                 [](const AppState& a) {
                     // The page address alone is enough to mark an update as available, without a
                     // version line.
                     EXPECT_TRUE(a.updateAvailable.load());
                     ASSERT_TRUE(a.updateInfo.has_value());
                     EXPECT_EQ(a.updateInfo->url, "https://q.example/p");
                 }},
        ReadCase{"NonFiniteModelValueIgnored", "tm_w0=nan\ntm_w1=inf\ntm_totalSpots=-4\n",
                 [](const AppState& a) {
                     // nan and inf are dropped and the defaults of 0.6 and 0.4 stay, whereas the
                     // negative count is a usable number and is raised to 0.
                     EXPECT_FLOAT_EQ(a.traceModel.w0, 0.6f);
                     EXPECT_FLOAT_EQ(a.traceModel.w1, 0.4f);
                     EXPECT_EQ(a.traceModel.totalSpots, 0);
                 }},
        ReadCase{"AutomaticTextSizeAfterTheFile", "fontSizePreset=0\nfontSizeAuto=1\n",
                 [](const AppState&) { EXPECT_EQ(FakeDisplay::presets, (std::vector<int32_t>{0, 1})); }},
        ReadCase{"LibraryRecordsSplitAtTheLastTwoBars",
                 "libraryEx=D:\\Sfx|0|3\nlibraryEx=/a|b|c|1|2\nlibraryEx=/plain\nlibraryEx=/one|0\nlibrary=/old\n",
                 [](const AppState&) {
                     // No library is loaded in this case, so every record lands in the queue, in
                     // file order.
                     const auto& q = GetLibraryManager().pendingFolders;
                     ASSERT_EQ(q.size(), 5u);
                     EXPECT_EQ(q[0].folder, "D:\\Sfx");
                     EXPECT_EQ(q[0].enabled, 0);
                     EXPECT_EQ(q[0].trackGroup, 3);
                     // "/a|b|c|1|2" is split from the right: 2 is the group, 1 the flag, and
                     // everything before them the folder, bars included.
                     EXPECT_EQ(q[1].folder, "/a|b|c");
                     EXPECT_EQ(q[1].trackGroup, 2);
                     EXPECT_EQ(q[2].folder, "/plain");
                     // Without any bar the whole value is the folder and the group keeps its
                     // default of -1.
                     EXPECT_EQ(q[2].trackGroup, -1);
                     EXPECT_EQ(q[3].folder, "/one");
                     // With a single bar the part after it is not taken as the flag: "/one|0" is
                     // cut to "/one" but stays enabled.
                     EXPECT_EQ(q[3].enabled, 1);
                     // The plain "library" key is still read and feeds the same queue as
                     // libraryEx.
                     EXPECT_EQ(q[4].folder, "/old");
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrefsTest, LongLinesAreReadWhole) {
    // A 3,000-byte note whose byte 1023 starts what would be a line of its own if it were split there.
    std::string note(1023, 'n');
    // This lands at index 1023, where a reader with a 1024-byte buffer, one byte of it for the
    // terminator, would begin its second piece.
    note += "theme=5";
    note.resize(3000, 'm');
    AppState a;
    a.updateAvailable.store(true);
    a.updateInfo = UpdateInfo{"2.0", "", "", {note}};
    const std::string text = BuildPrefsText(a);
    AppState b;
    ApplyPrefsText(b, text);
    ASSERT_TRUE(b.updateInfo.has_value());
    ASSERT_EQ(b.updateInfo->notes.size(), 1u);
    EXPECT_EQ(b.updateInfo->notes[0], note);
    // The notes come after the real theme line in the file, so a stray "theme=5" would be applied
    // last and win; 0 shows that the note was read as one value.
    EXPECT_EQ(FakeDisplay::theme, 0);
}

// Each value here would break the line format if written raw. The test checks which ones are
// dropped, which are escaped and what is logged about them.
TEST_F(PrefsTest, ValuesWithControlBytesAreNotWritten) {
    AppState a;
    a.updateAvailable.store(true);
    // Both bad strings continue, after their line break, with text that is a valid line of its
    // own. Written raw, they would read back as a recent project and a library.
    a.updateInfo = UpdateInfo{"2.0", "https://q.example/\nrecentProject=/evil/x.qvproj", "", {"ok", "bad\nlibraryEx=/evil|1|-1"}};
    a.dismissedUpdateVersion = "1.0\r";
    // Three different outcomes: a tab is harmless to the line format and stays, a line break drops
    // the entry, and a name without a folder is dropped as well.
    a.recentProjects = {"/p/a\tb.qvproj", "/p/line\nfeed.qvproj", "bare.qvproj"};
    // A line is divided at '=', so this device name would blur where its key ends; the whole map
    // is left out.
    a.channelMaps["dev=ice|2"] = {0, 1};
    GetLibraryManager().libraries.resize(1);
    GetLibraryManager().libraries[0].folder = "/sfx/new\nline";
    // Capturing has to begin before the text is built, because the skip messages are printed while
    // the lines are being put together.
    testing::internal::CaptureStdout();
    const std::string text = BuildPrefsText(a);
    const std::string log = testing::internal::GetCapturedStdout();
    // The same word stands in both smuggled lines, so one search covers the address and the note.
    EXPECT_EQ(text.find("evil"), std::string::npos);
    EXPECT_EQ(text.find("dismissedUpdateVersion"), std::string::npos);
    EXPECT_EQ(text.find("chmap."), std::string::npos);
    // The library's folder is kept, escaped on a line of its own kind; no raw line break reaches the file.
    EXPECT_EQ(text.find("libraryEx"), std::string::npos);
    // The line break becomes the four characters \x0A, and the separate key tells the reader to
    // undo the escape. The flag and the group follow as on a libraryEx line.
    EXPECT_NE(text.find("\nlibraryEscaped=/sfx/new\\x0Aline|1|-1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nupdateAvailableNote=ok\n"), std::string::npos);
    EXPECT_NE(text.find("\nrecentProject=/p/a\tb.qvproj\n"), std::string::npos);
    EXPECT_EQ(text.find("bare.qvproj"), std::string::npos);
    // The message gives the entry's position counted from 0, here the second of the three.
    EXPECT_NE(log.find("[SavePrefs] Skipping corrupted recent project entry 1\n"), std::string::npos);
    EXPECT_NE(log.find("[SavePrefs] Skipping updateAvailablePageUrl"), std::string::npos);
    EXPECT_EQ(log.find("[SavePrefs] Skipping library"), std::string::npos);
}

// An update whose version cannot be written is left out whole: its page, date and notes without it
// would read back as an update of no version.
TEST_F(PrefsTest, AnUpdateWhoseVersionCannotBeWrittenIsLeftOutWhole) {
    AppState a;
    a.updateAvailable.store(true);
    // Only the version is unwritable. Page, date and notes would each pass alone, so their absence
    // shows that the version decides for the whole record.
    a.updateInfo = UpdateInfo{"2.0\x01", "https://q.example/p", "2026-02-03", {"faster saves", "fewer files"}};
    testing::internal::CaptureStdout();
    const std::string text = BuildPrefsText(a);
    const std::string log = testing::internal::GetCapturedStdout();
    // The version, page, date and note keys all begin with this word, so one search rules out all
    // of them.
    EXPECT_EQ(text.find("updateAvailable"), std::string::npos) << text;
    EXPECT_NE(log.find("[SavePrefs] Skipping updateAvailableVersion"), std::string::npos) << log;

    AppState b;
    ApplyPrefsText(b, text);
    EXPECT_FALSE(b.updateAvailable.load());
    EXPECT_FALSE(b.updateInfo.has_value());
    // An update that was left out must not come back in another form: the text of the state read
    // back has to equal the one it was read from.
    EXPECT_EQ(BuildPrefsText(b), text);

    // A writable version keeps the whole record, as before.
    a.updateInfo->version = "2.0";
    AppState c;
    ApplyPrefsText(c, BuildPrefsText(a));
    ASSERT_TRUE(c.updateInfo.has_value());
    EXPECT_EQ(c.updateInfo->version, "2.0");
    EXPECT_EQ(c.updateInfo->url, "https://q.example/p");
    EXPECT_EQ(c.updateInfo->date, "2026-02-03");
    EXPECT_EQ(c.updateInfo->notes, (std::vector<std::string>{"faster saves", "fewer files"}));
}

// Whatever a file (old or new) makes of the spatial amounts, writing it and reading it back gives the same
// text: the remembered amount is never taken below the floor its own key is read with.
TEST_F(PrefsTest, SpatialAmountsReadBackAsTheyWereWritten) {
    // The amount keeps small values such as 0.0004, while the remembered amount has a floor of
    // 0.01. Without a spatialAmountLast line it follows the amount, so 0.37 gives 0.37 but 0.0004
    // gives 0.01. A line of its own takes precedence: 0.5 stays beside an amount of 0.0001.
    const struct {
        const char* text;
        float amount;
        float last;
    } cases[] = {
        {"spatialAmount=0.0004\n", 0.0004f, 0.01f},
        {"exportSpatialMode=1\nspatialAmount=0.0004\n", 0.0004f, 0.01f},
        {"exportSpatialMode=2\nspatialAmount=0\n", 0.9f, 0.9f},
        {"spatialAmount=0.37\n", 0.37f, 0.37f},
        {"spatialAmount=0.0001\nspatialAmountLast=0.5\n", 0.0001f, 0.5f},
        {"spatialAmount=0.0004\nspatialEnhanced=0\nspatialAmountLast=0.0004\n", 0.0004f, 0.01f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AppState a;
        ApplyPrefsText(a, c.text);
        EXPECT_FLOAT_EQ(a.spatialAmount, c.amount);
        EXPECT_FLOAT_EQ(a.spatialAmountLast, c.last);
        // The second round is the real test. Were 0.0004 kept as the remembered amount, it would
        // be written, read back as 0.01, and the two texts would differ.
        const std::string written = BuildPrefsText(a);
        AppState b;
        ApplyPrefsText(b, written);
        EXPECT_EQ(BuildPrefsText(b), written);
        EXPECT_FLOAT_EQ(b.spatialAmountLast, a.spatialAmountLast);
    }
}

TEST_F(PrefsTest, MissingRecentProjectDisappearsAndTheFileIsRewritten) {
    const std::string kept = home / "Work/A/A.qvproj";
    pfile_test::WriteText(kept, "{}");
    // This path is only named and never created, so it stands for a project deleted since the last
    // save.
    const std::string gone = home / "Work/B/B.qvproj";
    const std::string path = PrefsPath();
    pfile_test::WriteText(path, "recentProject=" + gone + "\nrecentProject=" + kept + "\nmaxBackups=7\n");
    // Reads into the process-wide AppState, hence the checks on GetAppState() rather than on a
    // local one.
    LoadPrefs();
    AppState& app = GetAppState();
    EXPECT_EQ(app.recentProjects, std::vector<std::string>{kept});
    EXPECT_EQ(app.maxBackups, 7);
    const std::string rewritten = pfile_test::ReadText(path);
    EXPECT_EQ(rewritten.find(gone), std::string::npos);
    EXPECT_NE(rewritten.find("recentProject=" + kept + "\n"), std::string::npos);
    // The leading line break ties the match to the start of a line; the rewrite must carry over
    // the other settings, not just the remaining projects.
    EXPECT_NE(rewritten.find("\nmaxBackups=7\n"), std::string::npos);
}

TEST_F(PrefsTest, MissingFileKeepsDefaultsAndWritesNothing) {
    AppState& app = GetAppState();
    // A value set beforehand shows that a missing file leaves the session as it is.
    app.maxBackups = 5;
    LoadPrefs();
    EXPECT_EQ(app.maxBackups, 5);
    EXPECT_FALSE(fs::exists(PrefsPath()));
    ASSERT_TRUE(SavePrefs());
    EXPECT_TRUE(fs::exists(PrefsPath()));
    EXPECT_EQ(fs::path(PrefsPath()).parent_path(), fs::path(home / ".config/Quorvane"));
}

// Start-up reads the preferences; temporaries of preference saves killed part-way go first, whether or
// not a preferences file exists.
TEST_F(PrefsTest, StartUpRemovesTheTemporariesOfKilledSavesOnly) {
    const std::string path = PrefsPath();
    const leftovers_test::TempLeftovers leftovers(path, leftovers_test::ExitedPid());
    // Another target's temporary in the same folder is not the preferences' to remove.
    const std::string gone = std::to_string(leftovers_test::ExitedPid());
    // It lies in the same folder and has the same kind of ending, so only the target's name at the
    // front tells it apart from the leftovers to be removed.
    const std::string other = ParentFolder(path) + "/notes.txt.tmp." + gone + "." + gone;
    pfile_test::WriteText(other, "someone else's");
    testing::internal::CaptureStdout();
    // No preferences file exists yet, so this is the first of the two situations; the second round
    // below plants new leftovers and writes a file.
    LoadPrefs();
    const std::string output = testing::internal::GetCapturedStdout();
    leftovers.ExpectSwept();
    EXPECT_TRUE(fs::exists(other));
    EXPECT_NE(output.find("[Prefs] Removed 2 unfinished temporary files of " + path), std::string::npos) << output;

    const leftovers_test::TempLeftovers again(path, leftovers_test::ExitedPid());
    pfile_test::WriteText(path, "maxBackups=9\n");
    LoadPrefs();
    again.ExpectSwept();
    // Sweeping must not touch the preferences file itself, and its contents still have to be read.
    EXPECT_EQ(GetAppState().maxBackups, 9);
}

TEST_F(PrefsTest, ASaveThatCannotBeWrittenSaysSoInTheToast) {
    AppState& app = GetAppState();
    // A folder stands where the file would go, so the new file cannot take its place.
    fs::create_directories(PrefsPath() + "/inside");
    app.toastText.clear();
    // A file cannot be renamed over a folder, and the entry inside keeps that folder from being
    // removed as an empty one.
    EXPECT_FALSE(SavePrefs());
    EXPECT_EQ(app.toastText.rfind("Couldn't save the settings: ", 0), 0u) << app.toastText;
    EXPECT_GT(app.toastText.size(), std::string("Couldn't save the settings: ").size()) << "the reason follows";
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    // Takes the obstacle away, so the next save differs from the failed one in nothing else.
    fs::remove_all(PrefsPath());
    app.toastText.clear();
    EXPECT_TRUE(SavePrefs());
    EXPECT_TRUE(app.toastText.empty()) << "a save that works says nothing";
}

// With the writer thread running (as in the program), a save hands its text over and returns; saves
// that come faster than the disk leave the last one's settings in the file, a flush waits for them, and
// stopping the writer writes a save still waiting before the thread ends.
TEST_F(PrefsTest, TheWriterThreadKeepsTheLastSaveAndWritesItBeforeItEnds) {
    AppState& app = GetAppState();
    StartPrefsWriter();
    // How many of the 40 texts reach the disk depends on timing, so the test looks only at the
    // last one.
    for (int backups = 1; backups <= 40; ++backups) {
        app.maxBackups = backups;
        ASSERT_TRUE(SavePrefs());
    }
    // Until the flush returns, the file may still hold an earlier save; reading it sooner would
    // make the result depend on timing.
    EXPECT_TRUE(FlushPrefsWrites());
    EXPECT_NE(pfile_test::ReadText(PrefsPath()).find("\nmaxBackups=40\n"), std::string::npos);

    // The same settings again: the file is not written again (a quit that changed nothing waits for no
    // disk); a file removed since is.
    const auto inode = [] {
        // A real write puts a new file in the old one's place and so changes the inode, which
        // shows a rewrite even if size and time stamp were equal. 0 stands for a missing file.
        struct stat info = {};
        return stat(PrefsPath().c_str(), &info) == 0 ? info.st_ino : ino_t{0};
    };
    const ino_t before = inode();
    ASSERT_TRUE(SavePrefs());
    EXPECT_TRUE(FlushPrefsWrites());
    EXPECT_EQ(inode(), before) << "rewritten (a new file renamed into place) with nothing changed";
    // With the settings unchanged, the writer has to notice that its file is gone rather than rely
    // on having written the same text before.
    fs::remove(PrefsPath());
    ASSERT_TRUE(SavePrefs());
    EXPECT_TRUE(FlushPrefsWrites());
    EXPECT_NE(pfile_test::ReadText(PrefsPath()).find("\nmaxBackups=40\n"), std::string::npos);

    app.maxBackups = 12;
    ASSERT_TRUE(SavePrefs());
    StopPrefsWriter();  // no flush before: the stop writes it
    EXPECT_NE(pfile_test::ReadText(PrefsPath()).find("\nmaxBackups=12\n"), std::string::npos);

    // Stopped, a save writes in place again.
    app.maxBackups = 13;
    ASSERT_TRUE(SavePrefs());
    // Read without a flush: with no writer thread the save is finished when SavePrefs returns. The
    // flush after it has nothing to wait for and reports success.
    EXPECT_NE(pfile_test::ReadText(PrefsPath()).find("\nmaxBackups=13\n"), std::string::npos);
    EXPECT_TRUE(FlushPrefsWrites());
}

// A write the writer thread could not make is said on the user-interface thread's next report, with the
// reason; the old file stays.
TEST_F(PrefsTest, AFailedWriteOfTheWriterThreadIsReportedInTheToast) {
    AppState& app = GetAppState();
    // Blocked before the thread starts, so its very first write fails.
    fs::create_directories(PrefsPath() + "/inside");
    app.toastText.clear();
    StartPrefsWriter();
    EXPECT_TRUE(SavePrefs()) << "handed over";
    // SavePrefs could only say that the text was taken over; the result of the write itself comes
    // back through the flush.
    EXPECT_FALSE(FlushPrefsWrites());
    EXPECT_TRUE(app.toastText.empty()) << "the writer thread shows nothing itself";
    // The failure is kept until this call, which fills the toast on the calling thread. Reporting
    // also clears it, so the second call below shows nothing.
    ReportPrefsWriteFailure();
    EXPECT_EQ(app.toastText.rfind("Couldn't save the settings: ", 0), 0u) << app.toastText;
    EXPECT_GT(app.toastText.size(), std::string("Couldn't save the settings: ").size()) << "the reason follows";
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    app.toastText.clear();
    ReportPrefsWriteFailure();
    EXPECT_TRUE(app.toastText.empty()) << "reported once";

    fs::remove_all(PrefsPath());
    EXPECT_TRUE(SavePrefs());
    EXPECT_TRUE(FlushPrefsWrites());
    // Stopped before the last report, so no write is still under way that could fail after the
    // check.
    StopPrefsWriter();
    ReportPrefsWriteFailure();
    EXPECT_TRUE(app.toastText.empty()) << "a save that works says nothing";
    // Checks for a regular file because the folder that stood here earlier would also count as
    // existing.
    EXPECT_TRUE(fs::is_regular_file(PrefsPath()));
}

}  // namespace

// A home that cannot be written: the settings' folder cannot be made, and the message names that cause
// rather than the missing folder the write then meets.
TEST_F(PrefsTest, ASaveOnAReadOnlyHomeNamesTheReadOnlyFileSystem) {
    // Outcome and toast are joined into one string, which comes back as run.report, so a single
    // comparison below checks both.
    const SmallDiskRun run = RunOnReadOnlyDisk(home.path(), [] {
        AppState& app = GetAppState();
        app.toastText.clear();
        const bool saved = SavePrefs();
        return std::string(saved ? "saved" : "failed") + "|" + app.toastText;
    });
    // Mounting depends on the rights and the kernel of the machine, so its absence skips the test
    // instead of failing it.
    if (!run.mounted) GTEST_SKIP() << "no read-only tmpfs can be mounted here";
    // The text after the prefix is the system's message for EROFS. A save that ignored the failed
    // folder creation would report "No such file or directory" instead.
    EXPECT_EQ(run.report, "failed|Couldn't save the settings: Read-only file system");
}

// Library folders go through the file and come back byte for byte, whatever their names hold; a folder
// that a plain line cannot hold is escaped, every other one keeps the plain line older files have.
TEST_F(PrefsTest, EveryLibraryFolderComesBackByteForByte) {
    // Line breaks, carriage returns and the control bytes 07, 1F and 7F force the escaped form; a
    // tab, a bar or a backslash alone does not. The folder with both a backslash and a line break
    // checks that the backslash survives being escaped.
    const struct {
        std::string folder;
        bool plain;  // written as a plain "libraryEx" line
    } cases[] = {
        {"/sfx/Rain", true},
        {"/sfx/tab\there", true},
        {"/sfx/back\\x0Aslash", true},  // looks like an escape, but is written and read raw
        {"/sfx/pipe|1|2", true},
        {"/sfx/new\nline", false},
        {"/sfx/cr\r\nlf", false},
        {"/sfx/both\\\nand|7", false},
        {"/sfx/bell\x07\x7F\x1F", false},
    };
    LibraryManager& libraries = GetLibraryManager();
    libraries.libraries.clear();
    int group = 0;
    for (const auto& c : cases) {
        LibraryIndex library;
        library.folder = c.folder;
        // Flag and group run with periods 2 and 3, so the first six libraries all have different
        // pairs, and swapped or shifted fields would show. The fifth, for example, gets flag 0 and
        // group 1.
        library.enabled = group % 2;
        library.trackGroup = group++ % 3;
        libraries.libraries.push_back(library);
    }
    const std::string text = BuildPrefsText(GetAppState());
    for (const auto& c : cases) {
        // The bar after the folder makes the match cover the whole name, so a folder that merely
        // begins the same way would not count.
        EXPECT_EQ(text.find("\nlibraryEx=" + c.folder + "|") != std::string::npos, c.plain) << c.folder;
    }
    // Every line of the file is one line: no folder broke one.
    size_t libraryLines = 0;
    // Matches libraryEx and libraryEscaped alike, so the total must equal the number of folders
    // whichever form each one took.
    for (size_t at = text.find("\nlibrary"); at != std::string::npos; at = text.find("\nlibrary", at + 1)) ++libraryLines;
    EXPECT_EQ(libraryLines, std::size(cases));

    // With the libraries gone, no line can match a loaded one, so every record goes to
    // pendingFolders in file order and can be compared by index.
    libraries.libraries.clear();
    libraries.pendingFolders.clear();
    ApplyPrefsText(GetAppState(), text);
    ASSERT_EQ(libraries.pendingFolders.size(), std::size(cases));
    // Restarts the sequence used for writing, so the expected flags and groups are computed again
    // in the same order.
    group = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(libraries.pendingFolders[i].folder, cases[i].folder) << i;
        EXPECT_EQ(libraries.pendingFolders[i].enabled, group % 2) << i;
        // The increment has to stay in the last use of group in each pass, after the flag check.
        // EXPECT_EQ evaluates its arguments once, so it advances by exactly one.
        EXPECT_EQ(libraries.pendingFolders[i].trackGroup, group++ % 3) << i;
    }
}
