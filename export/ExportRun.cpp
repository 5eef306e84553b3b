#include "export/ExportRun.h"

#include "app/AppState.h"
#include "app/Jobs.h"
#include "audio/AudioEngine.h"
#include "builder/RenderCache.h"
#include "export/AAFEssenceExport.h"
#include "export/ExportRequest.h"
#include "export/WavExport.h"
#include "library/RelinkedPaths.h"
#include "model/Event.h"
#include "model/AppFolders.h"
#include "model/LayerResult.h"
#include "model/Project.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

void SetExportStatus(ExportJob& job, const char* text)
{
    std::lock_guard<std::mutex> lock(job.statusMutex);
    job.status = text;
}

std::string ExportStatusText(const ExportJob& job)
{
    std::lock_guard<std::mutex> lock(job.statusMutex);
    return job.status;
}

namespace {

// "12 layers have no sound file (Door Slam 02.wav, Rain.wav, Wind.wav, …): left out of the AAF, silent in the
// WAVs" for the layers whose sound file the written parts could not read; a part that concerns only some of
// them counts its own ("3 layers have ...: 3 left out of the AAF, 2 silent in the WAVs"). Layers whose file
// is there but could not be read are counted apart with their cause ("2 layers' sound files could not be
// read: Input/output error (Rain.wav, Wind.wav)"), after those without a file. Empty without any.
std::string UnreadSourcesText(const ExportPartReports& parts)
{
    std::map<int32_t, std::string> layers, inAAF, inWAVs, causes;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (!parts[k] || parts[k]->outcome != ExportOutcome::Written) continue;
        const std::map<int32_t, std::string>& unread = parts[k]->unreadSources;
        layers.insert(unread.begin(), unread.end());
        (k == 0 ? inAAF : inWAVs).insert(unread.begin(), unread.end());
        for (const auto& [index, cause] : parts[k]->unreadCauses)
            if (unread.count(index)) causes.insert({index, cause});
    }
    if (layers.empty()) return std::string();
    // The layers grouped by cause (the empty cause, no sound file, first), each group's files distinct and
    // in layer order.
    std::vector<std::pair<std::string, std::map<int32_t, std::string>>> groups;
    for (const auto& [index, name] : layers) {
        const auto found = causes.find(index);
        const std::string cause = found == causes.end() ? std::string() : found->second;
        auto group = std::find_if(groups.begin(), groups.end(), [&cause](const auto& g) { return g.first == cause; });
        if (group == groups.end()) group = groups.insert(cause.empty() ? groups.begin() : groups.end(), {cause, {}});
        group->second.emplace(index, name);
    }
    std::string text;
    for (const auto& [cause, members] : groups) {
        std::vector<std::string> names;  // distinct, in layer order
        for (const auto& [index, name] : members)
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        constexpr size_t kNamesShown = 3;
        std::string list;
        for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) list += (i == 0 ? "" : ", ") + names[i];
        if (names.size() > kNamesShown) list += ", …";
        const size_t n = members.size();
        text += text.empty() ? "" : ", ";
        if (cause.empty())
            text += std::to_string(n) + (n == 1 ? " layer has" : " layers have") + " no sound file (" + list + ")";
        else
            text += std::to_string(n) + (n == 1 ? " layer's sound file " : " layers' sound files ") + cause + " (" +
                    list + ")";
    }
    text += ": ";
    const size_t count = layers.size();
    const auto some = [count](const std::map<int32_t, std::string>& part) {
        return part.size() == count ? std::string() : std::to_string(part.size()) + " ";
    };
    if (!inAAF.empty()) text += some(inAAF) + "left out of the AAF";
    if (!inWAVs.empty()) text += (inAAF.empty() ? "" : ", ") + some(inWAVs) + "silent in the WAVs";
    return text;
}

}  // namespace

