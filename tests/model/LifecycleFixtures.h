#pragma once
// Shared by the project lifecycle tests: a private HOME with its XDG folders, a clean session of the
// process-wide project and application state, and a small project with real sounds.

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/AppState.h"
#include "library/LibraryManager.h"
#include "model/AutoSave.h"
#include "model/EventCurves.h"
#include "model/Project.h"
#include "model/ProjectSession.h"
#include "model/ProjectFileFixtures.h"
#include "support/TempDir.h"

namespace lifecycle_test {

// Points HOME and the XDG folders into a temporary folder and puts the old values back afterwards.
class HomeScope {
public:
    HomeScope() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", home_.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
    }
    ~HomeScope() {
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i]) {
                setenv(kNames[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(kNames[i]);
            }
        }
    }
    HomeScope(const HomeScope&) = delete;
    HomeScope& operator=(const HomeScope&) = delete;

    const std::string& path() const { return home_.path(); }
    std::string operator/(const std::string& relative) const { return home_ / relative; }

private:
    static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    std::vector<std::optional<std::string>> saved_;
    TempDir home_;
};

// The document settings that a new project keeps from the last one, as a fresh start has them.
inline void ResetDocumentSettings(Project& project) {
    const auto fresh = std::make_unique<Project>();
    project.maxEventDuration = fresh->maxEventDuration;
    project.scaleType = fresh->scaleType;
    project.scaleRoot = fresh->scaleRoot;
    project.pitchShiftProb = fresh->pitchShiftProb;
    project.freqShiftIntensity = fresh->freqShiftIntensity;
    project.reverseProb = fresh->reverseProb;
    project.normalizeLUFS = fresh->normalizeLUFS;
    project.alloyAlgorithm = fresh->alloyAlgorithm;
    project.alloyTransferDepth = fresh->alloyTransferDepth;
    project.alloyAttackGraft = fresh->alloyAttackGraft;
    project.alloyMicroPitch = fresh->alloyMicroPitch;
    project.alloyFilterBands = fresh->alloyFilterBands;
    project.budgetMode = fresh->budgetMode;
    project.trackGroups = fresh->trackGroups;
}

// The process-wide session as a fresh start leaves it.
inline void ResetSession() {
    AppState& app = GetAppState();
    NewProject();
    SetAutoSaveWorkerHookForTesting(nullptr);
    SetLockWriteHookForTesting(nullptr);
    ResetDocumentSettings(GetProject());
    app.recentProjects.clear();
    app.maxBackups = 5;
    app.autoSaveInterval = 300.0f;
    app.autoSaveEnabled = true;
    app.toastText.clear();
    app.toastTimer = 0.0f;
    app.pendingThumbnailPath.clear();
    app.openFileHook = nullptr;
    GetLibraryManager().libraries.clear();
    GetLibraryManager().pendingFolders.clear();
}

// Adds an event at `time` with one layer playing `sound`.
inline void AddEventWithLayer(Project& project, float time, const std::string& sound) {
    const int32_t index = AddEvent(project, time, kKindSpot, 0.5f);
    LayerResult layer;
    layer.name = "layer";
    layer.filepath = sound;
    layer.eventIdx = index;
    layer.startTime = time;
    layer.duration = 0.01f;
    layer.sourceDuration = 0.01f;
    project.results.push_back(layer);
    project.hasResults = true;
}

// A project of `events` events, each with one layer on its own new sound under `soundFolder`.
inline std::vector<std::string> FillProject(Project& project, const std::string& soundFolder, int events) {
    std::vector<std::string> sounds;
    for (int i = 0; i < events; ++i) {
        const std::string sound = soundFolder + "/sound" + std::to_string(i) + ".wav";
        pfile_test::WriteWav(sound, pfile_test::UniqueSeed());
        AddEventWithLayer(project, 1.0f + static_cast<float>(i), sound);
        sounds.push_back(sound);
    }
    return sounds;
}

}  // namespace lifecycle_test
