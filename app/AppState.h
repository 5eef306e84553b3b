#pragma once
// The one record of application and user-interface state: transport and timeline view, the selection,
// fonts, panel state, the preferences that are not project settings, the busy-job slot, the build
// request, the export run, the platform hooks and the requests other threads hand to the frame.
// It is constructed before main() runs and destroyed after it returns. Frame functions use it on the
// user-interface thread; the fields other threads touch are atomic.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/Jobs.h"
#include "app/UpdateCheck.h"
#include "audio/AudioEngine.h"
#include "library/MissingSources.h"
#include "model/Event.h"
#include "model/FixedText.h"
#include "model/LayerResult.h"
#include "model/Project.h"
#include "picture/SessionTextImport.h"
#include "picture/TraceModel.h"
#include "picture/TraceRecords.h"

struct ImFont;

// A texture of the graphics device as the user interface draws it (an ImTextureID).
using TextureHandle = void*;

inline constexpr int32_t kFontPresetCount = 3;  // text sizes: 0 small, 1 medium, 2 large
inline constexpr int32_t kFontSlotCount = 4;    // small, body, medium, large

// The one curve stroke on the timeline's weight and intensity lanes: which lane's stroke runs, the last
// sample (position fraction in the event and curve value; -1 none), the curve indices touched so far
// (256 and -1 none) and the curve last drawn into (event index, -1 none; lane 0 weight, 1 intensity).
struct CurveStrokeState {
    bool weightStrokeActive = false;
    bool intensityStrokeActive = false;
    float strokeLastT = -1.0f;
    float strokeLastValue = -1.0f;
    int32_t strokeMinIndex = 256;
    int32_t strokeMaxIndex = -1;
    int32_t strokeEvent = -1;
    int32_t strokeLane = 0;
};

// What a toast reports; the footer shows failures and warnings in the theme's error and warning colours.
enum class ToastKind : int32_t {
    Done,     // something done, or plain news
    Warning,  // done, but not all of it, or with a catch
    Error,    // something failed
};

// The kind a toast's text speaks for when its caller names none: "Error" or "failed" is an error;
// "missing", "unreadable" or "sketch" a warning; anything else done. Case-sensitive, in that order.
ToastKind ToastKindOf(const std::string& text);

// Side-panel tabs (AppState::sidePanelTab).
inline constexpr int32_t kTabEvents = 0;
inline constexpr int32_t kTabTrace = 1;
inline constexpr int32_t kTabLibrary = 2;
inline constexpr int32_t kTabMixer = 3;
inline constexpr int32_t kTabExport = 4;
inline constexpr int32_t kTabSettings = 5;

struct AppState {
    AppState() = default;
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Transport and timeline view
    float playheadTime = 0.0f;  // seconds
    bool isPlaying = false;
    float viewStart = 0.0f;      // first visible second
    float viewDuration = 30.0f;  // visible seconds
    bool audioFocusActive = false;
    float audioFocusSavedViewStart = 0.0f;
    float audioFocusSavedViewDuration = 30.0f;
    std::set<int32_t> audioFocusSelection;
    bool audioFocusLatched = false;  // preference
    bool eventLaneExpanded = false;
    bool sceneDrawArmed = false;

    // Selection
    int32_t primaryEventIndex = -1;
    std::set<int32_t> selectedEvents;
    int32_t secondaryEventIndex = -1;  // event whose layer rows the events list shows open; follows deletions
    int32_t auditionLayerIndex = -1;   // layer the engine plays alone
    int32_t hoverEventIndex = -1;

    // Fonts
    ImFont* fontBody = nullptr;  // also the user interface's default font
    ImFont* fontMedium = nullptr;
    ImFont* fontSmall = nullptr;
    ImFont* fontLarge = nullptr;
    int32_t fontSizePreset = 1;  // preference: 0 small, 1 medium, 2 large
    bool fontSizeAuto = true;    // preference: use autoFontPreset
    int32_t autoFontPreset = 1;
    bool boldFonts = true;       // preference: take the active fonts from fontTableBold
    std::array<std::array<ImFont*, kFontSlotCount>, kFontPresetCount> fontTable = {};
    std::array<std::array<ImFont*, kFontSlotCount>, kFontPresetCount> fontTableBold = {};
    uint32_t fontPresetsToBuild = 0;  // presets (bit 1 << preset) whose fonts start-up left for later

