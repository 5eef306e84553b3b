// A project that uses everything the file stores is written, read and written again: the second and third
// files are the same bytes, and the project read back is the one written, field by field.

#include "model/ProjectFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "library/FileIdentity.h"
#include "model/EventCurves.h"
#include "model/Json.h"
#include "ProjectFileFixtures.h"

namespace {

using pfile_test::Printed;
using pfile_test::ReadText;
using pfile_test::SameContent;
using pfile_test::WriteText;
using pfile_test::WriteWav;

// Deterministic values in 0..1 with many significant digits, so the number formats matter.
struct Values {
    // The state is the whole generator: the same start value gives the same sequence, and each
    // Next() moves it on. A draw added in the middle of BuildDocument shifts the values of what is
    // filled after it, which does no harm, because the checks compare with the built document and
    // not with fixed numbers.
    uint32_t state;
    float Next() {
        // Unsigned overflow wraps modulo 2^32, which the sequence relies on; a signed state would
        // make the overflow undefined.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits fit a float's significand, so the cast and the division are exact and
        // the result stays below 1. From state 7 the first step gives 1025555898, the shift
        // 4006077, and the result is about 0.2387808.
        return static_cast<float>(state >> 8) / 16777216.0f;
    }
    template <size_t N>
    void Fill(std::array<float, N>& curve) {
        for (float& v : curve) v = Next();
    }
};

// What the file holds besides the project, and the state it reads back into.
struct Document {
    // The context holds pointers to the project and the trace beside it, set by whoever fills the
    // document. Copying or moving a filled Document would leave them pointing into the old one, so
    // documents are passed by reference and filled in place.
    Project project;
    ProjectSaveContext context;
    TraceResult trace;
};

struct Fixture {
    // Members are initialised in the order declared: folder is built from temp and path from
    // folder, so these three cannot change places.
    TempDir temp;
    std::string folder = temp / "Film";
    std::string path = folder + "/Film.qvproj";
    std::vector<std::string> sounds;  // outside the project folder: collected on save
    std::vector<std::string> ids;     // their identities

