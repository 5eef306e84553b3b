#include "library/MissingSources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "model/Event.h"
#include "model/LayerResult.h"
#include "model/Project.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

LayerResult Layer(int32_t event, const std::string& id, const std::string& path, int32_t procMode = 0) {
    LayerResult layer;
    layer.eventIdx = event;
    layer.fileId = id;
    layer.filepath = path;
    layer.procMode = procMode;
    return layer;
}

const MissingSource* Find(const std::vector<MissingSource>& list, const std::string& id) {
    for (const MissingSource& row : list) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

TEST(MissingSources, CountsEventsAndLibrariesPerIdentityAndSortsByName) {
    TempDir dir;
    FileIdentityCache cache;
    LibraryManager manager;
    auto project = std::make_unique<Project>();
    const std::string present = dir.Write("here.wav", "present");
    project->events.resize(4);
    // "zeta": two layers of event 0 and one of event 2; "alpha": an Alloy source of event 1 and a pin of
    // event 3; an Alloy source of a non-Alloy layer does not count; an empty name shows as unknown.
    project->results.push_back(Layer(0, "00000000000000f1", dir / "gone/zeta.wav"));
    project->results.push_back(Layer(0, "00000000000000f1", dir / "gone/zeta.wav"));
    project->results.push_back(Layer(2, "00000000000000f1", ""));
    LayerResult alloy = Layer(1, "00000000000000f4", present, 3);
    alloy.alloyMid.fileId = "00000000000000f2";
    alloy.alloyMid.filepath = dir / "gone/alpha.wav";
    project->results.push_back(alloy);
    LayerResult plain = Layer(1, "00000000000000f4", present, 0);
    plain.alloyHigh.fileId = "00000000000000f9";
    plain.alloyHigh.filepath = dir / "gone/never counted.wav";
    project->results.push_back(plain);
    // An id a document gave in another form is grouped by its text.
    project->results.push_back(Layer(2, "Custom-ID", dir / "gone/custom.wav"));
    project->events[3].pinnedFiles = {dir / "gone/alpha.wav", "", dir / "gone/custom.wav"};
    project->events[3].pinnedFileIds = {"00000000000000f2", "00000000000000f3", "Custom-ID"};
    project->events[3].hasPins = true;
    RegisterFileRef(cache, FileRef{"00000000000000f3", "", 0, 0});  // known, but without any path

    // Libraries: two hold "zeta" (one of them twice), none holds "alpha".
    for (int i = 0; i < 3; ++i) {
        LibraryIndex library;
        library.name = "L" + std::to_string(i);
        LibraryFile record;
        record.path = dir / "gone/zeta.wav";
        record.fileId = i < 2 ? "00000000000000f1" : "0000000000000077";
        library.files = {record, record};
        manager.libraries.push_back(library);
    }

    MissingSourcesSchedule schedule;
    std::vector<MissingSource> list;
    RefreshMissingSourcesList(*project, manager, cache, 10.0, false, schedule, list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].displayName, "(unknown file)");
    EXPECT_EQ(list[1].displayName, "alpha.wav");
    EXPECT_EQ(list[2].displayName, "custom.wav");
    EXPECT_EQ(list[3].displayName, "zeta.wav");
    EXPECT_EQ(list[2].id, "Custom-ID");
    EXPECT_EQ(list[2].eventCount, 2);
    const MissingSource* zeta = Find(list, "00000000000000f1");
    ASSERT_NE(zeta, nullptr);
    EXPECT_EQ(zeta->eventCount, 2);
    EXPECT_EQ(zeta->libraryCount, 2);
    EXPECT_EQ(zeta->lastPath, dir / "gone/zeta.wav");
    const MissingSource* alpha = Find(list, "00000000000000f2");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->eventCount, 2);
    EXPECT_EQ(alpha->libraryCount, 0);
    EXPECT_EQ(Find(list, "00000000000000f4"), nullptr);  // its file exists
    EXPECT_EQ(Find(list, "00000000000000f9"), nullptr);
}

TEST(MissingSources, NoRefreshBetweenIntervalsUnlessForced) {
    TempDir dir;
    FileIdentityCache cache;
    LibraryManager manager;
    auto project = std::make_unique<Project>();
    project->events.resize(1);
    project->results.push_back(Layer(0, "00000000000000e7", dir / "late.wav"));

    MissingSourcesSchedule schedule;
    std::vector<MissingSource> list;
    RefreshMissingSourcesList(*project, manager, cache, 5.0, false, schedule, list);
    ASSERT_EQ(list.size(), 1u);
    dir.Write("late.wav", "now it exists");
    RefreshMissingSourcesList(*project, manager, cache, 6.9, false, schedule, list);
    EXPECT_EQ(list.size(), 1u);  // too soon: not rebuilt
    // The existence check is cached until the identity cache changes: a due refresh does not stat again.
    RefreshMissingSourcesList(*project, manager, cache, 7.0, false, schedule, list);
    EXPECT_EQ(list.size(), 1u);
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        ++cache.changeCounter;
    }
    RefreshMissingSourcesList(*project, manager, cache, 7.1, true, schedule, list);
    EXPECT_TRUE(list.empty());
    EXPECT_DOUBLE_EQ(schedule.nextRefresh, 9.1);
}