    // Editing state of the timeline and the Events tab
    FixedText<256> sceneNameBuffer;  // keywords new events and scenes take when not empty
    CurveStrokeState curveStrokeState;
    bool drawMode = false;
    bool drawModeFit = false;
    float drawModeSavedViewStart = 0.0f;
    float drawModeSavedViewDuration = 0.0f;
    int32_t drawModeSavedLaneMode = 0;
    bool drawModeSavedViewValid = false;  // the three saved values above are to be restored
    float drawModeExtentStart = 0.0f;
    float drawModeExtentEnd = 0.0f;
    int32_t lastIntensityMode = 0;  // preference
    bool scrollToSelection = false;
    int32_t banHoverIndex = -1;
    int32_t dragEventIndex = -1;
    bool timelineDragActive = false;
    bool timelineDragDetailActive = false;
    float timelineDragDetailA = 0.0f;
    float timelineDragDetailB = 0.0f;
    int32_t layerDragIndex = -1;
    int32_t layerDragDetail = 0;
    int32_t layerResizeIndex = -1;
    std::array<int32_t, 2> layerResizeDetail = {};
    bool waveformContextOpen = false;
    std::array<float, 4> waveformContextValues = {};
    bool waveformContextPending = false;

    // Editor clipboard
    std::vector<Event> clipboardEvents;
    std::vector<int32_t> clipboardEventIndices;
    std::vector<LayerResult> clipboardLayers;
    std::vector<RenderBlock> clipboardBlocks;
    float clipboardOrigin = 0.0f;

    // Groups and panels
    std::set<std::string> collapsedGroups;
    std::set<std::string> linkedGroups;
    std::string groupRenameSource;
    FixedText<64> groupRenameBuffer;
    bool groupRenameActive = false;
    int32_t timelineLaneMode = 0;  // "Tracks", "Curves", "Curves+"
    std::array<bool, 3> timelineLaneVisibility = {true, true, true};
    int32_t sidePanelTab = kTabEvents;  // one of the kTab values above
    std::string sessionTextPath;
    std::vector<ImportedMarker> markerSuggestions;  // the imported markers, replaced by every import
    std::vector<ImportedScene> markerScenes;
    int32_t suggestionSource = -1;  // -1 both, 0 picture read, 1 markers
    bool markersImported = false;
    // Trace tab: the keywords of the recipe chosen for imported suggestions (emptied by an import)
    FixedText<256> traceRecipeKeywords;

    // Preferences that are not project settings
    int32_t projectSampleRate = 48000;
    bool protectSilence = true;
    bool destructiveEQ = false;
    bool chainsImportAsGroup = true;
    int32_t channelOrderFallback = 0;
    bool showSpectralHeatmap = false;
    bool showSpectralDetail = false;  // read by the timeline only; cleared with showSpectralHeatmap
    bool colorByWeight = true;
    bool showAdvancedInspector = false;
    float handleDuration = 1.0f;
    bool handleFullSource = false;
    float fadeInDuration = 0.01f;
    float fadeOutDuration = 0.05f;
    bool exportAAFMarkers = false;
    bool exportAAFVolAuto = true;
    bool exportAAFSourceChannels = true;
    bool exportFormatAAF = true;
    bool exportFormatWAV = true;
    bool exportWavMixdown = true;
    bool exportWavStems = false;
    bool exportWavTracks = false;
    bool exportWavClips = false;
    int32_t exportWavLayout = 0;
    int32_t exportWavLUFSIndex = 0;
    int32_t exportSpatialMode = 0;  // written derived from spatialAmount and spatialEnhanced
    float spatialAmount = 0.0f;
    bool spatialEnhanced = false;
    float spatialAmountLast = 0.9f;
    int32_t monitorLayout = 0;
    bool monitorBinaural = false;
    std::map<std::string, std::vector<int32_t>> channelMaps;  // output-device key -> channel numbers
    bool exportReverbStem = true;

