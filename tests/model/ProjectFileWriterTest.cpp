/*
 * Checks the text a project is saved as and the way the save reaches the disk. The golden tests
 * fill a Project and a ProjectSaveContext, build the text in memory and compare it character by
 * character, while other tests parse the text back and look at single members. The save tests
 * write into a temporary folder and check four things together: the result, the reported error,
 * the log line and what lies in the folder afterwards. Failures are provoked with awkward paths, a
 * stop callback, a file-size limit in a child process, and replaceable system calls that must be
 * put back after use. The last tests use thousands of layers to compare the threaded build with
 * one made layer by layer.
 */
#include "model/ProjectFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "library/FileIdentity.h"
#include "model/EventCurves.h"
#include "model/Json.h"
#include "model/AppFolders.h"
#include "model/JsonWriter.h"
#include "ProjectFileFixtures.h"
#include "support/FatDisk.h"
#include "support/ProcessLimits.h"

namespace {

using pfile_test::ReadText;
using pfile_test::WriteText;
using pfile_test::WriteWav;

// Names are sorted because directory_iterator gives them in no fixed order, so callers can compare
// with a literal list. A folder that does not exist makes the iterator throw, so a caller unsure
// of it checks first.
std::vector<std::string> ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The on-disk text with the application's version put in place of @VERSION@ and the 256-point line of
// a flat curve in place of @FLAT(value)@.
std::string Expand(std::string text) {
    const std::string version = "@VERSION@";
    // Only the first marker is replaced, and the text must contain one: otherwise find gives npos
    // and replace throws.
    text.replace(text.find(version), version.size(), ProjectSavedByText());
    // Every pass removes the marker it found, so searching again from the start ends once none is
    // left.
    for (size_t at = text.find("@FLAT("); at != std::string::npos; at = text.find("@FLAT(")) {
        const size_t close = text.find(")@", at);
        // The 6 is the length of "@FLAT(". In "@FLAT(0.5)@" with at = 0, close is 9, so 3
        // characters, "0.5", are taken.
        const std::string value = text.substr(at + 6, close - at - 6);
        std::string line = "[";
        for (int i = 0; i < 256; ++i) line += (i > 0 ? "," : "") + value;
        line += "]";
        // The replaced range runs through the two characters of ")@", hence close + 2.
        text.replace(at, close + 2 - at, line);
    }
    return text;
}

// What a default Project and context give. Members with nothing to say are absent here, not empty:
// projectDescription, bannedFileIds, fileRefs, linkedGroups and optical appear only in the fuller
// text below. The comparison is exact, so the space after keys such as "trackLayout": belongs to
// the expected text, and an editor that strips trailing blanks would break the test.
const char* const kEmptyProject = R"({
  "format": "Quorvane",
  "version": 5,
  "minReaderVersion": 1,
  "savedBy": "@VERSION@",
  "videoPath": "",
  "videoStartTime": 0,
  "totalDuration": 30,
  "fps": 24,
  "projectSampleRate": 48000,
  "startTC": 0,
  "masterGain": 1,
  "refGain": 1,
  "groupGain0": 1,
  "groupGain1": 1,
  "groupGain2": 1,
  "maxEventDuration": 30,
  "scaleType": 0,
  "scaleRoot": 0,
  "pitchShiftProb": 0,
  "freqShiftIntensity": 0,
  "reverseProb": 0,
  "normalizeLUFS": true,
  "alloyAlgorithm": 2,
  "alloyTransferDepth": 0.2,
  "alloyAttackGraft": 0.03,
  "alloyMicroPitch": 0.03,
  "alloyFilterBands": 10,
  "libraryPaths": [
],
  "trackLayout": 
  {
    "budgetMode": false,
    "group0": 
    {
      "name": "BG",
      "trackCount": 8,
      "stereo": true,
      "targetLUFS": -48
    },
    "group1": 
    {
      "name": "FX A",
      "trackCount": 8,
      "stereo": true,
      "targetLUFS": -16
    },
    "group2": 
    {
      "name": "FX B",
      "trackCount": 8,
      "stereo": true,
      "targetLUFS": -25
    }
  },
  "bannedFiles": [
],
  "userShapes": 
  [
  ],
  "events": 
  [
  ],
  "results": 
  [
  ],
  "exportWithHandles": true,
  "handleDuration": 1,
  "handleFullSource": false,
  "fadeInDuration": 0.01,
  "fadeOutDuration": 0.05,
  "snapToFrames": false,
  "exportAAFMarkers": false,
  "exportAAFVolAuto": true,
  "exportFillVirtual": true,
  "exportFormatAAF": true,
  "exportFormatWAV": true,
  "exportWavMixdown": true,
  "exportWavStems": false,
  "exportWavTracks": false,
  "exportWavClips": false,
  "exportReverbStem": true,
  "exportAAFSourceChannels": true,
  "workAreaIn": -1,
  "workAreaOut": -1,
  "scenes": 
  [
  ],
  "reverb": 
  {
    "enabled": true,
    "size": 0.5,
    "decay": 0.5,
    "damping": 0.3,
    "preDelay": 0.015,
    "diffusion": 0.7,
    "modulation": 0.5,
    "groupSends": 
    [
      0.2,
      0.2,
      0.2
    ]
  }
})";

TEST(ProjectFileGolden, EmptyProject) {
    Project project;
    ProjectSaveContext context;
    context.project = &project;
    EXPECT_EQ(BuildProjectFileText("/work/Film/Film.qvproj", context, {}), Expand(kEmptyProject));
}

