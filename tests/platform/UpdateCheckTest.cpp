/*
 * Serves manifests from a loopback server, runs update checks against them and compares what each
 * leaves in the app state. The path is the same throughout: SetUpdateCheckSource names the
 * address, StartUpdateCheck begins the check, WaitForUpdateChecks lets it end, and only
 * ApplyUpdateCheckResult carries its decision into updateInfo, updateAvailable and
 * savePrefsRequested. That state is shared by the whole process, so tests set the fields they
 * depend on before they read them back. The tests at the end need no server and check version
 * order, the "last checked" text, the daily schedule and the URL filter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/AppState.h"
#include "app/UpdateCheck.h"
#include "model/AppFolders.h"
#include "model/Prefs.h"
#include "platform/HttpClient.h"
#include "support/UpdateCheckServer.h"

namespace {

// Builds one release object with a "linux" entry. The arguments are pasted in as raw JSON without
// escaping, so `extra` has to bring its own leading comma: Linux("2026.9", ",\"date\":\"first\"")
// gives {"version":"2026.9","date":"first","files":{"linux":{}}}.
std::string Linux(const std::string& version, const std::string& extra = "", const std::string& entry = "{}") {
    return "{\"version\":\"" + version + "\"" + extra + ",\"files\":{\"linux\":" + entry + "}}";
}

// Wraps releases, already joined by commas, into a manifest. `head` replaces the default instead
// of adding to it, so a case that wants a changelogUrl must repeat schemaVersion, or it would test
// a manifest without one.
std::string Manifest(const std::string& releases, const std::string& head = "\"schemaVersion\":1") {
    return "{" + head + ",\"releases\":[" + releases + "]}";
}

// Fixture for the tests that run real checks; the server and its addresses come from the base
// class.
class UpdateCheck : public UpdateCheckServerTest {
protected:
    // Serves `manifest` under `path` ("/files/<name>", "/slow/<name>" or "/gone/<name>"), runs one check
    // to its end and applies what it decided, as the frame would. Returns what it wrote to stderr.
    std::string RunCheck(const std::string& manifest, const std::string& kind = "files") {
        // A new file name for each run (m1.json, m2.json and so on) keeps one case from being
        // answered with the manifest of another.
        const std::string name = "m" + std::to_string(++served_) + ".json";
        server_->Serve(name, manifest);
        SetUpdateCheckSource(LoopbackGet, server_->Url("/" + kind + "/" + name));
        ::testing::internal::CaptureStderr();
        // The check is started and waited for while stderr is captured, so its messages are
        // complete when the capture is read.
        StartUpdateCheck();
        WaitForUpdateChecks();
        // Taken before the result is applied, so the returned text holds only what was written
        // while the check ran.
        const std::string log = ::testing::internal::GetCapturedStderr();
        ApplyUpdateCheckResult(GetAppState());
        return log;
    }

    // Number of manifests served by RunCheck in this test, used only to make their names unique.
    int served_ = 0;
};

// Unchanged keeps the stored update and asks for no save. Cleared removes it and Stored replaces
// it, and both of these ask for the preferences to be saved.
enum class Outcome { Unchanged, Cleared, Stored };

// One row of the table. `log` is compared exactly for each outcome, so an empty one demands that
// the check writes nothing. The url, notes and date count only for Stored; `date` comes last with
// a default so that rows without a date can leave it out.
struct DecisionCase {
    const char* name;
    std::string manifest;
    Outcome outcome;
    std::string version;  // for Stored
    std::string url;
    std::vector<std::string> notes;
    std::string log;
    std::string date = "";
};

// Walks manifests through the whole check. The rows treat 2026.8.2 as the version of the program:
// a best release equal to it clears the stored update, while 2026.8.5 is offered.
TEST_F(UpdateCheck, DecidesEachManifestServedOverHttps) {
    const std::string changelog = "\"changelogUrl\":\"https://example.org/changes\"";
    // Longer than the 512 characters that a stored note may keep.
    const std::string longNote(600, 'n');
    std::string fiftyFive;
    // Builds "n0" to "n54" as quoted JSON strings, with a comma before each but the first.
    // Together with the long note in front, the manifest lists 56 notes.
    for (int i = 0; i < 55; ++i) fiftyFive += std::string(i ? "," : "") + "\"n" + std::to_string(i) + "\"";
    // The schemaVersion rows mark the edges of number reading. 1.5 still counts as the supported
    // version 1. 1e300 is a valid double but too large for an int, so the message shows it limited
    // to 2147483647. 1e999 and nan are refused without a message, as malformed JSON is. The URL
    // rows show the order of choice: the entry's url if it is acceptable, else changelogUrl if
    // that is, else an empty url with the update still stored.
    const DecisionCase cases[] = {
        {"9 then 10", Manifest(Linux("2026.9.0") + "," + Linux("2026.10.0")), Outcome::Stored, "2026.10.0", "", {}, ""},
        {"10 then 9", Manifest(Linux("2026.10.0") + "," + Linux("2026.9.0")), Outcome::Stored, "2026.10.0", "", {}, ""},
        {"equal versions keep the first", Manifest(Linux("2026.9", ",\"date\":\"first\"") + "," + Linux("2026.9.0", ",\"date\":\"second\"")),
         Outcome::Stored, "2026.9", "", {}, "", "first"},
        {"schemaVersion 1.5", Manifest(Linux("2026.9.0"), "\"schemaVersion\":1.5"), Outcome::Stored, "2026.9.0", "", {}, ""},
        {"schemaVersion 2", Manifest(Linux("2026.9.0"), "\"schemaVersion\":2"), Outcome::Unchanged, "", "", {},
         "[Update] manifest schemaVersion 2 > supported 1 \xE2\x80\x94 skipping.\n"},
        {"schemaVersion 1e300", Manifest(Linux("2026.9.0"), "\"schemaVersion\":1e300"), Outcome::Unchanged, "", "", {},
         "[Update] manifest schemaVersion 2147483647 > supported 1 \xE2\x80\x94 skipping.\n"},
        {"schemaVersion quoted", Manifest(Linux("2026.9.0"), "\"schemaVersion\":\"1\""), Outcome::Unchanged, "", "", {},
         "[Update] manifest missing schemaVersion \xE2\x80\x94 skipping.\n"},
        {"schemaVersion 1e999", Manifest(Linux("2026.9.0"), "\"schemaVersion\":1e999"), Outcome::Unchanged, "", "", {}, ""},
        {"schemaVersion nan", Manifest(Linux("2026.9.0"), "\"schemaVersion\":nan"), Outcome::Unchanged, "", "", {}, ""},
        {"newer release without linux", Manifest("{\"version\":\"2027.1.0\",\"files\":{\"windows\":{}}}," + Linux("2026.9.0")),
         Outcome::Stored, "2026.9.0", "", {}, ""},
        {"no linux release at all", Manifest("{\"version\":\"2027.1.0\",\"files\":{\"windows\":{\"url\":\"https://x.org/a\"}}}"),
         Outcome::Cleared, "", "", {}, "[Update] no release found for platform \"linux\".\n"},
        {"best equals the program", Manifest(Linux("2026.8.2") + "," + Linux("2026.7.9")), Outcome::Cleared, "", "", {}, ""},
        {"entry url kept", Manifest(Linux("2026.9.0", "", "{\"url\":\"https://dl.example.org/q.deb\"}"), "\"schemaVersion\":1," + changelog),
         Outcome::Stored, "2026.9.0", "https://dl.example.org/q.deb", {}, ""},
        {"no url takes changelogUrl", Manifest(Linux("2026.9.0"), "\"schemaVersion\":1," + changelog), Outcome::Stored, "2026.9.0",
         "https://example.org/changes", {}, ""},
        {"empty url takes changelogUrl", Manifest(Linux("2026.9.0", "", "{\"url\":\"\"}"), "\"schemaVersion\":1," + changelog),
         Outcome::Stored, "2026.9.0", "https://example.org/changes", {}, ""},
        {"file url is never stored", Manifest(Linux("2026.9.0", "", "{\"url\":\"file:///bin/sh\"}"), "\"schemaVersion\":1," + changelog),
         Outcome::Stored, "2026.9.0", "https://example.org/changes", {}, ""},
        {"http urls are never stored",
         Manifest(Linux("2026.9.0", "", "{\"url\":\"http://dl.example.org/q\"}"), "\"schemaVersion\":1,\"changelogUrl\":\"http://example.org\""),
         Outcome::Stored, "2026.9.0", "", {}, ""},
        {"url with a space or no host", Manifest(Linux("2026.9.0", "", "{\"url\":\"https://a.org/x y\"}"),
                                                 "\"schemaVersion\":1,\"changelogUrl\":\"https:///path\""),
         Outcome::Stored, "2026.9.0", "", {}, ""},
        {"only string notes", Manifest(Linux("2026.9.0", ",\"notes\":[\"one\",2,\"two\",null,{\"a\":1},\"three\"]")), Outcome::Stored,
         "2026.9.0", "", {"one", "two", "three"}, ""},
        {"control bytes leave notes and date", Manifest(Linux("2026.9.0", ",\"date\":\"Aug\\n1\",\"notes\":[\"\\nrecentProject=/x\"]")),
         Outcome::Stored, "2026.9.0", "", {"recentProject=/x"}, "", "Aug1"},
        {"caps on notes and date", Manifest(Linux("2026.9.0", ",\"date\":\"" + std::string(100, 'd') + "\",\"notes\":[\"" + longNote + "\"," + fiftyFive + "]")),
         Outcome::Stored, "2026.9.0", "", {}, "", std::string(64, 'd')},
        {"rc version skips its release", Manifest(Linux("2026.9.0-rc1") + "," + Linux("2026.8.5")), Outcome::Stored, "2026.8.5", "", {}, ""},
        {"malformed json", "{\"schemaVersion\":1,\"releases\":[", Outcome::Unchanged, "", "", {}, ""},
        {"top level is an array", "[1]", Outcome::Unchanged, "", "", {}, ""},
        {"empty releases", Manifest(""), Outcome::Unchanged, "", "", {}, ""},
    };
    AppState& app = GetAppState();
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A Stored row leaves savePrefsRequested set, and an Unchanged row after it expects false,
        // so each row starts from a reset. It has to come before the old update is put in place,
        // which it could otherwise wipe.
        ResetUpdateCheckState();
        // A stored update that a Cleared outcome must remove and an Unchanged one must keep.
        app.updateInfo = UpdateInfo{"2026.8.9", "https://old.example.org", "old", {"old note"}};
        app.updateAvailable.store(true);
        // Taken before the check starts. The clock counts whole seconds and the check may end
        // within the same one, hence "at least" in the comparison below.
        const int64_t before = static_cast<int64_t>(std::time(nullptr));
        const std::string log = RunCheck(c.manifest);
        // Holds for each outcome: a refused manifest also counts as a check made.
        EXPECT_GE(app.lastUpdateCheck.load(), before);
        EXPECT_FALSE(app.updateCheckRunning.load());
        EXPECT_EQ(log, c.log);
        switch (c.outcome) {
            case Outcome::Unchanged:
                EXPECT_FALSE(app.savePrefsRequested.load());
                // An ASSERT, because the next line reads through the optional. When it fails it
                // leaves the whole test, so the remaining rows do not run.
                ASSERT_TRUE(app.updateInfo.has_value());
                EXPECT_EQ(app.updateInfo->version, "2026.8.9");
                break;
            case Outcome::Cleared:
                EXPECT_TRUE(app.savePrefsRequested.load());
                EXPECT_FALSE(app.updateInfo.has_value());
                EXPECT_FALSE(app.updateAvailable.load());
                break;
            case Outcome::Stored:
                EXPECT_TRUE(app.savePrefsRequested.load());
                ASSERT_TRUE(app.updateInfo.has_value());
                EXPECT_TRUE(app.updateAvailable.load());
                EXPECT_EQ(app.updateInfo->version, c.version);
                EXPECT_EQ(app.updateInfo->url, c.url);
                EXPECT_EQ(app.updateInfo->date, c.date);
                // This row's fifty notes are not spelled out in the table, so it is found by its
                // name. If the row is renamed here or there, it falls to the comparison below and
                // fails against its empty list.
                if (std::string(c.name) == "caps on notes and date") {
                    // Of the 56 notes sent, the first 50 stay.
                    ASSERT_EQ(app.updateInfo->notes.size(), 50u);
                    EXPECT_EQ(app.updateInfo->notes[0], std::string(512, 'n'));
                    // The long note takes index 0, which shifts the others by one: index 49 holds
                    // "n48", and "n49" to "n54" are dropped.
                    EXPECT_EQ(app.updateInfo->notes[49], "n48");
                } else {
                    EXPECT_EQ(app.updateInfo->notes, c.notes);
                }
                break;
        }
    }
}

// The manifest offers 2026.10.0, newer than the stored 2026.9.0, so a check that used it in spite
// of the failed answer would show at once in the stored version.
TEST_F(UpdateCheck, FailedAnswersChangeOnlyTheTimeOfTheLastCheck) {
    AppState& app = GetAppState();
    app.updateInfo = UpdateInfo{"2026.9.0", "", "", {}};
    app.updateAvailable.store(true);
    const std::string manifest = Manifest(Linux("2026.10.0"));
    for (const char* kind : {"gone", "nowhere"}) {
        SCOPED_TRACE(kind);
        // A moment just after the epoch, which the real clock is far beyond. It is set again on
        // each turn, so the second kind cannot pass on the time left by the first.
        app.lastUpdateCheck.store(5);
        EXPECT_EQ(RunCheck(manifest, kind), "");
        EXPECT_GT(app.lastUpdateCheck.load(), 5);
        EXPECT_FALSE(app.savePrefsRequested.load());
        ASSERT_TRUE(app.updateInfo.has_value());
        EXPECT_EQ(app.updateInfo->version, "2026.9.0");
    }
}

TEST_F(UpdateCheck, ANoteWithALineFeedWritesNoLineOfItsOwn) {
    AppState& app = GetAppState();
    // In the JSON the note starts with an escaped line feed, which parsing turns into a real one.
    // Written out unchanged, it would end the note's line in the preferences and start a line
    // "recentProject=/x", a setting of its own.
    RunCheck(Manifest(Linux("2026.9.0", ",\"notes\":[\"\\nrecentProject=/x\",\"fine\"]", "{\"url\":\"https://a.org/q\"}")));
    // Reads and clears the request in one step, since the test does the save itself on the next
    // line.
    ASSERT_TRUE(app.savePrefsRequested.exchange(false));
    ASSERT_TRUE(SavePrefs());
    std::ifstream in(PrefsPath());
    std::stringstream text;
    text << in.rdbuf();
    // With a line feed in front, the first line of the file can also be found by a search for "\n"
    // plus its key, so each search below matches only at the start of a line.
    const std::string prefs = "\n" + text.str();
    EXPECT_NE(prefs.find("\nupdateAvailableVersion=2026.9.0\n"), std::string::npos) << prefs;
    EXPECT_NE(prefs.find("\nupdateAvailablePageUrl=https://a.org/q\n"), std::string::npos);
    EXPECT_NE(prefs.find("\nupdateAvailableNote=recentProject=/x\n"), std::string::npos);
    EXPECT_NE(prefs.find("\nupdateAvailableNote=fine\n"), std::string::npos);
    // Fails if the line feed survives; the searches above show that the note's remaining text is
    // kept on its own line.
    EXPECT_EQ(prefs.find("\nrecentProject="), std::string::npos);
}

TEST_F(UpdateCheck, CheckNowTwiceWhileTheServerWaitsAsksOnceAndShutdownDoesNotWait) {
    AppState& app = GetAppState();
    server_->Serve("slow.json", Manifest(Linux("2026.9.0")));
    SetUpdateCheckSource(LoopbackGet, server_->Url("/slow/slow.json"));
    StartUpdateCheck();
    // Comes while the first check is still waiting for its answer. It must neither start a second
    // transfer nor queue one, which the request count of 1 confirms.
    StartUpdateCheck();
    EXPECT_TRUE(app.updateCheckRunning.load());
    WaitForUpdateChecks();
    EXPECT_EQ(server_->Requests("/slow/slow.json"), 1);
    // True means that a finished check had a result to apply; after the stopped check below the
    // same call returns false.
    EXPECT_TRUE(ApplyUpdateCheckResult(app));
    EXPECT_EQ(app.updateInfo->version, "2026.9.0");

    // Shutdown while the server holds its answer: the transfer ends, nothing is decided.
    server_->Serve("slow2.json", Manifest(Linux("2026.11.0")));
    SetUpdateCheckSource(LoopbackGet, server_->Url("/slow/slow2.json"));
    StartUpdateCheck();
    // Gives the transfer time to reach the server, so that the stop meets a request already under
    // way and not one about to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The steady clock is not moved by changes to the system time, so the measured span is
    // reliable.
    const auto start = std::chrono::steady_clock::now();
    StopUpdateChecks();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 1.0);
    EXPECT_FALSE(app.updateCheckRunning.load());
    EXPECT_FALSE(ApplyUpdateCheckResult(app));
    // Still the version from the first half of the test; 2026.11.0 from the stopped transfer never
    // gets in.
    EXPECT_EQ(app.updateInfo->version, "2026.9.0");
}

TEST_F(UpdateCheck, WithoutAGetHookNothingStarts) {
    SetUpdateCheckSource(nullptr, std::string());
    StartUpdateCheck();
    EXPECT_FALSE(GetAppState().updateCheckRunning.load());
    // Must return at once although no check was started.
    WaitForUpdateChecks();
    EXPECT_FALSE(ApplyUpdateCheckResult(GetAppState()));
    // Zero stands for "no check yet", for which UpdateCheckDue reports a check as due.
    EXPECT_EQ(GetAppState().lastUpdateCheck.load(), 0);
}

// Parts are compared as numbers, not as text, so 1.10 comes after 1.9. Missing parts count as
// zero, which makes 1.2 equal to 1.2.0 and an empty version equal to 0. Parts too large for the
// number type are held at its maximum: they still beat 2026, but two of them compare as equal. The
// result is exactly -1, 0 or 1.
TEST(UpdateVersions, CompareVersions) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"1.10", "1.9", 1},          {"1.9", "1.10", -1},          {"1.2", "1.2.0", 0},
        {"1.2.0", "1.2", 0},         {"2026.8.2", "2026.8.2", 0},  {"2026.10.0", "2026.9.0", 1},
        {"99999999999.1", "2026.8.2", 1}, {"2026.8.2", "99999999999.1", -1},
        {"99999999999", "99999999998", 0},  // both saturate
        {"", "0", 0},                {"", "0.0.1", -1},           {"2026.8.3", "2026.8.2", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(CompareVersions(c.a, c.b), c.result);
    }
}

// Each unit is rounded down and changes exactly at its limit: 59 seconds is "just now" and 60 is 1
// min, 86399 is 23 hr and 86400 is 1 day. 200000 seconds are about 2.3 days and read as 2. Only
// days take a plural.
TEST(UpdateVersions, LastCheckedTexts) {
    const int64_t now = 1'800'000'000;
    const struct {
        int64_t ago;
        const char* text;
    } cases[] = {
        {0, "Last checked just now."},     {59, "Last checked just now."},    {60, "Last checked 1 min ago."},
        {3599, "Last checked 59 min ago."}, {3600, "Last checked 1 hr ago."},   {86399, "Last checked 23 hr ago."},
        {86400, "Last checked 1 day ago."}, {90000, "Last checked 1 day ago."}, {200000, "Last checked 2 days ago."},
    };
    for (const auto& c : cases) EXPECT_EQ(LastCheckedText(now, now - c.ago), c.text) << c.ago;
}

// A check is due from exactly 86400 seconds after the last one. A last check in the future is not
// due. INT64_MIN must be due as well, though now minus that value does not fit into 64 bits, so a
// plain subtraction would overflow.
TEST(UpdateVersions, DueOnceADayWhileEnabled) {
    AppState& app = GetAppState();
    const int64_t now = 1'800'000'000;
    const struct {
        bool enabled;
        int64_t last;
        bool due;
    } cases[] = {
        {true, 0, true},           {true, now - 86399, false}, {true, now - 86400, true},
        {false, 0, false},         {true, now + 10, false},    {true, INT64_MIN, true},
    };
    for (const auto& c : cases) {
        app.updateCheckEnabled = c.enabled;
        app.lastUpdateCheck.store(c.last);
        EXPECT_EQ(UpdateCheckDue(app, now), c.due) << c.enabled << " " << c.last;
    }
    // The app state outlives this test, so the last row's INT64_MIN must not be left for the tests
    // that follow.
    app.updateCheckEnabled = true;
    app.lastUpdateCheck.store(0);
}

// Only https with a host passes. The last refused address is harmless in form but 2054 characters
// long, 14 for the start and 2040 for the path, so it fails by its length alone.
TEST(UpdateVersions, SafeUrls) {
    EXPECT_TRUE(IsSafeUpdateUrl("https://example.org"));
    EXPECT_TRUE(IsSafeUpdateUrl("https://example.org/a?b#c"));
    for (const std::string& bad : {std::string("http://example.org"), std::string("file:///bin/sh"), std::string("https://"),
                                  std::string("https:///x"), std::string("https://a.org/\x01"), std::string("https://a.org/ x"),
                                  std::string("javascript:alert(1)"), "https://a.org/" + std::string(2040, 'x')}) {
        EXPECT_FALSE(IsSafeUpdateUrl(bad)) << bad;
    }
}

}  // namespace