    // Picture reading
    std::atomic<bool> pictureReadRunning{false};  // the read occupies the worker slot
    std::atomic<int32_t> pictureReadFrames{0};    // frames analysed so far by the running read
    TraceResult traceResult;
    // Guards installing a finished detection into traceResult (frames, events, counts, then valid) against
    // the timeline's live-trace reader (CopyLiveTraceFrames).
    std::mutex traceResultMutex;
    TraceModel traceModel;
    TracePreviousFrame pictureReadPrevious;  // the previous picture of the running read (worker only)
    std::vector<int32_t> pictureReadScratch;
    // sensitivity, minimum event gap (s), adaptive window (s), then four further parameters of the read
    std::array<float, 7> pictureReadParams = {0.9f, 0.25f, 4.0f, 0.6f, 0.0f, 1.0f, 0.0f};
    float suggestionSliceLevel = 0.5f;
    bool suggestionKeepAbove = true;

    // Variation takes
    FixedText<128> variationName;
    int32_t varCount = 8;
    int32_t varChannels = 1;
    int32_t varSampleRate = 48000;
    int32_t varBitDepth = 24;
    bool varReverb = false;
    bool varShowAdvanced = false;
    int32_t varNameStyle = 0;
    bool varNormalize = true;
    bool variationsRequested = false;
    std::set<int32_t> variationEvents;
    std::string variationRequestName;
    std::string variationResultFolder;
    int32_t variationResultCount = 0;
    // Variations run: the requested run's folder, the first take the last run wrote and the takes it was asked for (0: no result waits)
    std::string variationFolder;
    std::string variationResultPath;
    // Why the last run's takes could not be written: its folder could not be had, or the first take that
    // failed (its file name and cause); empty when every take it tried was written
    std::string variationResultError;
    int32_t variationResultAsked = 0;
    // Takes of the last run not written because every draw repeated an earlier take (no other choice)
    int32_t variationResultRepeats = 0;
    // The library files the last run's draws played, all draws together, and how many draws it made
    int32_t variationResultSounds = 0;
    int32_t variationResultDraws = 0;

    // Timeline, Trace tab and scenes
    // Trace view: the suggestions under the pointer this frame (the Trace tab resets both every frame),
    // the current suggestion and its list (0 picture read, 1 markers), -1 none.
    int32_t hoveredPictureSuggestion = -1;
    int32_t hoveredMarkerSuggestion = -1;
    int32_t currentSuggestion = -1;
    int32_t currentSuggestionList = -1;
    FixedText<256> traceFilterBuffer;
    std::array<bool, 3> timelineScratchFlags = {};
    int32_t workAreaDrag = 0;  // work-area marker dragged on the ruler: 0 none, 1 In, 2 Out
    // Event lane gestures (reset in every frame the lane is not held): the event whose end is dragged,
    // a move armed by a press on a selected event and whether it left its 3-point dead zone, the time
    // under the last left press (clamped to the project) and that time minus the primary event's time.
    int32_t laneResizeEvent = -1;
    bool laneMoveArmed = false;
    bool laneMoveStarted = false;
    float lanePressTime = 0.0f;
    float laneGrabOffset = 0.0f;
    // Marquee drag: the press point and the moving corner in screen points; mode 0 began in the event
    // lane, 1 in the track area. Every lane shows its horizontal span while it is active.
    bool marqueeActive = false;
    int32_t marqueeMode = 0;
    float marqueeStartX = 0.0f;
    float marqueeEndX = 0.0f;
    float marqueeStartY = 0.0f;
    float marqueeEndY = 0.0f;
    // Trace view selections (insertion order; the Trace tab imports them on request), the suggestion
    // menu's targets, and the selections a Shift rubber band started from.
    std::vector<int32_t> selectedFrameSuggestions;
    std::vector<int32_t> selectedMarkerSuggestions;
    std::vector<int32_t> pictureMenuTargets;
    std::vector<int32_t> markerMenuTargets;
    std::vector<int32_t> marqueeBasePictureSelection;
    std::vector<int32_t> marqueeBaseMarkerSelection;
    bool suggestionImportRequested = false;
    // Trace view gestures: the slice-line drag and the rubber band (screen x of its ends).
    bool sliceDragActive = false;
    bool suggestionMarqueeActive = false;
    bool suggestionMarqueeAdditive = false;
    float suggestionMarqueeStartX = 0.0f;
    float suggestionMarqueeEndX = 0.0f;
    float workAreaIn = -1.0f;   // seconds, -1 none
    float workAreaOut = -1.0f;  // seconds, -1 none
    int32_t selectedScene = -1;
    bool sceneRenameActive = false;
    int32_t hoverScene = -1;
    FixedText<64> sceneNameInline;
    bool sceneNameEditing = false;
    bool sceneNameEditFocus = false;
    int32_t sceneRecipeTarget = -1;
    float sceneDrawStart = -1.0f;
    float sceneDrawEnd = -1.0f;
    float pendingViewStart = -1.0f;
    float pendingViewDuration = -1.0f;
    float pendingTimelineDuration = -1.0f;
    // Scene lane: the scene being renamed inline (-1 none), whether its background popup opens when the
    // rename ends, and the view from before the zoom to the selected scene (-1 none).
    int32_t renamingScene = -1;
    bool sceneRenameThenBackground = false;
    float sceneFocusSavedStart = -1.0f;
    float sceneFocusSavedLength = -1.0f;
    // Track region: which track groups show their rows (0 BG, 1 FX A, 2 FX B), the layer soloed last, and
    // the layer whose row the events list scrolls to on its next draw (-1 none; the list resets it).
    std::array<bool, 3> groupVisible = {true, true, true};
    int32_t lastSoloLayer = -1;
    int32_t scrollListToLayer = -1;