// Two number formats meet in this text. Some values carry nine significant digits so that the
// float reads back unchanged: 3600.04f is stored as 3600.04004, and a layer's fadeIn of 0.01f as
// 0.00999999978. Others are shorter, like the project's own fadeInDuration, written as plain 0.01.
// Each row under "frames" holds the 11 numbers that "frameStride" announces.
const char* const kSmallProject = R"({
  "format": "Quorvane",
  "version": 5,
  "minReaderVersion": 1,
  "savedBy": "@VERSION@",
  "videoPath": "/media/ref.mp4",
  "videoStartTime": 3600.04004,
  "totalDuration": 120.5,
  "fps": 23.976,
  "projectSampleRate": 96000,
  "startTC": 3600,
  "masterGain": 0.8,
  "refGain": 0.5,
  "groupGain0": 1,
  "groupGain1": 1.25,
  "groupGain2": 0.125,
  "projectDescription": "Reel 3 \"final\"",
  "maxEventDuration": 30,
  "scaleType": 3,
  "scaleRoot": 7,
  "pitchShiftProb": 10,
  "freqShiftIntensity": 0,
  "reverseProb": 5,
  "normalizeLUFS": false,
  "alloyAlgorithm": 2,
  "alloyTransferDepth": 0.2,
  "alloyAttackGraft": 0.03,
  "alloyMicroPitch": 0.03,
  "alloyFilterBands": 10,
  "libraryPaths": [
  "/lib/Foley",
  "/lib/Rain"
],
  "trackLayout": 
  {
    "budgetMode": true,
    "group0": 
    {
      "name": "Beds",
      "trackCount": 4,
      "stereo": false,
      "targetLUFS": -30
    },
    "group1": 
    {
      "name": "FX A",
      "trackCount": 8,
      "stereo": true,
      "targetLUFS": -16
    },
    "group2": 
    {
      "name": "FX B",
      "trackCount": 8,
      "stereo": true,
      "targetLUFS": -25
    }
  },
  "bannedFiles": [
  "/lib/bad.wav"
],
  "bannedFileIds": [
  "5eed0000000000b1"
],
  "fileRefs": 
  [
    {
      "id": "5eed0000000000b1",
      "path": ""
    },
    {
      "id": "5eed0000000000f1",
      "hash": "00000000deadbeef",
      "size": "4096",
      "path": "Audio/slam.wav"
    }
  ],
  "linkedGroups": [
  "Doors"
],
  "userShapes": 
  [
    {
      "name": "Hit",
      "keywords": "impact",
      "defaultDuration": 2,
      "spread": 0.3,
      "weightCenter": 0.3,
      "intensityScale": 1,
      "weightOffset": 0,
      "syncOffset": 0,
      "weight": @FLAT(0.5)@,
      "intensity": @FLAT(0.25)@
    }
  ],
  "events": 
  [
    {
      "time": 1.5,
      "duration": 0.75,
      "spread": 0,
      "weightCenter": 0.3,
      "intensityScale": 1,
      "weightOffset": 0,
      "syncOffset": 0,
      "shape": 0,
      "intensityMode": 0,
      "userShapeIdx": 0,
      "locked": true,
      "hero": false,
      "stereo": true,
      "gain": 1,
      "alloy": false,
      "alloyMorph": 1,
      "groupOverride": -1,
      "keywords": "door slam",
      "weight": @FLAT(0.3)@,
      "intensity": @FLAT(0.65)@
    }
  ],
  "results": 
  [
    {
      "name": "slam",
      "filepath": "Audio/slam.wav",
      "fileId": "5eed0000000000f1",
      "sourceOffset": 0.25,
      "sourceDuration": 0.75,
      "startTime": 1.25,
      "duration": 0.75,
      "weight": 0.3,
      "eventIdx": 0,
      "track": 9,
      "group": 1,
      "groupTrack": 1,
      "procMode": 1,
      "fadeIn": 0.00999999978,
      "fadeOut": 0.0500000007,
      "audioSyncOffset": 0.25,
      "stereo": true,
      "muted": false,
      "fillLoop": true,
      "layerGain": 0.5,
      "userVolume": 1.0005,
      "eqGains": 
      [
        1,
        0.5,
        1,
        1,
        0.25
      ],
      "fillChunks": 
      [
        {
          "s": 0,
          "l": 4800,
          "x": 0
        },
        {
          "s": 9600,
          "l": 4800,
          "x": 480
        }
      ]
    }
  ],
  "exportWithHandles": true,
  "handleDuration": 1,
  "handleFullSource": false,
  "fadeInDuration": 0.01,
  "fadeOutDuration": 0.05,
  "snapToFrames": false,
  "exportAAFMarkers": false,
  "exportAAFVolAuto": true,
  "exportFillVirtual": true,
  "exportFormatAAF": true,
  "exportFormatWAV": true,
  "exportWavMixdown": true,
  "exportWavStems": false,
  "exportWavTracks": false,
  "exportWavClips": false,
  "exportReverbStem": true,
  "exportAAFSourceChannels": true,
  "workAreaIn": 2,
  "workAreaOut": 10.5,
  "scenes": 
  [
    {
      "name": "Rain",
      "inTime": 0,
      "outTime": 10,
      "keywords": "rain"
    }
  ],
  "reverb": 
  {
    "enabled": false,
    "size": 0.5,
    "decay": 0.5,
    "damping": 0.3,
    "preDelay": 0.015,
    "diffusion": 0.7,
    "modulation": 0.5,
    "groupSends": 
    [
      0.2,
      0.1,
      0
    ]
  },
  "optical": 
  {
    "duration": 12.5,
    "fps": 10,
    "numFrames": 2,
    "maxCompositeEnergy": 0.9,
    "opticalDetail": 0.5,
    "traceKeepAbove": true,
    "spatialAmount": 0.25,
    "spatialEnhanced": false,
    "frameStride": 11,
    "frames": [
      0,0.5,0,0.01,0,-0.25,0.4,0,0.1,0.2,0.05,
      0.1,0.5123,0.0123,0.02,0.125,-0.25,0.4,0.75,0.1,0.9,0.05
    ],
    "events": 
    [
      {
        "time": 0.100000001,
        "type": 0,
        "confidence": 0.8,
        "tier": 0,
        "suggestedDuration": 1,
        "suggestedShape": 0,
        "intensity": 0.75,
        "suggestedGain": 1,
        "suggestedSyncOffset": 0,
        "suggestedWeightCenter": 0.3,
        "suggestedSpread": 0.3,
        "keywords": "hit",
        "accepted": true,
        "peelLayer": 1
      }
    ]
  }
})";

