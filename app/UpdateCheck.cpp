/*
 * Fetches a JSON release manifest on a background thread, picks the highest version that has an
 * entry for this platform, and hands the outcome to the application state. StartUpdateCheck
 * launches UpdateCheckThread, which calls the configured hook, has DecideUpdate judge the answer
 * and leaves a decision in a single slot through Publish; ApplyUpdateCheckResult later empties
 * that slot. One mutex guards the source, the thread list and the slot, and generation numbers
 * stop a slow older check from replacing a newer decision. SetUpdateCheckSource must supply a hook
 * and an address before a check can start.
 */
#include "app/UpdateCheck.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/AppState.h"
#include "app/ManifestJson.h"

#ifndef QV_RELEASE_HOST
#define QV_RELEASE_HOST ""
#endif

namespace {

constexpr size_t kMaxUrlBytes = 2048;
constexpr size_t kMaxDateBytes = 64;
constexpr size_t kMaxNoteBytes = 512;
// With 512 bytes per note, the kept notes come to at most 25,600 bytes.
constexpr size_t kMaxNotes = 50;
constexpr int kSupportedSchema = 1;

// The list and the running thread share the flag, which tells StartUpdateCheck that a join will
// not wait. A std::thread destroyed while still joinable ends the program, so entries leave the
// list only to be joined.
struct CheckThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// Guards everything below but the cancel flag.
std::mutex gMutex;
HttpGetHook gGet = nullptr;
std::string gManifestUrl;
std::vector<CheckThread> gThreads;
uint64_t gStarted = 0;    // generation of the last started check
uint64_t gPublished = 0;  // generation of the last decision left in the slot
std::optional<UpdateDecision> gSlot;
// Read by the transfers in flight; raised only while StopUpdateChecks joins them.
std::atomic<bool> gCancel{false};

// Bytes below 32 would end a preferences line, and nothing the manifest says needs them.
std::string WithoutControlBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Without the cast, bytes of UTF-8 characters would be negative where char is signed and
        // would be dropped too.
        if (static_cast<unsigned char>(c) >= 32) out.push_back(c);
    }
    return out;
}

// At most `limit` bytes, cut before a UTF-8 continuation byte so no character is split.
std::string Capped(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    // With limit 3, "ab" followed by a three-byte character has a continuation byte at index 3;
    // cut steps back to 2 and "ab" remains.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

// Requires at least one digit, so neither an empty text nor "..." passes, and "1.0-beta" fails on
// the hyphen. DecideUpdate relies on this: an empty bestVersion there means that no release was
// chosen yet.
bool IsDottedVersion(const std::string& text) {
    bool digit = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c != '.') {
            return false;
        }
    }
    return digit;
}

// Gives null for a missing member and for one of another type, so callers need a single test. The
// pointer refers into the parsed tree and is good only while that tree lives.
const ManifestValue* StringMember(const ManifestValue& value, const char* key) {
    const ManifestValue* member = FindManifestMember(value, key);
    return member && member->type == kManifestString ? member : nullptr;
}

const ManifestValue* ObjectMember(const ManifestValue& value, const char* key) {
    const ManifestValue* member = FindManifestMember(value, key);
    return member && member->type == kManifestObject ? member : nullptr;
}

void Publish(uint64_t generation, UpdateDecision decision) {
    std::lock_guard<std::mutex> lock(gMutex);
    // If check 2 publishes before check 1, gPublished is 2 and the late result of check 1 is
    // dropped. A newer decision overwrites one not yet collected.
    if (generation <= gPublished) return;  // a later-started check already decided
    gPublished = generation;
    gSlot = std::move(decision);
}

}  // namespace

// Affects checks started afterwards; a running one works with the copies it captured at its start.
void SetUpdateCheckSource(HttpGetHook get, std::string manifestUrl) {
    std::lock_guard<std::mutex> lock(gMutex);
    gGet = get;
    gManifestUrl = std::move(manifestUrl);
}

bool UpdateChecksAvailable() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gGet != nullptr && !gManifestUrl.empty();
}

std::string ReleaseManifestUrl() {
    const std::string host = QV_RELEASE_HOST;
    return host.empty() ? std::string() : "https://" + host + "/releases/changelog.json";
}

std::string ReleaseChangelogUrl() {
    const std::string host = QV_RELEASE_HOST;
    return host.empty() ? std::string() : "https://" + host + "/releases/";
}

