/*
 * Turns the Export tab's preferences into a button state and a request, then hands the request to
 * the export thread. StartExportFromTab is the path through it: the dialog hook gives a path,
 * MakeExportRequest copies the settings together with the split path, the job's flags are reset,
 * and only then does the thread start. The thread works from its own copy of the request, so later
 * changes to the preferences do not reach it. ExportButtonState and the toast are derived from
 * state on each call; what is kept between runs is the last export folder and its project path in
 * AppState.
 */
#include "export/ExportStart.h"

#include "app/AppState.h"
#include "audio/ChannelLayout.h"
#include "export/ExportRun.h"
#include "model/AppFolders.h"
#include "model/Project.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

namespace {

constexpr const char* kExportGlyph = "\xEE\x82\x9A";  // U+E09A

// Only `text` is lowered before comparing, so `suffix` must be given in lower case: ".WAV" matches
// ".wav", but a suffix of ".WAV" would match nothing.
bool EndsWithNoCase(const std::string& text, const char* suffix)
{
    const std::string s(suffix);
    if (text.size() < s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - s.size() + i])) != s[i]) return false;
    return true;
}

}  // namespace

// The tooltip chain runs from the strongest obstacle to the weakest and stops at the first that
// applies. With no layers and no format chosen, the text is therefore "Build the timeline first".
// The WAV kinds and the audio cache matter only when WAV is chosen; an AAF-only export is enabled
// without them.
ExportButtonState GetExportButtonState(const AppState& app, bool hasLayers, bool blocksReady)
{
    ExportButtonState s;
    const bool running = app.exportJob.running.load();
    const bool aaf = app.exportFormatAAF;
    const bool wav = app.exportFormatWAV;
    const bool anyKind = app.exportWavMixdown || app.exportWavStems || app.exportWavTracks || app.exportWavClips;
    const char* text = running ? " Exporting…" : aaf && wav ? " Export AAF + WAV" : aaf ? " Export AAF" : wav ? " Export WAV" : " Export";
    s.label = std::string(kExportGlyph) + text;
    const bool haveDialog = app.saveExportHook != nullptr;
    if (running)
        s.tooltip = "Export in progress…";
    else if (!hasLayers || !haveDialog)
        s.tooltip = "Build the timeline first";
    else if (!aaf && !wav)
        s.tooltip = "Select at least one format";
    else if (wav && !anyKind)
        s.tooltip = "Select at least one WAV output type";
    else if (wav && !blocksReady)
        s.tooltip = "Waiting for audio cache…";
    // The button is enabled exactly when no obstacle wrote a tooltip, so a new condition added to
    // the chain disables the button by itself.
    s.enabled = s.tooltip.empty();
    return s;
}

std::string ExportChannelsLine(int32_t layout)
{
    if (layout == 0) return {};
    const OutputLayout l = GetOutputLayout(layout);
    if (l.ambisonic) return "Channels: W Y Z X (ACN / SN3D)";
    static const char* const kNames[] = {"L", "R", "C", "LFE", "Ls", "Rs", "Lrs", "Rrs", "Ltf", "Rtf", "Ltr", "Rtr"};
    std::string line = "Channels:";
    // The role is used as an index into kNames, so the twelve names must stay in the order of the
    // role values; a role outside 0..11 prints "?" instead of reading past the table.
    for (ChannelRole role : l.roles) line += std::string(" ") + (role >= 0 && role < 12 ? kNames[role] : "?");
    return line;
}

// "/jobs/reel/Mix.WAV" gives folder "/jobs/reel" and name "Mix". One extension is dropped, so
// "Mix.wav.wav" keeps the name "Mix.wav", and a last component of just ".wav" ends up empty and
// takes the fallback name.
void SplitExportPath(const std::string& path, std::string* folder, std::string* name)
{
    const size_t slash = path.find_last_of("/\\");
    std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (EndsWithNoCase(last, ".wav") || EndsWithNoCase(last, ".aaf")) last.resize(last.size() - 4);
    *folder = parent.empty() ? path : parent;
    *name = last.empty() ? "Quorvane" : last;
}