// Thousands of identities, each used by events far apart and again by the same events later: every one
// is found, with its distinct events counted once each and the path its last record stored.
TEST(MissingSources, ManyIdentitiesEachCountedOnce) {
    TempDir dir;
    FileIdentityCache cache;
    LibraryManager manager;
    auto project = std::make_unique<Project>();
    const int identities = 5000;
    project->events.resize(3);
    for (int round = 0; round < 2; ++round) {
        for (int event = 0; event < 3; ++event) {
            for (int i = 0; i < identities; ++i) {
                if (event == 2 && i % 2 == 1) continue;  // odd ids are in two events only
                char id[17];
                std::snprintf(id, sizeof(id), "%016x", 0x9100 + i);
                const std::string path = round == 1 && event == 2 ? "" : dir / ("gone/" + std::to_string(i) + "-" + std::to_string(round) + ".wav");
                project->results.push_back(Layer(event, id, path));
            }
        }
    }
    MissingSourcesSchedule schedule;
    std::vector<MissingSource> list;
    RefreshMissingSourcesList(*project, manager, cache, 0.0, true, schedule, list);
    ASSERT_EQ(list.size(), static_cast<size_t>(identities));
    for (int i = 0; i < identities; i += 97) {
        char id[17];
        std::snprintf(id, sizeof(id), "%016x", 0x9100 + i);
        const MissingSource* row = Find(list, id);
        ASSERT_NE(row, nullptr) << id;
        EXPECT_EQ(row->eventCount, i % 2 == 1 ? 2 : 3) << id;
        EXPECT_EQ(row->lastPath, dir / ("gone/" + std::to_string(i) + "-1.wav")) << id;
    }
}

// The project stays free while the list's identities are resolved: a refresh that waits for the identity
// cache (held here, as a scan or the backfill may hold it) does not keep the project locked meanwhile.
TEST(MissingSources, ResolvesWithoutHoldingTheProject) {
    TempDir dir;
    FileIdentityCache cache;
    LibraryManager manager;
    auto project = std::make_unique<Project>();
    project->events.resize(1);
    project->results.push_back(Layer(0, "00000000000000e8", dir / "gone.wav"));
    std::vector<MissingSource> list;
    std::unique_lock<std::mutex> cacheLock(cache.mutex);
    std::thread refresh([&] {
        MissingSourcesSchedule schedule;
        RefreshMissingSourcesList(*project, manager, cache, 0.0, true, schedule, list);
    });
    // Once the refresh has read the records it waits for the cache; the project must then be free.
    bool projectFree = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!projectFree && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (project->mutex.try_lock()) {
            // Free now; it stays free below only if the refresh is past the records.
            project->mutex.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            projectFree = project->mutex.try_lock();
            if (projectFree) project->mutex.unlock();
        }
    }
    cacheLock.unlock();
    refresh.join();
    EXPECT_TRUE(projectFree);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].displayName, "gone.wav");
}

// Distinct events per identity, whether an identity meets its events in order or not, with both kinds
// in one refresh: layers in the order given, then pins of the events listed.
TEST(MissingSources, CountsDistinctEventsInAnyOrderOfUse) {
    struct Case {
        const char* id;
        std::vector<int32_t> layerEvents;
        std::vector<int32_t> pinEvents;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {"00000000000000c1", {0, 1, 2}, {}, 3},
        {"00000000000000c2", {2, 0, 2, 1}, {}, 3},
        {"00000000000000c3", {1, 1, 1}, {}, 1},
        {"00000000000000c4", {3}, {0}, 2},
        {"00000000000000c5", {1, 0}, {1}, 2},
        {"00000000000000c6", {0, 2}, {2, 3}, 3},
    };
    TempDir dir;
    FileIdentityCache cache;
    LibraryManager manager;
    auto project = std::make_unique<Project>();
    project->events.resize(4);
    // Layers of the cases interleaved, so each identity's uses lie between others'.
    for (size_t step = 0; step < 4; ++step) {
        for (const Case& c : cases) {
            if (step < c.layerEvents.size()) project->results.push_back(Layer(c.layerEvents[step], c.id, dir / "gone/x.wav"));
        }
    }
    for (const Case& c : cases) {
        for (const int32_t event : c.pinEvents) {
            Event& pinned = project->events[static_cast<size_t>(event)];
            pinned.pinnedFiles.push_back(dir / "gone/x.wav");
            pinned.pinnedFileIds.push_back(c.id);
            pinned.hasPins = true;
        }
    }
    MissingSourcesSchedule schedule;
    std::vector<MissingSource> list;
    RefreshMissingSourcesList(*project, manager, cache, 0.0, true, schedule, list);
    ASSERT_EQ(list.size(), cases.size());
    for (const Case& c : cases) {
        const MissingSource* row = Find(list, c.id);
        ASSERT_NE(row, nullptr) << c.id;
        EXPECT_EQ(row->eventCount, c.expected) << c.id;
    }
}

