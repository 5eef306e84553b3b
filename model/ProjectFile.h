#pragma once
// The project file (".qvproj"): one pretty-printed UTF-8 JSON object holding the project document and the
// settings that belong to the project but live elsewhere at run time (video, library folders, mixer gains,
// reverb, export options, work area, scenes, the stored picture read). Written whole in memory, then
// replaced atomically; read back tolerantly.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio/Reverb.h"
#include "model/AudioCollection.h"
#include "model/Project.h"
#include "picture/TraceRecords.h"

struct AlloySource;
class JsonValue;
struct LibraryIndex;

inline constexpr int32_t kProjectFileVersion = 5;
inline constexpr int32_t kProjectMinReaderVersion = 1;
// Newest "minReaderVersion" this reader fully understands.
inline constexpr int32_t kProjectReaderVersion = 5;
inline constexpr int32_t kOpticalFrameStride = 11;
// The longest timeline a project file keeps, in seconds.
inline constexpr float kLongestTimeline = 86400.0f;

// Bounds on a layer's fill plan ("fillChunks") as the reader takes it. The renderer records every
// chunk, and a plan covers about the layer's own length. Rendering and export walk every frame of every
// chunk, so a plan beyond either bound is refused as a whole (the layer keeps none and its next render
// makes a new one) rather than cut, which would leave the layer shorter than it plays.
inline constexpr size_t kMaxFillChunksPerLayer = 1024;
// Frames a plan may walk, each chunk counting its length or its crossfade, whichever is larger; so no
// single chunk is longer either. Two hours at the highest project rate (96 kHz).
inline constexpr int64_t kMaxFillPlanFrames = int64_t{96000} * 60 * 60 * 2;

// The application's version text, written as "savedBy".
const char* ProjectSavedByText();

// What a save hands to the writer besides the project. The writer reads it only.
struct ProjectSaveContext {
    const Project* project = nullptr;  // the document to write
    std::string videoPath;             // as the user chose it; may be empty
    float videoStartTime = 0.0f;       // the video's start offset on the timeline, seconds
    std::vector<std::string> libraryPaths;  // folder of each library in use, in the manager's order
    std::string projectDescription;
    uint32_t projectSampleRate = 48000;
    bool exportWithHandles = true;
    float handleDuration = 1.0f;  // seconds on each side of a clip
    bool handleFullSource = false;
    float fadeInDuration = 0.01f;
    float fadeOutDuration = 0.05f;
    bool snapToFrames = false;
    bool exportAAFMarkers = false;
    bool exportAAFVolAuto = true;
    bool exportFillVirtual = true;
    bool exportFormatAAF = true;
    bool exportFormatWAV = true;
    bool exportWavMixdown = true;
    bool exportWavStems = false;
    bool exportWavTracks = false;
    bool exportWavClips = false;
    bool exportReverbStem = true;
    bool exportAAFSourceChannels = true;
    ReverbSettings reverb;
    float workAreaIn = -1.0f;  // -1 unset
    float workAreaOut = -1.0f;
    std::vector<Scene> scenes;
    const TraceResult* trace = nullptr;  // the picture-read result; none when null
    float opticalDetail = 0.5f;          // slice level of the trace import 0..1
    bool traceKeepAbove = true;
    float spatialAmount = 0.0f;          // 0..1
    bool spatialEnhanced = false;
    std::set<std::string> linkedGroups;  // group names whose events move as a unit
    float masterGain = 1.0f;             // linear
    float refGain = 1.0f;
    std::array<float, 3> groupGain = {1.0f, 1.0f, 1.0f};  // BG, FX A, FX B
    // Asked between the sounds collected and between the pieces of text written (optional): true gives up
    // the write, which then removes its temporary file and returns false with the error "stopped".
    std::function<bool()> stop;
};

// What a save did besides writing the file.
struct ProjectSaveReport {
    AudioCollectionReport audio;  // uncollected() > 0: the folder is not self-contained
    std::string error;            // why the file was not written
};