    // Events list: its cache (events in time order; per event the layer count and up to five weight marks
    // of the unmuted layers, and the counts and listRevision it was built for) and the ids of the layers a
    // ban muted. The soloed layer's row keeps a faint outline (`lastSoloLayer` above).
    std::vector<int32_t> listOrder;
    std::vector<int32_t> layerCounts;
    std::vector<std::array<float, 5>> layerWeightMarks;
    std::vector<int32_t> layerWeightMarkCounts;
    int32_t cachedEventCount = 0;
    int32_t cachedLayerCount = 0;
    int32_t cachedLayerRevision = -1;
    std::set<int32_t> banMutedLayers;

    // Project actions and jobs
    int32_t unsavedCardOpen = 0;
    bool quitPending = false;
    bool quitRequested = false;  // raised when the window is asked to close
    BusyJob busyJob;
    BuildRequest buildRequest;
    ExportJob exportJob;

    // Library tab
    bool libraryRenameActive = false;
    int32_t libraryRenameIndex = -1;  // library whose name is being edited; -1 none
    FixedText<128> libraryRenameBuffer;
    bool libraryRenameFocus = false;  // the rename field still has to take the keyboard focus
    std::set<int32_t> librarySelection;  // library indices of the selected rows
    int32_t librarySelectionAnchor = -1; // where a Shift-click range starts; -1 none
    bool librarySaveCardOpen = false;    // the save-palette card replaces the list

    // Platform hooks, part one
    std::function<void(const std::string&)> showInExplorerHook;
    std::function<void(const std::string&)> openPathHook;
    std::function<void(const std::string&)> openUrlHook;

    // Further panel state and resources
    std::set<int32_t> libraryExpanded;
    int32_t libraryHoverIndex = -1;
    std::vector<int32_t> eventsTabScratch;
    bool showAbout = false;
    TextureHandle logoTexture = nullptr;
    float logoWidth = 0.0f;
    float logoHeight = 0.0f;
    ImFont* fontHeading = nullptr;
    std::string pendingThumbnailPath;  // the frame writes the thumbnail here after drawing

    // Platform hooks, part two
    std::string (*pickFolderHook)() = nullptr;
    std::string (*saveExportHook)() = nullptr;
    std::string (*openFileHook)(const std::string& title, const std::string& extension) = nullptr;
    std::string (*saveFileHook)(const std::string& title, const std::string& extension) = nullptr;

