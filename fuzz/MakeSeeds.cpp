// qv_fuzz_seeds <folder>: writes the first inputs of every fuzz target into <folder>/<target>/, each made
// by the program's own writers where it has one (a project file by the project writer, a WAV file by the
// export's writers, a hand-over message by the sender), and by the format's own rules where the program
// only reads (a workstation's session text, the release server's manifest). Small on purpose: the fuzzer
// mutates them, and every seed is read once per run.
//
// [SECTION] Output
// [SECTION] Project file
// [SECTION] Preferences
// [SECTION] Library index
// [SECTION] Recipes and chains
// [SECTION] Session text
// [SECTION] Update manifest
// [SECTION] Hand-over message
// [SECTION] Sound files

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "app/AppState.h"
#include "app/UpdateCheck.h"
#include "export/BroadcastWav.h"
#include "fuzz/FuzzSupport.h"
#include "library/FileIdentity.h"
#include "library/LibraryIndexFile.h"
#include "library/LibraryManager.h"
#include "library/LibraryRecords.h"
#include "model/EventCurves.h"
#include "model/JsonWriter.h"
#include "model/Prefs.h"
#include "model/Project.h"
#include "model/ProjectFile.h"
#include "platform/SingleInstance.h"
#include "presets/ChainFile.h"
#include "presets/PresetRecords.h"
#include "presets/RecipeFile.h"

namespace {

// [SECTION] Output

std::string gOut;
int gFailures = 0;

void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(gOut + "/" + target, ec);
    const std::string path = gOut + "/" + target + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out || bytes.empty()) {
        std::fprintf(stderr, "qv_fuzz_seeds: could not write %s\n", path.c_str());
        ++gFailures;
    }
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file reference with a fixed id, so the seeds come out the same on every run.
void Known(const std::string& id, const std::string& path, uint64_t hash, uint64_t size) {
    RegisterFileRef(GetFileIdentityCache(), FileRef{id, path, hash, size});
}

// [SECTION] Project file