std::string ExportFinalText(const ExportPartReports& parts, int32_t files)
{
    static const char* const kPartNames[5] = {"AAF", "Mix", "Stems", "Tracks", "Clips"};
    // The failed parts grouped by cause, in the order of the parts; the parts written; the parts with
    // nothing to write.
    std::vector<std::pair<std::string, std::string>> failed;  // names, cause
    std::string written;
    std::string nothing;
    std::string leftOut;  // "AAF: no reverb returns (...)" for the parts written without some of their output
    for (size_t k = 0; k < parts.size(); ++k) {
        if (!parts[k]) continue;
        const ExportKindReport& report = *parts[k];
        if (report.outcome == ExportOutcome::Written) {
            written += (written.empty() ? "" : ", ") + std::string(kPartNames[k]);
            if (!report.leftOut.empty())
                leftOut += (leftOut.empty() ? "" : "; ") + std::string(kPartNames[k]) + ": " + report.leftOut;
        }
        if (report.outcome == ExportOutcome::NothingToWrite) {
            nothing += (nothing.empty() ? "" : ", ") + std::string(kPartNames[k]);
            continue;
        }
        if (report.outcome != ExportOutcome::Failed) continue;
        auto group = std::find_if(failed.begin(), failed.end(),
                                  [&](const auto& g) { return g.second == report.cause; });
        if (group == failed.end())
            failed.emplace_back(kPartNames[k], report.cause);
        else
            group->first += std::string(", ") + kPartNames[k];
    }
    const std::string plural = files == 1 ? "" : "s";
    const std::string count = std::to_string(files) + " file" + plural;
    const auto withCause = [](const std::string& text, const std::string& cause) {
        return cause.empty() ? text : text + " (" + cause + ")";
    };
    std::string notes = nothing.empty() ? std::string() : nothing + ": nothing to write";
    if (!leftOut.empty()) notes += (notes.empty() ? "" : "; ") + leftOut;
    // Layers without their sound are never hidden behind "Export complete".
    const std::string unread = UnreadSourcesText(parts);
    std::string text;
    if (failed.empty()) {
        if (unread.empty()) {
            text = "Export complete — " + count;
            if (!notes.empty()) text += " (" + notes + ")";
            return text;
        }
        text = "Export incomplete — " + count + "; " + unread;
        if (!notes.empty()) text += "; " + notes;
        return text;
    }
    for (const auto& [names, cause] : failed) text += (text.empty() ? "" : "; ") + withCause(names + " FAILED", cause);
    if (!written.empty()) text += "; " + written + " written";
    if (!unread.empty()) text += "; " + unread;
    if (!notes.empty()) text += "; " + notes;
    text += " — " + count + " written";
    return text;
}

namespace {

// The engine as the run reads it, taken in one hold of the engine mutex: the render blocks (sharing their
// samples with the live ones), the fade lists, the gains, the placement, the limiter and the reverb. Edits
// made while the run works (the inspector's volume, mute and sync point, the mixer's gains and reverb)
// change the live engine, never what the run renders.
std::unique_ptr<AudioEngine> CopyEngineForExport(AudioEngine& live)
{
    std::unique_ptr<AudioEngine> copy = MakeAudioEngine();
    std::lock_guard<std::mutex> lock(live.mutex);
    CopyRenderSettings(*copy, live, live.sampleRate.load());
    copy->spatialAmount.store(live.spatialAmount.load());
    copy->spatialEnhanced.store(live.spatialEnhanced.load());
    copy->limiterCeiling = live.limiterCeiling;
    copy->limiterAttack = live.limiterAttack;
    copy->limiterRelease = live.limiterRelease;
    copy->reverb = live.reverb;
    copy->blocks = live.blocks;
    copy->blockFadeIns = live.blockFadeIns;
    copy->blockFadeOuts = live.blockFadeOuts;
    copy->blockCount.store(static_cast<int32_t>(copy->blocks.size()));
    copy->blocksReady.store(live.blocksReady.load(std::memory_order_acquire), std::memory_order_release);
    return copy;
}

}  // namespace