    // Project, recent files, launcher and update
    bool projectDirty = false;
    double autoSaveElapsed = 0.0;
    float autoSaveInterval = 300.0f;  // preference, seconds
    int32_t maxBackups = 5;           // preference
    bool autoSaveEnabled = true;      // preference
    std::string lockFilePath;
    std::vector<std::string> recentProjects;  // newest first
    bool showLauncher = false;
    bool showLauncherOnStartup = true;
    bool launcherSuppressed = false;
    std::string exeFolder;
    bool updateCheckEnabled = true;
    std::atomic<int64_t> lastUpdateCheck{0};  // seconds since 1970; the check thread writes it
    std::optional<UpdateInfo> updateInfo;
    std::atomic<bool> updateAvailable{false};
    std::atomic<bool> updateCheckRunning{false};
    std::vector<MissingSource> missingSources;
    std::atomic<bool> savePrefsRequested{false};
    std::string dismissedUpdateVersion;

    // Title bar
    float titleBarLeftPad = 0.0f;
    float titleBarRightPad = 0.0f;
    bool titleBarPadIsMinimum = false;
    bool toolbarAnimating = false;
    bool customTitleBar = false;
    std::function<void(float& x, float height)> titleMenuButtonHook;
    std::function<void(float height)> captionButtonsHook;
    float titleDragStart = 0.0f;
    float titleDragEnd = 0.0f;
    float titleBarHeight = 0.0f;  // 0: no caption area
    std::function<void()> quitHook;
    std::atomic<int32_t> pendingCommand{0};  // command id posted for the next frame

    // Hand-over from other instances, dialogs and drops
    std::string pendingProjectPath;
    std::string pendingOpenPath;
    bool videoUnloadRequested = false;
    std::string pendingVideoPath;
    int32_t pendingVideoStatus = 0;
    std::string droppedVideoPath;
    std::vector<std::string> droppedFolders;
    std::vector<std::string> droppedAudioFiles;
    bool dropAltHeld = false;
    bool dragAltHeld = false;
    bool dragHasFolder = false;
    bool dragHasAudio = false;
    bool dragHasVideo = false;
    bool paletteDropZoneHovered = false;
    int32_t sceneDropTarget = -1;
    int32_t pendingBackgroundRemoval = -1;
    bool eventDropZoneHovered = false;
    float dropPointX = 0.0f;
    float dropPointY = 0.0f;

    // Project identity and messages
    std::string videoPath;
    std::string projectPath;  // empty while unsaved
    std::string projectDescription;
    // Where this project's last export went (the output folder of the run), and which project that was:
    // the export dialog starts there (ExportDialogStartFolder).
    std::string lastExportFolder;
    std::string lastExportProjectPath;
    std::string toastText;
    float toastTimer = 0.0f;  // seconds left
    bool toastDrawn = false;  // the footer has drawn the toast: its time runs from that frame on
    ToastKind toastKind = ToastKind::Done;
    // What the toast lists when clicked (one line each: the files a scan skipped, with their reasons); empty
    // for a toast that only says its text.
    std::vector<std::string> toastDetails;
    std::string toastDetailsTitle;  // the heading of that list
    uint32_t libraryScansReported = 0;  // the library manager's ended scans the toast has spoken for

    // Shows `text` in the footer for `seconds`, coloured as `kind`.
    void ShowToast(std::string text, float seconds, ToastKind kind) {
        toastText = std::move(text);
        toastTimer = seconds;
        toastDrawn = false;
        toastKind = kind;
        toastDetails.clear();
        toastDetailsTitle.clear();
    }
    // The same with a list the footer opens when the toast is clicked.
    void ShowToast(std::string text, float seconds, ToastKind kind, std::string detailsTitle,
                   std::vector<std::string> details) {
        ShowToast(std::move(text), seconds, kind);
        toastDetailsTitle = std::move(detailsTitle);
        toastDetails = std::move(details);
    }
    // The same with the kind the text speaks for (ToastKindOf). Callers whose text does not say that it
    // reports a failure or a warning name the kind.
    void ShowToast(std::string text, float seconds) {
        const ToastKind kind = ToastKindOf(text);
        ShowToast(std::move(text), seconds, kind);
    }
};

// The process-wide application state.
AppState& GetAppState();
