/*
 * Turns parallel lists of clips into an AAF edit and saves it as a new file. The WriteAAFSession
 * forms meet in WriteSessionFromLists, which opens the file with its header and dictionary, adds a
 * source and a master mob per essence, lays the clips out track by track in a composition, adds
 * the markers and saves. The stages share one AAFWriterContext, whose `failed` flag is set by Step
 * and keeps later stages from running. Objects are built in memory, and the document goes to the
 * descriptor only in SaveSession. That function also removes the created file when an earlier
 * stage has failed.
 */
#include "export/aaf/AAFSession.h"

#include "export/aaf/AAFModel.h"
#include "export/aaf/AAFText.h"
#include "model/ProjectFile.h"
#include "model/TextHelpers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

// [SECTION] Pids and paths
// [SECTION] Small builders
// [SECTION] File, header and dictionary
// [SECTION] Source and master mobs
// [SECTION] Track plans
// [SECTION] Composition
// [SECTION] Markers
// [SECTION] Session

// [SECTION] Pids and paths

namespace {

// Unscoped and 16 bits wide, so that the names can go directly into the pid parameters and path
// lists. The numbers end up in the file and are what a reader looks for.
enum Pid : uint16_t {
    kRootMetaDictionary = 0x0001,
    kRootHeader = 0x0002,
    kComponentDataDef = 0x0201,
    kComponentLength = 0x0202,
    kEventPosition = 0x0601,
    kEventComment = 0x0602,
    kOpGroupOperation = 0x0B01,
    kOpGroupInputs = 0x0B02,
    kOpGroupParameters = 0x0B03,
    kSequenceComponents = 0x1001,
    kSourceId = 0x1101,
    kSourceSlotId = 0x1102,
    kSourceClipStart = 0x1201,
    kTimecodeStart = 0x1501,
    kTimecodeFps = 0x1502,
    kTimecodeDrop = 0x1503,
    kTransitionOpGroup = 0x1801,
    kTransitionCutPoint = 0x1802,
    kControlPointValue = 0x1A02,
    kControlPointTime = 0x1A03,
    kDefId = 0x1B01,
    kDefName = 0x1B02,
    kDefDescription = 0x1B03,
    kContentMobs = 0x1901,
    kContentEssenceData = 0x1902,
    kOpDefDataDef = 0x1E01,
    kOpDefIsTimeWarp = 0x1E02,
    kOpDefNumberInputs = 0x1E07,
    kOpDefParameters = 0x1E09,
    kParamDefType = 0x1F01,
    kDictOperationDefs = 0x2603,
    kDictParameterDefs = 0x2604,
    kDictDataDefs = 0x2605,
    kDictInterpolationDefs = 0x2609,
    kDescriptorLocator = 0x2F01,
    kFileSampleRate = 0x3001,
    kFileLength = 0x3002,
    kWaveSummary = 0x3801,
    kHeaderByteOrder = 0x3B01,
    kHeaderLastModified = 0x3B02,
    kHeaderContent = 0x3B03,
    kHeaderDictionary = 0x3B04,
    kHeaderVersion = 0x3B05,
    kHeaderIdentifications = 0x3B06,
    kHeaderObjectModelVersion = 0x3B07,
    kHeaderOperationalPattern = 0x3B09,
    kIdCompany = 0x3C01,
    kIdProduct = 0x3C02,
    kIdProductVersion = 0x3C03,
    kIdProductVersionString = 0x3C04,
    kIdProductId = 0x3C05,
    kIdDate = 0x3C06,
    kIdToolkitVersion = 0x3C07,
    kIdPlatform = 0x3C08,
    kIdGeneration = 0x3C09,
    kEssenceDataMobId = 0x2701,
    kLocatorUrl = 0x4001,
    kMobId = 0x4401,
    kMobName = 0x4402,
    kMobSlots = 0x4403,
    kMobLastModified = 0x4404,
    kMobCreationTime = 0x4405,
    kMobUsageCode = 0x4408,
    kSourceMobDescriptor = 0x4701,
    kSlotId = 0x4801,
    kSlotName = 0x4802,
    kSlotSegment = 0x4803,
    kEventSlotEditRate = 0x4901,
    kTimelineEditRate = 0x4B01,
    kTimelineOrigin = 0x4B02,
    kParameterDefinition = 0x4C01,
    kConstantValue = 0x4D01,
    kVaryingInterpolation = 0x4E01,
    kVaryingPoints = 0x4E02,
    // Must stay equal to the matching pids in AAFModel.cpp, because parameter definitions refer to
    // type definitions that are written there.
    kMetaTypeDefinitions = 0x0004,
    kMetaIdentification = 0x0005,
};

// Each path lists the pids from the root down to the set that holds the targets; a weak reference
// is such a path plus a key. A path must agree with the set InsertDefinition is given for the same
// kind of definition.
const std::vector<uint16_t> kDataDefsPath = {kRootHeader, kHeaderDictionary, kDictDataDefs};
const std::vector<uint16_t> kOperationDefsPath = {kRootHeader, kHeaderDictionary, kDictOperationDefs};
const std::vector<uint16_t> kParameterDefsPath = {kRootHeader, kHeaderDictionary, kDictParameterDefs};
const std::vector<uint16_t> kInterpolationDefsPath = {kRootHeader, kHeaderDictionary, kDictInterpolationDefs};
// Leads into the MetaDictionary, which is filled only when saving. References along this path are
// therefore set before their target exists.
const std::vector<uint16_t> kTypeDefsPath = {kRootMetaDictionary, kMetaTypeDefinitions};

// The audio slots' ids leave out the timecode slot's.
constexpr uint32_t kTimecodeSlotId = 100;

// [SECTION] Small builders

std::vector<uint8_t> Key(const char* auidText)
{
    const auto b = AAFAuidBytes(AAFAuidFromText(auidText));
    return {b.begin(), b.end()};
}

// Marks the step failed and prints its line once per step failure.
bool Step(AAFWriterContext& context, bool ok, const char* step, const std::string& reason = "")
{
    // Hands `ok` back unchanged, so a call can sit inside a condition. Nothing here clears
    // `failed`; it stays set until OpenAAFFile resets the context.
    if (!ok) {
        if (reason.empty())
            std::printf("[AAF] %s FAILED\n", step);
        else
            std::printf("[AAF] %s FAILED: %s\n", step, reason.c_str());
        context.failed = true;
    }
    return ok;
}

// A name for a log line: quoted, control bytes shown as \xNN, at most 200 bytes of it.
std::string Quoted(const std::string& name)
{
    // The cut at 200 bytes comes before the escaping, so the printed text can be longer. A name of
    // 250 bytes shows its first 200, then three dots inside the closing quote.
    std::string q(1, '\'');
    q += PrintablePath(std::string_view(name).substr(0, 200));
    q += name.size() > 200 ? "...'" : "'";
    return q;
}

AAFObject* New(AAFWriterContext& context, const char* className)
{
    // The object belongs to the document, so the pointer is good only while `context.file` lives.
    return AAFNewObject(*context.file, AAFClassId(className));
}

// A component of class `className` with the data definition `dataDef` and length `length`.
AAFObject* NewComponent(AAFWriterContext& context, const char* className, const char* dataDef, int64_t length,
                        bool* ok)
{
    // The component is returned whatever `*ok` says, so the caller has to look at the flag. When
    // it is already false, no property is set.
    AAFObject* c = New(context, className);
    *ok = *ok && AAFSetWeak(*context.file, c, kComponentDataDef, kDataDefsPath, kDefId, Key(dataDef)) &&
          AAFSetInt64(c, kComponentLength, length);
    return c;
}

AAFObject* NewSequence(AAFWriterContext& context, bool* ok)
{
    // Starts at length 0 and grows through Append. Declaring the vector here gives a track without
    // clips its Components property all the same.
    AAFObject* s = NewComponent(context, "Sequence", kAAFDataDefSound, 0, ok);
    *ok = *ok && AAFDeclareStrongVector(s, kSequenceComponents, "Components");
    return s;
}

// Appends a component to a sequence and keeps the sequence's length: a transition overlaps its
// neighbours, so it takes its length back.
bool Append(AAFObject* sequence, AAFObject* component, int64_t length, bool transition)
{
    // Needs the 8-byte length that NewComponent stored. When that is missing, or the component
    // cannot be added, the length stays as it was.
    AAFProperty* len = sequence->Find(kComponentLength);
    if (!len || len->data.size() != 8 || !AAFAppendStrong(sequence, kSequenceComponents, "Components", component))
        return false;
    int64_t total = 0;
    std::memcpy(&total, len->data.data(), 8);
    // For a clip of 100 samples with a fade-in of 10, the sequence gets a filler of 10, a
    // transition of 10 and the clip: 10 - 10 + 100 = 100.
    total += transition ? -length : length;
    std::memcpy(len->data.data(), &total, 8);
    return true;
}

AAFObject* NewConstant(AAFWriterContext& context, const char* parameterDef, int32_t numerator, int32_t denominator,
                       bool* ok)
{
    AAFObject* v = New(context, "ConstantValue");
    // The value is stored with the id of its type in front. AAFWriteMetaDictionary reads that id
    // to include the Rational type.
    const auto value = AAFIndirectBytes(AAFAuidFromText(kAAFTypeIDRational), AAFRationalBytes(numerator, denominator));
    *ok = *ok && AAFSetAuid(v, kParameterDefinition, AAFAuidFromText(parameterDef)) &&
          AAFSetBytes(v, kConstantValue, value.data(), value.size());
    return v;
}

// A control point of a VaryingValue: `value` (a Rational) at `time` (a Rational of the segment's length).
AAFObject* NewControlPoint(AAFWriterContext& context, int32_t valueNumerator, int32_t valueDenominator,
                           int32_t timeNumerator, int32_t timeDenominator, bool* ok)
{
    AAFObject* point = New(context, "ControlPoint");
    // The value carries its type id like a constant's does; the time is a plain Rational.
    const auto value = AAFIndirectBytes(AAFAuidFromText(kAAFTypeIDRational),
                                        AAFRationalBytes(valueNumerator, valueDenominator));
    *ok = *ok && AAFSetBytes(point, kControlPointValue, value.data(), value.size()) &&
          AAFSetRational(point, kControlPointTime, timeNumerator, timeDenominator);
    return point;
}

// A VaryingValue of `parameterDef`, interpolated linearly, with no point yet.
AAFObject* NewLinearVarying(AAFWriterContext& context, const char* parameterDef, bool* ok)
{
    // Refers to the linear interpolation definition by key, so InterpolationDef must have
    // registered it by the time the file is saved.
    AAFObject* varying = New(context, "VaryingValue");
    *ok = *ok && AAFSetAuid(varying, kParameterDefinition, AAFAuidFromText(parameterDef)) &&
          AAFSetWeak(*context.file, varying, kVaryingInterpolation, kInterpolationDefsPath, kDefId,
                     Key(kAAFInterpolationDefLinear)) &&
          AAFDeclareStrongVector(varying, kVaryingPoints, "PointList");
    return varying;
}

// A Mono Audio Dissolve operation group of `length`, wrapped in a Transition. Its Level goes linearly from
// 0 to 1 over the transition (two control points), the dissolve every reader assumes.
AAFObject* NewDissolveTransition(AAFWriterContext& context, int64_t length, int64_t cutPoint, bool* ok)
{
    // The group gets no input segments. The neighbours of the transition in the sequence are its
    // two inputs, which is why a fade at the edge of a clip needs a filler beside it.
    AAFObject* group = NewComponent(context, "OperationGroup", kAAFDataDefSound, length, ok);
    AAFObject* level = NewLinearVarying(context, kAAFParameterDefLevel, ok);
    AAFObject* from = NewControlPoint(context, 0, 1, 0, 1, ok);
    AAFObject* to = NewControlPoint(context, 1, 1, 1, 1, ok);
    *ok = *ok && AAFAppendStrong(level, kVaryingPoints, "PointList", from) &&
          AAFAppendStrong(level, kVaryingPoints, "PointList", to);
    *ok = *ok &&
          AAFSetWeak(*context.file, group, kOpGroupOperation, kOperationDefsPath, kDefId,
                     Key(kAAFEffectMonoAudioDissolve)) &&
          AAFAppendStrong(group, kOpGroupParameters, "Parameters", level);
    // The cut point is where a plain cut would fall if a reader left the dissolve out, counted
    // from the start of the transition. Group and transition must have the same length.
    AAFObject* transition = NewComponent(context, "Transition", kAAFDataDefSound, length, ok);
    *ok = *ok && AAFSetStrong(transition, kTransitionOpGroup, "OperationGroup", group) &&
          AAFSetInt64(transition, kTransitionCutPoint, cutPoint);
    return transition;
}

bool NewMobId(AAFWriterContext& context, AAFMobId* id)
{
    // Twelve fixed bytes, one more fixed byte, three zeros, then 16 random bytes. Only the random
    // half tells two mobs apart, so a failing random source has to fail the step.
    static constexpr uint8_t kLabel[12] = {0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x0F, 0x00};
    id->fill(0);
    std::memcpy(id->data(), kLabel, 12);
    (*id)[12] = 0x13;
    return Step(context, RandomBytes(id->data() + 16, 16), "RandomBytes", "no random source for a mob id");
}

// A mob of class `className` named `name` with a fresh id, its times and an empty slot list.
AAFObject* NewMob(AAFWriterContext& context, const char* className, const std::string& name, AAFMobId* id, bool* ok)
{
    AAFObject* mob = New(context, className);
    // Read once, so that the creation time and the modification time of a new mob are equal.
    const auto now = AAFTimeStampNow();
    *ok = *ok && NewMobId(context, id) && AAFSetBytes(mob, kMobId, id->data(), id->size()) &&
          AAFSetString(mob, kMobName, name) && AAFDeclareStrongVector(mob, kMobSlots, "Slots") &&
          AAFSetBytes(mob, kMobLastModified, now.data(), now.size()) &&
          AAFSetBytes(mob, kMobCreationTime, now.data(), now.size());
    return mob;
}

bool AddMob(AAFWriterContext& context, AAFObject* mob, const AAFMobId& id)
{
    // The key must be the same id that NewMob stored in the mob, since source clips refer to mobs
    // by it.
    return AAFInsertStrongSet(context.content, kContentMobs, "Mobs", mob, kMobId, {id.begin(), id.end()});
}

AAFObject* NewTimelineSlot(AAFWriterContext& context, uint32_t slotId, const std::string& name, AAFObject* segment,
                           FrameRateFraction editRate, bool* ok)
{
    // The edit rate sets the unit for the lengths and positions inside the segment: samples for
    // audio slots, frames for the timecode slot.
    AAFObject* slot = New(context, "TimelineMobSlot");
    *ok = *ok && AAFSetUInt32(slot, kSlotId, slotId) && AAFSetString(slot, kSlotName, name) &&
          AAFSetStrong(slot, kSlotSegment, "Segment", segment) &&
          AAFSetRational(slot, kTimelineEditRate, editRate.numerator, editRate.denominator) &&
          AAFSetInt64(slot, kTimelineOrigin, 0);
    return slot;
}

// A slot counted in samples.
AAFObject* NewTimelineSlot(AAFWriterContext& context, uint32_t slotId, const std::string& name, AAFObject* segment,
                           int32_t sampleRate, bool* ok)
{
    return NewTimelineSlot(context, slotId, name, segment, FrameRateFraction{sampleRate, 1}, ok);
}

// A SourceClip playing slot `slotId` of mob `mobId` from `start`.
AAFObject* NewSourceClip(AAFWriterContext& context, int64_t length, const AAFMobId& mobId, uint32_t slotId,
                         int64_t start, bool* ok)
{
    // `start` is a position in the slot referred to. Nothing here checks that such a mob or slot
    // exists.
    AAFObject* clip = NewComponent(context, "SourceClip", kAAFDataDefSound, length, ok);
    *ok = *ok && AAFSetBytes(clip, kSourceId, mobId.data(), mobId.size()) && AAFSetUInt32(clip, kSourceSlotId, slotId) &&
          AAFSetInt64(clip, kSourceClipStart, start);
    return clip;
}

bool DefinitionPresent(const AAFObject* dictionary, uint16_t setPid, const char* id)
{
    // A dictionary set comes into being with its first insertion, so a missing set means that
    // nothing of this kind is registered yet.
    const AAFProperty* set = dictionary->Find(setPid);
    if (!set)
        return false;
    const auto key = Key(id);
    return std::find(set->keys.begin(), set->keys.end(), key) != set->keys.end();
}

// A definition object of the dictionary set `setPid`, with its id, name and description.
AAFObject* NewDefinition(AAFWriterContext& context, const char* className, const char* id, const char* name,
                         const char* description, bool* ok)
{
    AAFObject* def = New(context, className);
    *ok = *ok && AAFSetAuid(def, kDefId, AAFAuidFromText(id)) && AAFSetString(def, kDefName, name) &&
          AAFSetString(def, kDefDescription, description);
    return def;
}

bool InsertDefinition(AAFWriterContext& context, uint16_t setPid, const char* setName, AAFObject* def, const char* id)
{
    return AAFInsertStrongSet(context.dictionary, setPid, setName, def, kDefId, Key(id));
}

// Looks up a parameter definition, registering it with type Rational when the dictionary lacks it.
bool ParameterDef(AAFWriterContext& context, const char* id, const char* name, const char* description)
{
    // Makes repeated calls harmless: the set keeps a single entry for each id.
    if (DefinitionPresent(context.dictionary, kDictParameterDefs, id))
        return true;
    bool ok = true;
    AAFObject* def = NewDefinition(context, "ParameterDefinition", id, name, description, &ok);
    // The Rational type definition is not there yet. AAFWriteMetaDictionary finds this reference
    // later and adds the type because of it.
    ok = ok && AAFSetWeak(*context.file, def, kParamDefType, kTypeDefsPath, kMetaIdentification, Key(kAAFTypeIDRational)) &&
         InsertDefinition(context, kDictParameterDefs, "ParameterDefinitions", def, id);
    return Step(context, ok, "RegisterParameterDef", name);
}

bool OperationDef(AAFWriterContext& context, const char* id, const char* name, const char* description, int32_t inputs,
                  const char* parameterId)
{
    if (DefinitionPresent(context.dictionary, kDictOperationDefs, id))
        return true;
    bool ok = true;
    AAFObject* def = NewDefinition(context, "OperationDefinition", id, name, description, &ok);
    // The number of inputs is 2 for the dissolve, which joins two neighbours, and 1 for the gain,
    // which wraps a single segment.
    ok = ok && AAFSetWeak(*context.file, def, kOpDefDataDef, kDataDefsPath, kDefId, Key(kAAFDataDefSound)) &&
         AAFSetUInt8(def, kOpDefIsTimeWarp, 0) && AAFSetInt32(def, kOpDefNumberInputs, inputs);
    // A parameter that is not registered is left out without an error. Callers must therefore run
    // ParameterDef before OperationDef.
    if (ok && DefinitionPresent(context.dictionary, kDictParameterDefs, parameterId))
        ok = AAFInsertWeakSet(*context.file, def, kOpDefParameters, "ParametersDefined", kParameterDefsPath, kDefId,
                              Key(parameterId));
    ok = ok && InsertDefinition(context, kDictOperationDefs, "OperationDefinitions", def, id);
    return Step(context, ok, "RegisterOperationDef", name);
}

bool InterpolationDef(AAFWriterContext& context)
{
    if (DefinitionPresent(context.dictionary, kDictInterpolationDefs, kAAFInterpolationDefLinear))
        return true;
    bool ok = true;
    AAFObject* def = NewDefinition(context, "InterpolationDefinition", kAAFInterpolationDefLinear, "LinearInterp",
                                   "Linear interpolation", &ok);
    ok = ok && InsertDefinition(context, kDictInterpolationDefs, "InterpolationDefinitions", def,
                                kAAFInterpolationDefLinear);
    return Step(context, ok, "RegisterInterpolationDef", "LinearInterp");
}

void PutLE(uint8_t* out, uint32_t value, int bytes)
{
    // Low byte first; bytes above the given count are dropped. The value 24 in 2 bytes becomes 18
    // 00.
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::array<uint8_t, 44> AAFWaveSummary(int64_t frames, int32_t sampleRate)
{
    // Builds the 44 bytes of a WAVE header for PCM, one channel, 24 bits, so 3 bytes a frame.
    std::array<uint8_t, 44> h{};
    const int64_t bytes = std::max<int64_t>(frames, 0);
    // Compared before multiplying. 1431655765 frames give exactly 4294967295 bytes, the most the
    // field can hold, and longer essences keep that maximum. At 48000 Hz the limit lies a little
    // under 8.3 hours. A negative frame count was turned into 0 above.
    const uint32_t dataSize = bytes > int64_t(4294967295LL / 3) ? 4294967295u : static_cast<uint32_t>(bytes * 3);
    std::memcpy(&h[0], "RIFF", 4);
    // The 36 covers what follows this field ahead of the samples: 44 header bytes less the first
    // 8. With the data size at its limit the sum wraps to 35.
    PutLE(&h[4], dataSize + 36u, 4);  // wraps like the 32-bit field it is when the data size is at its limit
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    PutLE(&h[16], 16, 4);
    PutLE(&h[20], 1, 2);
    PutLE(&h[22], 1, 2);
    PutLE(&h[24], static_cast<uint32_t>(sampleRate), 4);
    // Bytes per second, 3 for each sample of the one channel: 48000 Hz gives 144000.
    PutLE(&h[28], static_cast<uint32_t>(sampleRate) * 3u, 4);
    PutLE(&h[32], 3, 2);
    PutLE(&h[34], 24, 2);
    std::memcpy(&h[36], "data", 4);
    PutLE(&h[40], dataSize, 4);
    return h;
}

uint16_t AAFTimecodeFps(double frameRate)
{
    const FrameRateFraction rate = AAFTimecodeEditRate(frameRate);
    const double exact = static_cast<double>(rate.numerator) / static_cast<double>(rate.denominator);
    // Rounds to the nearest whole rate, so 30000/1001 becomes 30 and 24000/1001 becomes 24. The
    // clamp keeps the value inside 16 bits and at least 1.
    return static_cast<uint16_t>(std::clamp(std::floor(exact + 0.5), 1.0, 65535.0));
}

FrameRateFraction AAFTimecodeEditRate(double frameRate) { return ExactFrameRate(frameRate); }

int64_t AAFTimecodeLength(int64_t samples, int32_t sampleRate, FrameRateFraction editRate)
{
    // An empty session or an unusable rate gives one frame, so the timecode never has length 0 and
    // the division below never meets a zero.
    if (samples < 1 || sampleRate < 1 || editRate.numerator < 1 || editRate.denominator < 1)
        return 1;
    using Wide = __int128;
    // Worked out in 128 bits because the product of a large sample count and a numerator such as
    // 30000 can pass 64 bits.
    const Wide scaled = Wide(samples) * editRate.numerator;
    const Wide per = Wide(sampleRate) * editRate.denominator;
    // Rounds up so that a last partial frame is covered. 48000 samples at 48000 Hz and 30000/1001
    // are 29.97 frames, which gives 30.
    return std::max<int64_t>(1, static_cast<int64_t>((scaled + per - 1) / per));
}

// [SECTION] File, header and dictionary

AAFFileDescriptor::AAFFileDescriptor(AAFFileDescriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }

AAFFileDescriptor& AAFFileDescriptor::operator=(AAFFileDescriptor&& other) noexcept
{
    // Without this test a move onto itself would close the descriptor and then keep the -1 that
    // Close left.
    if (this != &other) {
        // Any file this object still holds is closed before it takes over the other one.
        Close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

// The result of the close is lost here, so SaveSession calls Close itself where the error matters.
AAFFileDescriptor::~AAFFileDescriptor() { Close(); }

int AAFFileDescriptor::Close()
{
    // A second call, or one on a descriptor that was moved away, does nothing and counts as
    // success.
    if (fd < 0)
        return 0;
    const int result = ::close(fd);
    // Forgotten even when the close failed, because a second close of the same number could hit a
    // file opened in the meantime.
    fd = -1;
    return result == 0 ? 0 : errno;
}

bool OpenAAFFile(AAFWriterContext& context, const std::string& aafPath, int folder)
{
    // Starts from a fresh context: a descriptor left from an earlier run is closed, and its
    // `failed` flag, error and document are gone.
    context = AAFWriterContext{};
    context.path = aafPath;
    context.folder = folder;
    // A new file of our own: nothing that exists at the path (a file, a link) is opened or followed.
    const int fd = ::openat(folder, aafPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved first, since the calls that follow may change errno.
        context.error = errno;
        std::printf("[AAF] OpenNewModifyEx FAILED: %s path='%s'\n", std::strerror(errno), PrintablePath(aafPath).c_str());
        return false;
    }
    // The descriptor and `created` are set before anything else can fail. They tell the caller
    // that there is a file to close and remove; when openat fails, `created` stays false and
    // whatever was at the path is kept.
    context.descriptor.fd = fd;
    context.created = true;

    context.file = std::make_unique<AAFDocument>();
    AAFDocument& doc = *context.file;
    // The root comes first, as both top-level objects hang from it and all weak reference paths
    // start there.
    doc.root = AAFNewObject(doc, AAFAuidFromText(kAAFRootClassId));
    context.metaDictionary = New(context, "MetaDictionary");
    context.header = New(context, "Header");
    bool ok = AAFSetStrong(doc.root, kRootMetaDictionary, "MetaDictionary", context.metaDictionary) &&
              AAFSetStrong(doc.root, kRootHeader, "Header", context.header);

    const auto now = AAFTimeStampNow();
    const uint8_t version[2] = {1, 1};
    ok = ok && AAFSetInt16(context.header, kHeaderByteOrder, 0x4949) &&
         AAFSetBytes(context.header, kHeaderLastModified, now.data(), now.size());

    // The program that wrote the file.
    AAFObject* ident = New(context, "Identification");
    uint8_t productVersion[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};  // major 1, minor, tertiary, patch 0, release type 0
    AAFAuid generation;
    uint8_t random[16];
    ok = ok && Step(context, RandomBytes(random, sizeof random), "RandomBytes", "no random source");
    if (ok) {
        // The cast comes before the shift: a byte of 128 or more, promoted to int and shifted by
        // 24, would not fit. Assembling the fields this way also gives the same value on any byte
        // order.
        generation.d1 = uint32_t(random[0]) | uint32_t(random[1]) << 8 | uint32_t(random[2]) << 16 | uint32_t(random[3]) << 24;
        generation.d2 = static_cast<uint16_t>(random[4] | random[5] << 8);
        generation.d3 = static_cast<uint16_t>(random[6] | random[7] << 8);
        std::memcpy(generation.d4.data(), random + 8, 8);
    }
    ok = ok && AAFSetString(ident, kIdCompany, "Quorvane") && AAFSetString(ident, kIdProduct, "Quorvane") &&
         AAFSetBytes(ident, kIdProductVersion, productVersion, sizeof productVersion) &&
         AAFSetString(ident, kIdProductVersionString, ProjectSavedByText()) &&
         AAFSetAuid(ident, kIdProductId, AAFAuid{}) && AAFSetBytes(ident, kIdDate, now.data(), now.size()) &&
         AAFSetBytes(ident, kIdToolkitVersion, productVersion, sizeof productVersion) &&
         AAFSetString(ident, kIdPlatform, kAAFPlatform) && AAFSetAuid(ident, kIdGeneration, generation);

    // The content storage holds the mobs and an essence-data set, empty: every essence is an external file.
    context.content = New(context, "ContentStorage");
    context.dictionary = New(context, "Dictionary");
    // The empty EssenceData set has to be declared, because no insertion would ever create it. The
    // Mobs set and the dictionary's sets come with their first entry.
    ok = ok && AAFDeclareStrongSet(context.content, kContentEssenceData, "EssenceData", kEssenceDataMobId, 32) &&
         AAFSetStrong(context.header, kHeaderContent, "Content", context.content) &&
         AAFSetStrong(context.header, kHeaderDictionary, "Dictionary", context.dictionary) &&
         AAFSetBytes(context.header, kHeaderVersion, version, 2) &&
         AAFAppendStrong(context.header, kHeaderIdentifications, "IdentificationList", ident) &&
         AAFSetUInt32(context.header, kHeaderObjectModelVersion, 1) &&
         AAFSetAuid(context.header, kHeaderOperationalPattern, AAFAuidFromText(kAAFOpDefEditProtocol));
    if (!Step(context, ok, "OpenNewModifyEx", "cannot start the header"))
        return false;

    // Registered for every file, unlike the effect definitions, because NewComponent makes each
    // component refer to one of the two.
    context.soundDef = NewDefinition(context, "DataDefinition", kAAFDataDefSound, "Sound", "Sound data", &ok);
    context.timecodeDef = NewDefinition(context, "DataDefinition", kAAFDataDefTimecode, "Timecode", "Timecode data", &ok);
    ok = ok && InsertDefinition(context, kDictDataDefs, "DataDefinitions", context.soundDef, kAAFDataDefSound) &&
         InsertDefinition(context, kDictDataDefs, "DataDefinitions", context.timecodeDef, kAAFDataDefTimecode);
    return Step(context, ok, "LookupDataDef", "cannot register the Sound and Timecode data definitions");
}

// [SECTION] Source and master mobs

bool AddAAFSourceMob(AAFWriterContext& context, const std::string& essencePath, const std::string& essenceName,
                     int64_t essenceLength, int32_t sampleRate, AAFMobId* masterMobId, AAFObject** masterMob)
{
    // Builds the chain a reader follows to the audio: composition clip, master mob, source mob,
    // descriptor, locator with the file's URL.
    bool ok = true;
    AAFMobId sourceId{};
    AAFObject* sourceMob = NewMob(context, "SourceMob", essenceName, &sourceId, &ok);

    AAFObject* descriptor = New(context, "WAVEDescriptor");
    // Computed from the length and rate passed in, not read from the essence file. The essence has
    // to be 24-bit mono for the summary to describe it.
    const auto summary = AAFWaveSummary(essenceLength, sampleRate);
    AAFObject* locator = New(context, "NetworkLocator");
    ok = ok && AAFSetRational(descriptor, kFileSampleRate, sampleRate, 1) &&
         AAFSetInt64(descriptor, kFileLength, essenceLength) &&
         AAFSetBytes(descriptor, kWaveSummary, summary.data(), summary.size()) &&
         AAFSetString(locator, kLocatorUrl, FileUrlFromPath(essencePath)) &&
         AAFAppendStrong(descriptor, kDescriptorLocator, "Locator", locator) &&
         AAFSetStrong(sourceMob, kSourceMobDescriptor, "EssenceDescription", descriptor);

    // A nil mob id with slot 0 ends the chain of source references: the file has no earlier
    // source.
    const AAFMobId nil{};
    AAFObject* fileClip = NewSourceClip(context, essenceLength, nil, 0, 0, &ok);
    ok = ok && AAFAppendStrong(sourceMob, kMobSlots, "Slots", NewTimelineSlot(context, 1, "Audio", fileClip, sampleRate, &ok)) &&
         AddMob(context, sourceMob, sourceId);

    AAFMobId masterId{};
    AAFObject* master = NewMob(context, "MasterMob", essenceName, &masterId, &ok);
    // Slot 1 is the id given to the source mob's slot above. The composition counts on the same
    // number in the master mob, so the three places must change together.
    AAFObject* masterClip = NewSourceClip(context, essenceLength, sourceId, 1, 0, &ok);
    ok = ok && AAFAppendStrong(master, kMobSlots, "Slots", NewTimelineSlot(context, 1, "Audio", masterClip, sampleRate, &ok)) &&
         AddMob(context, master, masterId);
    // The id is handed out even when the step failed. Callers go by the return value or by
    // `context.failed`.
    if (masterMobId)
        *masterMobId = masterId;
    if (masterMob)
        *masterMob = ok ? master : nullptr;
    return ok || Step(context, false, "AddAAFSourceMob", Quoted(essenceName));
}

// [SECTION] Track plans

namespace {

// One clip of a track after its start was brought to 0 and its fades limited.
struct PlannedClip {
    // Sorting and splitting reorder the clips, so this index is what still leads to the right
    // master mob, gain and gain curve.
    size_t index = 0;  // entry of the clip lists
    int64_t start = 0;
    int64_t length = 0;
    // Where the clip starts to play in its essence, in samples.
    int64_t offset = 0;
    int64_t fadeIn = 0;
    int64_t fadeOut = 0;
};

struct TrackPlan {
    int32_t slot = 0;
    std::string name;
    std::vector<PlannedClip> clips;  // sorted by start; each overlaps at most its direct neighbours
};

template <typename T>
T At(const std::vector<T>& list, size_t i, T fallback)
{
    // Lets the optional lists be short or empty: a clip without an entry gets the fallback, such
    // as no fade or a gain of 1.
    return i < list.size() ? list[i] : fallback;
}

// Keeps the clips a sequence can hold and moves the others to `moved`: a clip that starts at or before the
// previous kept clip, ends inside it, or reaches back over the clip before it would need a transition
// longer than what it joins (and would push every later clip late).
void SplitTrack(std::vector<PlannedClip>& clips, std::vector<PlannedClip>& moved)
{
    // Expects the clips sorted by start. The first one always fits, so each call with clips in the
    // list keeps at least one.
    std::vector<PlannedClip> kept;
    for (const PlannedClip& c : clips) {
        bool fits = true;
        if (!kept.empty()) {
            const PlannedClip& p = kept.back();
            // After this test the clip starts later and ends later than the one before, so the
            // overlap of the two is shorter than either. LimitFades relies on that.
            if (c.start <= p.start || c.start + c.length <= p.start + p.length)
                fits = false;
            if (kept.size() >= 2) {
                const PlannedClip& q = kept[kept.size() - 2];
                // Allows an overlap with the direct neighbour only. With kept clips at 0-100 and
                // 50-150, a clip at 90-200 starts before the first has ended, so three would sound
                // at once and it is moved.
                if (c.start < q.start + q.length)
                    fits = false;
            }
        }
        (fits ? kept : moved).push_back(c);
    }
    clips.swap(kept);
}

// Fades of a planned track limited so that a fade and a crossfade never together exceed their clip.
void LimitFades(std::vector<PlannedClip>& clips)
{
    for (size_t i = 0; i < clips.size(); ++i) {
        PlannedClip& c = clips[i];
        const int64_t end = c.start + c.length;
        // The fade-in and the crossfade into the next clip both lie inside this clip, so together
        // they must fit its length. With a length of 100, a next clip overlapping the last 70 and
        // a fade-in of 50, the fade-in becomes 30. After SplitTrack an overlap is shorter than the
        // clip, so neither limit goes below 1.
        const int64_t overlapNext = (i + 1 < clips.size() && clips[i + 1].start < end) ? end - clips[i + 1].start : 0;
        const int64_t overlapPrev =
            (i > 0 && c.start < clips[i - 1].start + clips[i - 1].length) ? clips[i - 1].start + clips[i - 1].length - c.start : 0;
        c.fadeIn = std::min(c.fadeIn, c.length - overlapNext);
        c.fadeOut = std::min(c.fadeOut, c.length - overlapPrev);
    }
}

std::vector<TrackPlan> PlanTracks(const std::vector<int64_t>& starts, const std::vector<int64_t>& lengths,
                                  const std::vector<int64_t>& sourceOffsets, const std::vector<int32_t>& tracks,
                                  const std::vector<std::string>& trackNames, const std::vector<int32_t>& fadeIns,
                                  const std::vector<int32_t>& fadeOuts)
{
    std::map<int32_t, std::vector<PlannedClip>> byTrack;
    // Only entries present in all three lists make a clip; the other lists are optional here.
    const size_t n = std::min({starts.size(), lengths.size(), tracks.size()});
    for (size_t i = 0; i < n; ++i) {
        PlannedClip c;
        c.index = i;
        c.start = starts[i];
        c.length = lengths[i];
        c.offset = At<int64_t>(sourceOffsets, i, 0);
        // The track's entry is made before the clip is checked, so a track whose clips are all
        // dropped still gets a slot, with an empty sequence.
        std::vector<PlannedClip>& list = byTrack[tracks[i]];
        if (c.length <= 0)
            continue;
        // Cuts off the part before the session start and moves the source offset along with it.
        // Start -30, length 100 and offset 5 become start 0, length 70 and offset 35. A clip that
        // lies wholly before 0 is dropped.
        if (c.start < 0) {
            c.length += c.start;
            c.offset -= c.start;
            c.start = 0;
            if (c.length < 1)
                continue;
        }
        const int64_t fi = At<int32_t>(fadeIns, i, 0);
        const int64_t fo = At<int32_t>(fadeOuts, i, 0);
        // At most half the clip for each fade, so the two never meet. A clip of 1 sample gets
        // none, since 1 / 2 is 0.
        c.fadeIn = fi < 1 ? 0 : std::min(fi, c.length / 2);
        c.fadeOut = fo < 1 ? 0 : std::min(fo, c.length / 2);
        list.push_back(c);
    }

    std::vector<TrackPlan> plans;
    // The map is ordered by track number, so its last key is the highest one and the extra tracks
    // are numbered from there.
    int32_t nextExtraSlot = byTrack.empty() ? 0 : byTrack.rbegin()->first + 1;
    std::vector<std::pair<std::string, std::vector<PlannedClip>>> pending;  // base name and moved clips
    for (auto& [slot, clips] : byTrack) {
        TrackPlan plan;
        plan.slot = slot;
        const bool named = slot >= 0 && size_t(slot) < trackNames.size() && !trackNames[size_t(slot)].empty();
        // An unnamed track gets its number counted from 1, so slot 0 is "Track 1". The addition is
        // done in 64 bits because the highest 32-bit number plus 1 would overflow.
        plan.name = named ? trackNames[size_t(slot)] : "Track " + std::to_string(int64_t(slot) + 1);
        // Splitting and fade limiting both need this order. Being stable, the sort leaves clips
        // with the same start in list order, so the first listed stays and the later ones move.
        std::stable_sort(clips.begin(), clips.end(),
                         [](const PlannedClip& a, const PlannedClip& b) { return a.start < b.start; });
        std::vector<PlannedClip> moved;
        SplitTrack(clips, moved);
        // Run after the split, because moving clips away changes who the neighbours are.
        LimitFades(clips);
        plan.clips = std::move(clips);
        if (!moved.empty())
            pending.emplace_back(plan.name, std::move(moved));
        plans.push_back(std::move(plan));
    }
    // Clips that did not fit go to extra slots after the last, "<name> 2", then "<name> 3" and so on.
    for (size_t k = 0; k < pending.size(); ++k) {
        auto [base, clips] = pending[k];
        // Each round keeps at least one clip and passes the rest on, so the loop ends. What still
        // overlaps after "<name> 2" goes on to "<name> 3".
        for (int level = 2; !clips.empty(); ++level) {
            std::vector<PlannedClip> moved;
            SplitTrack(clips, moved);
            // The moved clips have new neighbours here, and their fades have not been limited yet.
            LimitFades(clips);
            TrackPlan plan;
            plan.slot = nextExtraSlot++;
            plan.name = base + " " + std::to_string(level);
            std::printf("[AAF] %zu overlapping clip(s) of '%s' moved to the extra track '%s'\n", clips.size(),
                        PrintablePath(base).c_str(), PrintablePath(plan.name).c_str());
            plan.clips = std::move(clips);
            plans.push_back(std::move(plan));
            clips = std::move(moved);
        }
    }
    return plans;
}

// Clip gain as the Part's rational: g × 85899344 + 0.5 in single precision, truncated, at most 2^31 - 1.
int32_t AmplitudeNumerator(float g)
{
    const float v = g * 85899344.0f + 0.5f;
    // As a float this bound is 2^31, the first value the cast could not hold. Written as a
    // negation, the test catches NaN too. A gain of 25 rounds up to 2^31 in single precision and
    // so gives 2147483647.
    if (!(v < 2147483647.0f))
        return 2147483647;
    return static_cast<int32_t>(v);
}

float SafeGain(float g)
{
    // NaN, infinite and negative gains count as no change. 0 is kept as silence, and gains above
    // 25 are held at 25, where AmplitudeNumerator reaches its limit.
    if (!std::isfinite(g) || g < 0.0f)
        return 1.0f;
    return std::min(g, 25.0f);
}

}  // namespace

// [SECTION] Composition

AAFObject* WriteAAFComposition(AAFWriterContext& context, const std::vector<AAFMobId>& masterMobIds,
                               const std::vector<int64_t>& starts, const std::vector<int64_t>& lengths,
                               const std::vector<int64_t>& sourceOffsets, const std::vector<int32_t>& tracks,
                               const std::vector<std::string>& trackNames, int32_t sampleRate,
                               const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                               const std::vector<AAFGainCurve>& gainCurves, const std::vector<float>& clipGains,
                               double frameRate)
{
    bool ok = true;
    AAFMobId compositionId{};
    AAFObject* composition = NewMob(context, "CompositionMob", "Quorvane Timeline", &compositionId, &ok);
    // The session's timeline is the file's top-level composition, as an edit-protocol file marks it.
    ok = ok && AAFSetAuid(composition, kMobUsageCode, AAFAuidFromText(kAAFUsageTopLevel));
    if (!Step(context, ok, "CreateInstance", "CompositionMob"))
        return nullptr;

    // Session length and the timecode slot.
    int64_t sessionLength = 0;
    // The session ends where the last clip ends. Cutting clips at 0 or moving them to extra tracks
    // does not shift their ends, so this can be worked out before the planning.
    const size_t n = std::min(starts.size(), lengths.size());
    for (size_t i = 0; i < n; ++i)
        sessionLength = std::max(sessionLength, starts[i] + lengths[i]);
    // A session without any length gets a timecode of one minute.
    if (sessionLength < 1)
        sessionLength = int64_t(sampleRate) * 60;
    // The timecode slot counts the project's frames (30000/1001 a second at 29.97) and labels them at the
    // nominal rate, so that a reader shows each position with the timecode the program shows.
    const FrameRateFraction editRate = AAFTimecodeEditRate(frameRate);
    const uint16_t fps = AAFTimecodeFps(frameRate);
    AAFObject* timecode =
        NewComponent(context, "Timecode", kAAFDataDefTimecode, AAFTimecodeLength(sessionLength, sampleRate, editRate), &ok);
    // The drop flag is 0 at every frame rate, so timecode labels are counted without gaps, also at
    // 29.97.
    ok = ok && AAFSetInt64(timecode, kTimecodeStart, 0) && AAFSetUInt16(timecode, kTimecodeFps, fps) &&
         AAFSetUInt8(timecode, kTimecodeDrop, 0) &&
         AAFAppendStrong(composition, kMobSlots, "Slots",
                         NewTimelineSlot(context, kTimecodeSlotId, "TC", timecode, editRate, &ok));
    if (!Step(context, ok, "AppendNewTimelineSlot", "TC"))
        return nullptr;

    // Planned before the definitions, because only the limited fades and the remaining overlaps
    // show whether a dissolve is needed.
    const std::vector<TrackPlan> plans = PlanTracks(starts, lengths, sourceOffsets, tracks, trackNames, fadeIns, fadeOuts);

    // Definitions, registered only when a clip uses them.
    bool dissolves = false;
    bool gains = false;
    bool curves = false;  // a curve's VaryingValue interpolates linearly, as a dissolve's Level does
    for (const TrackPlan& plan : plans) {
        // These tests must match the ones in the writing loop below. A group written there without
        // its definition registered here would refer to nothing.
        for (size_t i = 0; i < plan.clips.size(); ++i) {
            const PlannedClip& c = plan.clips[i];
            if (c.fadeIn > 0 || c.fadeOut > 0 ||
                (i + 1 < plan.clips.size() && plan.clips[i + 1].start < c.start + c.length))
                dissolves = true;
            // Gains within 0.001 of 1 count as unity and get no gain group, so 1.0005 is passed
            // over.
            const float g = SafeGain(At<float>(clipGains, c.index, 1.0f));
            const bool curve = c.index < gainCurves.size() && gainCurves[c.index].hasCurve;
            curves = curves || curve;
            gains = gains || curve || std::fabs(g - 1.0f) > 0.001f;
        }
    }
    if (dissolves) {
        ParameterDef(context, kAAFParameterDefLevel, "Level", "Dissolve level parameter");
        OperationDef(context, kAAFEffectMonoAudioDissolve, "Mono Audio Dissolve", "A mono audio dissolve", 2,
                     kAAFParameterDefLevel);
    }
    // Needed by both effects, as a gain curve and a dissolve's Level are each a VaryingValue.
    if (curves || dissolves)
        InterpolationDef(context);
    if (gains) {
        ParameterDef(context, kAAFParameterDefAmplitude, "Amplitude", "Gain amplitude parameter");
        OperationDef(context, kAAFEffectMonoAudioGain, "Mono Audio Gain", "A mono audio gain adjustment", 1,
                     kAAFParameterDefAmplitude);
    }
    // The results of the registrations above are not tested one by one; each failure has set this
    // flag through Step.
    if (context.failed)
        return nullptr;

    uint32_t nextSlotId = 1;
    for (const TrackPlan& plan : plans) {
        AAFObject* sequence = NewSequence(context, &ok);
        // Where the material laid down so far ends, in samples. The next gap is measured from
        // here.
        int64_t cursor = 0;
        // True when the clip before ended in a crossfade. That transition already joins the two,
        // so this clip gets neither a filler nor its own fade-in.
        bool previousOverlapped = false;
        for (size_t i = 0; i < plan.clips.size() && ok; ++i) {
            const PlannedClip& c = plan.clips[i];
            const int64_t end = c.start + c.length;
            const int64_t overlap =
                (i + 1 < plan.clips.size() && plan.clips[i + 1].start < end) ? end - plan.clips[i + 1].start : 0;
            if (!previousOverlapped) {
                // The filler is longer by the fade-in, which the transition then takes back. With
                // the cursor at 100, a start of 150 and a fade-in of 20, a filler of 70 less 20
                // puts the clip at 150.
                int64_t gap = c.start - cursor + c.fadeIn;
                if (c.fadeIn > 0 && gap < 1)
                    gap = 1;
                if (gap >= 1)
                    ok = ok && Append(sequence, NewComponent(context, "Filler", kAAFDataDefSound, gap, &ok), gap, false);
                // A cut point of 0 lies at the clip's start, so a reader that replaces the
                // dissolve by a cut still plays the clip from its beginning.
                if (c.fadeIn > 0)
                    ok = ok && Append(sequence, NewDissolveTransition(context, c.fadeIn, 0, &ok), c.fadeIn, true);
            }

            // The clip, inside its gain groups when it has clip gain.
            const AAFMobId& master = c.index < masterMobIds.size() ? masterMobIds[c.index] : AAFMobId{};
            // Slot 1 is the audio slot AddAAFSourceMob gives each master mob. The offset already
            // includes what was cut off before position 0.
            AAFObject* outer = NewSourceClip(context, c.length, master, 1, c.offset, &ok);
            const float g = SafeGain(At<float>(clipGains, c.index, 1.0f));
            const bool curve = c.index < gainCurves.size() && gainCurves[c.index].hasCurve;
            const bool constant = std::fabs(g - 1.0f) > 0.001f;
            // Clip gain and curve can both apply. The constant group goes inside and the curve's
            // group around it, so the two gains multiply.
            if (constant) {
                AAFObject* group = NewComponent(context, "OperationGroup", kAAFDataDefSound, c.length, &ok);
                ok = ok &&
                     AAFSetWeak(*context.file, group, kOpGroupOperation, kOperationDefsPath, kDefId,
                                Key(kAAFEffectMonoAudioGain)) &&
                     AAFAppendStrong(group, kOpGroupInputs, "InputSegments", outer) &&
                     AAFAppendStrong(group, kOpGroupParameters, "Parameters",
                                     NewConstant(context, kAAFParameterDefAmplitude, AmplitudeNumerator(g), 85899345, &ok));
                outer = group;
            }
            if (curve) {
                AAFObject* group = NewComponent(context, "OperationGroup", kAAFDataDefSound, c.length, &ok);
                AAFObject* varying = NewLinearVarying(context, kAAFParameterDefAmplitude, &ok);
                // The 64 points are spread evenly over the clip: point k lies at k/63, the first
                // at 0 and the last at exactly 1.
                for (int k = 0; k < 64 && ok; ++k) {
                    const float p = gainCurves[c.index].points[size_t(k)];
                    // Curve values are stored in thousandths: 0.5 gives 500.5, which the cast cuts
                    // to 500. A value that is not finite becomes 0.
                    const float scaled = std::isfinite(p) ? p * 1000.0f + 0.5f : 0.0f;
                    // The bounds are the largest floats on either side that fit a 32-bit integer.
                    // A bound of 2147483647 would round up to 2^31 and overflow in the cast.
                    const int32_t numerator =
                        static_cast<int32_t>(std::clamp(scaled, -2147483520.0f, 2147483520.0f));
                    AAFObject* point = NewControlPoint(context, numerator, 1000, k, 63, &ok);
                    ok = ok && AAFAppendStrong(varying, kVaryingPoints, "PointList", point);
                }
                ok = ok &&
                     AAFSetWeak(*context.file, group, kOpGroupOperation, kOperationDefsPath, kDefId,
                                Key(kAAFEffectMonoAudioGain)) &&
                     AAFAppendStrong(group, kOpGroupInputs, "InputSegments", outer) &&
                     AAFAppendStrong(group, kOpGroupParameters, "Parameters", varying);
                outer = group;
            }
            // Whatever wraps the clip has the clip's own length, so the position of later clips
            // does not depend on the gains.
            ok = ok && Append(sequence, outer, c.length, false);

            // A crossfade as long as the overlap, with its cut in the middle. Clips at 0-100 and
            // 80-200 give 100 - 20 + 120 = 200, so the second one starts at 80. The clip's own
            // fade-out is not written in this case.
            if (overlap > 0) {
                ok = ok && Append(sequence, NewDissolveTransition(context, overlap, overlap / 2, &ok), overlap, true);
                previousOverlapped = true;
            } else {
                previousOverlapped = false;
                // The transition takes the fade's length back and the filler after it restores it,
                // so the sequence still ends at the clip's end: 100 - 10 + 10 = 100. The filler
                // also gives the dissolve its second input. The cut point at the far end keeps the
                // clip whole when a reader cuts instead.
                if (c.fadeOut > 0) {
                    ok = ok &&
                         Append(sequence, NewDissolveTransition(context, c.fadeOut, c.fadeOut, &ok), c.fadeOut, true) &&
                         Append(sequence, NewComponent(context, "Filler", kAAFDataDefSound, c.fadeOut, &ok), c.fadeOut,
                                false);
                }
            }
            cursor = std::max(cursor, end);
        }
        // Slot ids start at 1 and step over the timecode slot: the 99th track gets 99 and the
        // 100th gets 101.
        if (nextSlotId == kTimecodeSlotId)
            ++nextSlotId;
        ok = ok && AAFAppendStrong(composition, kMobSlots, "Slots",
                                   NewTimelineSlot(context, nextSlotId++, plan.name, sequence, sampleRate, &ok));
        if (!ok) {
            Step(context, false, "AppendNewTimelineSlot", Quoted(plan.name));
            return nullptr;
        }
    }
    // Added last, so only a composition with all its tracks enters the content storage.
    if (!Step(context, AddMob(context, composition, compositionId), "AddMob", "Quorvane Timeline"))
        return nullptr;
    return composition;
}

// [SECTION] Markers

namespace {

std::vector<uint32_t> SlotIds(const AAFObject* mob)
{
    std::vector<uint32_t> ids;
    const AAFProperty* slots = mob->Find(kMobSlots);
    if (!slots)
        return ids;
    for (const AAFObject* slot : slots->objects) {
        const AAFProperty* id = slot->Find(kSlotId);
        // A slot without a proper 4-byte id is listed as 0, so the list is as long as the number
        // of slots. WriteAAFMarkers counts on that, and SaveSession sees two such slots as sharing
        // an id.
        uint32_t v = 0;
        if (id && id->data.size() == 4)
            std::memcpy(&v, id->data.data(), 4);
        ids.push_back(v);
    }
    return ids;
}

}  // namespace

bool WriteAAFMarkers(AAFWriterContext& context, AAFObject* compositionMob, const std::vector<AAFMarker>& markers,
                     int32_t sampleRate)
{
    if (!compositionMob)
        return Step(context, false, "WriteAAFMarkers", "no composition");
    bool ok = true;
    AAFObject* sequence = NewSequence(context, &ok);
    std::vector<const AAFMarker*> ordered;
    // Sorted through pointers, so the caller's list keeps its order; it must outlive this call.
    for (const AAFMarker& m : markers)
        ordered.push_back(&m);
    // Stable, so markers at the same position keep the order in which they were given.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const AAFMarker* a, const AAFMarker* b) { return a->position < b->position; });
    for (const AAFMarker* m : ordered) {
        // Markers before the session start are left out without failing the step.
        if (m->position < 0)
            continue;
        AAFObject* marker = NewComponent(context, "DescriptiveMarker", kAAFDataDefSound, 0, &ok);
        // A marker has length 0 and is placed by its own position property, so the sequence stays
        // at length 0 however many are added.
        ok = ok && AAFSetInt64(marker, kEventPosition, m->position) && AAFSetString(marker, kEventComment, m->comment) &&
             Append(sequence, marker, 0, false);
    }
    // Slot count + 1, or the next id after it that no slot has.
    const std::vector<uint32_t> used = SlotIds(compositionMob);
    // With tracks 1 and 2 and the timecode slot there are three slots, so the markers get 4. With
    // 98 tracks the count leads to 100, which the timecode slot holds, and the search goes on to
    // 101.
    uint32_t id = static_cast<uint32_t>(used.size()) + 1;
    while (std::find(used.begin(), used.end(), id) != used.end())
        ++id;
    AAFObject* slot = New(context, "EventMobSlot");
    // The edit rate is the sample rate over 1, so marker positions are counted in samples like the
    // clips.
    ok = ok && AAFSetUInt32(slot, kSlotId, id) && AAFSetStrong(slot, kSlotSegment, "Segment", sequence) &&
         AAFSetRational(slot, kEventSlotEditRate, sampleRate, 1) &&
         AAFAppendStrong(compositionMob, kMobSlots, "Slots", slot);
    return Step(context, ok, "AppendSlot", "markers");
}

// [SECTION] Session

namespace {

bool SaveSession(AAFWriterContext& context, AAFObject* composition)
{
    std::string error;
    if (!context.failed && composition) {
        const std::vector<uint32_t> ids = SlotIds(composition);
        // The set drops repeated ids, so it is smaller than the list when two slots share one.
        const std::set<uint32_t> unique(ids.begin(), ids.end());
        Step(context, unique.size() == ids.size(), "Save", "two slots of the composition share an id");
    }
    // Comes before the check of required properties, so that the definition objects it adds are
    // checked as well. Step takes the reason by reference and therefore sees the text that this
    // call puts into `error`.
    if (!context.failed)
        Step(context, AAFWriteMetaDictionary(*context.file, context.metaDictionary, &error), "Save", error);
    if (!context.failed)
        Step(context, AAFCheckRequiredProperties(*context.file, &error), "Save", error);
    // The first stage that writes to the descriptor. Everything before it works on the document in
    // memory, so a failed check leaves no partly written content.
    if (!context.failed) {
        int code = 0;
        if (!Step(context,
                  SaveAAFDocument(*context.file, context.descriptor.fd, context.path, AAFAuidFromText(kAAFRootClassId),
                                  AAFAuidFromText(kAAFFileKindAaf512Binary), &error, &code),
                  "Save", error))
            context.error = code;
    }
    if (!context.failed) {
        // Closed by hand because some file systems report a write error only now. Such an error
        // fails the save like any other.
        const int closeError = context.descriptor.Close();
        if (!Step(context, closeError == 0, "Close", closeError != 0 ? std::strerror(closeError) : ""))
            context.error = closeError;
    }
    // Also reached when an earlier stage failed, which is why this function is called even then.
    // Close does nothing if the file is closed already, and only a file this run created is
    // removed.
    if (context.failed) {
        context.descriptor.Close();
        if (context.created)
            ::unlinkat(context.folder, context.path.c_str(), 0);
        return false;
    }
    return true;
}

// What the list forms share: the lists checked, the file opened, a pair of mobs per clip (per distinct
// essence path when `shareByPath`), the composition, the markers and the save.
bool WriteSessionFromLists(const std::string& aafPath, const std::vector<std::string>& essencePaths,
                           const std::vector<std::string>& essenceNames, const std::vector<int64_t>& starts,
                           const std::vector<int64_t>& lengths, const std::vector<int64_t>& sourceOffsets,
                           const std::vector<int64_t>& essenceLengths, const std::vector<int32_t>& tracks,
                           const std::vector<std::string>& trackNames, int32_t sampleRate,
                           const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                           const std::vector<AAFMarker>& markers, const std::vector<AAFGainCurve>& gainCurves,
                           const std::vector<float>& clipGains, double frameRate, bool shareByPath, int* error,
                           int folder)
{
    int ignored = 0;
    int& errorOut = error != nullptr ? *error : ignored;
    // Set to 0 first. A false result with a 0 here means that the failure came without a system
    // error code.
    errorOut = 0;
    const size_t n = essencePaths.size();
    // Only the lists every clip needs are checked. Fades, gains, curves and track names may be
    // shorter and fall back to defaults.
    if (essenceNames.size() < n || starts.size() < n || lengths.size() < n || essenceLengths.size() < n ||
        tracks.size() < n || sourceOffsets.size() < n) {
        std::printf("[AAF] WriteAAFSession FAILED: the clip lists differ in length\n");
        return false;
    }
    AAFWriterContext context;
    if (!OpenAAFFile(context, aafPath, folder)) {
        // Whatever holds the path is not ours: it stays. A file this call created goes again.
        context.descriptor.Close();
        if (context.created)
            ::unlinkat(folder, aafPath.c_str(), 0);
        errorOut = context.error;
        return false;
    }
    std::vector<AAFMobId> masterIds(n);
    std::map<std::string, size_t> firstWithPath;
    for (size_t i = 0; i < n && !context.failed; ++i) {
        // For the paths a, b, a, the third clip finds entry 0 and takes its master id. The shared
        // mobs carry the name and essence length of the first clip with that path, so clips
        // sharing a path should agree on both.
        if (shareByPath) {
            const auto [it, added] = firstWithPath.emplace(essencePaths[i], i);
            if (!added) {
                masterIds[i] = masterIds[it->second];
                continue;
            }
        }
        // The result can be ignored, because a failure sets `context.failed` and ends the loop.
        AddAAFSourceMob(context, essencePaths[i], essenceNames[i], essenceLengths[i], sampleRate, &masterIds[i], nullptr);
    }
    AAFObject* composition = nullptr;
    if (!context.failed)
        composition = WriteAAFComposition(context, masterIds, starts, lengths, sourceOffsets, tracks, trackNames,
                                          sampleRate, fadeIns, fadeOuts, gainCurves, clipGains, frameRate);
    // A session without markers gets no marker slot at all. A failure in here is picked up by
    // SaveSession through the context.
    if (composition && !markers.empty())
        WriteAAFMarkers(context, composition, markers, sampleRate);
    // Called on every way out after the file was opened: it either finishes the file or closes and
    // removes it.
    const bool saved = SaveSession(context, composition);
    errorOut = saved ? 0 : context.error;
    return saved;
}

}  // namespace

bool WriteAAFSession(const std::string& aafPath, const std::vector<std::string>& essencePaths,
                     const std::vector<std::string>& essenceNames, const std::vector<int64_t>& starts,
                     const std::vector<int64_t>& lengths, const std::vector<int64_t>& sourceOffsets,
                     const std::vector<int64_t>& essenceLengths, const std::vector<int32_t>& tracks,
                     const std::vector<std::string>& trackNames, int32_t sampleRate,
                     const std::vector<int32_t>& fadeIns, const std::vector<int32_t>& fadeOuts,
                     const std::vector<AAFMarker>& markers, const std::vector<AAFGainCurve>& gainCurves,
                     const std::vector<float>& clipGains, double frameRate, int* error, int folder)
{
    // Sharing is on in this form, so several clips cut from one file refer to a single pair of
    // mobs.
    return WriteSessionFromLists(aafPath, essencePaths, essenceNames, starts, lengths, sourceOffsets, essenceLengths,
                                 tracks, trackNames, sampleRate, fadeIns, fadeOuts, markers, gainCurves, clipGains,
                                 frameRate, true, error, folder);
}

bool WriteAAFSession(const std::string& aafPath, const std::vector<std::string>& essencePaths,
                     const std::vector<std::string>& essenceNames, const std::vector<int64_t>& starts,
                     const std::vector<int64_t>& lengths, const std::vector<int64_t>& essenceLengths,
                     const std::vector<int32_t>& tracks, const std::vector<std::string>& trackNames,
                     int32_t sampleRate, const std::vector<AAFMarker>& markers,
                     const std::vector<AAFGainCurve>& gainCurves, const std::vector<float>& clipGains,
                     double frameRate, int* error, int folder)
{
    // Every clip its own mobs, played from the essence's start, without fades.
    return WriteSessionFromLists(aafPath, essencePaths, essenceNames, starts, lengths,
                                 std::vector<int64_t>(essencePaths.size(), 0), essenceLengths, tracks, trackNames,
                                 sampleRate, {}, {}, markers, gainCurves, clipGains, frameRate, false, error, folder);
}

bool WriteAAFSession(const std::string& aafPath, const AAFClipList& clips, const std::vector<std::string>& trackNames,
                     int32_t sampleRate, const std::vector<AAFMarker>& markers, double frameRate, int* error,
                     int folder)
{
    // Only unpacks the clip list, so clips passed this way share mobs by path as well.
    return WriteAAFSession(aafPath, clips.essencePaths, clips.essenceNames, clips.starts, clips.lengths,
                           clips.sourceOffsets, clips.essenceLengths, clips.tracks, trackNames, sampleRate,
                           clips.fadeIns, clips.fadeOuts, markers, clips.gainCurves, clips.clipGains, frameRate,
                           error, folder);
}