// Sets a value in nearly every part of the save so that the optional members appear too. Fields
// left alone show their defaults in the expected text, for example the second and third track
// group.
TEST(ProjectFileGolden, SmallProject) {
    Project project;
    project.totalDuration = 120.5f;
    project.fps = 23.976f;
    project.startTC = 3600.0f;
    project.scaleType = 3;
    project.scaleRoot = 7;
    project.pitchShiftProb = 10;
    project.reverseProb = 5;
    project.normalizeLUFS = false;
    project.budgetMode = true;
    project.trackGroups[0].name.Set("Beds");
    project.trackGroups[0].trackCount = 4;
    project.trackGroups[0].stereo = false;
    project.trackGroups[0].targetLUFS = -30.0f;
    project.bannedFiles = {"/lib/bad.wav"};
    project.bannedFileIds = {"5eed0000000000b1"};  // unknown to the identities: no hash, no size, no path

    UserShape shape;
    shape.name.Set("Hit");
    shape.keywords.Set("impact");
    shape.defaultDuration = 2.0f;
    shape.spread = 0.3f;
    shape.weightCenter = 0.3f;
    shape.intensityScale = 1.0f;
    FillCurve(shape.weight, 0.5f);
    FillCurve(shape.intensity, 0.25f);
    project.userShapes.push_back(shape);

    // Asserted, not merely expected, because the next line takes events[0]. The flat 0.65
    // intensity in the expected text is never set in this test after the call: it comes from
    // AddEvent.
    ASSERT_EQ(AddEvent(project, 1.5f, kKindSpot, 0.3f), 0);
    Event& event = project.events[0];
    event.duration = 0.75f;
    event.userShapeIdx = 0;
    event.locked = true;
    event.keywords.Set("door slam");
    FillCurve(event.weight, 0.3f);

    // Makes the id known, so its entry in "fileRefs" gets a hash and a size. Both are stored as
    // strings: 0xdeadbeef becomes the 16 hex digits "00000000deadbeef" and 4096 becomes "4096".
    // The banned id above is left unregistered and yields an entry with an empty path only.
    RegisterFileRef(GetFileIdentityCache(), FileRef{"5eed0000000000f1", "/lib/Foley/slam.wav", 0xdeadbeef, 4096});
    LayerResult layer;
    layer.name = "slam";
    layer.filepath = "/lib/Foley/slam.wav";
    layer.fileId = "5eed0000000000f1";
    layer.sourceOffset = 0.25f;
    layer.sourceDuration = 0.75f;
    layer.startTime = 1.25f;
    layer.duration = 0.75f;
    layer.weight = 0.3f;
    layer.track = 9;
    layer.group = 1;
    layer.groupTrack = 1;
    layer.procMode = 1;
    layer.audioSyncOffset = 0.25f;
    layer.stereo = true;
    layer.fillLoop = true;
    layer.layerGain = 0.5f;
    layer.userVolume = 1.0005f;  // not 1: written, so that the layer plays at this volume after a reopen
    layer.hasEqGains = true;
    layer.eqGains = {1.0f, 0.5f, 1.0f, 1.0f, 0.25f};
    // Stored as "s", "l" and "x" in this order, so {9600, 4800, 480} becomes s 9600, l 4800, x
    // 480. They are written because procMode is 1; the mode test below shows them left out for
    // mode 0.
    layer.fillChunks = {{0, 4800, 0}, {9600, 4800, 480}};
    project.results.push_back(layer);

    TraceResult trace;
    trace.valid = 1;
    trace.durationSec = 12.5f;
    trace.analysisFps = 10.0f;
    trace.numFrames = 2;
    trace.maxComposite = 0.9f;
    TraceFrame first;
    first.brightness = 0.5f;
    first.motion = 0.01f;
    first.colorTemp = -0.25f;
    first.saturation = 0.4f;
    first.flow = 0.1f;
    first.composite = 0.2f;
    first.adaptiveThr = 0.05f;
    first.cameraMotion = 0.7f;  // not stored
    // Starts as a copy, so colorTemp, saturation, flow and adaptiveThr repeat in the second row.
    // Every field changed below has its own value, which would show two columns swapped in the
    // row.
    TraceFrame second = first;
    second.time = 0.1f;
    second.brightness = 0.512345f;  // "%.4g"
    second.brightnessDelta = 0.0123f;
    second.motion = 0.02f;
    second.histogramDiff = 0.125f;
    second.impact = 0.75f;
    second.composite = 0.9f;
    trace.frames = {first, second};
    TraceEvent suggestion;
    suggestion.time = 0.1f;
    suggestion.confidence = 0.8f;
    suggestion.intensity = 0.75f;
    suggestion.keywords.Set("hit");
    suggestion.peelLayer = 1;
    suggestion.shotIndex = 4;  // not stored
    trace.events = {suggestion};

    ProjectSaveContext context;
    context.project = &project;
    context.videoPath = "/media/ref.mp4";
    context.videoStartTime = 3600.04f;
    context.libraryPaths = {"/lib/Foley", "/lib/Rain"};
    context.projectDescription = "Reel 3 \"final\"";
    context.projectSampleRate = 96000;
    context.reverb.enabled = false;
    context.reverb.sends = {0.2f, 0.1f, 0.0f};
    context.reverb.macro = 0.9f;  // not stored
    context.workAreaIn = 2.0f;
    context.workAreaOut = 10.5f;
    Scene scene;
    scene.name.Set("Rain");
    scene.outTime = 10.0f;
    scene.keywords.Set("rain");
    context.scenes = {scene};
    context.trace = &trace;
    context.spatialAmount = 0.25f;
    context.linkedGroups = {"Doors"};
    context.masterGain = 0.8f;
    context.refGain = 0.5f;
    context.groupGain = {1.0f, 1.25f, 0.125f};

    // The map replaces the path in both places that name this file, the layer's "filepath" and its
    // entry in "fileRefs". The library folder "/lib/Foley" is not a key of the map and stays as it
    // is.
    const CollectedPathMap collected = {{"/lib/Foley/slam.wav", "Audio/slam.wav"}};
    EXPECT_EQ(BuildProjectFileText("/work/Film/Film.qvproj", context, collected), Expand(kSmallProject));
}

// A project of one layer built from `edit`, written; returns the parsed "results"[0].
template <typename Edit>
JsonValue WrittenLayer(Edit edit) {
    Project project;
    // The layer's eventIdx is 0 unless `edit` changes it, so one event is there for it to refer
    // to.
    project.events.emplace_back();
    LayerResult layer;
    edit(layer);
    project.results.push_back(layer);
    ProjectSaveContext context;
    context.project = &project;
    // The collected map is empty, so the layer's paths come out as `edit` set them.
    const JsonValue root = JsonParseDocument(BuildProjectFileText("/p/P.qvproj", context, {}));
    // Handed back by value, because the parsed document ends with this function.
    return JsonArrayAt(JsonObjectGet(root, "results"), 0);
}

// One layer member that is left out of the file while it is near its default, with a value for
// either side of the limit. The pointer to member lets a single test body set a different field
// for each row of the table.
struct OptionalMember {
    const char* key;
    float LayerResult::*field;
    float justInside;   // within the threshold: not written (the default itself where any other value is)
    float justOutside;  // beyond it: written
};

// Without this, gtest would print the struct as raw bytes in its messages. It is found through the
// type's namespace, so it has to stay beside OptionalMember.
void PrintTo(const OptionalMember& m, std::ostream* os) { *os << m.key; }

class LayerOptionalMembers : public testing::TestWithParam<OptionalMember> {};