// Three small documents rather than one with everything: every event and user shape writes two arrays of
// 256 numbers, and each input the fuzzer runs is about the size of the seed it came from, so one
// document holding both events, the shape and the trace made each run parse several times the text.
void ProjectSeeds() {
    const std::string path = FuzzFolder() + "/Film/Film.qvproj";
    {
        Project project;
        ProjectSaveContext context;
        context.project = &project;
        Seed("project_file", "empty.qvproj", BuildProjectFileText(path, context, {}));
    }

    // A Spot of a user shape, linked to a scene, with a layer of a known source (eq, fill chunks,
    // intensity curve).
    {
        Project project;
        UserShape shape;
        shape.name.Set("Thud");
        shape.keywords.Set("thud low");
        shape.defaultDuration = 2.0f;
        shape.spread = 0.3f;
        shape.weightCenter = 0.3f;
        shape.intensityScale = 1.0f;
        shape.weight.fill(0.5f);
        shape.intensity.fill(0.25f);
        project.userShapes.push_back(shape);
        AddEvent(project, 1.5f, kKindSpot, 0.3f);
        project.events[0].userShapeIdx = 0;
        project.events[0].keywords.Set("door slam");
        project.events[0].sceneLink = 0;

        Known("5eed0000000000f1", "/lib/Foley/slam.wav", 0xdeadbeef, 4096);
        LayerResult layer;
        layer.name = "slam";
        layer.filepath = "/lib/Foley/slam.wav";
        layer.fileId = "5eed0000000000f1";
        layer.sourceOffset = 0.25f;
        layer.sourceDuration = 0.75f;
        layer.startTime = 1.25f;
        layer.duration = 0.75f;
        layer.track = 9;
        layer.group = 1;
        layer.procMode = 1;
        layer.hasEqGains = true;
        layer.eqGains = {1.0f, 0.5f, 1.0f, 1.0f, 0.25f};
        layer.fillLoop = true;
        layer.fillChunks = {{0, 4800, 0}, {9600, 4800, 480}};
        layer.hasIntGain = true;
        layer.intGain.fill(0.5f);
        project.results.push_back(layer);

        ProjectSaveContext context;
        context.project = &project;
        Scene scene;
        scene.name.Set("Rain");
        scene.outTime = 10.0f;
        scene.keywords.Set("rain");
        context.scenes = {scene};
        context.linkedGroups = {"Doors"};
        Seed("project_file", "spot.qvproj",
             BuildProjectFileText(path, context, {{layer.filepath, "Audio/slam.wav"}}));
    }

    // A Bed with pinned files (one by id) and per-layer loop and weight settings, and an Alloy layer with
    // its curves and history.
    {
        Project project;
        AddEvent(project, 4.0f, kKindBed, 0.6f);
        project.events[0].pinnedFiles = {"/lib/Rain/rain.wav", "Audio/wind.wav"};
        project.events[0].pinnedFileIds = {"5eed0000000000f2"};
        project.events[0].hasPins = true;
        project.events[0].bedLayerLoop = {1, 0};
        project.events[0].bedLayerWeight = {0.5f, -1.0f};

        LayerResult alloy;
        alloy.name = "alloy";
        alloy.filepath = "Audio/whoosh.wav";
        alloy.eventIdx = 0;
        alloy.procMode = 3;
        alloy.duration = 2.0f;
        alloy.alloyMid = AlloySource{"Audio/mid.wav", "", 0.5f, 1.0f, "mid"};
        alloy.hasAlloyCurves = true;
        alloy.alloyCurveA.fill(0.25f);
        alloy.history = {LayerHistoryEntry{"before", "/lib/Foley/old.wav", "", 0.0f, 1.0f, 0.01f, 0.05f, 0.0f}};
        alloy.historyIndex = -1;
        project.results.push_back(alloy);

        ProjectSaveContext context;
        context.project = &project;
        Seed("project_file", "bed.qvproj", BuildProjectFileText(path, context, {}));
    }

    // The session around the events: the video and its picture-read trace, libraries, settings and gains.
    {
        Project project;
        TraceResult trace;
        trace.valid = 1;
        trace.durationSec = 12.5f;
        trace.analysisFps = 10.0f;
        trace.numFrames = 2;
        trace.maxComposite = 0.9f;
        TraceFrame frame;
        frame.brightness = 0.5f;
        frame.motion = 0.01f;
        frame.composite = 0.2f;
        TraceFrame second = frame;
        second.time = 0.1f;
        second.impact = 0.75f;
        trace.frames = {frame, second};
        TraceEvent suggestion;
        suggestion.time = 0.1f;
        suggestion.confidence = 0.8f;
        suggestion.keywords.Set("hit");
        trace.events = {suggestion};

        ProjectSaveContext context;
        context.project = &project;
        context.videoPath = "/media/ref.mp4";
        context.videoStartTime = 3600.04f;
        context.libraryPaths = {"/lib/Foley", "/lib/Rain"};
        context.projectDescription = "Reel 3 \"final\"";
        context.projectSampleRate = 96000;
        context.reverb.sends = {0.2f, 0.1f, 0.0f};
        context.workAreaIn = 2.0f;
        context.workAreaOut = 10.5f;
        context.trace = &trace;
        context.spatialAmount = 0.25f;
        context.groupGain = {1.0f, 1.25f, 0.125f};
        Seed("project_file", "session.qvproj", BuildProjectFileText(path, context, {}));
    }
}

// [SECTION] Preferences