// Collects the project's sounds into "Audio" beside `path`, builds the whole text and replaces `path`
// atomically. Temporary files of `path` (and of the sounds in "Audio") that a writer killed part-way left
// behind are removed first. True when the file is in place. Logs "[Project] Saved ..." on success,
// followed by a warning line when the folder could not be flushed after the rename; "[Project] Save
// failed: ..." when writing or flushing the temporary file failed and "[Project] Rename failed: ..." when
// it could not be put in place; nothing when the temporary file could not be created. `folderFd` is the
// folder of `path` already open (borrowed; every file of the save is then reached through it, the text
// still made for `path`); -1 reaches the file by its path and creates its folder when missing.
bool WriteProjectFile(const std::string& path, const ProjectSaveContext& context, ProjectSaveReport* report = nullptr,
                      int folderFd = -1);

// Prints how many temporary files of `path` a save that was cut short had left (nothing for none). Saves
// (WriteProjectFile) and opens of a project remove them with RemoveAbandonedTempFiles.
void ReportRemovedTempFiles(int removed, const std::string& path);

// The text WriteProjectFile would write, given the collected-path map. For tests and benchmarks.
std::string BuildProjectFileText(const std::string& path, const ProjectSaveContext& context,
                                 const CollectedPathMap& collected);
// The same text as WriteProjectFile writes it: handed to `sink` in file order, piece by piece as each is
// complete. Returns 0, or the first nonzero value `sink` returned (no piece follows it).
int BuildProjectFilePieces(const std::string& path, const ProjectSaveContext& context,
                           const CollectedPathMap& collected, const std::function<int(std::string_view)>& sink);

struct ProjectLoadResult {
    bool ok = false;                        // the file was read to the end
    std::string error;                      // why the file was not read
    // Refused because the file is cut short (it ends before the project's object closes), is damaged
    // inside (text that is no JSON, after which the object does not close where the text ends) or goes on
    // after that object with something other than white space. `error` names the file.
    bool damaged = false;
    std::string warning;                    // for the user: newer version, dropped layers, refused filters
    std::string videoPath;                  // resolved against the project folder
    float videoStartTime = 0.0f;
    std::vector<std::string> libraryPaths;  // in file order, unresolved
    std::vector<std::string> missingFiles;  // layer sources, refused pins and the video not found; no repeats
    int32_t projectSampleRate = 48000;
    std::string projectDescription;
    TraceResult trace;                      // invalid unless the file holds frames
    float opticalDetail = 0.35f;
    bool traceKeepAbove = true;
    float spatialAmount = -1.0f;            // -1: the file holds none
    bool spatialEnhanced = false;
    std::set<std::string> linkedGroups;
    int32_t droppedLayers = 0;              // layers whose event did not exist
    int32_t refusedFillPlans = 0;           // layers whose fill plan was beyond the bounds above
};

struct ProjectExportSettings {
    bool exportWithHandles = true;
    float handleDuration = 1.0f;
    bool handleFullSource = false;
    float fadeInDuration = 0.01f;
    float fadeOutDuration = 0.05f;
    bool snapToFrames = true;
    bool exportAAFMarkers = false;
    bool exportAAFVolAuto = true;
    bool exportFillVirtual = false;
    bool exportFormatAAF = true;
    bool exportFormatWAV = true;
    bool exportWavMixdown = true;
    bool exportWavStems = false;
    bool exportWavTracks = false;
    bool exportWavClips = false;
    bool exportReverbStem = true;
    bool exportAAFSourceChannels = true;
    ReverbSettings reverb;
    float workAreaIn = -1.0f;
    float workAreaOut = -1.0f;
    std::vector<Scene> scenes;  // only scenes whose out time lies after their in time
    // For each scene of the file, its index in `scenes`, or -1 when it was dropped. Events stored their
    // links in the file's numbering; RemapSceneLinks brings them to the kept scenes.
    std::vector<int32_t> sceneIndexOfFileScene;
    float masterGain = 1.0f;
    float refGain = 1.0f;
    std::array<float, 3> groupGain = {1.0f, 1.0f, 1.0f};
};