// Writes a layer twice, once with each value. The inner value must leave no key at all, and the
// outer one must bring the key back with the value it was given.
TEST_P(LayerOptionalMembers, WrittenOnlyBeyondTheirThreshold) {
    const OptionalMember& m = GetParam();
    const JsonValue inside = WrittenLayer([&m](LayerResult& layer) { layer.*m.field = m.justInside; });
    EXPECT_FALSE(JsonHasKey(inside, m.key)) << m.key << " " << m.justInside;
    const JsonValue outside = WrittenLayer([&m](LayerResult& layer) { layer.*m.field = m.justOutside; });
    EXPECT_TRUE(JsonHasKey(outside, m.key)) << m.key << " " << m.justOutside;
    // The fallback of -99 equals no value in the table, so a member that cannot be read as a
    // number fails here.
    EXPECT_FLOAT_EQ(JsonGetFloat(JsonObjectGet(outside, m.key), -99.0f), m.justOutside);
}

// The members do not share one rule. A normGain of 0.9995 is 0.0005 from 1 and is dropped, while a
// userVolume of 1.0005 is just as close and must be written, because only an exact 1 may be left
// out there. deconOffset is equally strict: even 0.00009 is stored. The negative pitchShift pair
// shows that the distance from 0 counts, not the sign.
INSTANTIATE_TEST_SUITE_P(Table, LayerOptionalMembers,
                         testing::Values(OptionalMember{"userVolume", &LayerResult::userVolume, 1.0f, 1.0005f},
                                         OptionalMember{"normGain", &LayerResult::normGain, 0.9995f, 0.998f},
                                         OptionalMember{"pitchShift", &LayerResult::pitchShift, -0.0009f, -0.002f},
                                         OptionalMember{"pitchVarShift", &LayerResult::pitchVarShift, 0.0009f,
                                                        0.002f},
                                         OptionalMember{"deconOffset", &LayerResult::deconOffset, 0.0f,
                                                        0.00009f}));

// Three layers cover the cases: mode 1 without chunks, mode 0 that still holds chunks and Alloy
// sources, and a layer whose own id repeats one of those sources. The mode decides what the layer
// itself stores, but the ids it holds are listed in "fileRefs" all the same.
TEST(ProjectFileWriter, ModeDecidesChunksAndAlloyMembersButNotFileRefs) {
    Project project;
    project.events.emplace_back();
    LayerResult emptyFill;
    // This mode would store chunks, but with none to store the key is left out instead of giving
    // an empty array.
    emptyFill.procMode = 1;
    project.results.push_back(emptyFill);
    LayerResult plain;
    plain.procMode = 0;
    plain.fillChunks = {{1, 2, 3}};
    plain.alloyMid.fileId = "5eed0000000000a3";
    plain.alloyEnv.fileId = "5eed0000000000a1";
    project.results.push_back(plain);
    LayerResult shared;
    shared.fileId = "5eed0000000000a1";  // shared with the Alloy source above
    shared.alloyHigh.fileId = "5eed0000000000a2";
    project.results.push_back(shared);
    ProjectSaveContext context;
    context.project = &project;
    const JsonValue root = JsonParseDocument(BuildProjectFileText("/p/P.qvproj", context, {}));
    const JsonValue& results = JsonObjectGet(root, "results");
    EXPECT_FALSE(JsonHasKey(JsonArrayAt(results, 0), "fillChunks"));
    for (const char* key : {"fillChunks", "alloyMorph", "alloyAlgo", "alloyMid", "alloyHigh", "alloyEnv"}) {
        EXPECT_FALSE(JsonHasKey(JsonArrayAt(results, 1), key)) << key;
    }
    const JsonValue& refs = JsonObjectGet(root, "fileRefs");
    // Four ids were set: a3, a1, then a1 again and a2. The repeated one is listed once, and the
    // list is ordered by id, not by where the ids were met. Asserted so that the loop below does
    // not index past the end.
    ASSERT_EQ(JsonArraySize(refs), 3);
    const char* const ascending[] = {"5eed0000000000a1", "5eed0000000000a2", "5eed0000000000a3"};
    for (int i = 0; i < 3; ++i) {
        const JsonValue& ref = JsonArrayAt(refs, i);
        EXPECT_EQ(JsonObjectGet(ref, "id").text(), ascending[i]);
        // The type is checked as well as the text, so the entry must really hold a path that is an
        // empty string, not lack one.
        EXPECT_EQ(JsonObjectGet(ref, "path").type(), JsonValue::String);
        EXPECT_EQ(JsonObjectGet(ref, "path").text(), "");  // unknown to the identities
        EXPECT_FALSE(JsonHasKey(ref, "hash"));
        EXPECT_FALSE(JsonHasKey(ref, "size"));
    }
}

// WrittenLayer passes an empty map, so the source path is expected unchanged. The empty fileId
// must give no "fileId" key.
TEST(ProjectFileWriter, ModeThreeWritesAlloySourcesThroughTheMap) {
    const JsonValue layer = WrittenLayer([](LayerResult& l) {
        l.procMode = 3;
        l.alloyAlgo = 1;
        // 120.000008f is the next float above 120, where neighbours lie about 0.0000076 apart. It
        // reads back equal only if the offset is written with nine significant digits; fewer would
        // round it to 120.
        l.alloyMid = AlloySource{"/s/mid.wav", "", 120.000008f, 0.5f, "Mid"};
    });
    EXPECT_EQ(JsonGetInt(JsonObjectGet(layer, "alloyAlgo"), -1), 1);
    const JsonValue& mid = JsonObjectGet(layer, "alloyMid");
    EXPECT_EQ(JsonObjectGet(mid, "filepath").text(), "/s/mid.wav");
    EXPECT_FALSE(JsonHasKey(mid, "fileId"));
    EXPECT_EQ(JsonGetFloat(JsonObjectGet(mid, "offset"), 0.0f), 120.000008f);
    EXPECT_EQ(JsonObjectGet(mid, "name").text(), "Mid");
    // alloyEnv was never set, yet in mode 3 it is still written as an object.
    EXPECT_EQ(JsonObjectGet(layer, "alloyEnv").type(), JsonValue::Object);
}

// Walks through the two conditions one at a time: valid without frames, frames without valid, then
// both. Only the last may produce the "optical" member.
TEST(ProjectFileWriter, OpticalNeedsAValidResultWithFrames) {
    Project project;
    TraceResult trace;
    trace.valid = 1;
    ProjectSaveContext context;
    context.project = &project;
    context.trace = &trace;
    EXPECT_FALSE(JsonHasKey(JsonParseDocument(BuildProjectFileText("/p/P.qvproj", context, {})), "optical"));
    trace.frames.resize(1);
    trace.valid = 0;
    EXPECT_FALSE(JsonHasKey(JsonParseDocument(BuildProjectFileText("/p/P.qvproj", context, {})), "optical"));
    trace.valid = 1;
    // Kept as a copy because the parsed document is a temporary that is gone after this statement.
    const JsonValue optical =
        JsonObjectGet(JsonParseDocument(BuildProjectFileText("/p/P.qvproj", context, {})), "optical");
    EXPECT_TRUE(JsonHasKey(optical, "spatialAmount"));
    EXPECT_TRUE(JsonHasKey(optical, "spatialEnhanced"));
    // The rows are only a layout in the text. To a parser "frames" is one flat array, so a single
    // frame counts as 11 numbers.
    EXPECT_EQ(JsonArraySize(JsonObjectGet(optical, "frames")), 11);
}