ExportRequest MakeExportRequest(const AppState& app, const Project& project, const std::string& path)
{
    ExportRequest r;
    SplitExportPath(path, &r.outputFolder, &r.exportName);
    r.formatAAF = app.exportFormatAAF;
    r.formatWAV = app.exportFormatWAV;
    r.wavMixdown = app.exportWavMixdown;
    r.wavStems = app.exportWavStems;
    r.wavTracks = app.exportWavTracks;
    r.wavClips = app.exportWavClips;
    r.reverbStem = app.exportReverbStem;
    r.withHandles = true;
    // A negative duration stands for handles over the full source; the slider value is then
    // ignored.
    r.handleDuration = app.handleFullSource ? -1.0f : app.handleDuration;
    r.fadeInDuration = app.fadeInDuration;
    r.fadeOutDuration = app.fadeOutDuration;
    r.snapToFrames = false;
    r.aafMarkers = app.exportAAFMarkers;
    r.aafVolAuto = app.exportAAFVolAuto;
    r.aafSourceChannels = app.exportAAFSourceChannels;
    r.fillVirtual = true;
    // The work area counts only when both ends are set and the end lies after the start. Otherwise
    // both ends become -1, which ExportKind reads as the whole timeline.
    const bool workArea = app.workAreaIn >= 0.0f && app.workAreaOut >= 0.0f && app.workAreaOut > app.workAreaIn;
    r.workAreaIn = workArea ? app.workAreaIn : -1.0f;
    r.workAreaOut = workArea ? app.workAreaOut : -1.0f;
    r.sampleRate = app.projectSampleRate;
    r.frameRate = project.fps;
    r.totalDuration = project.totalDuration;
    // Exactly as the project holds it: cut to whole seconds, a start of 3600.5 s would put every file and
    // clip half a second early.
    r.startTimecodeSeconds = project.startTC;
    for (size_t g = 0; g < r.trackGroupNames.size(); ++g)
        r.trackGroupNames[g] = std::string(project.trackGroups[g].name.view());
    r.wavLayout = app.exportWavLayout;
    r.wavLufsIndex = app.exportWavLUFSIndex;
    r.spatialAmount = app.spatialAmount;
    r.spatialEnhanced = app.spatialEnhanced;
    r.channelOrderFallback = app.channelOrderFallback;
    return r;
}

void ShowExportFinishToast(AppState& app, const std::string& finalText)
{
    // rfind with position 0 tests the start of the text only. These prefixes and the " (" looked
    // for below must match the wording ExportFinalText produces; a changed wording there would
    // turn a good run into an error toast.
    if (finalText.rfind("Export incomplete", 0) == 0)  // written whole, but some layers have no sound file
        app.ShowToast(finalText, 8.0f, ToastKind::Warning);
    else if (finalText.rfind("Export complete", 0) != 0)
        app.ShowToast(finalText, 8.0f, ToastKind::Error);
    else if (finalText.find(" (") != std::string::npos)  // a part had nothing to write or left something out
        app.ShowToast(finalText, 5.0f, ToastKind::Done);
    else
        app.ShowToast("Export complete", 5.0f, ToastKind::Done);
}

std::string ExportDialogStartFolder(const AppState& app)
{
    struct stat info;
    // The remembered folder belongs to one project and may have been removed or unmounted since,
    // so both the project path and the folder itself are checked on each call.
    if (app.lastExportProjectPath == app.projectPath && !app.lastExportFolder.empty() &&
        ::stat(app.lastExportFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return app.lastExportFolder;
    }
    return DialogStartFolder(app.projectPath, std::string());
}

bool StartExportFromTab(AppState& app, const Project& project)
{
    // A second run is refused before the dialog opens, because both runs would share the one job
    // with its status, flags and thread.
    if (!app.saveExportHook || app.exportJob.running.load()) return false;
    const std::string path = app.saveExportHook();
    if (path.empty()) return false;
    const ExportRequest request = MakeExportRequest(app, project, path);
    ExportJob& job = app.exportJob;
    // The job is reset before the thread exists. The run writes the same status and done flag, so
    // a reset after the start could wipe out the result of a very short run and leave the job
    // running for good.
    SetExportStatus(job, "Exporting…");
    job.progress.store(-1.0f);
    job.done.store(false);
    job.running.store(true);
    // Holds a reference to `app`, which must therefore outlive the run. The status text is read
    // when the callback is called, by which time it is the final text.
    job.onDone = [&app] { ShowExportFinishToast(app, ExportStatusText(app.exportJob)); };
    // The lambda owns a copy of the request, since the local one is gone long before the run ends.
    // When no thread starts, nobody would set done, so running and the callback are taken back
    // here.
    if (!StartExportThread(job, [request] { RunExportJob(request); })) {
        job.running.store(false);
        job.onDone = nullptr;
        app.ShowToast("Couldn't start the export", 5.0f, ToastKind::Error);
        return false;
    }
    // Remembered only once the run has started; a cancelled dialog or a failed start keeps the
    // earlier folder.
    app.lastExportFolder = request.outputFolder;
    app.lastExportProjectPath = app.projectPath;
    return true;
}