void RunExportJob(const ExportRequest& request, Project& project, AudioEngine& liveEngine, ExportJob& job)
{
    // The lists and the engine as they stand at the start; the run works on these copies alone.
    std::vector<LayerResult> layers;
    std::vector<Event> events;
    std::vector<UserShape> userShapes;
    std::array<TrackGroup, kTrackGroupCount> trackGroups;
    std::unique_ptr<AudioEngine> engineCopy;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        ApplyRelinkedPaths(project);
        RelinkRenderBlocks(liveEngine, project);
        FlushDirtyRenderBlocks(liveEngine, project.results);
        layers = project.results;
        events = project.events;
        userShapes = project.userShapes;
        trackGroups = project.trackGroups;
        engineCopy = CopyEngineForExport(liveEngine);
    }
    const AudioEngine& engine = *engineCopy;

    ExportPartReports reports;
    int32_t files = 0;
    const bool chosen[4] = {request.wavMixdown, request.wavStems, request.wavTracks, request.wavClips};
    const bool anyWav = request.formatWAV && (chosen[0] || chosen[1] || chosen[2] || chosen[3]);
    // The output folder is opened once, here: every part writes into this folder, also when it is renamed
    // or moved while the run works (nothing is then made anew at the old path). A folder the run made is
    // removed again when no file went into it.
    auto folderGuard = std::make_unique<ExportRollbackGuard>();
    int outputFd = -1;
    if (request.formatAAF || anyWav) {
        errno = 0;
        outputFd = CreateExportFolder(*folderGuard, request.outputFolder);
        if (outputFd < 0) {
            const int error = errno != 0 ? errno : ENOTDIR;
            std::printf("[Export] cannot create %s: %s\n", request.outputFolder.c_str(),
                        error == ELOOP ? "it is a link; nothing is written through it" : SystemErrorText(error).c_str());
            ExportKindReport failed;
            failed.cause = ExportFolderCause(request.outputFolder, error);
            if (request.formatAAF) reports[0] = failed;
            for (int32_t kind = 0; kind < 4; ++kind)
                if (anyWav && chosen[kind]) reports[static_cast<size_t>(kind) + 1] = failed;
        }
    }
    if (request.formatAAF && outputFd >= 0) {
        SetExportStatus(job, "Exporting AAF…");
        AAFExportArgs a;
        a.outputFolder = request.outputFolder;
        a.layers = &layers;
        a.engine = &engine;
        a.sampleRate = request.sampleRate;
        a.trackGroupNames.assign(request.trackGroupNames.begin(), request.trackGroupNames.end());
        a.withHandles = request.withHandles;
        a.handleDuration = request.handleDuration;
        a.fadeInDuration = request.fadeInDuration;
        a.fadeOutDuration = request.fadeOutDuration;
        a.snapToFrames = request.snapToFrames;
        a.frameRate = request.frameRate;
        a.events = &events;
        a.userShapes = &userShapes;
        a.aafMarkers = request.aafMarkers;
        a.startTimecodeSeconds = request.startTimecodeSeconds;
        a.aafVolAuto = request.aafVolAuto;
        a.workAreaIn = request.workAreaIn;
        a.workAreaOut = request.workAreaOut;
        a.reverbStem = request.reverbStem;
        a.reverb = &engine.reverb;
        a.totalDuration = request.totalDuration;
        a.fillVirtual = request.fillVirtual;
        a.aafSourceChannels = request.aafSourceChannels;
        a.exportName = request.exportName;
        a.channelOrderFallback = request.channelOrderFallback;
        a.outputFolderFd = outputFd;
        ExportKindReport report;
        if (ExportAAFSession(a, &report)) files = 1;
        reports[0] = report;
    }
    if (anyWav && outputFd >= 0) {
        static const char* const kTexts[4] = {"Exporting mix…", "Exporting stems…", "Exporting tracks…",
                                              "Exporting clips…"};
        bool stemHandedOut = false;
        for (int32_t kind = 0; kind < 4; ++kind) {
            if (!chosen[kind]) continue;
            SetExportStatus(job, kTexts[kind]);
            WavExportOptions options = MakeWavExportOptions(request, kind);
            options.reverb = &engine.reverb;
            options.outputFolderFd = outputFd;
            bool carriesStem = false;
            if (request.reverbStem && !stemHandedOut && kind != 0) {
                options.reverbStem = true;
                stemHandedOut = carriesStem = true;
            }
            ExportKindReport report;
            const int32_t written = ExportWAV(request, layers, engine, request.sampleRate, trackGroups,
                                              request.totalDuration, options, request.workAreaIn,
                                              request.workAreaOut, &events, &report);
            files += written;
            reports[static_cast<size_t>(kind) + 1] = report;
            // The stem went with the files of a kind that failed or wrote nothing: the next chosen kind
            // carries it.
            if (written == 0 && carriesStem) stemHandedOut = false;
        }
    }
    if (files > 0) folderGuard->Commit();  // keeps the folder; the guard records no file of its own
    folderGuard.reset();                    // closes the folder, and removes it when the run made it for nothing
    const std::string text = ExportFinalText(reports, files);
    std::printf("[Export] %s\n", text.c_str());
    SetExportStatus(job, text.c_str());
    job.done.store(true, std::memory_order_release);
}

void RunExportJob(const ExportRequest& request)
{
    ExportJob& job = GetAppState().exportJob;
    try {
        RunExportJob(request, GetProject(), GetAudioEngine(), job);
    } catch (const std::exception& error) {
        // No memory or no thread for a part of the run: the writers have rolled their files back on the
        // way out; the export ends with the reason instead of ending the program or running for ever.
        const std::string text = std::string("Export failed: ") + error.what();
        std::printf("[Export] %s\n", text.c_str());
        SetExportStatus(job, text.c_str());
        job.done.store(true, std::memory_order_release);
    }
}

void* ExportThreadMain(void* block)
{
    auto* body = static_cast<std::function<void()>*>(block);
    (*body)();
    delete body;
    return nullptr;
}

bool StartExportThread(ExportJob& job, std::function<void()> body)
{
    auto* block = new std::function<void()>(std::move(body));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete block;
        return false;
    }
    pthread_attr_setstacksize(&attributes, 0x800000);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attributes, ExportThreadMain, block);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        std::printf("[Export] the export thread did not start (error %d)\n", rc);
        delete block;
        return false;
    }
    job.nativeThread = thread;
    job.nativeValid = true;
    return true;
}