// A forced refresh that follows another takes the earlier existence answers only while nothing they
// depend on changed: each change below, made between two refreshes, shows in the second list.
TEST(MissingSources, SecondRefreshSeesEveryChangeSinceTheFirst) {
    struct Case {
        const char* name;
        // Changes the project, the cache slot or the libraries; returns the ids expected missing, sorted
        // by display name, with their event and library counts.
        std::vector<std::tuple<std::string, int32_t, int32_t>> expected;
        void (*change)(Project&, std::optional<FileIdentityCache>&, LibraryManager&, const TempDir&);
    };
    const std::vector<Case> cases = {
        {"nothing changed", {{"00000000000000a1", 1, 0}, {"00000000000000b2", 2, 0}},
         [](Project&, std::optional<FileIdentityCache>&, LibraryManager&, const TempDir&) {}},
        {"a layer names another identity",
         {{"00000000000000a1", 3, 0}},
         [](Project& project, std::optional<FileIdentityCache>&, LibraryManager&, const TempDir&) {
             project.results[1].fileId = "00000000000000a1";
             project.results[2].fileId = "00000000000000a1";
         }},
        {"a layer stores another path",
         {{"00000000000000b2", 2, 0}, {"00000000000000a1", 1, 0}},
         [](Project& project, std::optional<FileIdentityCache>&, LibraryManager&, const TempDir& dir) {
             project.results[0].filepath = dir / "gone/zz.wav";
         }},
        {"one more event uses an identity",
         {{"00000000000000a1", 2, 0}, {"00000000000000b2", 2, 0}},
         [](Project& project, std::optional<FileIdentityCache>&, LibraryManager&, const TempDir& dir) {
             project.results.push_back(Layer(3, "00000000000000a1", dir / "gone/a.wav"));
         }},
        {"a library holds an identity",
         {{"00000000000000a1", 1, 0}, {"00000000000000b2", 2, 1}},
         [](Project&, std::optional<FileIdentityCache>&, LibraryManager& manager, const TempDir& dir) {
             LibraryIndex library;
             LibraryFile record;
             record.path = dir / "gone/b.wav";
             record.fileId = "00000000000000b2";
             library.files = {record};
             manager.libraries.push_back(library);
         }},
        {"the cache learns a file's new place",
         {{"00000000000000a1", 1, 0}},
         [](Project&, std::optional<FileIdentityCache>& cache, LibraryManager&, const TempDir& dir) {
             RegisterFileRef(*cache, FileRef{"00000000000000b2", dir / "found/b.wav", 0, 0});
         }},
        {"another cache in the same place",
         {{"00000000000000b2", 2, 0}},
         [](Project&, std::optional<FileIdentityCache>& cache, LibraryManager&, const TempDir& dir) {
             cache.emplace();
             RegisterFileRef(*cache, FileRef{"00000000000000a1", dir / "found/a.wav", 0, 0});
             RegisterFileRef(*cache, FileRef{"00000000000000b2", dir / "gone/b.wav", 0, 0});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("found/a.wav", "a");
        dir.Write("found/b.wav", "bb");
        std::optional<FileIdentityCache> cache;
        cache.emplace();
        LibraryManager manager;
        auto project = std::make_unique<Project>();
        project->events.resize(4);
        project->results.push_back(Layer(0, "00000000000000a1", dir / "gone/a.wav"));
        project->results.push_back(Layer(1, "00000000000000b2", dir / "gone/b.wav"));
        project->results.push_back(Layer(2, "00000000000000b2", dir / "gone/b.wav"));
        MissingSourcesSchedule schedule;
        std::vector<MissingSource> list;
        // The first refresh adds the unknown ids to the cache; the second finds everything as it was.
        for (int refresh = 0; refresh < 2; ++refresh) {
            RefreshMissingSourcesList(*project, manager, *cache, 0.0, true, schedule, list);
            ASSERT_EQ(list.size(), 2u);
        }
        c.change(*project, cache, manager, dir);
        RefreshMissingSourcesList(*project, manager, *cache, 0.0, true, schedule, list);
        ASSERT_EQ(list.size(), c.expected.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].id, std::get<0>(c.expected[i])) << i;
            EXPECT_EQ(list[i].eventCount, std::get<1>(c.expected[i])) << i;
            EXPECT_EQ(list[i].libraryCount, std::get<2>(c.expected[i])) << i;
        }
    }
}

}  // namespace