// Compares component by component as numbers, so 1.10 is above 1.9. A side that has run out counts
// as 0, which makes 1.2 equal to 1.2.0. The result is −1, 0 or 1.
int CompareVersions(const char* a, const char* b) {
    // Reads the next component at *p and steps over its dot.
    auto next = [](const char*& p) {
        int32_t value = 0;
        while (*p != '\0' && *p != '.') {
            if (*p >= '0' && *p <= '9') {
                const int32_t digit = *p - '0';
                // Signed overflow is undefined, so a component too large for int32_t stays at
                // INT32_MAX; two such components compare equal.
                value = value > (INT32_MAX - digit) / 10 ? INT32_MAX : value * 10 + digit;
            }
            ++p;
        }
        if (*p == '.') ++p;
        return value;
    };
    while (*a != '\0' || *b != '\0') {
        const int32_t x = *a != '\0' ? next(a) : 0;
        const int32_t y = *b != '\0' ? next(b) : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool IsSafeUpdateUrl(const std::string& url) {
    static constexpr std::string_view kScheme = "https://";
    if (url.size() > kMaxUrlBytes || url.compare(0, kScheme.size(), kScheme) != 0) return false;
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 32 || byte == 127) return false;
    }
    const size_t hostEnd = url.find_first_of("/?#", kScheme.size());
    const size_t hostLength = (hostEnd == std::string::npos ? url.size() : hostEnd) - kScheme.size();
    return hostLength > 0;
}

// An answer that cannot be used returns the default-constructed decision. That is kept apart from
// Clear, which makes ApplyUpdateCheckResult discard the stored offer, and is returned when the
// releases were read but hold nothing newer for this platform.
UpdateDecision DecideUpdate(const HttpResponse& answer) {
    UpdateDecision keep;
    if (!answer.error.empty() || answer.status < 200 || answer.status > 299 || answer.body.empty()) return keep;
    ManifestValue root;
    if (!ParseManifest(answer.body, root) || root.type != kManifestObject) return keep;

    const ManifestValue* schema = FindManifestMember(root, "schemaVersion");
    if (!schema || schema->type != kManifestNumber) {
        std::fprintf(stderr, "[Update] manifest missing schemaVersion — skipping.\n");
        return keep;
    }
    // The reader keeps numbers finite; anything from 2 up is refused before it is made an int.
    if (schema->number >= kSupportedSchema + 1.0) {
        // Converting a double beyond the range of int is undefined, so a huge number is printed as
        // INT_MAX.
        const int shown = schema->number >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(schema->number);
        std::fprintf(stderr, "[Update] manifest schemaVersion %d > supported %d — skipping.\n", shown, kSupportedSchema);
        return keep;
    }

    const ManifestValue* changelog = StringMember(root, "changelogUrl");
    const ManifestValue* releases = FindManifestMember(root, "releases");
    if (!releases || releases->type != kManifestArray || releases->items.empty()) return keep;

    const ManifestValue* best = nullptr;
    const ManifestValue* bestEntry = nullptr;
    std::string bestVersion;
    for (const ManifestValue& release : releases->items) {
        if (release.type != kManifestObject) continue;
        const ManifestValue* version = StringMember(release, "version");
        if (!version) continue;
        const std::string text = WithoutControlBytes(version->text);
        if (!IsDottedVersion(text)) continue;
        const ManifestValue* files = ObjectMember(release, "files");
        const ManifestValue* entry = files ? ObjectMember(*files, kUpdatePlatformKey) : nullptr;
        if (!entry) continue;
        // Order in the manifest does not matter, except that the first of equal versions stays:
        // from 1.9, 1.10 and 1.10.0 the choice is 1.10.
        if (bestVersion.empty() || CompareVersions(text.c_str(), bestVersion.c_str()) == 1) {
            best = &release;
            bestEntry = entry;
            bestVersion = text;
        }
    }

    UpdateDecision decision;
    if (!best) {
        std::fprintf(stderr, "[Update] no release found for platform \"%s\".\n", kUpdatePlatformKey);
        decision.kind = UpdateDecision::Kind::Clear;
        return decision;
    }
    if (CompareVersions(bestVersion.c_str(), kProgramVersion) != 1) {
        decision.kind = UpdateDecision::Kind::Clear;
        return decision;
    }

    decision.kind = UpdateDecision::Kind::Store;
    UpdateInfo& info = decision.info;
    info.version = bestVersion;
    // The address goes to the desktop's opener later: only a plain https address is kept.
    if (const ManifestValue* url = StringMember(*bestEntry, "url"); url && IsSafeUpdateUrl(url->text)) {
        info.url = url->text;
    } else if (changelog && IsSafeUpdateUrl(changelog->text)) {
        // Reached when the platform entry has no acceptable address. If the changelog address
        // fails too, the update is still stored, without an address from the manifest.
        info.url = changelog->text;
    }
    if (const ManifestValue* date = StringMember(*best, "date")) info.date = Capped(WithoutControlBytes(date->text), kMaxDateBytes);
    if (const ManifestValue* notes = FindManifestMember(*best, "notes"); notes && notes->type == kManifestArray) {
        for (const ManifestValue& note : notes->items) {
            if (note.type != kManifestString) continue;
            // Tested after the type, so entries that are not strings do not use up the limit.
            if (info.notes.size() == kMaxNotes) break;
            info.notes.push_back(Capped(WithoutControlBytes(note.text), kMaxNoteBytes));
        }
    }
    return decision;
}