void PrefsSeeds() {
    {
        AppState app;
        Seed("prefs", "defaults.prefs", BuildPrefsText(app));
    }
    AppState app;
    app.recentProjects = {FuzzFolder() + "/Film/Film.qvproj", "/p/B.qvproj"};
    app.channelMaps["default|2"] = {1, 0};
    app.channelMaps["device|6"] = {0, 1, 2, 3, 4, 5};
    app.dismissedUpdateVersion = "2026.9";
    app.updateInfo = UpdateInfo{"2027.1", "https://releases.example.com/2027.1", "2027-01-01", {"Faster", "Fixes"}};
    app.monitorLayout = 1;
    LibraryManager& libraries = GetLibraryManager();
    libraries.libraries.resize(3);
    libraries.libraries[0].folder = "/sfx/Foley";
    libraries.libraries[1].folder = "/sfx/Rain";
    libraries.libraries[1].enabled = 0;
    libraries.libraries[1].trackGroup = 2;
    libraries.libraries[2].folder = "/sfx/Night\nRain\\x";  // written escaped
    Seed("prefs", "settings.prefs", BuildPrefsText(app));
    libraries.libraries.clear();
}

// [SECTION] Library index

LibraryFile SoundRecord(const std::string& folder, const std::string& stem, int index) {
    LibraryFile file;
    file.path = folder + "/" + stem + ".wav";
    file.stem = stem;
    file.description = "Take " + std::to_string(index) + "\twith a tab";
    file.keywords = "door wood slam";
    file.fileId = "5eed00000000010" + std::to_string(index);
    file.contentHash = 0x1234567800ull + static_cast<uint64_t>(index);
    file.fileSize = 48044;
    file.mtime = 1760000000;
    file.duration = 0.5f;
    file.sampleRate = 48000.0f;
    file.channels = 1;
    file.bitDepth = 24;
    file.frameCount = 24000;
    file.bandEnergy = {0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f};
    file.pitchHz = 220.0f;
    file.midiNote = 57;
    return file;
}

void LibraryIndexSeeds() {
    LibraryIndex library;
    library.folder = "/sfx/Foley";
    library.name = "Foley";
    library.scanned = 1760000000;
    library.previousNames = {"Old Foley"};
    library.files.push_back(SoundRecord(library.folder, "slam", 1));
    LibraryFile left = SoundRecord(library.folder, "amb.L", 2);
    left.groupId = 77;
    left.groupChannel = 0;
    LibraryFile right = SoundRecord(library.folder, "amb.R", 3);
    right.groupId = 77;
    right.groupChannel = 1;
    library.files.push_back(left);
    library.files.push_back(right);
    std::string text;
    if (BuildLibraryIndexText(library, text)) Seed("library_index", "folder.qvlib", text);
    library.folder = "/sfx/Night\nFoley\\x";  // written escaped
    if (BuildLibraryIndexText(library, text)) Seed("library_index", "escaped-folder.qvlib", text);

    LibraryIndex palette;
    palette.name = "Hits";
    palette.savedPalette = 1;
    palette.paletteInterpret = 2;
    palette.mmDisableGrouping = 1;
    palette.files.push_back(SoundRecord("/sfx/Hits", "hit", 4));
    if (BuildLibraryIndexText(palette, text)) Seed("library_index", "palette.qvlib", text);
}

// [SECTION] Recipes and chains

void PresetSeeds() {
    Known("5eed0000000000f3", "/lib/Foley/creak.wav", 0xfeedbeef, 8192);
    EventPreset recipe;
    recipe.name.Set("Door Slam");
    recipe.keywords.Set("door +slam -glass");
    recipe.shape = kKindSpot;
    recipe.pinnedFiles = {"/lib/Foley/creak.wav"};
    recipe.libFilter.Set("Foley");
    Seed("preset_files", "spot.qvrecipe", RecipeFileText(recipe));

    EventPreset clip;
    clip.name.Set("Creak");
    clip.shape = kKindClip;
    clip.pinnedFile.Set("/lib/Foley/creak.wav");
    clip.clipSourceOffset = 0.5f;
    clip.clipSourceDuration = 1.5f;
    clip.clipReverse = 1;
    Seed("preset_files", "clip.qvrecipe", RecipeFileText(clip));

    std::vector<Event> events(3);
    events[0].time = 2.0f;
    events[0].duration = 1.0f;
    events[0].keywords.Set("whoosh");
    events[1].time = 2.5f;
    events[1].duration = 3.0f;
    events[1].shape = kKindBed;
    events[1].pinnedFiles = {"/lib/Rain/rain.wav"};
    events[1].hasPins = true;
    events[1].bedLayerLoop = {1};
    events[2].time = 4.0f;
    events[2].hero = true;
    Seed("preset_files", "group.qvchain", ChainFileText("Pass by", events, {0, 1, 2}));
}