struct VideoCase {
    const char* name;
    const char* video;       // below the temporary folder
    const char* projectFile;  // below the temporary folder
    const char* expected;    // stored text; "$" stands for the temporary folder
};

void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class StoredVideoPath : public testing::TestWithParam<VideoCase> {};

// The stored path is relative only when the video lies in the folder of the project file or
// deeper. That folder is taken from the path passed in, so the same video gives different texts
// for the project and for its backup.
TEST_P(StoredVideoPath, RelativeOnlyBelowTheFolderOfTheFile) {
    const VideoCase& c = GetParam();
    TempDir temp;
    // The video has to exist here, since one that is gone is stored just as given, which the test
    // after the table covers. The project file is never created: building the text needs only its
    // path.
    WriteText(temp / c.video, "video");
    Project project;
    ProjectSaveContext context;
    context.project = &project;
    context.videoPath = temp / c.video;
    std::string expected = c.expected;
    // Turns "$/Media/ref.mp4" into the temporary folder's path followed by "/Media/ref.mp4", which
    // cannot be known when the table is written.
    if (expected.starts_with("$")) expected = temp.path() + expected.substr(1);
    const std::string text = BuildProjectFileText(temp / c.projectFile, context, {});
    EXPECT_EQ(JsonObjectGet(JsonParseDocument(text), "videoPath").text(), expected);
}

// The function at the end names each test after its case instead of its index. gtest accepts only
// letters, digits and underscores in such names and wants each to be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredVideoPath,
    testing::Values(VideoCase{"subfolder", "Film/Video/ref.mp4", "Film/Film.qvproj", "Video/ref.mp4"},
                    VideoCase{"beside", "Film/ref.mp4", "Film/Film.qvproj", "ref.mp4"},
                    VideoCase{"elsewhere", "Media/ref.mp4", "Film/Film.qvproj", "$/Media/ref.mp4"},
                    // "Film2" begins with "Film" but is another folder: whole components only.
                    VideoCase{"prefixSibling", "Film2/ref.mp4", "Film/Film.qvproj", "$/Film2/ref.mp4"},
                    // A backup lies in "Backups": the project's video is not below it.
                    VideoCase{"backup", "Film/Video/ref.mp4", "Film/Backups/Film.backup1.qvproj",
                              "$/Film/Video/ref.mp4"}),
    [](const testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

// Neither the video nor the project's folder exists. The path must come back untouched, still
// relative and with its ".." unresolved.
TEST(ProjectFileWriter, VideoThatIsGoneIsStoredAsGiven) {
    Project project;
    ProjectSaveContext context;
    context.project = &project;
    context.videoPath = "relative/../clip.mov";
    EXPECT_EQ(JsonObjectGet(JsonParseDocument(BuildProjectFileText("/nowhere/P/P.qvproj", context, {})), "videoPath")
                  .text(),
              "relative/../clip.mov");
}

// One source exists and one does not. The save must succeed, copy the first and keep pointing at
// the second, then a repeated save must replace the file cleanly.
TEST(ProjectFileWriter, SavesAtomicallyCollectsAndLogs) {
    TempDir temp;
    WriteWav(temp / "sounds/boom.wav", 1);
    Project project;
    project.events.emplace_back();
    LayerResult layer;
    layer.filepath = temp / "sounds/boom.wav";
    project.results.push_back(layer);
    LayerResult gone;
    // This file is never created. It makes the difference between the files collected and those
    // reported as uncollected.
    gone.filepath = temp / "sounds/gone.wav";
    project.results.push_back(gone);
    ProjectSaveContext context;
    context.project = &project;

    const std::string path = temp / "Film/Film.qvproj";
    ProjectSaveReport report;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(WriteProjectFile(path, context, &report));
    const std::string log = testing::internal::GetCapturedStdout();
    // The three escaped bytes are an em dash in UTF-8. The count covers only the copied file, so
    // it is 1 although the project has two layers.
    EXPECT_EQ(log, "[Project] Saved " + path + " \xE2\x80\x94 1 audio files collected\n");
    EXPECT_EQ(report.audio.collected, 1);
    EXPECT_EQ(report.audio.uncollected(), 1);  // the missing source: the folder is not self-contained
    EXPECT_TRUE(std::filesystem::exists(temp / "Film/Audio/boom.wav"));

    const std::string first = ReadText(path);
    // The file on disk must equal the text built from the map that collecting should have
    // produced. The missing source has no entry in it, which is why its full path is kept below.
    EXPECT_EQ(first, BuildProjectFileText(path, context, {{layer.filepath, "Audio/boom.wav"}}));
    const JsonValue doc = JsonParseDocument(first);
    const JsonValue& results = JsonObjectGet(doc, "results");
    EXPECT_EQ(JsonObjectGet(JsonArrayAt(results, 0), "filepath").text(), "Audio/boom.wav");
    EXPECT_EQ(JsonObjectGet(JsonArrayAt(results, 1), "filepath").text(), gone.filepath);

    // A second save replaces the file and leaves nothing beside it but the audio folder.
    project.totalDuration = 42.0f;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(WriteProjectFile(path, context));
    testing::internal::GetCapturedStdout();
    EXPECT_NE(ReadText(path), first);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp / "Film")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Audio", "Film.qvproj"}));
}

TEST(ProjectFileWriter, FailedSaveLeavesTheTargetAndReportsWhy) {
    TempDir temp;
    Project project;
    ProjectSaveContext context;
    context.project = &project;

    // The temporary file cannot be created: nothing is logged, the reason goes to the caller.
    WriteText(temp / "blocker", "a file where the folder should be");
    ProjectSaveReport report;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(WriteProjectFile(temp / "blocker/P.qvproj", context, &report));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The path leads through "blocker", which is an ordinary file, and the system reports that as
    // ENOTDIR.
    EXPECT_EQ(report.error, std::error_code(ENOTDIR, std::generic_category()).message());
    EXPECT_EQ(ReadText(temp / "blocker"), "a file where the folder should be");

    // The rename fails (a file name longer than any the file system takes; the temporary name is
    // shortened to fit, so only the rename meets it).
    const std::string tooLong = temp / ("Film/" + std::string(300, 'n') + ".qvproj");
    ProjectSaveReport renameReport;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(WriteProjectFile(tooLong, context, &renameReport));
    const std::string renameLog = testing::internal::GetCapturedStdout();
    EXPECT_EQ(renameReport.error, std::error_code(ENAMETOOLONG, std::generic_category()).message());
    EXPECT_EQ(renameLog, "[Project] Rename failed: " + renameReport.error + "\n");
    // "Audio" is there although the project has no sounds: the folder is made before the text is
    // written, so a failed save can leave it behind.
    EXPECT_EQ(ListFolder(temp / "Film"), std::vector<std::string>{"Audio"}) << "no temporary file is left";

    EXPECT_FALSE(WriteProjectFile(temp / "x.qvproj", ProjectSaveContext{}));  // no project
}