    Fixture() {
        // Each of the fourteen sounds has one use in BuildDocument: 0 to 5 are pins, 6 to 9
        // layers, 10, 11 and 13 Alloy sources, 12 the banned file. The count of "fileRefs" in the
        // test rests on this, so a new use of a sound has to be checked against it.
        for (int i = 0; i < 14; ++i) {
            sounds.push_back(temp / ("library/sound" + std::to_string(i) + ".wav"));
            WriteWav(sounds.back(), 100 + i);
            // The identity is taken from the file on disk, so the sound is written first. ids[i]
            // belongs to sounds[i], and BuildDocument uses the same index for both.
            ids.push_back(IdentifyFile(GetFileIdentityCache(), sounds.back()).id);
        }
        // Both videos must exist, because ExpectDocument passes their paths to canonical(), which
        // throws when the file is missing. The test's parameter decides which of the two the
        // document names.
        WriteText(folder + "/Video/ref.mp4", "not really a video");
        WriteText(temp / "Media/outside.mp4", "not really a video either");
    }
};

// The kind is also the index into the default durations, so it must be one of the known kinds. The
// caller sets pins, scene links, clip fields and sources afterwards.
Event MakeEvent(int32_t kind, float time, Values& values) {
    Event e;
    e.shape = kind;
    e.time = time;
    e.duration = kKindDefaultDurations[kind] + values.Next();
    e.spread = values.Next();
    e.weightCenter = values.Next();
    e.intensityScale = 0.5f + values.Next();
    // Moved to -0.5..0.5, so that negative numbers go through the file as well.
    e.weightOffset = values.Next() - 0.5f;
    e.syncOffset = 0.1f + values.Next();
    // The modes and flags follow from the kind, so over all the events intensityMode takes 0, 1
    // and 2, and locked, hero and stereo are each seen both true and false.
    e.intensityMode = kind % 3;
    e.locked = kind % 2 == 0;
    e.hero = kind == kKindSpot;
    e.stereo = kind != kKindSpot;
    e.gain = values.Next();
    e.alloyMorph = values.Next();
    e.groupOverride = kind == kKindScatter ? 2 : -1;
    e.keywords.Set("kw" + std::to_string(kind) + " +door -wood");
    values.Fill(e.weight);
    values.Fill(e.intensity);
    return e;
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. That stops this
// function and not the test, so the caller has to ask HasFailure() before it uses the document.
void BuildDocument(Fixture& f, Document& d, const std::string& videoPath) {
    Values values{7};
    Project& p = d.project;
    p.totalDuration = 3725.5f;
    p.fps = 25.0f;
    // Needs more than six digits: floats near 36000 are 1/256 apart, so this is 36000.0390625, and
    // "%.6g" would print it as 36000 and lose the fraction.
    p.startTC = 36000.04f;
    p.maxEventDuration = 45.0f;
    p.scaleType = 5;
    p.scaleRoot = 3;
    p.pitchShiftProb = 20;
    p.freqShiftIntensity = 30;
    p.reverseProb = 10;
    p.normalizeLUFS = false;
    p.alloyAlgorithm = 1;
    p.alloyTransferDepth = 0.4f;
    p.alloyAttackGraft = 0.1f;
    p.alloyMicroPitch = 0.05f;
    p.alloyFilterBands = 16;
    p.budgetMode = true;
    p.trackGroups[1].name.Set("Hard FX");
    p.trackGroups[1].trackCount = 12;
    p.trackGroups[1].stereo = false;
    p.trackGroups[2].targetLUFS = -20.5f;
    // Paths and ids are parallel lists, here and for the pins below: entry i of one belongs to
    // entry i of the other.
    p.bannedFiles = {f.sounds[12]};
    p.bannedFileIds = {f.ids[12]};

    for (int i = 0; i < 2; ++i) {
        UserShape shape;
        shape.name.Set("Shape " + std::to_string(i));
        shape.keywords.Set("whoosh");
        // With the first draw this is about 1.2387808 for shape 0. It is written with six digits,
        // so ExpectDocument expects 1.23878 back.
        shape.defaultDuration = 1.0f + values.Next();
        shape.spread = values.Next();
        shape.weightCenter = values.Next();
        shape.intensityScale = values.Next();
        shape.weightOffset = values.Next();
        shape.syncOffset = values.Next();
        values.Fill(shape.weight);
        values.Fill(shape.intensity);
        p.userShapes.push_back(shape);
    }

    // One event of every kind, at times where six digits would not be enough.
    for (int32_t kind = 0; kind < kKindCount; ++kind) {
        p.events.push_back(MakeEvent(kind, 123.456789f + 517.3f * static_cast<float>(kind), values));
    }
    // The loop above pushed the kinds in order, so an event's index is its kind. The references
    // taken from here on stay valid because nothing more is added to p.events.
    Event& spot = p.events[kKindSpot];
    // The second of the two user shapes made above; an index past them would name no shape.
    spot.userShapeIdx = 1;
    spot.muted = true;
    spot.pitchVariation = 0.3f;
    spot.scaleTuneOverride = 2;
    spot.reverbSend = 0.4f;
    // Index into the three scenes that are put in the context further down, not into p.scenes,
    // which this function leaves alone. ReadDocument has to remap such links before they can be
    // compared.
    spot.sceneLink = 1;
    spot.sceneCrossfade = 12;
    spot.hasPins = true;
    spot.pinnedFiles = {f.sounds[0]};
    spot.pinnedFileIds = {f.ids[0]};
    spot.folder.Set("Doors");
    ASSERT_TRUE(SetEventLibFilter(spot, "Foley,Rain", nullptr));
    spot.presetName.Set("Slam");
    spot.hasTraceGain = true;
    values.Fill(spot.traceGain);
    p.events[kKindBloom].alloy = true;
    p.events[kKindFill].fillLayers = 6;
    p.events[kKindFill].sceneFill = true;
    p.events[kKindFill].sceneLink = 0;

    // A Clip bounced from a Clip that was itself bounced: two levels of sources, each with its own pins.
    Event& clip = p.events[kKindClip];
    // A Clip names its sound in the single pinnedFile and pinnedFileId, where the Spot above and
    // the Bed below use the lists, so both forms go through the file.
    clip.hasPins = true;
    ASSERT_TRUE(SetEventPinnedFile(clip, f.sounds[1], nullptr));
    clip.pinnedFileId = f.ids[1];
    // One float step above 101, where neighbours are about 0.0000076 apart. "%.6g" would give 101;
    // nine digits give 101.000008, which reads back as the same float.
    clip.clipSourceOffset = 101.000008f;
    clip.clipSourceDuration = 12.3456789f;
    clip.clipFadeIn = 0.0123456789f;
    // A negative fade has to come back as it is, neither clamped to zero nor dropped; the same
    // goes for the -1 in bedLayerWeight.
    clip.clipFadeOut = -1.0f;
    clip.clipWeight = 0.4f;
    // Built from the inside out: an event is copied into bounceSource, so innerSpot has to be
    // finished before innerClip takes it, and innerClip before clip does.
    Event innerSpot = MakeEvent(kKindSpot, 1800.5f, values);
    innerSpot.hasPins = true;
    innerSpot.pinnedFiles = {f.sounds[3]};
    innerSpot.pinnedFileIds = {f.ids[3]};
    Event innerClip = MakeEvent(kKindClip, 1800.25f, values);
    innerClip.hasPins = true;
    ASSERT_TRUE(SetEventPinnedFile(innerClip, f.sounds[2], nullptr));
    innerClip.pinnedFileId = f.ids[2];
    innerClip.clipSourceDuration = 3.0f;
    innerClip.bounceSource = {innerSpot};
    // Two sources at the outer level, one with a source of its own and one without, so the order
    // of the list and the end of the nesting are both checked.
    clip.bounceSource = {innerClip, MakeEvent(kKindScatter, 1801.0f, values)};

    Event& bed = p.events[kKindBed];
    bed.hasPins = true;
    bed.pinnedFiles = {f.sounds[4], f.sounds[5]};
    bed.pinnedFileIds = {f.ids[4], f.ids[5]};
    // One entry for each of the two pins above, in the same order.
    bed.bedLayerLoop = {1, 0};
    bed.bedLayerWeight = {0.3f, -1.0f};

    // Layers in every processing mode.
    for (int32_t mode = 0; mode < 4; ++mode) {
        LayerResult layer;
        layer.name = "layer " + std::to_string(mode);
        // Modes 0 to 3 take sounds 6 to 9, so no two layers share a file and a mixed-up path shows
        // in the comparison.
        layer.filepath = f.sounds[6 + mode];
        layer.fileId = f.ids[6 + mode];
        layer.sourceOffset = 100.0f + values.Next();
        layer.sourceDuration = 200.0f + values.Next();
        // Six digits would turn 3601.2345 into 3601.23, a shift of several milliseconds on the
        // timeline.
        layer.startTime = 3601.2345f + static_cast<float>(mode);
        layer.duration = 150.0f + values.Next();
        layer.weight = values.Next();
        layer.eventIdx = mode * 2;
        layer.track = 3 + mode;
        layer.group = mode % 3;
        layer.groupTrack = mode;
        layer.procMode = mode;
        layer.fadeIn = values.Next();
        layer.fadeOut = values.Next();
        layer.audioSyncOffset = 0.1f + values.Next();
        layer.stereo = mode % 2 == 1;
        layer.muted = mode == 2;
        layer.customFades = mode == 0;
        // The other modes keep the default profile. ExpectLayer compares it for all of them, so
        // the file must also bring back a profile nobody set.
        if (mode == 2) layer.bandProfile = {0.1f + values.Next() * 0.1f, 0.2f, 0.3f, 0.15f, values.Next() * 0.25f};
        layer.layerGain = values.Next();
        layer.userVolume = 1.5f;
        layer.normGain = 0.7f + values.Next();
        layer.pitchShift = 3.5f;
        layer.pitchVarShift = -1.25f;
        layer.deconOffset = 0.125f + values.Next();
        layer.hasIntGain = true;
        values.Fill(layer.intGain.Write());
        layer.hasDeconGain = mode != 1;
        // Filled in mode 1 too, although the flag is off there. ExpectLayer then checks the flag
        // alone, so the file is free to leave the curve out.
        values.Fill(layer.deconGain.Write());
        layer.hasEqGains = true;
        layer.eqGains = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
        // The loop and its chunks belong to one mode, so the other layers show that an absent fill
        // curve and an empty chunk list come back as absent and empty.
        if (mode == 1) {
            layer.fillLoop = true;
            layer.hasFillGain = true;
            values.Fill(layer.fillGain.Write());
            layer.fillChunks = {{0, 48000, 0}, {96000, 48000, 2400}, {7, 1, 1}};
        }
        if (mode == 3) {
            layer.alloyMorph = 0.35f;
            layer.alloyAlgo = 1;
            // Three sources with different files, offsets and names, so that swapping two of them
            // on reading would be noticed. Sound 12 is passed over because it is the banned file.
            layer.alloyMid = AlloySource{f.sounds[10], f.ids[10], 200.5f, 3.25f, "Mid"};
            layer.alloyHigh = AlloySource{f.sounds[11], f.ids[11], 0.125f, 1.5f, "High"};
            layer.alloyEnv = AlloySource{f.sounds[13], f.ids[13], 7.0f, 2.0f, "Env"};
            layer.alloyTransferDepth = values.Next();
            layer.alloyAttackGraft = 0.1f * values.Next();
            layer.alloyMicroPitch = 0.1f * values.Next();
            layer.alloyFilterBands = 17;
            layer.hasAlloyCurves = true;
            std::array<float, 32>& weight = layer.alloyCurveA.Write();
            std::array<float, 32>& intensity = layer.alloyCurveB.Write();
            for (size_t k = 0; k < 32; ++k) {
                // The two curves draw in turn, so they hold different numbers and cannot be
                // exchanged unnoticed.
                weight[k] = values.Next();
                intensity[k] = values.Next();
            }
        }
        p.results.push_back(layer);
    }

    p.hasResults = true;

    TraceResult& t = d.trace;
    t.valid = 1;
    t.durationSec = 3600.5f;
    t.analysisFps = 10.0f;
    // Has to match the number of frames pushed below; the field and the list are compared
    // separately after reading.
    t.numFrames = 5;
    t.maxComposite = 0.9f;
    for (int i = 0; i < 5; ++i) {
        TraceFrame frame;
        frame.time = 0.1f * static_cast<float>(i);
        frame.brightness = values.Next();
        frame.brightnessDelta = values.Next() - 0.5f;
        frame.motion = values.Next();
        frame.histogramDiff = values.Next();
        frame.colorTemp = values.Next() - 0.5f;
        frame.saturation = values.Next();
        frame.impact = values.Next();
        frame.flow = values.Next();
        frame.composite = values.Next();
        frame.adaptiveThr = values.Next();
        t.frames.push_back(frame);
    }
    for (int i = 0; i < 2; ++i) {
        TraceEvent event;
        // Times are written with more than six digits: 1234.56789 would otherwise come back as
        // 1234.57.
        event.time = 1234.56789f + static_cast<float>(i);
        event.type = 1;
        event.confidence = values.Next();
        event.tier = i;
        event.suggestedDuration = 2.345678f;
        event.suggestedShape = 1;
        event.intensity = values.Next();
        event.suggestedGain = values.Next();
        event.suggestedSyncOffset = 0.7654321f;
        event.suggestedWeightCenter = values.Next();
        event.suggestedSpread = values.Next();
        // The first event has the curve and is accepted but gets no keywords or preset name; the
        // second is the reverse. Both the present and the absent form of the optional parts are
        // thus stored.
        event.hasIntensityCurve = i == 0 ? 1 : 0;
        if (i == 0) values.Fill(event.intensityCurve);
        if (i == 1) event.keywords.Set("crash");
        if (i == 1) event.presetName.Set("Crash recipe");
        event.accepted = i == 0 ? 1 : 0;
        event.peelLayer = 2;
        t.events.push_back(event);
    }

    ProjectSaveContext& c = d.context;
    // Points into d itself, as does c.trace below, so the document must stay where it is until the
    // last save.
    c.project = &p;
    c.videoPath = videoPath;
    c.videoStartTime = 3599.96f;
    c.libraryPaths = {"/lib/Foley", "/lib/Rain"};
    // A JSON string may not hold a raw line break, so this one has to be escaped on writing and
    // restored on reading.
    c.projectDescription = "Reel 3\nfinal mix";
    c.projectSampleRate = 44100;
    c.exportWithHandles = true;
    c.handleDuration = 2.5f;
    c.handleFullSource = true;
    c.fadeInDuration = 0.02f;
    c.fadeOutDuration = 0.1f;
    c.snapToFrames = true;
    c.exportAAFMarkers = true;
    c.exportAAFVolAuto = false;
    c.exportFillVirtual = false;
    c.exportFormatAAF = false;
    c.exportFormatWAV = true;
    c.exportWavMixdown = false;
    c.exportWavStems = true;
    c.exportWavTracks = true;
    c.exportWavClips = true;
    c.exportReverbStem = false;
    c.exportAAFSourceChannels = false;
    c.reverb.size = 0.8f;
    c.reverb.decay = 0.25f;
    c.reverb.damping = 0.6f;
    c.reverb.preDelay = 0.03f;
    c.reverb.diffusion = 0.5f;
    c.reverb.modulation = 0.1f;
    c.reverb.enabled = false;
    c.reverb.sends = {0.1f, 0.3f, 0.5f};
    // Both ends lie one float step above a round number, 120 and 3000. "%.6g" would print just
    // those, and the work area would come back slightly moved.
    c.workAreaIn = 120.000008f;
    c.workAreaOut = 3000.00024f;
    for (int i = 0; i < 3; ++i) {
        Scene scene;
        scene.name.Set("Scene " + std::to_string(i));
        // Gives 0 to 999.999, about 1000.1 to 2000.099 and 2000.2 to 3000.199: in order, and with
        // a gap of about a tenth of a second between neighbours.
        scene.inTime = 1000.1f * static_cast<float>(i);
        scene.outTime = scene.inTime + 999.999f;
        scene.keywords.Set("room tone");
        c.scenes.push_back(scene);
    }
    c.trace = &t;
    c.opticalDetail = 0.6f;
    c.traceKeepAbove = false;
    c.spatialAmount = 0.4f;
    c.spatialEnhanced = true;
    c.linkedGroups = {"Doors", "Hits"};
    c.masterGain = 0.8f;
    c.refGain = 0.3f;
    c.groupGain = {1.0f, 2.0f, 0.5f};
}

// Reads the file as opening does: the project, then the second pass for what lives outside it.
void ReadDocument(const std::string& path, Document& d) {
    // Fills the project directly and returns what else this pass found. The assertion below leaves
    // only this function, so callers check HasFailure() before they go on.
    const ProjectLoadResult result = ReadProjectFile(path, d.project);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.warning, "");
    // Every sound the document names must be found again, whether at its old place or as the copy
    // the save collected.
    EXPECT_EQ(result.missingFiles, std::vector<std::string>{});
    const ProjectExportSettings settings = ReadProjectExportSettings(path);
    d.project.scenes = settings.scenes;
    // Comes after both passes: the events and their links are from the first, the scenes and the
    // index map from the second. ExpectEvent compares sceneLink exactly, so it needs the remapped
    // value.
    RemapSceneLinks(d.project, settings.sceneIndexOfFileScene);
    // Copied into the document because the context keeps a pointer to the trace, and the load
    // result ends with this function.
    d.trace = result.trace;
    ProjectSaveContext& c = d.context;
    c.project = &d.project;
    c.videoPath = result.videoPath;
    c.videoStartTime = result.videoStartTime;
    c.libraryPaths = result.libraryPaths;
    c.projectDescription = result.projectDescription;
    c.projectSampleRate = static_cast<uint32_t>(result.projectSampleRate);
    c.exportWithHandles = settings.exportWithHandles;
    c.handleDuration = settings.handleDuration;
    c.handleFullSource = settings.handleFullSource;
    c.fadeInDuration = settings.fadeInDuration;
    c.fadeOutDuration = settings.fadeOutDuration;
    c.snapToFrames = settings.snapToFrames;
    c.exportAAFMarkers = settings.exportAAFMarkers;
    c.exportAAFVolAuto = settings.exportAAFVolAuto;
    c.exportFillVirtual = settings.exportFillVirtual;
    c.exportFormatAAF = settings.exportFormatAAF;
    c.exportFormatWAV = settings.exportFormatWAV;
    c.exportWavMixdown = settings.exportWavMixdown;
    c.exportWavStems = settings.exportWavStems;
    c.exportWavTracks = settings.exportWavTracks;
    c.exportWavClips = settings.exportWavClips;
    c.exportReverbStem = settings.exportReverbStem;
    c.exportAAFSourceChannels = settings.exportAAFSourceChannels;
    c.reverb = settings.reverb;
    c.workAreaIn = settings.workAreaIn;
    c.workAreaOut = settings.workAreaOut;
    // The scenes go to the context as well as to the project, since the context's list is the one
    // BuildDocument fills and ExpectDocument compares.
    c.scenes = settings.scenes;
    c.trace = &d.trace;
    c.opticalDetail = result.opticalDetail;
    c.traceKeepAbove = result.traceKeepAbove;
    c.spatialAmount = result.spatialAmount;
    c.spatialEnhanced = result.spatialEnhanced;
    c.linkedGroups = result.linkedGroups;
    c.masterGain = settings.masterGain;
    c.refGain = settings.refGain;
    c.groupGain = settings.groupGain;
}

// Numbers the file writes with "%.9g", and those it writes so that they read back as the very float (what
// the sound is made of), must come back exactly; the others to the precision written.
#define EXPECT_EXACT(read, written, field) EXPECT_EQ((read).field, (written).field) << #field
// Puts the written value through the same format and then asks for equality, with no tolerance:
// 1.2387808 is expected as 1.23878, and any other result is a failure. #field names the field in
// the message.
#define EXPECT_G6(read, written, field) EXPECT_EQ((read).field, Printed((written).field, "%.6g")) << #field

template <size_t N>
void ExpectCurveExact(const std::array<float, N>& read, const std::array<float, N>& written, const std::string& what) {
    // Stops at the first element that differs, so a wholly different curve gives one message and
    // not N. The caller carries on with its next field.
    for (size_t i = 0; i < N; ++i) {
        ASSERT_EQ(read[i], written[i]) << what << "[" << i << "]";
    }
}

template <size_t N>
void ExpectCurve(const std::array<float, N>& read, const std::array<float, N>& written, const char* format,
                 const std::string& what) {
    // The format is the one the file uses for this curve. With "%.4g" a written 0.2387808 is
    // expected as 0.2388.
    for (size_t i = 0; i < N; ++i) {
        ASSERT_EQ(read[i], Printed(written[i], format)) << what << "[" << i << "]";
    }
}

// A read path names the written file's bytes (the save collected a copy of it, or found it again).
void ExpectSameFile(const std::string& read, const std::string& written, const std::string& what) {
    EXPECT_TRUE(SameContent(read, written)) << what << ": " << read << " vs " << written;
}

// Calls itself for the bounce sources, adding to the path in where, so a failure deep inside reads
// like "event N/bounceSource[0]/bounceSource[0]".
void ExpectEvent(const Event& r, const Event& w, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EXACT(r, w, time);
    EXPECT_EXACT(r, w, duration);
    EXPECT_EXACT(r, w, spread);
    EXPECT_EXACT(r, w, weightCenter);
    EXPECT_EXACT(r, w, intensityScale);
    EXPECT_EXACT(r, w, weightOffset);
    EXPECT_EXACT(r, w, syncOffset);
    EXPECT_EXACT(r, w, shape);
    EXPECT_EXACT(r, w, userShapeIdx);
    EXPECT_EXACT(r, w, locked);
    EXPECT_EXACT(r, w, muted);
    EXPECT_EXACT(r, w, stereo);
    EXPECT_EXACT(r, w, hero);
    EXPECT_EXACT(r, w, gain);
    EXPECT_EXACT(r, w, alloy);
    EXPECT_EXACT(r, w, alloyMorph);
    EXPECT_EXACT(r, w, pitchVariation);
    EXPECT_EXACT(r, w, scaleTuneOverride);
    EXPECT_EXACT(r, w, reverbSend);
    EXPECT_EXACT(r, w, fillLayers);
    EXPECT_EXACT(r, w, groupOverride);
    EXPECT_EXACT(r, w, sceneLink);
    EXPECT_EXACT(r, w, sceneCrossfade);
    EXPECT_EXACT(r, w, sceneFill);
    EXPECT_EXACT(r, w, keywords);
    EXPECT_EXACT(r, w, hasPins);
    // An empty path names no file whose content could be compared, so it is checked on its own: an
    // event without a pin must not gain one.
    if (w.pinnedFile.empty()) {
        EXPECT_TRUE(r.pinnedFile.empty());
    } else {
        ExpectSameFile(std::string(r.pinnedFile.view()), std::string(w.pinnedFile.view()), "pinnedFile");
    }
    EXPECT_EXACT(r, w, pinnedFileId);
    // ASSERT, not EXPECT, because the loop indexes both lists by the written size and a shorter
    // read list would be overrun.
    ASSERT_EQ(r.pinnedFiles.size(), w.pinnedFiles.size());
    for (size_t i = 0; i < w.pinnedFiles.size(); ++i) ExpectSameFile(r.pinnedFiles[i], w.pinnedFiles[i], "pin");
    EXPECT_EXACT(r, w, pinnedFileIds);
    EXPECT_EXACT(r, w, bedLayerLoop);
    EXPECT_EXACT(r, w, bedLayerWeight);
    // The clip fields are compared for Clips alone; for other kinds this test says nothing about
    // whether the file keeps them.
    if (w.shape == kKindClip) {
        EXPECT_EXACT(r, w, clipSourceOffset);
        EXPECT_EXACT(r, w, clipSourceDuration);
        EXPECT_EXACT(r, w, clipFadeIn);
        EXPECT_EXACT(r, w, clipFadeOut);
        EXPECT_EXACT(r, w, clipWeight);
    }
    EXPECT_EXACT(r, w, folder);
    EXPECT_EXACT(r, w, libFilter);
    EXPECT_EXACT(r, w, presetName);
    EXPECT_EXACT(r, w, intensityMode);
    ExpectCurveExact(r.weight, w.weight, "weight");
    ExpectCurveExact(r.intensity, w.intensity, "intensity");
    EXPECT_EXACT(r, w, hasTraceGain);
    // With the flag off the curve has no claim to be stored, so only the flag itself is compared.
    if (w.hasTraceGain) ExpectCurveExact(r.traceGain, w.traceGain, "traceGain");
    ASSERT_EQ(r.bounceSource.size(), w.bounceSource.size());
    // Ends at events without sources. For the bounced Clip it goes from clip to innerClip to
    // innerSpot, and so reaches the pins at both levels.
    for (size_t i = 0; i < w.bounceSource.size(); ++i) {
        ExpectEvent(r.bounceSource[i], w.bounceSource[i], where + "/bounceSource[" + std::to_string(i) + "]");
    }
}

void ExpectAlloySource(const AlloySource& r, const AlloySource& w, const char* which) {
    SCOPED_TRACE(which);
    // Compared by content, because the path changes from the library original to the collected
    // copy. The id below must still be the same text.
    ExpectSameFile(r.filepath, w.filepath, "alloy filepath");
    EXPECT_EXACT(r, w, fileId);
    EXPECT_EXACT(r, w, offset);
    EXPECT_EXACT(r, w, duration);
    EXPECT_EXACT(r, w, name);
}

void ExpectLayer(const LayerResult& r, const LayerResult& w, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EXACT(r, w, name);
    ExpectSameFile(r.filepath, w.filepath, "filepath");
    EXPECT_EXACT(r, w, fileId);
    EXPECT_EXACT(r, w, sourceOffset);
    EXPECT_EXACT(r, w, sourceDuration);
    EXPECT_EXACT(r, w, startTime);
    EXPECT_EXACT(r, w, duration);
    EXPECT_EXACT(r, w, weight);
    EXPECT_EXACT(r, w, eventIdx);
    EXPECT_EXACT(r, w, track);
    EXPECT_EXACT(r, w, group);
    EXPECT_EXACT(r, w, groupTrack);
    EXPECT_EXACT(r, w, procMode);
    EXPECT_EXACT(r, w, fadeIn);
    EXPECT_EXACT(r, w, fadeOut);
    EXPECT_EXACT(r, w, audioSyncOffset);
    EXPECT_EXACT(r, w, stereo);
    EXPECT_EXACT(r, w, muted);
    EXPECT_EXACT(r, w, fillLoop);
    EXPECT_EXACT(r, w, customFades);
    // Compared in every mode, although BuildDocument sets it in mode 2 alone, so the default has
    // to survive too.
    ExpectCurveExact(r.bandProfile, w.bandProfile, "bandProfile");
    EXPECT_EXACT(r, w, layerGain);
    EXPECT_EXACT(r, w, userVolume);
    EXPECT_EXACT(r, w, normGain);
    EXPECT_EXACT(r, w, pitchShift);
    EXPECT_EXACT(r, w, pitchVarShift);
    EXPECT_EXACT(r, w, deconOffset);
    EXPECT_EXACT(r, w, hasIntGain);
    // Gain curves count only where their flag is set, as in mode 1, where deconGain holds numbers
    // but hasDeconGain is false. The flags themselves are compared in every case.
    if (w.hasIntGain) ExpectCurveExact(r.intGain.Values(), w.intGain.Values(), "intGain");
    EXPECT_EXACT(r, w, hasFillGain);
    if (w.hasFillGain) ExpectCurveExact(r.fillGain.Values(), w.fillGain.Values(), "fillGain");
    EXPECT_EXACT(r, w, hasDeconGain);
    if (w.hasDeconGain) ExpectCurveExact(r.deconGain.Values(), w.deconGain.Values(), "deconGain");
    EXPECT_EXACT(r, w, hasEqGains);
    ExpectCurveExact(r.eqGains, w.eqGains, "eqGains");
    ASSERT_EQ(r.fillChunks.size(), w.fillChunks.size());
    for (size_t i = 0; i < w.fillChunks.size(); ++i) {
        EXPECT_EQ(r.fillChunks[i].s, w.fillChunks[i].s);
        EXPECT_EQ(r.fillChunks[i].l, w.fillChunks[i].l);
        EXPECT_EQ(r.fillChunks[i].x, w.fillChunks[i].x);
    }
    // The Alloy fields are filled and compared in mode 3 only.
    if (w.procMode == 3) {
        EXPECT_EXACT(r, w, alloyMorph);
        EXPECT_EXACT(r, w, alloyAlgo);
        EXPECT_EXACT(r, w, alloyTransferDepth);
        EXPECT_EXACT(r, w, alloyAttackGraft);
        EXPECT_EXACT(r, w, alloyMicroPitch);
        EXPECT_EXACT(r, w, alloyFilterBands);
        EXPECT_EXACT(r, w, hasAlloyCurves);
        ExpectCurveExact(r.alloyCurveA.Values(), w.alloyCurveA.Values(), "alloyCurveA");
        ExpectCurveExact(r.alloyCurveB.Values(), w.alloyCurveB.Values(), "alloyCurveB");
        ExpectAlloySource(r.alloyMid, w.alloyMid, "alloyMid");
        ExpectAlloySource(r.alloyHigh, w.alloyHigh, "alloyHigh");
        ExpectAlloySource(r.alloyEnv, w.alloyEnv, "alloyEnv");
    }
}

// Compares field by field what BuildDocument filled. A field added to the file needs a line in
// BuildDocument, in ReadDocument if it lives in the context, and here; otherwise its loss goes
// unnoticed.
void ExpectDocument(const Document& read, const Document& written) {
    const Project& r = read.project;
    const Project& w = written.project;
    EXPECT_EXACT(r, w, totalDuration);
    EXPECT_G6(r, w, fps);
    EXPECT_EXACT(r, w, startTC);
    EXPECT_G6(r, w, maxEventDuration);
    EXPECT_EXACT(r, w, scaleType);
    EXPECT_EXACT(r, w, scaleRoot);
    EXPECT_EXACT(r, w, pitchShiftProb);
    EXPECT_EXACT(r, w, freqShiftIntensity);
    EXPECT_EXACT(r, w, reverseProb);
    EXPECT_EXACT(r, w, normalizeLUFS);
    EXPECT_EXACT(r, w, alloyAlgorithm);
    EXPECT_EXACT(r, w, alloyTransferDepth);
    EXPECT_EXACT(r, w, alloyAttackGraft);
    EXPECT_EXACT(r, w, alloyMicroPitch);
    EXPECT_EXACT(r, w, alloyFilterBands);
    EXPECT_EXACT(r, w, budgetMode);
    // Covers the groups BuildDocument left alone as well, which must come back with their
    // defaults.
    for (int g = 0; g < kTrackGroupCount; ++g) {
        EXPECT_EXACT(r.trackGroups[g], w.trackGroups[g], name);
        EXPECT_EXACT(r.trackGroups[g], w.trackGroups[g], trackCount);
        EXPECT_EXACT(r.trackGroups[g], w.trackGroups[g], stereo);
        EXPECT_EXACT(r.trackGroups[g], w.trackGroups[g], targetLUFS);
    }
    // The path itself must be unchanged here, unlike those of pins and layers: a banned file stays
    // named where it is and is not exchanged for a copy in the project folder.
    EXPECT_EXACT(r, w, bannedFiles);
    EXPECT_EXACT(r, w, bannedFileIds);
    EXPECT_EXACT(r, w, hasResults);
    ASSERT_EQ(r.userShapes.size(), w.userShapes.size());
    for (size_t i = 0; i < w.userShapes.size(); ++i) {
        const UserShape& rs = r.userShapes[i];
        const UserShape& ws = w.userShapes[i];
        EXPECT_EXACT(rs, ws, name);
        EXPECT_EXACT(rs, ws, keywords);
        EXPECT_G6(rs, ws, defaultDuration);
        EXPECT_G6(rs, ws, spread);
        EXPECT_G6(rs, ws, weightCenter);
        EXPECT_G6(rs, ws, intensityScale);
        EXPECT_G6(rs, ws, weightOffset);
        EXPECT_G6(rs, ws, syncOffset);
        ExpectCurve(rs.weight, ws.weight, "%.4g", "shape weight");
        ExpectCurve(rs.intensity, ws.intensity, "%.4g", "shape intensity");
    }
    ASSERT_EQ(r.events.size(), w.events.size());
    for (size_t i = 0; i < w.events.size(); ++i) ExpectEvent(r.events[i], w.events[i], "event " + std::to_string(i));
    ASSERT_EQ(r.results.size(), w.results.size());
    for (size_t i = 0; i < w.results.size(); ++i) ExpectLayer(r.results[i], w.results[i], "layer " + std::to_string(i));

    const ProjectSaveContext& rc = read.context;
    const ProjectSaveContext& wc = written.context;
    // The file may hold a path relative to its folder, so both sides are resolved before
    // comparing. canonical() throws if a video does not exist, which is why Fixture writes them.
    EXPECT_EQ(std::filesystem::canonical(rc.videoPath), std::filesystem::canonical(wc.videoPath));
    EXPECT_EXACT(rc, wc, videoStartTime);
    EXPECT_EXACT(rc, wc, libraryPaths);
    EXPECT_EXACT(rc, wc, projectDescription);
    EXPECT_EXACT(rc, wc, projectSampleRate);
    // Pointers to members let one loop check all the switches. A new switch has to be added to
    // this list by hand.
    for (const auto flag : {&ProjectSaveContext::exportWithHandles, &ProjectSaveContext::handleFullSource,
                            &ProjectSaveContext::snapToFrames, &ProjectSaveContext::exportAAFMarkers,
                            &ProjectSaveContext::exportAAFVolAuto, &ProjectSaveContext::exportFillVirtual,
                            &ProjectSaveContext::exportFormatAAF, &ProjectSaveContext::exportFormatWAV,
                            &ProjectSaveContext::exportWavMixdown, &ProjectSaveContext::exportWavStems,
                            &ProjectSaveContext::exportWavTracks, &ProjectSaveContext::exportWavClips,
                            &ProjectSaveContext::exportReverbStem, &ProjectSaveContext::exportAAFSourceChannels,
                            &ProjectSaveContext::traceKeepAbove, &ProjectSaveContext::spatialEnhanced}) {
        EXPECT_EQ(rc.*flag, wc.*flag);
    }
    EXPECT_EXACT(rc, wc, handleDuration);
    EXPECT_EXACT(rc, wc, fadeInDuration);
    EXPECT_EXACT(rc, wc, fadeOutDuration);
    EXPECT_EXACT(rc.reverb, wc.reverb, enabled);
    EXPECT_EXACT(rc.reverb, wc.reverb, size);
    EXPECT_EXACT(rc.reverb, wc.reverb, decay);
    EXPECT_EXACT(rc.reverb, wc.reverb, damping);
    EXPECT_EXACT(rc.reverb, wc.reverb, preDelay);
    EXPECT_EXACT(rc.reverb, wc.reverb, diffusion);
    EXPECT_EXACT(rc.reverb, wc.reverb, modulation);
    ExpectCurveExact(std::array<float, 3>(rc.reverb.sends), wc.reverb.sends, "groupSends");
    EXPECT_EXACT(rc, wc, workAreaIn);
    EXPECT_EXACT(rc, wc, workAreaOut);
    ASSERT_EQ(rc.scenes.size(), wc.scenes.size());
    for (size_t i = 0; i < wc.scenes.size(); ++i) {
        EXPECT_EXACT(rc.scenes[i], wc.scenes[i], name);
        EXPECT_EXACT(rc.scenes[i], wc.scenes[i], inTime);
        EXPECT_EXACT(rc.scenes[i], wc.scenes[i], outTime);
        EXPECT_EXACT(rc.scenes[i], wc.scenes[i], keywords);
    }
    EXPECT_G6(rc, wc, opticalDetail);
    EXPECT_EXACT(rc, wc, spatialAmount);
    EXPECT_EXACT(rc, wc, linkedGroups);
    EXPECT_EXACT(rc, wc, masterGain);
    EXPECT_EXACT(rc, wc, refGain);
    ExpectCurveExact(rc.groupGain, wc.groupGain, "groupGain");

    const TraceResult& rt = read.trace;
    const TraceResult& wt = written.trace;
    EXPECT_EXACT(rt, wt, valid);
    EXPECT_EXACT(rt, wt, durationSec);
    EXPECT_G6(rt, wt, analysisFps);
    EXPECT_EXACT(rt, wt, numFrames);
    EXPECT_G6(rt, wt, maxComposite);
    ASSERT_EQ(rt.frames.size(), wt.frames.size());
    for (size_t i = 0; i < wt.frames.size(); ++i) {
        // The eleven numbers of a frame are stored with four digits and checked as one curve. The
        // two arrays must list the fields in the same order; an index in a failure message counts
        // along that order.
        const std::array<float, 11> rf = {rt.frames[i].time,       rt.frames[i].brightness, rt.frames[i].brightnessDelta,
                                          rt.frames[i].motion,     rt.frames[i].histogramDiff, rt.frames[i].colorTemp,
                                          rt.frames[i].saturation, rt.frames[i].impact,     rt.frames[i].flow,
                                          rt.frames[i].composite,  rt.frames[i].adaptiveThr};
        const std::array<float, 11> wf = {wt.frames[i].time,       wt.frames[i].brightness, wt.frames[i].brightnessDelta,
                                          wt.frames[i].motion,     wt.frames[i].histogramDiff, wt.frames[i].colorTemp,
                                          wt.frames[i].saturation, wt.frames[i].impact,     wt.frames[i].flow,
                                          wt.frames[i].composite,  wt.frames[i].adaptiveThr};
        ExpectCurve(rf, wf, "%.4g", "frame " + std::to_string(i));
    }
    ASSERT_EQ(rt.events.size(), wt.events.size());
    for (size_t i = 0; i < wt.events.size(); ++i) {
        const TraceEvent& re = rt.events[i];
        const TraceEvent& we = wt.events[i];
        // Times, durations and sync offsets must come back as the very float, since they place an
        // event; scores and weights are held to six digits.
        EXPECT_EXACT(re, we, time);
        EXPECT_EXACT(re, we, type);
        EXPECT_G6(re, we, confidence);
        EXPECT_EXACT(re, we, tier);
        EXPECT_EXACT(re, we, suggestedDuration);
        EXPECT_EXACT(re, we, suggestedShape);
        EXPECT_G6(re, we, intensity);
        EXPECT_G6(re, we, suggestedGain);
        EXPECT_EXACT(re, we, suggestedSyncOffset);
        EXPECT_G6(re, we, suggestedWeightCenter);
        EXPECT_G6(re, we, suggestedSpread);
        EXPECT_EXACT(re, we, hasIntensityCurve);
        // True for the first event alone. The second has no curve to compare, only the flag that
        // says so.
        if (we.hasIntensityCurve) ExpectCurveExact(re.intensityCurve, we.intensityCurve, "intensityCurve");
        EXPECT_EXACT(re, we, keywords);
        EXPECT_EXACT(re, we, presetName);
        EXPECT_EXACT(re, we, accepted);
        EXPECT_EXACT(re, we, peelLayer);
    }
}

void Save(const std::string& path, const Document& d) {
    // Keeps what the save prints out of the test output. The capture has to end before the
    // assertion, because an early return would leave it open and the next CaptureStdout() would
    // abort the program.
    testing::internal::CaptureStdout();
    const bool saved = WriteProjectFile(path, d.context);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(saved);
}

// The text with the "fileRefs" member cut out (from its key to the line that closes its array).
std::string WithoutFileRefs(const std::string& text) {
    // The line break and two spaces tie the search to a key at the top level, so the same word
    // deeper in the document or inside a string is not taken for it.
    const size_t begin = text.find("\n  \"fileRefs\"");
    if (begin == std::string::npos) return text;
    // Needs the array to close on a line of its own with the same indent and to be followed by
    // another member. If the closing line is not found, the text is returned whole and the
    // comparison becomes stricter, not looser.
    const size_t close = text.find("\n  ],", begin);
    if (close == std::string::npos) return text;
    // The five characters skipped are the line break, two spaces, the bracket and the comma, so
    // what remains joins up as if the member had not been there.
    return text.substr(0, begin) + text.substr(close + 5);
}

// The parameter tells whether the video lies inside the project folder.
class ProjectFileRoundTrip : public testing::TestWithParam<bool> {};

TEST_P(ProjectFileRoundTrip, WriteReadWriteIsStable) {
    const bool videoInside = GetParam();
    Fixture f;
    Document first;
    BuildDocument(f, first, videoInside ? f.folder + "/Video/ref.mp4" : f.temp / "Media/outside.mp4");
    // The assertions in BuildDocument end only that function; this one ends the test before a
    // half-built document is saved.
    ASSERT_FALSE(HasFailure());

    Save(f.path, first);
    const std::string a = ReadText(f.path);
    const JsonValue doc = JsonParseDocument(a);
    // A video inside the project folder is stored relative to it, so the folder can be moved as a
    // whole; one outside keeps its full path.
    EXPECT_EQ(JsonObjectGet(doc, "videoPath").text(),
              videoInside ? std::string("Video/ref.mp4") : f.temp / "Media/outside.mp4");
    // Layer 0 uses sound 6, which lay in the library folder. The stored path shows that the save
    // copied it into "Audio" and names the copy.
    EXPECT_EQ(JsonObjectGet(JsonArrayAt(JsonObjectGet(doc, "results"), 0), "filepath").text(), "Audio/sound6.wav");
    // Every id but those of the two bounce-source pins, which the references do not search.
    EXPECT_EQ(JsonArraySize(JsonObjectGet(doc, "fileRefs")), 12);

    Document second;
    ReadDocument(f.path, second);
    ASSERT_FALSE(HasFailure());
    ExpectDocument(second, first);
    // Saved from what was read, over the same file, so anything lost or altered in reading shows
    // up in the new text.
    Save(f.path, second);
    const std::string b = ReadText(f.path);

    Document third;
    ReadDocument(f.path, third);
    // HasFailure() counts failed EXPECTs too, so a field that ExpectDocument found different also
    // ends the test here.
    ASSERT_FALSE(HasFailure());
    Save(f.path, third);
    const std::string c = ReadText(f.path);
    // Compared as a bool, so a failure does not print two whole project files.
    EXPECT_TRUE(b == c) << "second and third files differ";
    // The first file may differ from the second in "fileRefs" paths only: once pins and Alloy sources are
    // read back as their collected copies, the identities' current paths (the library originals) are no
    // longer keys of the collected-path map and are written as they are.
    EXPECT_TRUE(WithoutFileRefs(a) == WithoutFileRefs(b)) << "first and second files differ beyond fileRefs";
}

// An "Audio" folder that is a link (to a large drive, say) is read through but never written through: a
// save copies nothing there and writes the sounds from elsewhere as they are, while the sounds the user
// keeps behind the link stay "Audio/..." and are found through it, also with the originals gone.
TEST(ProjectFileRoundTripLinks, AnAudioFolderThatIsALinkIsReadThroughButNeverWrittenThrough) {
    TempDir temp;
    const std::string folder = temp / "Film";
    const std::string path = folder + "/Film.qvproj";
    const std::string drive = temp / "Drive/FilmAudio";  // where the large audio really lives
    pfile_test::MakeFolders(drive);
    pfile_test::MakeFolders(folder);
    // The link has to stand before the first save, so that the save finds it in place of a folder.
    // Its target and the project folder are made just above.
    std::filesystem::create_symlink(drive, folder + "/Audio");
    const std::string layerSound = temp / "library/boom.wav";
    const std::string pinSound = drive + "/bed.wav";  // put behind the link by the user
    WriteWav(layerSound, pfile_test::UniqueSeed());
    WriteWav(pinSound, pfile_test::UniqueSeed());
    const auto driveFiles = [&drive] {
        std::vector<std::string> names;
        // The order of a directory listing is unspecified, so the names are sorted before they are
        // compared.
        for (const auto& entry : std::filesystem::directory_iterator(drive)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };

    Document first;
    Event bed;
    bed.shape = kKindBed;
    // Pinned by the path through the link, while the id is taken from the real file on the drive:
    // two paths for one sound.
    bed.pinnedFiles = {folder + "/Audio/bed.wav"};
    bed.pinnedFileIds = {IdentifyFile(GetFileIdentityCache(), pinSound).id};
    bed.hasPins = true;
    first.project.events.push_back(bed);
    LayerResult layer;
    layer.filepath = layerSound;
    layer.fileId = IdentifyFile(GetFileIdentityCache(), layerSound).id;
    first.project.results.push_back(layer);
    first.context.project = &first.project;
    ProjectSaveReport report;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(WriteProjectFile(path, first.context, &report));
    const std::string printed = testing::internal::GetCapturedStdout();
    // ELOOP is the error POSIX uses for symbolic links that cannot be followed; here it tells a
    // linked folder from one that could not be created.
    EXPECT_EQ(report.audio.folderError, ELOOP);
    EXPECT_EQ(report.audio.collected, 1) << "the sound behind the link, in place";
    EXPECT_EQ(report.audio.failed, 1) << "the sound from elsewhere";
    EXPECT_NE(printed.find("folder \"Audio\" is a link, not written through"), std::string::npos) << printed;
    EXPECT_EQ(driveFiles(), std::vector<std::string>{"bed.wav"}) << "nothing copied through the link";
    const std::string a = ReadText(path);
    const JsonValue firstDoc = JsonParseDocument(a);
    // The sound from elsewhere could not be copied, so the layer keeps its original path. The save
    // still succeeds and the project still plays from there.
    EXPECT_EQ(JsonObjectGet(JsonArrayAt(JsonObjectGet(firstDoc, "results"), 0), "filepath").text(), layerSound);
    EXPECT_EQ(JsonArrayAt(JsonObjectGet(JsonArrayAt(JsonObjectGet(firstDoc, "events"), 0), "pinnedFiles"), 0).text(),
              "Audio/bed.wav");

    // Reopened: the sound behind the link is found through it, nothing is missing.
    Document second;
    const ProjectLoadResult read = ReadProjectFile(path, second.project);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.missingFiles, std::vector<std::string>{});
    ASSERT_EQ(second.project.events.size(), 1u);
    // The link is resolved on reading: the pin now names the drive itself and no longer the
    // "Audio" folder.
    EXPECT_EQ(second.project.events[0].pinnedFiles, std::vector<std::string>{drive + "/bed.wav"});

    // Saved again: the same paths as before, and still nothing written behind the link.
    second.context.project = &second.project;
    Save(path, second);
    const std::string b = ReadText(path);
    const JsonValue doc = JsonParseDocument(b);
    EXPECT_EQ(JsonObjectGet(JsonArrayAt(JsonObjectGet(doc, "results"), 0), "filepath").text(), layerSound);
    // The document held the drive's path this time, so the save had to recognise the file as lying
    // behind the link to write the same relative path again.
    EXPECT_EQ(JsonArrayAt(JsonObjectGet(JsonArrayAt(JsonObjectGet(doc, "events"), 0), "pinnedFiles"), 0).text(),
              "Audio/bed.wav");
    EXPECT_TRUE(WithoutFileRefs(a) == WithoutFileRefs(b)) << "the second save changed more than fileRefs";
    // The save must not replace the link with a real folder of the same name.
    EXPECT_TRUE(std::filesystem::is_symlink(folder + "/Audio"));
    EXPECT_EQ(driveFiles(), std::vector<std::string>{"bed.wav"});
}

// Reads the file into a document of its own and writes it back to the same path; the text written.
std::string ReopenAndSave(const std::string& path) {
    Document d;
    const ProjectLoadResult result = ReadProjectFile(path, d.project);
    // EXPECT, because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(result.ok) << result.error;
    // Only the project is read back; the rest of the context keeps its defaults. That matches the
    // first save in the test below, which also sets nothing but the project, so the texts can be
    // equal.
    d.context.project = &d.project;
    Save(path, d);
    return ReadText(path);
}

// An id no file identity has heard of, new on every call.
std::string UnknownFileId() {
    static std::atomic<uint32_t> next{0};
    // Sixteen hex digits and the closing zero: four fixed, four from the process id, eight from
    // the counter.
    char text[17];
    // "%04x" sets a least width, not a greatest one, so the process id is masked to 16 bits:
    // 0x12345 becomes 2345. Without the mask a large id would push the last digits of the counter
    // out of the buffer.
    std::snprintf(text, sizeof text, "7e57%04x%08x", static_cast<unsigned>(getpid()) & 0xFFFFu,
                  static_cast<unsigned>(next.fetch_add(1)));
    return text;
}

enum class LayerSource { kMissing, kNotASound, kSound };

class UnknownLayerIdRoundTrip : public testing::TestWithParam<LayerSource> {};

// A layer carries an id the identities do not know (a document from another machine, a library record
// from an older index). The first save writes what every save after a reopen writes.
TEST_P(UnknownLayerIdRoundTrip, TheFirstSaveAlreadyWritesTheReferencePath) {
    TempDir temp;
    const std::string path = temp / "Film/Film.qvproj";
    const std::string source = temp / "library/x.wav";
    switch (GetParam()) {
        case LayerSource::kMissing:
            break;
        case LayerSource::kNotASound:
            // The file exists but is not collected, so the expected path below is the same as for
            // a missing one.
            WriteText(source, "");
            break;
        case LayerSource::kSound:
            WriteWav(source, pfile_test::UniqueSeed());
            break;
    }
    Document first;
    first.project.events.emplace_back();
    LayerResult layer;
    layer.filepath = source;
    // Even when x.wav is a real sound, the layer's id is not the one its content would give. The
    // reference must keep the layer's id, as checked below.
    layer.fileId = UnknownFileId();
    first.project.results.push_back(layer);
    first.context.project = &first.project;
    Save(path, first);
    const std::string a = ReadText(path);
    const JsonValue refs = JsonObjectGet(JsonParseDocument(a), "fileRefs");
    ASSERT_EQ(JsonArraySize(refs), 1);
    EXPECT_EQ(JsonObjectGet(JsonArrayAt(refs, 0), "id").text(), layer.fileId);
    // Only a real sound is copied and named by its copy. In the other two cases there is nothing
    // to collect, and the path stays as it was.
    EXPECT_EQ(JsonObjectGet(JsonArrayAt(refs, 0), "path").text(),
              GetParam() == LayerSource::kSound ? std::string("Audio/x.wav") : source);

    const std::string b = ReopenAndSave(path);
    // The whole text is compared, "fileRefs" included, which is stricter than the test above: here
    // the first save must already have settled on the final path.
    EXPECT_EQ(a, b);
    EXPECT_EQ(ReopenAndSave(path), b);
}

INSTANTIATE_TEST_SUITE_P(Sources, UnknownLayerIdRoundTrip,
                         testing::Values(LayerSource::kMissing, LayerSource::kNotASound, LayerSource::kSound),
                         [](const testing::TestParamInfo<LayerSource>& info) {
                             // Gives the tests readable names in place of an index. The names must
                             // differ from one another and hold only letters, digits and
                             // underscores.
                             switch (info.param) {
                                 case LayerSource::kMissing:
                                     return std::string("Missing");
                                 case LayerSource::kNotASound:
                                     return std::string("NotASound");
                                 case LayerSource::kSound:
                                     break;
                             }
                             return std::string("Sound");
                         });

// A group name whose first byte is zero (a text input cleared in place keeps its old bytes behind it)
// is the empty name: saved as "" and read back as "", not as the name the project had before.
TEST(ProjectFileRoundTripNames, AnEmptyTrackGroupNameStaysEmpty) {
    TempDir temp;
    const std::string path = temp / "Film/Film.qvproj";
    Document first;
    first.project.trackGroups[1].name.Set("Hard FX");
    // Clears only the first byte: "ard FX" still stands in the buffer. A save that copied the
    // buffer instead of stopping at the zero would write those old bytes.
    first.project.trackGroups[1].name.data()[0] = '\0';
    ASSERT_EQ(first.project.trackGroups[1].name.view(), "");
    first.context.project = &first.project;
    Save(path, first);
    const std::string a = ReadText(path);

    Document second;
    // Makes sure the new project starts with a name, so that the empty one found after reading can
    // only have come from the file.
    ASSERT_EQ(second.project.trackGroups[1].name.view(), "FX A");
    ASSERT_TRUE(ReadProjectFile(path, second.project).ok);
    EXPECT_EQ(second.project.trackGroups[1].name.view(), "");
    EXPECT_EQ(second.project.trackGroups[0].name.view(), "BG") << "a written name replaces the current one";
    second.context.project = &second.project;
    Save(path, second);
    EXPECT_EQ(ReadText(path), a);

    // A file without a name (written by hand or by an older program) keeps the current name.
    WriteText(path, R"({"format": "Quorvane", "trackLayout": {"group1": {"trackCount": 3}}})");
    Document third;
    ASSERT_TRUE(ReadProjectFile(path, third.project).ok);
    EXPECT_EQ(third.project.trackGroups[1].name.view(), "FX A");
    // Shows that the group was read at all; otherwise the kept name could simply mean that the
    // whole entry had been skipped.
    EXPECT_EQ(third.project.trackGroups[1].trackCount, 3);
}

// Bool() yields false and true, so the round trip runs once with the video outside the project
// folder and once with it inside.
INSTANTIATE_TEST_SUITE_P(Video, ProjectFileRoundTrip, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InsideTheFolder" : "OutsideTheFolder");
                         });

}  // namespace