// [SECTION] Session text

void SessionTextSeeds() {
    Seed("session_text", "samples.txt",
         "SESSION NAME:\tReel 3\nSAMPLE RATE:\t48000.000000\nBIT DEPTH:\t24-bit\n"
         "SESSION START TIMECODE:\t01:00:00:00\nTIMECODE FORMAT:\t25 Frame\n# OF AUDIO TRACKS:\t2\n\n"
         "M A R K E R S  L I S T I N G\n"
         "#   \tLOCATION     \tTIME REFERENCE    \tUNITS    \tNAME                             \tTRACK NAME   "
         "\tTRACK TYPE   \tCOMMENTS\n"
         "1  \t01:00:02:00  \t96000             \tSamples  \tDoor Slam, sub heavy             \tMarkers\tRuler\t\n"
         "2  \t01:00:05:12  \t263040            \tSamples  \tBloom mid whoosh bloom           \tMarkers\tRuler\tbig\n"
         "3  \t01:00:10:00  \t480000            \tSamples  \tScene, Kitchen, night, rain      \tMarkers\tRuler\t\n"
         "\nT R A C K  L I S T I N G\n");
    // CR LF line ends, a drop-frame rate, a marker in ticks and a Latin-1 name.
    Seed("session_text", "ticks.txt",
         "SESSION NAME:\tReel 1\r\nSAMPLE RATE:\t44100\r\nSESSION START TIMECODE:\t00:59:58;00\r\n"
         "TIMECODE FORMAT:\t29.97 Drop Frame\r\n\r\nM A R K E R S  L I S T I N G\r\n"
         "#\tLOCATION\tTIME REFERENCE\tUNITS\tNAME\tCOMMENTS\r\n"
         "1\t01:00:00;02\t\tTicks\tcaf\xe9 whoosh high\tnote\r\n"
         "2\t01:00:01;00\t88200\tSamples\tscene Street\t\r\n");
}

// [SECTION] Update manifest

void ManifestSeeds() {
    JsonWriter w;
    w.out = "{";
    w.depth = 1;
    JsonWriteInt(w, "schemaVersion", 1);
    JsonWriteStringValue(w, "changelogUrl", "https://releases.example.com/changelog");
    JsonWriteKey(w, "releases");
    JsonBeginArray(w);
    const char* versions[] = {"2026.8.1", "2027.1.0"};
    for (const char* version : versions) {
        JsonWriteNewLine(w);
        JsonBeginObject(w);
        JsonWriteStringValue(w, "version", version);
        JsonWriteStringValue(w, "date", "2027-01-15");
        JsonBeginCompactStringArray(w, "notes");
        JsonWriteCompactStringElement(w, "Faster \"open\"");
        JsonWriteCompactStringElement(w, "\xc3\xa9t\xc3\xa9 \\u00e9");
        JsonEndCompactStringArray(w);
        JsonWriteKey(w, "files");
        JsonBeginObject(w);
        JsonWriteKey(w, "linux");
        JsonBeginObject(w);
        JsonWriteStringValue(w, "url", std::string("https://releases.example.com/") + version + ".tar.xz");
        JsonWriteFloat(w, "size", 1.5e7f);
        JsonWriteBool(w, "signed", true);
        JsonEndObject(w);
        JsonEndObject(w);
        JsonEndObject(w);
    }
    JsonEndArray(w);
    w.out += "\n}";
    Seed("update_manifest", "manifest.json", w.out);
}

