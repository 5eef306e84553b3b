#pragma once
// The AAF session writer: one .aaf file from the clip list of the AAF essence export. For every essence
// file (in the plain form, for every clip) a file SourceMob with a WAVE descriptor and a "file://" locator
// and a MasterMob that plays it; one CompositionMob "Quorvane Timeline" with a timecode slot "TC", one
// audio slot per track (fillers, clips, fade and crossfade transitions, clip gain as Mono Audio Gain
// operation groups) and an optional marker slot. Every slot's edit rate but the timecode's is the sample
// rate, so every position and length is a sample count; the timecode slot counts the project's frames at
// its exact rate (30000/1001 at 29.97) from timecode 00:00:00:00, which is sample 0.
//
// The objects are built in an AAFDocument (export/aaf/AAFDocument.h) and written when the session is
// complete. The file is created new at the path given, exclusively and never through a link (a path that
// exists, links included, fails), and written through that descriptor alone: nothing else is opened by
// path. Every step reports failure: a step that fails prints one "[AAF] <step> FAILED: <reason>" line
// on standard output, is remembered in the context, and makes WriteAAFSession return false without
// leaving a file at the path (and with the errno of a failed open or write in `error`, ENOSPC for a full
// disk). Before saving, the writer checks that every object has its required properties and that the
// composition's slot ids are unique.
//
// No state outlives a call: one call belongs to the export thread of the one export that runs.

#include "export/AAFClipList.h"
#include "export/aaf/AAFDocument.h"
#include "model/FrameRate.h"

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A mob id: a 32-byte SMPTE UMID (label, length 0x13, instance 0, a random 16-byte material number).
using AAFMobId = std::array<uint8_t, 32>;

// The descriptor of the file being written; closed when its owner goes.
struct AAFFileDescriptor {
    int fd = -1;
    AAFFileDescriptor() = default;
    AAFFileDescriptor(const AAFFileDescriptor&) = delete;
    AAFFileDescriptor& operator=(const AAFFileDescriptor&) = delete;
    AAFFileDescriptor(AAFFileDescriptor&& other) noexcept;
    AAFFileDescriptor& operator=(AAFFileDescriptor&& other) noexcept;
    ~AAFFileDescriptor();
    // Closes the descriptor; the errno of a failed close, else 0 (also when nothing was open).
    int Close();
};

// The open file: the document, its Header, its Dictionary and the Sound data definition, then what the
// writer keeps beside them (path, content storage, MetaDictionary, the first failure).
struct AAFWriterContext {
    std::unique_ptr<AAFDocument> file;
    AAFObject* header = nullptr;
    AAFObject* dictionary = nullptr;
    AAFObject* soundDef = nullptr;

    std::string path;
    int folder = AT_FDCWD;         // the open folder a relative `path` is in
    AAFFileDescriptor descriptor;  // the new file at `path`, created by OpenAAFFile
    bool created = false;          // the file at `path` is this writer's, to be removed on failure
    AAFObject* metaDictionary = nullptr;
    AAFObject* content = nullptr;
    AAFObject* timecodeDef = nullptr;
    bool failed = false;  // a step failed; the file must not be saved
    int error = 0;        // errno of a failed open or write (0 for other failures)
};

// Public identifiers of the definitions and file kinds a session uses.
inline constexpr const char* kAAFFileKindAaf512Binary = "42464141-000d-4d4f-060e-2b34010101ff";
inline constexpr const char* kAAFRootClassId = "b3b398a5-1c90-11d4-8053-080036210804";
inline constexpr const char* kAAFDataDefSound = "01030202-0200-0000-060e-2b3404010101";
inline constexpr const char* kAAFDataDefTimecode = "01030201-0100-0000-060e-2b3404010101";
inline constexpr const char* kAAFEffectMonoAudioDissolve = "0c3bea41-fc05-11d2-8a29-0050040ef7d2";
inline constexpr const char* kAAFEffectMonoAudioGain = "9d2ea894-0968-11d3-8a38-0050040ef7d2";
inline constexpr const char* kAAFParameterDefLevel = "e4962320-2267-11d3-8a4c-0050040ef7d2";
inline constexpr const char* kAAFParameterDefAmplitude = "e4962321-2267-11d3-8a4c-0050040ef7d2";
inline constexpr const char* kAAFInterpolationDefLinear = "5b6c85a4-0ede-11d3-80a9-006008143e6f";
inline constexpr const char* kAAFTypeIDRational = "03010100-0000-0000-060e-2b3401040101";
// The operational pattern of an edit-protocol file, which the header names as an AAF SDK's files do.
inline constexpr const char* kAAFOpDefEditProtocol = "0d011201-0100-0000-060e-2b3404010105";
// The usage code of an edit-protocol file's top-level composition.
inline constexpr const char* kAAFUsageTopLevel = "0d010102-0101-0700-060e-2b3404010101";
// The platform an AAF SDK's Identification names on this system.
inline constexpr const char* kAAFPlatform = "AAFSDK (Linux)";