// A project file read and checked, not yet installed in a project: what ReadProjectFile reads before it
// changes anything, with the export settings from the same pass over the file. Its lists and parsed tree
// go into a project with InstallProjectFileContent; a content whose result is not ok holds nothing else.
struct ProjectFileContent {
    ProjectFileContent();
    ProjectFileContent(ProjectFileContent&&) noexcept;
    ProjectFileContent& operator=(ProjectFileContent&&) noexcept;
    ~ProjectFileContent();

    ProjectLoadResult result;
    ProjectExportSettings exportSettings;
    std::vector<Event> events;
    std::vector<LayerResult> results;
    std::vector<UserShape> userShapes;
    std::vector<std::string> bannedFiles;
    std::vector<std::string> bannedFileIds;
    std::unique_ptr<JsonValue> root;  // the project's settings and track layout are read from it at the install
};

// The checks and the reading of ReadProjectFile, on any thread, touching no project. `stop` (optional) is
// asked between the chunks the file is read in, every few thousand values of the parse and every 1,024
// events and layers: when it answers true the read ends with result.ok false and no error.
ProjectFileContent ReadProjectFileContent(const std::string& path, const std::function<bool()>& stop = {});
// Installs a read whose result is ok into the project under its mutex: the lists, the settings and the
// track layout (others keep their values where the file is silent). Nothing for one that is not ok.
// `content` is left holding the project's previous lists and the parsed tree, which its owner frees.
void InstallProjectFileContent(ProjectFileContent& content, Project& project);

// Reads the file into the project. The project is changed only when the file passes every check: it
// opens, is not empty, holds a JSON object that closes before the text ends and is followed by nothing
// but white space ("<path> is incomplete: it ends before the project does", "<path> is damaged:
// something follows the end of the project"; "<path> is damaged: part of it is not project text" for
// either when bytes that are no JSON came first), and its "format" is "Quorvane". `beforeChange`
// (optional) runs once the file is read, right before the project is changed and before the reader takes
// the project's mutex; it does not run for a file that is refused.
ProjectLoadResult ReadProjectFile(const std::string& path, Project& project,
                                  const std::function<void()>& beforeChange = {});

// The file opens and holds a whole project: a JSON object that closes before the text ends, followed by
// nothing but white space, whose "format" is "Quorvane". Reads and parses the whole file.
bool ProjectFileIsWhole(const std::string& path);

// The settings kept outside the project, read from the file on their own (an open takes them from its
// ProjectFileContent). Defaults on any failure, a file that is cut short or goes on after its object
// included.
ProjectExportSettings ReadProjectExportSettings(const std::string& path);

// Renumbers the events' scene links (bounce sources included) after the scenes of a file were installed in
// project.scenes: a link to a dropped scene, a link outside the map and any link not below the scene count
// become -1. Run it after installing ProjectExportSettings::scenes, with sceneIndexOfFileScene.
void RemapSceneLinks(Project& project, const std::vector<int32_t>& newIndexOfOldScene);

// A stored path as a full path: empty stays empty; absolute ("/...") stays as it is; a relative path is
// joined to the project folder and, when that exists, made canonical. Refused (empty result): a path with
// control bytes, and a relative path that leaves the project folder (lexically or, when it exists, through
// its canonical form).
std::string ResolveProjectRelativePath(const std::string& path, const std::string& projectFolder);

// Reads one Alloy source of a layer (only when `value` is an object) and identifies its file when the
// file stored no id.
void ReadAlloySourceJson(const JsonValue& value, const std::string& projectFolder, AlloySource& source);

// After a load: library filter entries naming a former name of a library take its current name. A rewritten
// filter that would not fit its field leaves the old filter in place.
void ReconcileEventLibraryFilters(const std::vector<LibraryIndex>& libraries, Project& project);