void UpdateCheckThread(HttpGetHook get, std::string url, uint64_t generation) {
    HttpResponse answer;
    get(answer, url.c_str(), &gCancel);
    AppState& app = GetAppState();
    // Stamped whatever the answer was, so a failed check also waits out the interval in
    // UpdateCheckDue.
    app.lastUpdateCheck.store(static_cast<int64_t>(std::time(nullptr)));
    // From here another check may start before this one publishes; the generation number settles
    // which decision stands.
    app.updateCheckRunning.store(false);
    // A transfer that was told to stop may have ended early, so its answer must not become a
    // decision.
    if (gCancel.load()) return;
    UpdateDecision decision = DecideUpdate(answer);
    if (decision.kind != UpdateDecision::Kind::Keep) Publish(generation, std::move(decision));
}

void StartUpdateCheck() {
    AppState& app = GetAppState();
    bool idle = false;
    // The exchange tests and sets the flag in one step, so of two simultaneous calls only one goes
    // on. Each way out without a running thread has to clear it again, or no later check could
    // start.
    if (!app.updateCheckRunning.compare_exchange_strong(idle, true)) return;
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gGet || gManifestUrl.empty()) {
        app.updateCheckRunning.store(false);
        return;
    }
    // Threads of earlier checks that have ended are joined here (at once: they are done).
    for (auto it = gThreads.begin(); it != gThreads.end();) {
        if (it->done->load()) {
            // Joining under gMutex cannot deadlock here: done is raised after UpdateCheckThread
            // returns, when Publish has already released the lock.
            it->thread.join();
            it = gThreads.erase(it);
        } else {
            ++it;
        }
    }
    const uint64_t generation = ++gStarted;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        // Everything is captured by value, because the globals may change once the lock is
        // released.
        std::thread thread([get = gGet, url = gManifestUrl, generation, done] {
            UpdateCheckThread(get, url, generation);
            done->store(true);
        });
        gThreads.push_back(CheckThread{std::move(thread), done});
    } catch (...) {
        // Thread creation can throw, and then no thread exists that would clear the flag.
        app.updateCheckRunning.store(false);
        throw;
    }
}

bool UpdateCheckDue(const AppState& app, int64_t now) {
    if (!app.updateCheckEnabled) return false;
    int64_t elapsed = 0;
    // The difference overflows only when the two times lie extremely far apart. A hugely negative
    // last check counts as due, a hugely positive one as not due.
    if (__builtin_sub_overflow(now, app.lastUpdateCheck.load(), &elapsed)) return app.lastUpdateCheck.load() < 0;
    return elapsed >= kUpdateCheckInterval;
}

bool ApplyUpdateCheckResult(AppState& app) {
    std::optional<UpdateDecision> decision;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Swapping with an empty optional takes the decision and clears the slot at once, so each
        // decision is applied a single time and the lock is held only briefly.
        decision.swap(gSlot);
    }
    if (!decision) return false;
    if (decision->kind == UpdateDecision::Kind::Store) {
        if (app.updateInfo) {
            *app.updateInfo = std::move(decision->info);
        } else {
            app.updateInfo.emplace(std::move(decision->info));
        }
        app.updateAvailable.store(true);
    } else {
        // Keep never reaches the slot, so what is left here is Clear.
        app.updateInfo.reset();
        app.updateAvailable.store(false);
    }
    app.savePrefsRequested.store(true);
    return true;
}

namespace {

void JoinAll() {
    std::vector<CheckThread> threads;
    {
        // The list is moved out first because a finishing thread needs gMutex in Publish; joining
        // with the lock held could wait forever.
        std::lock_guard<std::mutex> lock(gMutex);
        threads.swap(gThreads);
    }
    for (CheckThread& t : threads) t.thread.join();
}

}  // namespace

// The flag must be up before joining so that transfers can end early, and comes down only
// afterwards, or later checks would be cancelled from the start.
void StopUpdateChecks() {
    gCancel.store(true);
    JoinAll();
    gCancel.store(false);
}

// Leaves the cancel flag down, so running checks finish normally and their decisions wait in the
// slot.
void WaitForUpdateChecks() { JoinAll(); }

// Dismissal holds for one exact version text; a different stored version is offered again.
bool UpdateOffered(const AppState& app) {
    return app.updateAvailable.load() && app.updateInfo && app.updateInfo->version != app.dismissedUpdateVersion;
}

std::string LastCheckedText(int64_t now, int64_t last) {
    int64_t e = 0;
    // A last check in the future gives a negative difference and also reads as just now.
    if (__builtin_sub_overflow(now, last, &e) || e < 60) return "Last checked just now.";
    char text[64];
    // Division drops the remainder: 7199 seconds show as 1 hr and 90000 as 1 day.
    const auto count = static_cast<long long>(e < 3600 ? e / 60 : e < 86400 ? e / 3600 : e / 86400);
    if (e < 3600) {
        std::snprintf(text, sizeof text, "Last checked %lld min ago.", count);
    } else if (e < 86400) {
        std::snprintf(text, sizeof text, "Last checked %lld hr ago.", count);
    } else {
        std::snprintf(text, sizeof text, "Last checked %lld day%s ago.", count, count == 1 ? "" : "s");
    }
    return text;
}