// Starts a new file at `aafPath`, created empty now with O_CREAT | O_EXCL | O_NOFOLLOW (so a path that
// exists, a link included, or cannot be written fails here): the root with its MetaDictionary and Header
// (with the edit-protocol operational pattern), the Identification of the program and its platform, the
// content storage with its (empty) essence-data set and the Dictionary with the Sound and Timecode data
// definitions, as an AAF SDK starts a file. A relative path is taken in the open folder `folder`.
bool OpenAAFFile(AAFWriterContext& context, const std::string& aafPath, int folder = AT_FDCWD);

// One essence file: a SourceMob named `essenceName` with a WAVEDescriptor (sample rate, length, the
// 44-byte summary of a mono 24-bit WAVE file) locating `essencePath`, and a MasterMob of the same name
// whose slot 1 "Audio" plays the SourceMob's slot 1. Gives the MasterMob's id and object.
bool AddAAFSourceMob(AAFWriterContext& context, const std::string& essencePath, const std::string& essenceName,
                     int64_t essenceLength, int32_t sampleRate, AAFMobId* masterMobId, AAFObject** masterMob);

// The CompositionMob "Quorvane Timeline" (the top-level composition) with its timecode slot and one audio
// slot per track, added to the file. Clips are entry i of the parallel lists; the fade, curve and gain lists
// may be shorter (missing entries mean none). `frameRate` is the project's video rate for the timecode slot,
// whose edit rate is its exact rate and which counts non-drop frames as every timecode of the program does.
// Null when a step failed.
AAFObject* WriteAAFComposition(AAFWriterContext& context, const std::vector<AAFMobId>& masterMobIds,
                               const std::vector<int64_t>& starts, const std::vector<int64_t>& lengths,
                               const std::vector<int64_t>& sourceOffsets, const std::vector<int32_t>& tracks,
                               const std::vector<std::string>& trackNames, int32_t sampleRate,
                               const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                               const std::vector<AAFGainCurve>& gainCurves, const std::vector<float>& clipGains,
                               double frameRate);

// The marker slot: an EventMobSlot whose Sequence holds one DescriptiveMarker (the CommentMarker that
// workstations write and read as a locator) per marker at a position of at least 0, in ascending order.
// Called only with at least one marker.
bool WriteAAFMarkers(AAFWriterContext& context, AAFObject* compositionMob, const std::vector<AAFMarker>& markers,
                     int32_t sampleRate);

// The plain form: a SourceMob and MasterMob pair for every clip, source offsets 0 and no fades.
bool WriteAAFSession(const std::string& aafPath, const std::vector<std::string>& essencePaths,
                     const std::vector<std::string>& essenceNames, const std::vector<int64_t>& starts,
                     const std::vector<int64_t>& lengths, const std::vector<int64_t>& essenceLengths,
                     const std::vector<int32_t>& tracks, const std::vector<std::string>& trackNames,
                     int32_t sampleRate, const std::vector<AAFMarker>& markers,
                     const std::vector<AAFGainCurve>& gainCurves, const std::vector<float>& clipGains,
                     double frameRate, int* error = nullptr, int folder = AT_FDCWD);

// The full form: clips with the same essence path (byte for byte) share one pair of mobs; source offsets
// and fades as given.
bool WriteAAFSession(const std::string& aafPath, const std::vector<std::string>& essencePaths,
                     const std::vector<std::string>& essenceNames, const std::vector<int64_t>& starts,
                     const std::vector<int64_t>& lengths, const std::vector<int64_t>& sourceOffsets,
                     const std::vector<int64_t>& essenceLengths, const std::vector<int32_t>& tracks,
                     const std::vector<std::string>& trackNames, int32_t sampleRate,
                     const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                     const std::vector<AAFMarker>& markers, const std::vector<AAFGainCurve>& gainCurves,
                     const std::vector<float>& clipGains, double frameRate, int* error = nullptr,
                     int folder = AT_FDCWD);

// The full form over a collected clip list. Every form takes a relative `aafPath` in the open folder
// `folder` (AT_FDCWD: the working folder).
bool WriteAAFSession(const std::string& aafPath, const AAFClipList& clips, const std::vector<std::string>& trackNames,
                     int32_t sampleRate, const std::vector<AAFMarker>& markers, double frameRate,
                     int* error = nullptr, int folder = AT_FDCWD);

// The 44-byte header of a mono 24-bit PCM WAVE file of `frames` samples at `sampleRate`, the summary of
// every essence file's WAVEDescriptor (the data size is frames × 3, at most 4294967295).
std::array<uint8_t, 44> AAFWaveSummary(int64_t frames, int32_t sampleRate);

// The timecode slot's frames per second for a project frame rate: the nominal rate, its exact rate rounded
// (25 when it is not positive or not finite; 30 for 29.97, 60 for 59.94). The slot is always non-drop:
// every timecode the program shows and every position it writes counts whole frames without dropping any.
uint16_t AAFTimecodeFps(double frameRate);

// The timecode slot's edit rate: the project's exact frame rate (30000/1001 for 29.97, 25/1 for 25;
// model/FrameRate.h), so that a reader counts real frames where the program does.
FrameRateFraction AAFTimecodeEditRate(double frameRate);

// The timecode's length in frames of `editRate` covering `samples` at `sampleRate` (rounded up, at least 1).
int64_t AAFTimecodeLength(int64_t samples, int32_t sampleRate, FrameRateFraction editRate);
