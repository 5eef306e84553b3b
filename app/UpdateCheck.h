#pragma once
// The update check: asks the release server for its manifest on a thread of its own, picks the newest
// release with a download for this platform and, when it is newer than the running program, offers it as
// the available update.
//
// Keeps in step: the check threads, the result slot and AppState's update fields. A thread never touches
// `updateInfo` or `updateAvailable`: it builds its whole decision and leaves it in the result slot (a
// mutex guards the slot and the thread list, nothing else), and the user-interface thread applies it with
// ApplyUpdateCheckResult. When two checks overlap, the result of the later-started one wins. The threads
// write only the atomics `lastUpdateCheck` and `updateCheckRunning`. Shutdown cancels a transfer in flight
// and joins every thread (StopUpdateChecks), so no thread outlives the application state.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/HttpResponse.h"

struct AppState;

struct UpdateInfo {
    std::string version;             // the release's version text (digits and dots)
    std::string url;                 // the https page or file to open for the update; may be empty
    std::string date;                // as the manifest gives it
    std::vector<std::string> notes;  // in manifest order
};

// The running program's version, compared with the releases.
inline constexpr const char* kProgramVersion = "2026.8.2";
// The manifest's key for this platform's downloads.
inline constexpr const char* kUpdatePlatformKey = "linux";
// A check starts on the first frame when this many seconds have passed since the last one.
inline constexpr int64_t kUpdateCheckInterval = 86400;

// What one check decided, from the answer alone.
struct UpdateDecision {
    enum class Kind { Keep, Clear, Store };
    Kind kind = Kind::Keep;  // Keep: leave the stored update as it is
    UpdateInfo info;         // for Store
};

// Where checks ask: the GET hook and the manifest's full address. Start-up sets it when the build names
// a release host; without a hook no check ever contacts anything.
void SetUpdateCheckSource(HttpGetHook get, std::string manifestUrl);
// Whether checks can ask anyone: a GET hook and a manifest address are set. Without a release host built
// in they never are, and the Settings tab says update checks are off in this build.
bool UpdateChecksAvailable();
// "https://" + the release host + "/releases/changelog.json", or empty when the build names no host.
std::string ReleaseManifestUrl();
// The page "View update" opens when the offered release names none; empty when the build names no host.
std::string ReleaseChangelogUrl();

// Starts a check on a new thread unless one is between its start and the server's answer; with no GET
// hook it does nothing. Returns at once. If no thread can be made, the flag is reset and the error is
// passed on.
void StartUpdateCheck();
// The first frame's start: when the check is enabled and at least a day has passed since the last.
bool UpdateCheckDue(const AppState& app, int64_t now);

// The thread body: one GET, then the decision left in the result slot.
void UpdateCheckThread(HttpGetHook get, std::string url, uint64_t generation);

// Steps after the answer: reads the manifest and decides. Logs its three lines to stderr.
UpdateDecision DecideUpdate(const HttpResponse& answer);

// User-interface thread: applies a waiting decision to `updateInfo` / `updateAvailable` and raises
// `savePrefsRequested`. Returns true when one was applied.
bool ApplyUpdateCheckResult(AppState& app);

// Shutdown: ends transfers in flight and joins every check thread. Checks may start again afterwards.
void StopUpdateChecks();
// Joins every check thread without cancelling (tests wait for their checks with it).
void WaitForUpdateChecks();

// -1 when a is older, 1 when newer, 0 when equal. Components are the digit runs between dots, each
// saturating at INT32_MAX; other bytes are not counted; a missing component counts as 0.
int CompareVersions(const char* a, const char* b);

// True when `url` may be handed to the desktop's opener: "https://", a host, no whitespace or control
// bytes, at most 2,048 bytes.
bool IsSafeUpdateUrl(const std::string& url);

// Whether an update is offered to the user: one is stored and its version is not the dismissed one.
bool UpdateOffered(const AppState& app);

// "Last checked just now.", "… %lld min ago.", "… %lld hr ago." or "… %lld day(s) ago." for a check at
// `last` seen at `now` (seconds since 1970).
std::string LastCheckedText(int64_t now, int64_t last);