// [SECTION] Hand-over message

void HandOverSeeds() {
    auto text = [](const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
    Seed("hand_over", "plain", text(EncodeHandOver("/home/ada/Film/Film.qvproj")));
    Seed("hand_over", "utf8", text(EncodeHandOver("/home/ada/R\xc3\xa9" "el 2/Film.QVPROJ")));
}

// [SECTION] Sound files

// `frames` of a sine per channel, each channel its own pitch.
std::vector<std::vector<float>> Tones(int channels, int frames) {
    std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < frames; ++i) {
            out[static_cast<size_t>(c)][static_cast<size_t>(i)] =
                0.5f * std::sin(0.05f * static_cast<float>((c + 1) * i));
        }
    }
    return out;
}

// A file written by libsndfile in `format`, for the containers and encodings the export never writes.
std::string LibsndfileFile(int format, int channels, int rate, int frames) {
    const std::string path = FuzzFolder() + "/seed.snd";
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return {};
    std::vector<float> interleaved(static_cast<size_t>(channels * frames));
    const std::vector<std::vector<float>> tones = Tones(channels, frames);
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            interleaved[static_cast<size_t>(i * channels + c)] = tones[static_cast<size_t>(c)][static_cast<size_t>(i)];
        }
    }
    sf_writef_float(file, interleaved.data(), frames);
    sf_close(file);
    return ReadAll(path);
}

void SoundSeeds() {
    const std::string path = FuzzFolder() + "/seed.wav";
    const std::vector<std::vector<float>> stereo = Tones(2, 200);
    if (WriteBWFClipMono(path, stereo[0].data(), 200, 48000, 1.0, "mono seed")) {
        Seed("sound_file", "bwf-mono.wav", ReadAll(path));
    }
    if (WriteBWFStereo(path, stereo[0].data(), stereo[1].data(), 200, 44100, 0.5, nullptr)) {
        Seed("sound_file", "bwf-stereo.wav", ReadAll(path));
    }
    // 5.1 as an extensible file with its mask, and first-order ambisonics as a plain one.
    if (WriteBWFMulti(path, Tones(6, 100), 0x3F, 48000, 0.0, "surround seed", false, true)) {
        const std::string bytes = ReadAll(path);
        Seed("sound_file", "bwf-5.1.wav", bytes);
        Seed("wav_finalize", "extensible-5.1.wav", bytes);
    }
    if (WriteBWFMulti(path, Tones(4, 100), 0, 48000, 0.0, "ambisonic seed", true, false)) {
        const std::string bytes = ReadAll(path);
        Seed("sound_file", "bwf-ambisonic.wav", bytes);
        Seed("wav_finalize", "plain-4ch.wav", bytes);
    }
    // A float WAVE_FORMAT_EXTENSIBLE file with a "fact" chunk: what the rewrite exists for.
    Seed("wav_finalize", "float-fact.wav", LibsndfileFile(SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 6, 48000, 40));
    Seed("sound_file", "pcm16.aiff", LibsndfileFile(SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, 200));
    Seed("sound_file", "pcm24.flac", LibsndfileFile(SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 96000, 300));
    Seed("sound_file", "float.caf", LibsndfileFile(SF_FORMAT_CAF | SF_FORMAT_FLOAT, 3, 48000, 50));
    Seed("sound_file", "ulaw.w64", LibsndfileFile(SF_FORMAT_W64 | SF_FORMAT_ULAW, 1, 8000, 200));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    gOut = argv[1];
    ProjectSeeds();
    PrefsSeeds();
    LibraryIndexSeeds();
    PresetSeeds();
    SessionTextSeeds();
    ManifestSeeds();
    HandOverSeeds();
    SoundSeeds();
    return gFailures == 0 ? 0 : 1;
}