// A write given up through the context's stop (a quit giving up a backup): whether the stop comes before
// the sounds are collected, after the first of them, or while the text is written, the write fails with
// "stopped", says nothing, leaves the file that was there as it was and no temporary beside it, and copies
// no sound once stopped.
TEST(ProjectFileWriter, AStoppedWriteLeavesTheTargetAndNoTemporary) {
    // The cases count how often the writer asks whether to stop. Stopping at the first question
    // leaves no copies, at the second one copy, and by the fifth all three sounds are copied and
    // the text is under way. A new question in the writer's collecting step would shift these
    // numbers.
    const struct {
        const char* what;
        int stopAtAsk;          // the stop says true from this question on (1 = the first)
        int soundsCollected;    // copies in "Audio" afterwards
    } cases[] = {
        {"before the first sound", 1, 0},
        {"after the first sound", 2, 1},
        {"while the text is written", 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        Project project;
        for (int i = 0; i < 3; ++i) {
            const std::string sound = temp / ("sounds/s" + std::to_string(i) + ".wav");
            WriteWav(sound, i + 1);
            project.events.emplace_back();
            LayerResult layer;
            layer.filepath = sound;
            layer.eventIdx = static_cast<int32_t>(project.events.size() - 1);
            project.results.push_back(layer);
        }
        const std::string path = temp / "Film/Film.qvproj";
        WriteText(path, "the file as it was");
        int asked = 0;
        ProjectSaveContext context;
        context.project = &project;
        // The count only rises, so once the answer is true it stays true however often the writer
        // asks again.
        context.stop = [&asked, &c] { return ++asked >= c.stopAtAsk; };

        ProjectSaveReport report;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(WriteProjectFile(path, context, &report));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(report.error, "stopped");
        // Proves that the writer came as far as the question that stops it, so the failure is not
        // from an earlier cause.
        EXPECT_GE(asked, c.stopAtAsk);
        EXPECT_EQ(ReadText(path), "the file as it was");
        for (const std::string& name : ListFolder(temp / "Film")) {
            EXPECT_TRUE(name == "Audio" || name == "Film.qvproj") << "left behind: " << name;
        }
        std::vector<std::string> copies;
        // A write stopped early may not have made the folder, and ListFolder throws on a missing
        // one. The count is then 0.
        if (std::filesystem::exists(temp / "Film/Audio")) copies = ListFolder(temp / "Film/Audio");
        EXPECT_EQ(copies.size(), static_cast<size_t>(c.soundsCollected));
        // Copies that were finished may stay, but none may be left under a temporary name.
        for (const std::string& name : copies) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

// Saves `context` to `path` in a child process whose files may not grow beyond `limitBytes`: the save
// must fail, with the file-size error as its reason and one log line saying so.
void ExpectSaveFailsUnderAFileSizeLimit(const std::string& path, const ProjectSaveContext& context, rlim_t limitBytes) {
    // Output still in the buffers would be copied into the child by fork and could appear twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Both the soft and the hard limit are lowered. This happens in the child because it holds
        // for the whole process, and an unprivileged process cannot raise its hard limit again.
        const rlimit limit = {limitBytes, limitBytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        // The default action of this signal ends the process. With it ignored, the write that
        // crosses the limit returns EFBIG, which is the error the save has to report.
        signal(SIGXFSZ, SIG_IGN);
        ProjectSaveReport report;
        testing::internal::CaptureStdout();
        const bool saved = WriteProjectFile(path, context, &report);
        const std::string log = testing::internal::GetCapturedStdout();
        const std::string reason = std::error_code(EFBIG, std::generic_category()).message();
        // Leaves at once, so the child neither runs the remaining tests nor flushes buffers it
        // shares with the parent. gtest failures in the child would not reach the parent, so the
        // outcome travels as the exit code, and the first check that fails decides it.
        _exit(saved ? 1 : report.error != reason ? 2 : log != "[Project] Save failed: " + reason + "\n" ? 3 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit code to read, so that case is caught before the code
    // is looked at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: saved, 2: wrong reason, 3: wrong log line, 10: no limit";
}

TEST(ProjectFileWriter, AWriteThatFailsIsReportedAsAFailedSave) {
    TempDir temp;
    const std::string path = temp / "Film/Film.qvproj";
    WriteText(path, "the previous save");
    Project project;
    ProjectSaveContext context;
    context.project = &project;
    // In a child process whose files may not grow beyond 1 KiB, writing the temporary file fails.
    ExpectSaveFailsUnderAFileSizeLimit(path, context, 1024);
    EXPECT_EQ(ReadText(path), "the previous save");
    EXPECT_EQ(ListFolder(temp / "Film"), (std::vector<std::string>{"Audio", "Film.qvproj"}));
}

// Behaves like a failing fsync: returns -1 and leaves the reason in errno, where the caller looks
// for it.
int FailingFolderSync(int /*fd*/) {
    errno = EIO;
    return -1;
}

// Once the rename is done the new project is in place, so a failed flush of the folder must not
// turn the result into a failure. It appears only as a second log line, and the report's error
// stays empty.
TEST(ProjectFileWriter, AFolderThatCannotBeFlushedAfterTheRenameStillSaves) {
    TempDir temp;
    const std::string path = temp / "Film/Film.qvproj";
    Project project;
    project.totalDuration = 12.0f;
    ProjectSaveContext context;
    context.project = &project;
    ProjectSaveReport report;
    SetFolderSyncForTesting(&FailingFolderSync);
    testing::internal::CaptureStdout();
    const bool saved = WriteProjectFile(path, context, &report);
    const std::string log = testing::internal::GetCapturedStdout();
    // The replacement holds for the whole process. It is taken out before the checks so that later
    // tests get the real call back.
    SetFolderSyncForTesting(nullptr);
    EXPECT_TRUE(saved);
    EXPECT_EQ(report.error, "");
    EXPECT_EQ(ReadText(path), BuildProjectFileText(path, context, {}));
    const std::string reason = std::error_code(EIO, std::generic_category()).message();
    EXPECT_EQ(log, "[Project] Saved " + path + " \xE2\x80\x94 0 audio files collected\n" +
                       "[Project] Warning: the folder could not be flushed: " + reason + " after saving " + path +
                       "\n");
}

// The error the replaced fchmod fails with.
int gModeError = 0;

int FailingFileMode(int /*fd*/, mode_t /*mode*/) {
    errno = gModeError;
    return -1;
}

// A file system that keeps no permission bits refuses to set them (FAT through FUSE with ENOSYS, the kernel's
// FAT with EPERM, some shares with ENOTSUP): a save over an existing project goes on there. Any other error
// of that step still fails the save and leaves the earlier file.
TEST(ProjectFileWriter, ASaveOverAProjectGoesOnWhereTheFileSystemKeepsNoPermissionBits) {
    const struct {
        int error;
        bool saved;
    } cases[] = {{ENOSYS, true}, {EPERM, true}, {ENOTSUP, true}, {EIO, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        TempDir temp;
        const std::string path = temp / "Film/Film.qvproj";
        WriteText(path, "the previous save");
        // Gives the earlier file a definite mode. Only a save over an existing file has permission
        // bits to carry over, so the file must be there for the replaced call to matter.
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        Project project;
        project.totalDuration = 7.0f;
        ProjectSaveContext context;
        context.project = &project;
        ProjectSaveReport report;
        gModeError = c.error;
        SetFileModeChangeForTesting(&FailingFileMode);
        testing::internal::CaptureStdout();
        const bool saved = WriteProjectFile(path, context, &report);
        testing::internal::GetCapturedStdout();
        // Put back before anything is checked, so no later case or test runs with the failing
        // call.
        SetFileModeChangeForTesting(nullptr);
        EXPECT_EQ(saved, c.saved);
        if (c.saved) {
            EXPECT_EQ(report.error, "");
            EXPECT_EQ(ReadText(path), BuildProjectFileText(path, context, {}));
        } else {
            EXPECT_EQ(report.error, std::strerror(c.error));
            EXPECT_EQ(ReadText(path), "the previous save");
        }
        // The listing is the same for success and failure: the temporary file has either been
        // renamed into place or removed.
        EXPECT_EQ(ListFolder(temp / "Film"), (std::vector<std::string>{"Audio", "Film.qvproj"}))
            << "no temporary file is left";
    }
}

// The same on a real FAT32 file system (a FUSE driver that does not implement setting permission bits):
// the first save and a save over it both succeed, and each leaves the project it wrote.
TEST(ProjectFileWriter, ASaveOverAProjectOnAFatDiskSucceeds) {
    TempDir temp;
    const std::string disk = temp / "stick";
    std::filesystem::create_directories(disk);
    // The function does everything that touches the disk and returns its findings as one string,
    // parted by "|": the result of each save, whether the file matches the second project, and the
    // names in the folder.
    const FatDiskRun run = RunOnFatDisk(temp / "stick.img", disk, 40, [&]() -> std::string {
        const std::string path = disk + "/Film/Film.qvproj";
        Project project;
        project.totalDuration = 3.0f;
        ProjectSaveContext context;
        context.project = &project;
        ProjectSaveReport first;
        const bool firstSaved = WriteProjectFile(path, context, &first);
        // Changes the text between the two saves, so a file left over from the first cannot pass
        // for the second.
        project.totalDuration = 9.0f;
        ProjectSaveReport second;
        const bool secondSaved = WriteProjectFile(path, context, &second);
        const bool same = ReadText(path) == BuildProjectFileText(path, context, {});
        std::string names;
        // ListFolder sorts the names, so the joined list is the same on every run.
        for (const std::string& name : ListFolder(disk + "/Film")) names += name + ";";
        return std::string(firstSaved ? "saved" : "failed: " + first.error) + "|" +
               (secondSaved ? "saved" : "failed: " + second.error) + "|" + (same ? "the second save" : "other") +
               "|" + names;
    });
    // Not every machine has the tools or the device for this, so a disk that cannot be mounted
    // skips the test instead of failing it.
    if (!run.mounted) GTEST_SKIP() << "no FAT file system can be mounted here (mkfs.vfat, fusefat, /dev/fuse)";
    EXPECT_EQ(run.report, "saved|saved|the second save|Audio;Film.qvproj;");
}

// The save puts a new file in the place of the old one, so the old permission bits survive only if
// they are carried over. Otherwise a project readable by its owner alone could be opened to others
// by a save.
TEST(ProjectFileWriter, APrivateProjectFileStaysPrivate) {
    TempDir temp;
    const std::string path = temp / "Film/Film.qvproj";
    WriteText(path, "private");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    Project project;
    ProjectSaveContext context;
    context.project = &project;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(WriteProjectFile(path, context));
    testing::internal::GetCapturedStdout();
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so any bit
    // beyond read and write for the owner fails the check.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(ReadText(path), "private");
}

TEST(JsonWriterAdditions, ExactFloatsMatchPrintfAndReadBack) {
    uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same sequence on
        // every run, so a failing index can be repeated.
        state = state * 1664525u + 1013904223u;
        float value;
        // Takes the 32 bits as a float, which reaches very large, very small and negative values
        // alike. Patterns that give NaN or infinity are skipped below, as JSON has no number for
        // them.
        std::memcpy(&value, &state, sizeof(value));
        if (!std::isfinite(value)) continue;
        JsonWriter w;
        JsonWriteFloatExact(w, "t", value);
        char expected[64];
        std::snprintf(expected, sizeof(expected), "%.9g", static_cast<double>(value));
        ASSERT_EQ(w.out, std::string("\n\"t\": ") + expected) << i;
        // Nine significant digits are enough to tell any two floats apart, so reading the text
        // back must give the very same value.
        ASSERT_EQ(static_cast<float>(std::strtod(expected, nullptr)), value);
    }
}

TEST(JsonWriterAdditions, CompactStringArraysAndRows) {
    JsonWriter w;
    // Sets the writer up as if an object were already open, so the keys come out one level in. The
    // closing brace is added by hand at the end to match.
    w.out = "{";
    w.depth = 1;
    JsonBeginCompactStringArray(w, "empty");
    JsonEndCompactStringArray(w);
    JsonBeginCompactStringArray(w, "two");
    // The tab character must come out as a backslash and a t, as the raw string below spells it.
    JsonWriteCompactStringElement(w, "a\tb");
    JsonWriteCompactStringElement(w, "c");
    JsonEndCompactStringArray(w);
    JsonWriteKey(w, "nested");
    JsonBeginObject(w);
    JsonBeginRowArray(w, "rows");
    const float first[] = {1.0f, 0.123456f, -2.5f};
    // NAN has no form in JSON and is written as 0, while 1e-5f comes out as 1e-05. The first row
    // shows the rounding to four significant digits, 0.123456 to 0.1235. The rows differ in
    // length, which is allowed because the array is flat.
    const float second[] = {NAN, 1e-5f};
    JsonWriteNumberRow(w, first);
    JsonWriteNumberRow(w, second);
    JsonEndArray(w);
    JsonEndObject(w);
    w.out += "\n}";
    EXPECT_EQ(w.out, R"({
  "empty": [
],
  "two": [
  "a\tb",
  "c"
],
  "nested": 
  {
    "rows": [
      1,0.1235,-2.5,
      0,1e-05
    ]
  }
})");
}

}  // namespace

namespace {

// Large projects build the layers' text on several threads; the file must be what one thread writes. The
// expected "results" is assembled from one-layer documents, which are always written by one thread.
// A project large enough that its layers are built in slices on several threads.
void FillManyLayers(Project& project, int layers) {
    project.events.emplace_back();
    for (int i = 0; i < layers; ++i) {
        LayerResult layer;
        // Name, start time and chunk follow the index, so a layer lost, doubled or out of order
        // changes the text. The other values repeat with different periods to mix the forms a
        // layer can take: layer 20 has "sound3.wav" (20 % 17), mode 0 and no decon gain (20 % 3 is
        // 2).
        layer.name = "layer " + std::to_string(i);
        layer.filepath = "/lib/sound" + std::to_string(i % 17) + ".wav";
        layer.startTime = 0.25f * static_cast<float>(i);
        layer.procMode = i % 4;
        layer.hasDeconGain = i % 3 == 0;
        layer.deconGain.fill(static_cast<float>(i % 7) / 7.0f);
        layer.fillChunks = {{i, 2 * i, 3}};
        project.results.push_back(layer);
    }
}

// The save writes the pieces as they come: joined they are the whole text, and a sink that fails is
// handed nothing more and its error comes back.
TEST(ProjectFileWriter, PiecesJoinToTheTextAndStopAtTheFirstFailure) {
    Project project;
    FillManyLayers(project, 9000);
    ProjectSaveContext context;
    context.project = &project;
    const CollectedPathMap collected = {{"/lib/sound3.wav", "Audio/sound3.wav"}};
    std::vector<std::string> pieces;
    EXPECT_EQ(BuildProjectFilePieces("/p/P.qvproj", context, collected, [&pieces](std::string_view piece) {
                  // Copies the piece, since the view refers to memory that this test does not own
                  // and need not outlive the call.
                  pieces.emplace_back(piece);
                  return 0;
              }),
              0);
    // More than two pieces are needed for the first, second and last to be different ones in the
    // loop below.
    ASSERT_GT(pieces.size(), 2u);
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two very large texts.
    EXPECT_TRUE(joined == BuildProjectFileText("/p/P.qvproj", context, collected));

    for (const size_t failing : {size_t{0}, size_t{1}, pieces.size() - 1}) {
        SCOPED_TRACE(failing);
        size_t handed = 0;
        // Fails on the call whose index is `failing`, and counts every call. For failing = 1 the
        // first call returns 0, the second ENOSPC, and handed ends at 2; any further piece would
        // push it past failing + 1.
        EXPECT_EQ(BuildProjectFilePieces("/p/P.qvproj", context, collected,
                                         [&handed, failing](std::string_view) { return handed++ == failing ? ENOSPC : 0; }),
                  ENOSPC);
        EXPECT_EQ(handed, failing + 1);
    }
}

// A large save (written in pieces) that cannot grow its file beyond 64 KiB fails as a small one does:
// the previous file stays and no temporary file is left.
TEST(ProjectFileWriter, ALargeWriteThatFailsPartWayLeavesThePreviousFile) {
    // The forked child builds its text on several threads, which is what this skip is for.
    SKIP_THREADED_CHILD_UNDER_THREAD_SANITIZER();
    TempDir temp;
    const std::string path = temp / "Film/Film.qvproj";
    WriteText(path, "the previous save");
    Project project;
    FillManyLayers(project, 9000);
    ProjectSaveContext context;
    context.project = &project;
    // The text of 9000 layers is far longer than 65536 bytes, so the limit is met after part of
    // the file has been written, not at its start.
    ExpectSaveFailsUnderAFileSizeLimit(path, context, 65536);
    EXPECT_EQ(ReadText(path), "the previous save");
    EXPECT_EQ(ListFolder(temp / "Film"), (std::vector<std::string>{"Audio", "Film.qvproj"}));
}

TEST(ProjectFileWriter, ManyLayersGiveTheSameTextAsOneByOne) {
    constexpr int kLayers = 9000;
    Project project;
    FillManyLayers(project, kLayers);
    ProjectSaveContext context;
    context.project = &project;
    const CollectedPathMap collected = {{"/lib/sound3.wav", "Audio/sound3.wav"}};
    const std::string text = BuildProjectFileText("/p/P.qvproj", context, collected);

    std::string expected;
    for (int i = 0; i < kLayers; ++i) {
        Project one;
        one.events.emplace_back();
        // Each layer is placed alone in a project with one event, as in the large project, so its
        // eventIdx means the same in both.
        one.results.push_back(project.results[static_cast<size_t>(i)]);
        ProjectSaveContext oneContext;
        oneContext.project = &one;
        const std::string single = BuildProjectFileText("/p/P.qvproj", oneContext, collected);
        // Searching from "results" onwards passes over the objects of "events", which have the
        // same indentation. The cut runs from the line break before the layer's brace to just
        // before the line that closes the array.
        const size_t begin = single.find("\n    {", single.find("\"results\": "));
        const size_t end = single.find("\n  ],\n  \"exportWithHandles\"");
        ASSERT_NE(begin, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        // The comma is all that has to be added, as each cut piece already starts with its own
        // line break.
        if (i > 0) expected += ',';
        expected += single.substr(begin, end - begin);
    }
    const size_t begin = text.find("\n    {", text.find("\"results\": "));
    const size_t end = text.find("\n  ],\n  \"exportWithHandles\"");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // A plain comparison again, to keep megabytes of text out of a failure message.
    EXPECT_TRUE(text.substr(begin, end - begin) == expected);
    // Parsing the whole text also shows that the joined slices are well-formed JSON holding every
    // layer, which comparing the cut-out part alone would not.
    EXPECT_EQ(JsonArraySize(JsonObjectGet(JsonParseDocument(text), "results")), kLayers);
}

}  // namespace
