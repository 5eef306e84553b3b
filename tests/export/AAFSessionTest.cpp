// The AAF session writer's files read back through the test tree's own AAF reader
// (tests/export/tools/aaf_session_reader.py, Python with python3-olefile): mobs, slots, sequences,
// transitions, gains, markers and definitions, from clip lists made here.

#include "export/AAFClipList.h"
#include "export/BroadcastWav.h"
#include "export/aaf/AAFSession.h"
#include "export/aaf/AAFText.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "model/Json.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"

namespace {

// Every start, length, offset, fade and marker position in these tests counts samples at this
// rate, so 48000 is one second and 4800 is 100 ms.
constexpr int32_t kRate = 48000;

std::string Text(const JsonValue& node) { return std::string(node.text()); }
int64_t Int(const JsonValue& node) { return static_cast<int64_t>(node.number()); }
// Returns a reference into the document. Code below keeps pointers to such nodes, so the JsonValue
// from ReadSession must outlive every SlotView, mob pointer and parameter list taken from it.
const JsonValue& Get(const JsonValue& node, std::string_view key) { return JsonObjectGet(node, key); }

// The session as the reader prints it; fails the test when the reader refuses the file, or when mediainfo
// does not take it for an AAF file.
JsonValue ReadSession(const std::string& path)
{
    // The path stands in single quotes so that the shell keeps its spaces; it must contain no
    // single quote itself. Standard error is merged in so that a failed run shows its message in
    // the test output.
    const std::string info = CommandOutput("mediainfo '" + path + "' 2>&1");
    EXPECT_NE(info.find("Format                                   : AAF"), std::string::npos) << info;
    // Unlike the mediainfo call, standard error is not merged here, because the reader's output is
    // parsed as JSON and a stray message in it would spoil the document. QV_AAF_READER is a string
    // macro with the path of the script.
    const std::string out = CommandOutput(std::string("/usr/bin/python3 '") + QV_AAF_READER + "' '" + path + "'");
    JsonValue doc = JsonParseDocument(out);
    // EXPECT and not ASSERT, since a function that returns a value cannot use the ASSERT macros.
    // The caller therefore still receives the document after a failure.
    EXPECT_EQ(doc.type(), JsonValue::Object) << "the reader refused " << path << "\n" << out;
    return doc;
}

// One clip of a test session.
struct Clip {
    // The defaults let a case name just what it tests, but the order is fixed: start, length,
    // offset, track, fade-in, fade-out, gain, curve, path. So {0, 1000, 0, 0, 0, 5, 1.0f, 0.5f} is
    // a clip on track 0 with a fade-out of 5 samples, gain 1 and a curve of 0.5.
    Clip(int64_t start_, int64_t length_, int64_t offset_ = 0, int32_t track_ = 0, int32_t fadeIn_ = 0,
         int32_t fadeOut_ = 0, float gain_ = 1.0f, float curve_ = -1.0f, std::string path_ = {})
        : start(start_), length(length_), offset(offset_), track(track_), fadeIn(fadeIn_), fadeOut(fadeOut_),
          gain(gain_), curve(curve_), path(std::move(path_))
    {
    }
    // May be negative: a clip that begins before the timeline does is trimmed by the writer, or
    // left out if it also ends there.
    int64_t start;
    int64_t length;
    // Samples skipped at the head of the essence before the clip begins.
    int64_t offset;
    int32_t track;
    int32_t fadeIn;
    int32_t fadeOut;
    float gain;
    float curve;       // every point of the gain curve; negative: no curve
    std::string path;  // empty: a file of its own
};

// Clip number i gets the name "c<i>", which ends up as the name of its mobs. Describe shows that
// name and ExpectClipsInPlace turns it back into an index, so the naming must stay in step with
// both.
AAFClipList MakeList(const std::vector<Clip>& clips)
{
    AAFClipList list;
    for (size_t i = 0; i < clips.size(); ++i) {
        const Clip& c = clips[i];
        AAFGainCurve curve;
        // Zero is a real curve value (silence), which is why only a negative number means no
        // curve.
        if (c.curve >= 0.0f) {
            curve.hasCurve = 1;
            curve.points.fill(c.curve);
        }
        // Paths made here differ per clip, so each clip gets mobs of its own; giving two clips the
        // same path makes them share. No file needs to exist there: the writer is expected to
        // succeed without one.
        const std::string path = c.path.empty() ? "/s/c" + std::to_string(i) + ".wav" : c.path;
        // The essence is made 10 samples longer than offset plus length, so a clip with offset 5
        // and length 1000 has a file of 1015. The clip thus ends before its file does, and a
        // mix-up of the two lengths shows.
        list.Add(path, "c" + std::to_string(i), c.start, c.length, c.offset, c.length + c.offset + 10, c.track,
                 c.fadeIn, c.fadeOut, curve, c.gain);
    }
    return list;
}

// Gives the first mob of the kind, or null when there is none. The pointer is into the document,
// so the document must stay alive while it is used.
const JsonValue* FindMob(const JsonValue& doc, const std::string& kind)
{
    for (const JsonValue& m : Get(doc, "mobs").elements())
        if (Text(Get(m, "kind")) == kind) return &m;
    return nullptr;
}

// Master mob id -> the name of its essence ("c<i>").
std::map<std::string, std::string> MasterNames(const JsonValue& doc)
{
    std::map<std::string, std::string> names;
    // Keyed by id because that is what a SourceClip on the timeline refers to; the name is found
    // on the master mob alone.
    for (const JsonValue& m : Get(doc, "mobs").elements())
        if (Text(Get(m, "kind")) == "MasterMob") names[Text(Get(m, "id"))] = Text(Get(m, "name"));
    return names;
}

// Puts one timeline component into a short line that the expected lists can hold, such as "Filler
// 2000", "c1 500 from 0" or "Transition 200 cut 100 Mono Audio Dissolve". A gain group wraps what
// it holds: "Mono Audio Gain(c0 1000 from 0)". A kind not handled here comes out as its bare name,
// so it still shows up in a failed comparison.
std::string Describe(const JsonValue& c, const std::map<std::string, std::string>& masters)
{
    const std::string kind = Text(Get(c, "kind"));
    const std::string len = std::to_string(Int(Get(c, "length")));
    if (kind == "Filler") return "Filler " + len;
    if (kind == "Transition")
        return "Transition " + len + " cut " + std::to_string(Int(Get(c, "cutPoint"))) + " " +
               Text(Get(Get(c, "operationGroup"), "operation"));
    if (kind == "SourceClip") {
        // A source id that matches no master mob becomes "?", so a broken reference appears as a
        // readable mismatch and does not throw.
        auto it = masters.find(Text(Get(c, "sourceId")));
        return (it == masters.end() ? std::string("?") : it->second) + " " + len + " from " +
               std::to_string(Int(Get(c, "start")));
    }
    if (kind == "OperationGroup") {
        std::string inner;
        // Recursion follows nested groups, which is how a constant gain inside a curve reads as
        // "Mono Audio Gain(Mono Audio Gain(c5 1000 from 0))". Several inputs would be joined
        // without a separator.
        for (const JsonValue& in : Get(c, "inputs").elements()) inner += Describe(in, masters);
        return Text(Get(c, "operation")) + "(" + inner + ")";
    }
    return kind;
}

// One slot of the composition, flattened for comparison. The strings and numbers are copies, but
// segment points into the document the view was made from.
struct SlotView {
    std::string kind;
    int64_t id = 0;
    std::string name;
    std::vector<std::string> components;
    std::vector<int64_t> positions;
    const JsonValue* segment = nullptr;
    int64_t rateNumerator = 0;  // the slot's edit rate
    int64_t rateDenominator = 0;
};

// Keeps the slots in file order, and tests rely on that: the timecode slot comes first, the audio
// slots follow from index 1, and a marker slot comes last. Without a composition it records a
// failure and returns an empty list.
std::vector<SlotView> CompositionSlots(const JsonValue& doc)
{
    std::vector<SlotView> slots;
    const JsonValue* comp = FindMob(doc, "CompositionMob");
    if (!comp) {
        ADD_FAILURE() << "no CompositionMob";
        return slots;
    }
    const auto masters = MasterNames(doc);
    for (const JsonValue& s : Get(*comp, "slots").elements()) {
        SlotView v;
        v.kind = Text(Get(s, "kind"));
        v.id = Int(Get(s, "id"));
        v.name = Text(Get(s, "name"));
        v.segment = &Get(s, "segment");
        for (const JsonValue& c : Get(*v.segment, "components").elements()) {
            // The description and the position are pushed together, so the same index in both
            // lists means the same component.
            v.components.push_back(Describe(c, masters));
            v.positions.push_back(Int(Get(c, "at")));
        }
        // The reader gives the edit rate as a pair, numerator first; 29.97 frames per second
        // arrives as 30000 and 1001.
        v.rateNumerator = Int(Get(s, "editRate").elements()[0]);
        v.rateDenominator = Int(Get(s, "editRate").elements()[1]);
        // Every slot but the timecode's counts samples.
        if (v.name != "TC") {
            // These checks run for every test that looks at slots, so a wrong edit rate on an
            // audio or marker slot is caught without a test of its own.
            EXPECT_EQ(v.rateNumerator, kRate) << v.name;
            EXPECT_EQ(v.rateDenominator, 1) << v.name;
        }
        slots.push_back(std::move(v));
    }
    return slots;
}

// Every clip (alone or inside its gain groups) starts on the timeline where the clip list put it (after
// a negative start is brought to 0).
void ExpectClipsInPlace(const JsonValue& doc, const std::vector<Clip>& clips)
{
    const auto masters = MasterNames(doc);
    int found = 0;
    for (const SlotView& s : CompositionSlots(doc)) {
        // Markers sit in an event slot and the timecode has no clips, so just the audio slots are
        // searched.
        if (s.kind != "TimelineMobSlot" || s.name == "TC") continue;
        const auto comps = Get(*s.segment, "components").elements();
        for (size_t i = 0; i < comps.size(); ++i) {
            // The clip can lie below one or two gain groups, so the walk goes down the first
            // inputs until it meets something that is no group. Fillers and transitions end the
            // walk at once and are skipped.
            const JsonValue* c = &comps[i];
            while (Text(Get(*c, "kind")) == "OperationGroup") c = &Get(*c, "inputs").elements()[0];
            if (Text(Get(*c, "kind")) != "SourceClip") continue;
            // at() throws for an unknown source id, which fails the test on the spot.
            const std::string name = masters.at(Text(Get(*c, "sourceId")));
            // "c12" loses its first letter and becomes index 12. This works only while every clip
            // has a path of its own: clips that share a path share the name of the first one and
            // would be compared with that one's start.
            const Clip& clip = clips.at(std::stoul(name.substr(1)));
            // The position is read from the outermost component, because that is what lies on the
            // track. A clip starting at -100 is expected at 0.
            EXPECT_EQ(Int(Get(comps[i], "at")), std::max<int64_t>(clip.start, 0)) << name << " in " << s.name;
            ++found;
        }
    }
    // Without this, a composition that lost all its clips would pass, since the loop would have
    // nothing to compare. Clips left out on purpose are not counted as missing.
    EXPECT_GT(found, 0);
}

// Writes to the same file name in the given folder, and the writer refuses a path that exists.
// Each call therefore needs a fresh TempDir, which is why the tests make one per case.
JsonValue WriteAndRead(const TempDir& dir, const std::vector<Clip>& clips, const std::vector<AAFMarker>& markers = {},
                       const std::vector<std::string>& names = {}, double frameRate = 25.0)
{
    const std::string path = dir.path() + "/s.aaf";
    EXPECT_TRUE(WriteAAFSession(path, MakeList(clips), names, kRate, markers, frameRate));
    return ReadSession(path);
}

// [SECTION] Track layouts

struct LayoutCase {
    const char* name;
    std::vector<Clip> clips;
    // Written as Describe prints them, one inner list per expected audio slot.
    std::vector<std::vector<std::string>> tracks;  // components of each audio slot in order
    std::vector<std::string> trackNames;           // names of those slots
};

// A transition overlaps both its neighbours, so a position is the sum of the lengths before it
// minus the transitions. In the fade-in and fade-out case, filler 48480 minus 480 puts the clip at
// 48000; it ends at 52000, the 960 transition goes back to 51040, and the last filler of 960
// brings the track to 52000 again.
std::vector<LayoutCase> LayoutCases()
{
    // A fade-in has cut point 0, a fade-out has its full length and a crossfade has half. A fade
    // is limited to half its clip (600 becomes 500 of 1000) and to what a crossfade leaves: with
    // 800 of 1000 samples crossfaded, a fade-in of 500 shrinks to 200. A clip at 950 that would
    // overlap both the one ending at 1000 and the one starting at 900 moves to an extra track,
    // named after its own with a number added.
    return {
        {"negative start trimmed", {{-100, 1000, 0}}, {{"c0 900 from 100"}}, {"Track 1"}},
        {"wholly before zero left out", {{-1000, 1000, 0}, {2000, 500}}, {{"Filler 2000", "c1 500 from 0"}}, {"Track 1"}},
        {"fade-in limited to half the clip", {{0, 1000, 0, 0, 600}},
         {{"Filler 500", "Transition 500 cut 0 Mono Audio Dissolve", "c0 1000 from 0"}}, {"Track 1"}},
        {"crossfade", {{0, 1000}, {800, 1000}},
         {{"c0 1000 from 0", "Transition 200 cut 100 Mono Audio Dissolve", "c1 1000 from 0"}}, {"Track 1"}},
        {"fade-in and fade-out", {{48000, 4000, 0, 0, 480, 960}},
         {{"Filler 48480", "Transition 480 cut 0 Mono Audio Dissolve", "c0 4000 from 0",
           "Transition 960 cut 960 Mono Audio Dissolve", "Filler 960"}},
         {"Track 1"}},
        {"equal starts go to an extra track", {{0, 1000}, {0, 1000}, {2000, 500}},
         {{"c0 1000 from 0", "Filler 1000", "c2 500 from 0"}, {"c1 1000 from 0"}}, {"Track 1", "Track 1 2"}},
        {"contained clip goes to an extra track", {{0, 1000}, {200, 300}, {1500, 100}},
         {{"c0 1000 from 0", "Filler 500", "c2 100 from 0"}, {"Filler 200", "c1 300 from 0"}}, {"Track 1", "Track 1 2"}},
        {"clip over two others", {{0, 1000}, {900, 1000}, {950, 1000}},
         {{"c0 1000 from 0", "Transition 100 cut 50 Mono Audio Dissolve", "c1 1000 from 0"},
          {"Filler 950", "c2 1000 from 0"}},
         {"Track 1", "Track 1 2"}},
        {"fade-in and crossfade within the clip", {{0, 1000, 0, 0, 500}, {200, 1000}},
         {{"Filler 200", "Transition 200 cut 0 Mono Audio Dissolve", "c0 1000 from 0",
           "Transition 800 cut 400 Mono Audio Dissolve", "c1 1000 from 0"}},
         {"Track 1"}},
        {"three clips at one start", {{0, 100}, {0, 100}, {0, 100}},
         {{"c0 100 from 0"}, {"c1 100 from 0"}, {"c2 100 from 0"}}, {"Track 1", "Track 1 2", "Track 1 3"}},
    };
}

TEST(AAFSessionTest, TrackLayoutsReadBack)
{
    for (const LayoutCase& tc : LayoutCases()) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const JsonValue doc = WriteAndRead(dir, tc.clips);
        std::vector<SlotView> audio;
        // The views can be moved out because the loop keeps the temporary vector alive, and their
        // segment pointers refer to doc and not to that vector.
        for (SlotView& s : CompositionSlots(doc))
            if (s.kind == "TimelineMobSlot" && s.name != "TC") audio.push_back(std::move(s));
        // Must be an ASSERT: the loop below indexes the expected lists by the slots found, and a
        // surplus slot would read past their end.
        ASSERT_EQ(audio.size(), tc.tracks.size());
        for (size_t t = 0; t < audio.size(); ++t) {
            EXPECT_EQ(audio[t].components, tc.tracks[t]) << "track " << t;
            EXPECT_EQ(audio[t].name, tc.trackNames[t]);
        }
        // The strings above hold lengths and offsets but no positions, so the places on the
        // timeline are checked separately.
        ExpectClipsInPlace(doc, tc.clips);
    }
}

// [SECTION] Definitions

TEST(AAFSessionTest, DefinitionsRegisteredOnlyWhenUsed)
{
    // The sets hold exactly what a session may register, so a definition too many fails as surely
    // as one too few.
    struct Case {
        const char* name;
        std::vector<Clip> clips;
        std::set<std::string> operations;
        std::set<std::string> parameters;
        size_t interpolations;
    };
    // A gain of 1.0005 is near enough to 1 to be written as no gain at all, so the plain case
    // registers nothing. A constant gain needs no interpolation because it has a single value;
    // fades and curves vary over time and share one linear interpolation, hence 1 and not 2 in the
    // last case.
    const std::vector<Case> cases = {
        {"plain", {{0, 1000}, {2000, 1000, 0, 0, 0, 0, 1.0005f}}, {}, {}, 0},
        {"fade", {{0, 1000, 0, 0, 10}}, {"Mono Audio Dissolve"}, {"Level"}, 1},
        {"crossfade only", {{0, 1000}, {900, 1000}}, {"Mono Audio Dissolve"}, {"Level"}, 1},
        {"constant gain", {{0, 1000, 0, 0, 0, 0, 0.5f}}, {"Mono Audio Gain"}, {"Amplitude"}, 0},
        {"curve and fade", {{0, 1000, 0, 0, 0, 5, 1.0f, 0.5f}}, {"Mono Audio Gain", "Mono Audio Dissolve"},
         {"Amplitude", "Level"}, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        const JsonValue doc = WriteAndRead(dir, tc.clips);
        std::set<std::string> ops, params;
        for (const JsonValue& d : Get(doc, "operationDefinitions").elements()) {
            ops.insert(Text(Get(d, "name")));
            // Whatever is not the dissolve is held against the gain's values, so an unexpected
            // third operation fails on its id and description as well as in the set below.
            const bool dissolve = Text(Get(d, "name")) == "Mono Audio Dissolve";
            EXPECT_EQ(Text(Get(d, "id")), dissolve ? kAAFEffectMonoAudioDissolve : kAAFEffectMonoAudioGain);
            EXPECT_EQ(Text(Get(d, "description")), dissolve ? "A mono audio dissolve" : "A mono audio gain adjustment");
            // A dissolve mixes the outgoing and the incoming side, while a gain works on one
            // input.
            EXPECT_EQ(Int(Get(d, "inputs")), dissolve ? 2 : 1);
            EXPECT_EQ(Int(Get(d, "timeWarp")), 0);
            EXPECT_EQ(Text(Get(d, "dataDef")), "Sound");
            // Stops before the next line would index an empty list.
            ASSERT_EQ(Get(d, "parameters").elements().size(), 1u);
            EXPECT_EQ(Text(Get(d, "parameters").elements()[0]), dissolve ? "Level" : "Amplitude");
        }
        for (const JsonValue& d : Get(doc, "parameterDefinitions").elements()) {
            params.insert(Text(Get(d, "name")));
            const bool level = Text(Get(d, "name")) == "Level";
            EXPECT_EQ(Text(Get(d, "id")), level ? kAAFParameterDefLevel : kAAFParameterDefAmplitude);
            EXPECT_EQ(Text(Get(d, "description")), level ? "Dissolve level parameter" : "Gain amplitude parameter");
            EXPECT_EQ(Text(Get(d, "type")), "Rational");
        }
        // Sets ignore the order in the file, but they also merge duplicates, so a definition
        // registered twice would not be seen here.
        EXPECT_EQ(ops, tc.operations);
        EXPECT_EQ(params, tc.parameters);
        const auto interps = Get(doc, "interpolationDefinitions").elements();
        ASSERT_EQ(interps.size(), tc.interpolations);
        if (!interps.empty()) {
            EXPECT_EQ(Text(Get(interps[0], "id")), kAAFInterpolationDefLinear);
            EXPECT_EQ(Text(Get(interps[0], "name")), "LinearInterp");
            EXPECT_EQ(Text(Get(interps[0], "description")), "Linear interpolation");
        }
        // Sound and Timecode always; the MetaDictionary names every class written.
        std::set<std::string> dataDefs;
        for (const JsonValue& d : Get(doc, "dataDefinitions").elements()) dataDefs.insert(Text(Get(d, "id")));
        // Compared as a whole set, so the Timecode definition is needed and no further data
        // definition is allowed, whatever the clips are.
        EXPECT_EQ(dataDefs, (std::set<std::string>{kAAFDataDefSound, kAAFDataDefTimecode}));
        for (const char* cls : {"CompositionMob", "MasterMob", "SourceMob", "Sequence", "SourceClip", "TimelineMobSlot",
                                "WAVEDescriptor", "NetworkLocator", "Mob", "InterchangeObject", "Header"})
            EXPECT_TRUE(JsonHasKey(Get(doc, "classes"), cls)) << cls;
        // A class's direct parent is stored, so SourceClip names SourceReference and not Segment
        // further up.
        EXPECT_EQ(Text(Get(Get(Get(doc, "classes"), "SourceClip"), "parent")), "SourceReference");
        // The root of the class tree names itself as its parent; code that walks up the chain has
        // to stop there.
        EXPECT_EQ(Text(Get(Get(Get(doc, "classes"), "InterchangeObject"), "parent")), "InterchangeObject");
    }
}

// A reader that knows no built-in definitions finds everything in the MetaDictionary: every stored
// object's class with its parent chain, every stored pid and required property, every property type, and
// every type definition's references; for a plain session and for one with every kind of object.
TEST(AAFSessionTest, MetaDictionaryDescribesEverythingStored)
{
    // The second case combines a constant gain with a fade-in, a curve with a fade-out, a
    // crossfade of 200 samples between the two, and a plain clip on another track. The marker
    // added below brings in the event slot, so both cases store one.
    const std::vector<std::pair<const char*, std::vector<Clip>>> cases = {
        {"plain", {{0, 1000}}},
        {"fades, crossfade, gain and curve",
         {{0, 1000, 0, 0, 100, 0, 0.5f}, {800, 1000, 0, 0, 0, 200, 1.0f, 0.25f}, {0, 500, 0, 1}}},
    };
    for (const auto& [name, clips] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const JsonValue doc = WriteAndRead(dir, clips, {{300, "Spot door"}});
        // The reader gathers all it could not resolve into one list, and each entry becomes its
        // own failure, so a single run shows the complete set of gaps.
        for (const JsonValue& problem : Get(doc, "metaProblems").elements())
            ADD_FAILURE() << Text(problem);
        const JsonValue& classes = Get(doc, "classes");
        const JsonValue& types = Get(doc, "types");
        // Classes the objects do not instantiate but their property types name are there too.
        for (const char* cls : {"Component", "Segment", "DefinitionObject", "TaggedValue", "KLVData", "EssenceData",
                                "ClassDefinition", "PropertyDefinition", "TypeDefinitionRecord", "MetaDictionary"})
            EXPECT_TRUE(JsonHasKey(classes, cls)) << cls;
        // Identifiers of the public object model, as any reader expects them.
        EXPECT_EQ(Text(Get(Get(classes, "WAVEDescriptor"), "id")), "0d010101-0101-2c00-060e-2b3402060101");
        EXPECT_EQ(Text(Get(Get(Get(classes, "WAVEDescriptor"), "propertyIds"), "Summary")),
                  "03030302-0100-0000-060e-2b3401010102");
        EXPECT_EQ(Text(Get(Get(Get(classes, "Mob"), "propertyIds"), "MobID")), "01011510-0000-0000-060e-2b3401010101");
        EXPECT_EQ(Text(Get(Get(Get(classes, "TimelineMobSlot"), "propertyIds"), "Origin")),
                  "07020103-0103-0000-060e-2b3401010102");
        const JsonValue& rational = Get(types, "Rational");
        EXPECT_EQ(Text(Get(rational, "id")), "03010100-0000-0000-060e-2b3401040101");
        // The order of the record's members matters as much as their names, because the values are
        // stored one after the other without labels.
        EXPECT_EQ(Text(Get(rational, "names").elements()[0]), "Numerator");
        EXPECT_EQ(Text(Get(rational, "names").elements()[1]), "Denominator");
        EXPECT_EQ(Int(Get(Get(types, "aafInt64"), "size")), 8);
        EXPECT_EQ(Int(Get(Get(types, "aafInt64"), "signed")), 1);
        EXPECT_EQ(Int(Get(Get(types, "aafUInt16"), "signed")), 0);
        EXPECT_EQ(Text(Get(Get(types, "Boolean"), "names").elements()[1]), "True");
        EXPECT_EQ(Int(Get(Get(types, "Boolean"), "values").elements()[1]), 1);
        EXPECT_EQ(Text(Get(Get(types, "aafPositionType"), "kind")), "TypeDefinitionRename");
        EXPECT_EQ(Text(Get(Get(types, "MobStrongReferenceSet"), "kind")), "TypeDefinitionSet");
        EXPECT_EQ(Text(Get(Get(types, "DataDefinitionWeakReference"), "kind")), "TypeDefinitionWeakObjectReference");
        // Lower bounds and not exact counts, so that describing further classes or types does not
        // break the test while losing a large part of them does.
        EXPECT_GE(classes.members().size(), 45u);
        EXPECT_GE(types.members().size(), 90u);
    }
}

// [SECTION] Clip gain

// The Rational of an indirect parameter value, as numerator and denominator.
std::pair<int64_t, int64_t> RationalOf(const JsonValue& indirect)
{
    // The type id is checked first because an indirect value carries its own type, and the two
    // numbers mean a fraction only if that type is Rational.
    EXPECT_EQ(Text(Get(indirect, "type")), kAAFTypeIDRational);
    const auto value = Get(indirect, "value").elements();
    return {Int(value[0]), Int(value[1])};
}

// Every parameter of every operation group under a component, in depth order.
void CollectParameters(const JsonValue& c, std::vector<const JsonValue*>& out)
{
    // Each kind of component has other keys, so every branch asks for its key first. A group's own
    // parameters are added before those of its inputs, which puts an outer group ahead of an inner
    // one.
    if (JsonHasKey(c, "parameters"))
        for (const JsonValue& p : Get(c, "parameters").elements()) out.push_back(&p);
    if (JsonHasKey(c, "inputs"))
        for (const JsonValue& in : Get(c, "inputs").elements()) CollectParameters(in, out);
    // A transition keeps its dissolve under this key and not among inputs, so the Level of a fade
    // is reached only through here.
    if (JsonHasKey(c, "operationGroup")) CollectParameters(Get(c, "operationGroup"), out);
    if (JsonHasKey(c, "components"))
        for (const JsonValue& e : Get(c, "components").elements()) CollectParameters(e, out);
}

TEST(AAFSessionTest, ClipGainGroups)
{
    TempDir dir;
    // One clip per track, so slot index, track and clip number agree below. The six are a plain
    // gain, one too large for the fraction, one close to 1, a curve alone, a negative gain, and a
    // constant gain together with a curve.
    const std::vector<Clip> clips = {{0, 1000, 0, 0, 0, 0, 0.5f},
                                     {0, 1000, 0, 1, 0, 0, 30.0f},
                                     {0, 1000, 0, 2, 0, 0, 1.0005f},
                                     {0, 1000, 0, 3, 0, 0, 1.0f, 0.25f},
                                     {0, 1000, 0, 4, 0, 0, -2.0f},
                                     {0, 1000, 0, 5, 0, 0, 0.5f, 0.25f}};
    const JsonValue doc = WriteAndRead(dir, clips);
    std::vector<SlotView> audio;
    for (SlotView& s : CompositionSlots(doc))
        if (s.kind == "TimelineMobSlot" && s.name != "TC") audio.push_back(std::move(s));
    ASSERT_EQ(audio.size(), 6u);
    // A constant gain is one group with its ConstantValue; a curve adds the group of its VaryingValue.
    EXPECT_EQ(audio[0].components, (std::vector<std::string>{"Mono Audio Gain(c0 1000 from 0)"}));
    EXPECT_EQ(audio[1].components, (std::vector<std::string>{"Mono Audio Gain(c1 1000 from 0)"}));
    EXPECT_EQ(audio[2].components, (std::vector<std::string>{"c2 1000 from 0"}));
    EXPECT_EQ(audio[3].components, (std::vector<std::string>{"Mono Audio Gain(c3 1000 from 0)"}));
    EXPECT_EQ(audio[4].components, (std::vector<std::string>{"c4 1000 from 0"}));  // a negative gain counts as 1
    // The order of nesting is fixed: the constant gain lies next to the clip and the curve is
    // applied around it. The loops below rely on this to tell the two groups apart.
    EXPECT_EQ(audio[5].components, (std::vector<std::string>{"Mono Audio Gain(Mono Audio Gain(c5 1000 from 0))"}));

    struct Expect {
        size_t slot;
        int64_t numerator;
        bool curve;  // the constant group sits inside the curve's group
    };
    // The gain is stored over 85899345. For 0.5 the product is 42949672.5, stored as 42949672. For
    // 30 it would be 2576980350, beyond a signed 32-bit number, so it is held at 2147483647, which
    // is a gain of about 25.
    for (const Expect e : {Expect{0, 42949672, false}, Expect{1, 2147483647, false}, Expect{5, 42949672, true}}) {
        SCOPED_TRACE(e.slot);
        const JsonValue* group = &Get(*audio[e.slot].segment, "components").elements()[0];
        // Slot 5 has the curve's group outside, so one step down its first input leads to the
        // constant group.
        if (e.curve) group = &Get(*group, "inputs").elements()[0];
        const auto params = Get(*group, "parameters").elements();
        ASSERT_EQ(params.size(), 1u);
        EXPECT_EQ(Text(Get(params[0], "kind")), "ConstantValue");
        EXPECT_EQ(Text(Get(params[0], "definition")), kAAFParameterDefAmplitude);
        EXPECT_EQ(RationalOf(Get(params[0], "value")), (std::pair<int64_t, int64_t>{e.numerator, 85899345}));
        // Proves that the constant group is the innermost one, with the clip directly inside it.
        EXPECT_EQ(Text(Get(Get(*group, "inputs").elements()[0], "kind")), "SourceClip");
    }
    // Slot 3 has just the curve and slot 5 has it around a constant gain; in both, the outermost
    // group must be the curve's.
    for (const size_t slot : {size_t{3}, size_t{5}}) {
        SCOPED_TRACE(slot);
        const JsonValue& curveGroup = Get(*audio[slot].segment, "components").elements()[0];
        const auto params = Get(curveGroup, "parameters").elements();
        ASSERT_EQ(params.size(), 1u);
        EXPECT_EQ(Text(Get(params[0], "kind")), "VaryingValue");
        EXPECT_EQ(Text(Get(params[0], "definition")), kAAFParameterDefAmplitude);
        EXPECT_EQ(Text(Get(params[0], "interpolation")), "LinearInterp");
        const auto points = Get(params[0], "points").elements();
        // Asserted because the loop runs over what was found, and a curve with fewer points would
        // otherwise pass unnoticed.
        ASSERT_EQ(points.size(), 64u);
        for (size_t k = 0; k < points.size(); ++k) {
            // Times are fractions of the clip's length: point 0 is at 0/63 and point 63 at 63/63,
            // so the first and the last lie exactly on the clip's ends.
            EXPECT_EQ(Int(Get(points[k], "time").elements()[0]), int64_t(k));
            EXPECT_EQ(Int(Get(points[k], "time").elements()[1]), 63);
            // Curve values are stored in thousandths, unlike the constant gain above, so 0.25 is
            // 250 over 1000.
            EXPECT_EQ(RationalOf(Get(points[k], "value")), (std::pair<int64_t, int64_t>{250, 1000}));
        }
    }
    // No clip gain comes as a curve without points.
    for (const SlotView& slot : audio) {
        std::vector<const JsonValue*> params;
        // Walks the complete segment, so curves inside nested groups are looked at too.
        CollectParameters(*slot.segment, params);
        for (const JsonValue* p : params) {
            if (Text(Get(*p, "kind")) == "VaryingValue") {
                EXPECT_FALSE(Get(*p, "points").elements().empty()) << slot.name;
            }
        }
    }

    // Fades and crossfades: a dissolve whose Level rises linearly from 0 at its start to 1 at its end.
    TempDir dir2;
    // The clips overlap by 200 samples, from 800 to 1000, and each outer end has a fade of 100,
    // which gives three dissolves on one track.
    const JsonValue faded = WriteAndRead(dir2, {{0, 1000, 0, 0, 100}, {800, 1000, 0, 0, 0, 100}});
    std::vector<const JsonValue*> levels;
    // The vector of views is gone after this statement, but the collected pointers stay valid
    // because they point into faded. Index 1 is the first audio slot after the timecode.
    CollectParameters(*CompositionSlots(faded)[1].segment, levels);
    ASSERT_EQ(levels.size(), 3u);  // the fade-in, the crossfade and the fade-out
    // The same shape is expected of all three. A fade-out is a dissolve from the clip into filler,
    // so its Level rises too, although the sound gets quieter.
    for (const JsonValue* level : levels) {
        EXPECT_EQ(Text(Get(*level, "kind")), "VaryingValue");
        EXPECT_EQ(Text(Get(*level, "definition")), kAAFParameterDefLevel);
        EXPECT_EQ(Text(Get(*level, "interpolation")), "LinearInterp");
        const auto points = Get(*level, "points").elements();
        ASSERT_EQ(points.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            // Two points make the ramp, 0/1 at time 0/1 and 1/1 at time 1/1, so k serves as both
            // the time and the value.
            const std::pair<int64_t, int64_t> expected{int64_t(k), 1};
            EXPECT_EQ(RationalOf(Get(points[k], "value")), expected);
            EXPECT_EQ(Int(Get(points[k], "time").elements()[0]), int64_t(k));
            EXPECT_EQ(Int(Get(points[k], "time").elements()[1]), 1);
        }
    }
}

// [SECTION] Timecode, slots and markers

TEST(AAFSessionTest, TimecodeSlotFollowsTheProjectRate)
{
    struct Case {
        double rate;
        // The whole number of frames per second that the timecode counts in, such as 30 for a
        // project at 30000/1001.
        int64_t fps;
        int64_t drop;
        int64_t numerator, denominator;  // the slot's edit rate: the project's exact frame rate
        // Rounded up, so that the last, partial frame is covered: 60 s at 30000/1001 is 1798.2
        // frames and gives 1799.
        int64_t length;                  // frames of it over the session's 60 s
    };
    // Non-drop at every rate, 29.97 and 59.94 included: every timecode the program shows and every position
    // it writes counts whole frames without dropping any. The NTSC rates count 1001 fractions of a second.
    for (const Case tc : {Case{24.0, 24, 0, 24, 1, 1440}, Case{25.0, 25, 0, 25, 1, 1500},
                          Case{29.97, 30, 0, 30000, 1001, 1799}, Case{30000.0 / 1001.0, 30, 0, 30000, 1001, 1799},
                          Case{59.94, 60, 0, 60000, 1001, 3597}, Case{60000.0 / 1001.0, 60, 0, 60000, 1001, 3597},
                          Case{23.976, 24, 0, 24000, 1001, 1439}, Case{0.0, 25, 0, 25, 1, 1500},
                          Case{-3.0, 25, 0, 25, 1, 1500}}) {
        // The rounded 29.97 and the exact quotient 30000.0 / 1001.0 must lead to the same
        // fraction, and zero or a negative rate falls back to 25.
        SCOPED_TRACE(tc.rate);
        TempDir dir;
        // The clip runs from -2000 to -1000, so nothing is left on the timeline and the session
        // takes its length of 60 s by default.
        const JsonValue doc = WriteAndRead(dir, {{-2000, 1000}}, {}, {}, tc.rate);
        const SlotView tcSlot = CompositionSlots(doc).front();
        // This id is fixed, and the audio slots have to step around it; the test with 120 tracks
        // below covers that.
        EXPECT_EQ(tcSlot.id, 100);
        EXPECT_EQ(tcSlot.name, "TC");
        EXPECT_EQ(Text(Get(*tcSlot.segment, "kind")), "Timecode");
        EXPECT_EQ(Text(Get(*tcSlot.segment, "dataDef")), "Timecode");
        EXPECT_EQ(tcSlot.rateNumerator, tc.numerator);
        EXPECT_EQ(tcSlot.rateDenominator, tc.denominator);
        EXPECT_EQ(Int(Get(*tcSlot.segment, "length")), tc.length);  // every clip ends before 0: 60 s
        EXPECT_EQ(Int(Get(*tcSlot.segment, "start")), 0);
        EXPECT_EQ(Int(Get(*tcSlot.segment, "fps")), tc.fps);
        EXPECT_EQ(Int(Get(*tcSlot.segment, "drop")), tc.drop);
    }
}

TEST(AAFSessionTest, SlotIdsNamesAndMarkers)
{
    TempDir dir;
    // Given out of order and with one before the timeline starts: the writer has to sort them by
    // position and drop the negative one.
    const std::vector<AAFMarker> markers = {{300, "b"}, {-5, "gone"}, {100, "a"}};
    // Tracks 1, 3 and 4 stay empty, to show that a track without clips gets no slot.
    const JsonValue doc = WriteAndRead(dir, {{0, 100, 0, 0}, {0, 100, 0, 2}, {0, 100, 0, 5}}, markers);
    const auto slots = CompositionSlots(doc);
    ASSERT_EQ(slots.size(), 5u);
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    for (const SlotView& s : slots) {
        ids.push_back(s.id);
        names.push_back(s.name);
    }
    // Audio ids count the slots written and leave no gaps, while the default names keep the
    // track's own number plus one: track 5 has id 3 and the name "Track 6". The marker slot comes
    // after four others and gets id 5.
    EXPECT_EQ(ids, (std::vector<int64_t>{100, 1, 2, 3, 5}));
    EXPECT_EQ(names, (std::vector<std::string>{"TC", "Track 1", "Track 3", "Track 6", ""}));
    EXPECT_EQ(slots[4].kind, "EventMobSlot");
    const auto marks = Get(*slots[4].segment, "components").elements();
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(Int(Get(marks[0], "position")), 100);
    EXPECT_EQ(Text(Get(marks[0], "comment")), "a");
    EXPECT_EQ(Int(Get(marks[1], "position")), 300);
    EXPECT_EQ(Text(Get(marks[1], "comment")), "b");
    // Each marker is a DescriptiveMarker, the CommentMarker that workstations take as a locator.
    EXPECT_EQ(Text(Get(marks[0], "kind")), "DescriptiveMarker");
    EXPECT_EQ(Text(Get(marks[1], "kind")), "DescriptiveMarker");
    EXPECT_EQ(Text(Get(Get(Get(doc, "classes"), "DescriptiveMarker"), "parent")), "CommentMarker");
    EXPECT_EQ(Text(Get(Get(Get(doc, "classes"), "DescriptiveMarker"), "id")), "0d010101-0101-4100-060e-2b3402060101");
    EXPECT_EQ(Int(Get(marks[0], "length")), 0);

    TempDir named;
    // Names are looked up by track number and not by slot, so tracks 0, 2 and 5 take entries 0, 2
    // and 5. The accented letter must survive the way to 16-bit text in the file and back.
    const std::vector<std::string> trackNames = {"FX A 1", "", "FX A 3", "", "", "Amb é"};
    const auto namedSlots = CompositionSlots(WriteAndRead(named, {{0, 100, 0, 0}, {0, 100, 0, 2}, {0, 100, 0, 5}}, {}, trackNames));
    // One slot fewer than above: without markers no event slot is written.
    ASSERT_EQ(namedSlots.size(), 4u);
    EXPECT_EQ(namedSlots[1].name, "FX A 1");
    EXPECT_EQ(namedSlots[2].name, "FX A 3");
    EXPECT_EQ(namedSlots[3].name, "Amb é");
}

TEST(AAFSessionTest, HundredAudioSlotsWithMarkersHaveUniqueIds)
{
    TempDir dir;
    std::vector<Clip> clips;
    // A track for every clip, so that ids counted up from 1 would run into the 100 of the timecode
    // slot. The starts differ by 10 samples, so that a clip on the wrong track is also in the
    // wrong place.
    for (int32_t t = 0; t < 120; ++t) clips.push_back({int64_t(t) * 10, 500, 0, t});
    const JsonValue doc = WriteAndRead(dir, clips, {{5, "m"}});
    std::set<int64_t> ids;
    int64_t audioWith100 = 0;
    for (const SlotView& s : CompositionSlots(doc)) {
        // insert reports whether the id was new, so each repeated id is named on its own.
        EXPECT_TRUE(ids.insert(s.id).second) << "slot id " << s.id << " twice";
        if (s.id == 100 && s.name != "TC") ++audioWith100;
    }
    // 120 audio slots, the timecode and the markers. Since 100 is skipped, the audio ids are 1 to
    // 99 and 101 to 121.
    EXPECT_EQ(ids.size(), 122u);
    EXPECT_EQ(audioWith100, 0);
    EXPECT_TRUE(ids.count(122));  // the marker slot: slot count + 1
    ExpectClipsInPlace(doc, clips);
}

// [SECTION] Source and master mobs

TEST(AAFSessionTest, FullFormSharesMobsPerPathPlainFormWritesAPairPerClip)
{
    TempDir dir;
    const std::string path = dir.path() + "/s.aaf";
    // The first two clips play the same file from offsets 5 and 50, so they must share mobs and
    // still keep their own offsets.
    const std::vector<Clip> clips = {{0, 1000, 5, 0, 0, 0, 1.0f, -1.0f, "/x/Audio Files/a b.wav"},
                                     {2000, 1000, 50, 0, 0, 0, 1.0f, -1.0f, "/x/Audio Files/a b.wav"},
                                     {4000, 1000, 0, 0, 0, 0, 1.0f, -1.0f, "/x/b.wav"}};
    AAFClipList list = MakeList(clips);
    // The second length disagrees with the first although both belong to one path. The first clip
    // of a path decides, so 48000 is expected below and the 1 must have no effect.
    list.essenceLengths = {48000, 1, 70000};
    ASSERT_TRUE(WriteAAFSession(path, list, {}, kRate, {}, 25.0));
    const JsonValue full = ReadSession(path);

    // A multiset, because it is the number of mobs of each kind that tells shared mobs from
    // separate ones.
    std::multiset<std::string> kinds;
    std::set<std::string> ids;
    for (const JsonValue& m : Get(full, "mobs").elements()) {
        kinds.insert(Text(Get(m, "kind")));
        EXPECT_TRUE(ids.insert(Text(Get(m, "id"))).second);
        // A SMPTE UMID: label, length 0x13, instance 0.
        EXPECT_EQ(Text(Get(m, "id")).substr(0, 32), "060a2b340101010101010f0013000000");
    }
    EXPECT_EQ(kinds.count("SourceMob"), 2u);
    EXPECT_EQ(kinds.count("MasterMob"), 2u);
    EXPECT_EQ(kinds.count("CompositionMob"), 1u);

    std::map<std::string, std::string> sourceIdOfName;
    for (const JsonValue& m : Get(full, "mobs").elements()) {
        if (Text(Get(m, "kind")) != "SourceMob") continue;
        const std::string name = Text(Get(m, "name"));
        // Collected in this first pass so that the second can check the master mobs, wherever they
        // stand in the list.
        sourceIdOfName[name] = Text(Get(m, "id"));
        const JsonValue& d = Get(m, "descriptor");
        EXPECT_EQ(Text(Get(d, "kind")), "WAVEDescriptor");
        const int64_t frames = name == "c0" ? 48000 : 70000;  // the first clip of a path names its mobs
        EXPECT_EQ(Int(Get(d, "length")), frames);
        EXPECT_EQ(Int(Get(d, "sampleRate").elements()[0]), kRate);
        // The locator must be a URL, so a space in the path is written as %20 while the slashes
        // stay as they are.
        EXPECT_EQ(Text(Get(d, "locators").elements()[0]),
                  name == "c0" ? "file:///x/Audio%20Files/a%20b.wav" : "file:///x/b.wav");
        // The 44-byte header of a mono 24-bit WAVE file.
        const uint32_t data = uint32_t(frames * 3);
        // Prints the n lowest bytes of v as hex, lowest first, as WAVE stores its numbers: le(16,
        // 4) gives "10000000".
        auto le = [](uint32_t v, int n) {
            std::string s;
            for (int i = 0; i < n; ++i) {
                char b[3];
                std::snprintf(b, sizeof b, "%02x", (v >> (8 * i)) & 0xFF);
                s += b;
            }
            return s;
        };
        // The size in front counts all that follows it: 44 header bytes less the 8 already passed,
        // plus the audio, so 144000 gives 144036. The format part then tells PCM, 1 channel, the
        // rate, 144000 bytes per second, 3 bytes per frame and 24 bits.
        const std::string summary = "52494646" + le(data + 36, 4) + "57415645" + "666d7420" + le(16, 4) + le(1, 2) +
                                    le(1, 2) + le(kRate, 4) + le(kRate * 3, 4) + le(3, 2) + le(24, 2) + "64617461" +
                                    le(data, 4);
        EXPECT_EQ(Text(Get(d, "summary")), summary);
        const JsonValue& slot = Get(m, "slots").elements()[0];
        EXPECT_EQ(Int(Get(slot, "id")), 1);
        EXPECT_EQ(Text(Get(slot, "name")), "Audio");
        // The chain of references ends at the source mob: its clip refers to no further mob, shown
        // by an id of 64 zero digits and slot 0.
        EXPECT_EQ(Text(Get(Get(slot, "segment"), "sourceId")), std::string(64, '0'));
        EXPECT_EQ(Int(Get(Get(slot, "segment"), "sourceSlot")), 0);
        EXPECT_EQ(Int(Get(Get(slot, "segment"), "length")), frames);
    }
    for (const JsonValue& m : Get(full, "mobs").elements()) {
        if (Text(Get(m, "kind")) != "MasterMob") continue;
        const JsonValue& seg = Get(Get(m, "slots").elements()[0], "segment");
        // A master mob carries the same name as its source mob, which makes the lookup possible.
        // Its clip must point at that mob's slot 1, the "Audio" slot checked above.
        EXPECT_EQ(Text(Get(seg, "sourceId")), sourceIdOfName.at(Text(Get(m, "name"))));
        EXPECT_EQ(Int(Get(seg, "sourceSlot")), 1);
    }
    // Both clips of the shared path play the one master mob from their own offsets.
    const auto slots = CompositionSlots(full);
    // The clip at 2000 reads as c0 because the shared mobs carry the first clip's name; the
    // offsets 5 and 50 tell the two apart. For the same reason ExpectClipsInPlace cannot be used
    // here.
    EXPECT_EQ(slots[1].components, (std::vector<std::string>{"c0 1000 from 5", "Filler 1000", "c0 1000 from 50",
                                                              "Filler 1000", "c2 1000 from 0"}));

    // The plain form: a pair for every clip, offsets 0, no fades. (The writer makes a new file only: the
    // caller removes an earlier one.)
    std::filesystem::remove(path);
    // This overload takes the lists one by one and has no parameter for offsets or fades, so the
    // offsets 5 and 50 of the list cannot reach the file.
    ASSERT_TRUE(WriteAAFSession(path, list.essencePaths, list.essenceNames, list.starts, list.lengths,
                                list.essenceLengths, list.tracks, {}, kRate, {}, list.gainCurves, list.clipGains, 25.0));
    const JsonValue plain = ReadSession(path);
    kinds.clear();
    for (const JsonValue& m : Get(plain, "mobs").elements()) kinds.insert(Text(Get(m, "kind")));
    EXPECT_EQ(kinds.count("SourceMob"), 3u);
    EXPECT_EQ(kinds.count("MasterMob"), 3u);
    // Every clip now shows its own name, and all of them play from 0.
    EXPECT_EQ(CompositionSlots(plain)[1].components,
              (std::vector<std::string>{"c0 1000 from 0", "Filler 1000", "c1 1000 from 0", "Filler 1000", "c2 1000 from 0"}));
}

TEST(AAFSessionTest, HeaderAndIdentification)
{
    TempDir dir;
    const JsonValue doc = WriteAndRead(dir, {{0, 100}});
    EXPECT_EQ(Text(Get(doc, "fileKind")), kAAFFileKindAaf512Binary);
    EXPECT_EQ(Text(Get(doc, "rootClass")), kAAFRootClassId);
    const JsonValue& h = Get(doc, "header");
    EXPECT_EQ(Int(Get(h, "byteOrder")), 0x4949);
    EXPECT_EQ(Int(Get(h, "version").elements()[0]), 1);
    EXPECT_EQ(Int(Get(h, "version").elements()[1]), 1);
    EXPECT_EQ(Int(Get(h, "objectModelVersion")), 1);
    // What an AAF SDK adds by itself: the edit-protocol pattern, the platform and the essence-data set (empty:
    // every essence is a file of its own).
    EXPECT_EQ(Text(Get(h, "operationalPattern")), kAAFOpDefEditProtocol);
    EXPECT_EQ(Int(Get(doc, "essenceData")), 0);
    const JsonValue& id = Get(doc, "identification");
    EXPECT_EQ(Text(Get(id, "company")), "Quorvane");
    EXPECT_EQ(Text(Get(id, "product")), "Quorvane");
    // Just checked for being there, so that a new program version does not break the test.
    EXPECT_FALSE(Text(Get(id, "versionString")).empty());
    EXPECT_EQ(Text(Get(id, "productId")), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(Int(Get(id, "productVersion").elements()[0]), 1);
    EXPECT_EQ(Text(Get(id, "platform")), kAAFPlatform);
    const JsonValue* comp = FindMob(doc, "CompositionMob");
    // Asserted before the pointer is used, since FindMob returns null when no such mob exists.
    ASSERT_NE(comp, nullptr);
    EXPECT_EQ(Text(Get(*comp, "name")), "Quorvane Timeline");
    EXPECT_EQ(Text(Get(*comp, "usage")), kAAFUsageTopLevel);  // the timeline an edit-protocol reader opens
}

// [SECTION] Failures

TEST(AAFSessionTest, FailureLeavesNoFileAndSaysWhy)
{
    TempDir dir;
    const std::string missing = dir.path() + "/no such folder/s.aaf";
    // The writer reports errors on standard output. A capture has to be ended by GetCapturedStdout
    // before another can begin, so the two calls stay paired around each write.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(WriteAAFSession(missing, MakeList({{0, 100}}), {}, kRate, {}, 25.0));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[AAF] OpenNewModifyEx FAILED: No such file or directory"), std::string::npos) << log;

    // Lists of different lengths are refused before anything is written.
    AAFClipList list = MakeList({{0, 100}, {200, 100}});
    // Leaves one start for two clips, while the other lists still have two entries.
    list.starts.pop_back();
    const std::string path = dir.path() + "/s.aaf";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(WriteAAFSession(path, list, {}, kRate, {}, 25.0));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[AAF]"), std::string::npos);
    struct stat st {};
    // stat fails when nothing is at the path, so a non-zero result means that no file was left. It
    // also keeps the path free for the next attempt.
    EXPECT_NE(stat(path.c_str(), &st), 0);

    // A step inside the layer that fails (a name too long for a property's 16-bit size) fails the session.
    AAFClipList longName = MakeList({{0, 100}});
    // As 16-bit text 40000 characters take 80000 bytes, more than the 65535 a 16-bit size can
    // hold.
    longName.essenceNames[0] = std::string(40000, 'n');
    testing::internal::CaptureStdout();
    EXPECT_FALSE(WriteAAFSession(path, longName, {}, kRate, {}, 25.0));
    // The message names the step that failed, so this failure comes from inside the writing and
    // not from the checks before it.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[AAF] AddAAFSourceMob FAILED"), std::string::npos);
    // Here the writing had already reached the mobs, so this covers a session given up halfway.
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

// The writer makes a new file of its own: a file or a link at the path is neither written nor followed nor
// removed, the write fails with EEXIST, and libgsf makes no temporary file of its own beside it.
TEST(AAFSessionTest, APathThatExistsIsNeverWrittenThrough)
{
    TempDir dir;
    const std::string victim = dir.Write("victim.txt", "someone else's file");
    const std::string linked = dir.path() + "/linked.aaf";
    ASSERT_EQ(symlink(victim.c_str(), linked.c_str()), 0);
    const std::string dangling = dir.path() + "/dangling.aaf";
    // The link's target does not exist. A writer that followed the link would create it, which the
    // check on "would be created.txt" below would reveal.
    ASSERT_EQ(symlink((dir.path() + "/would be created.txt").c_str(), dangling.c_str()), 0);
    const std::string existing = dir.Write("existing.aaf", "an earlier session");
    for (const std::string& path : {linked, dangling, existing}) {
        SCOPED_TRACE(path);
        int error = 0;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(WriteAAFSession(path, MakeList({{0, 100}}), {}, kRate, {}, 25.0, &error));
        // The text is not needed, but the capture must be ended before the next round starts one.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, EEXIST);
    }
    struct stat st {};
    // lstat looks at the link itself; stat would follow it, and could not show that the link is
    // still a link.
    EXPECT_EQ(lstat(linked.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(lstat(dangling.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(stat((dir.path() + "/would be created.txt").c_str(), &st), 0);
    std::ifstream victimIn(victim), existingIn(existing);
    // Read in full after all the attempts, so that truncation and overwriting would both show.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victimIn), {}), "someone else's file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(existingIn), {}), "an earlier session");

    // A new path is written, with nothing else beside it.
    const std::string fresh = dir.path() + "/fresh.aaf";
    // Begins at -1 so that the 0 expected below must have been set by the writer.
    int error = -1;
    ASSERT_TRUE(WriteAAFSession(fresh, MakeList({{0, 100}}), {}, kRate, {}, 25.0, &error));
    EXPECT_EQ(error, 0);
    // The result is not needed: ReadSession itself fails the test if the file cannot be read.
    ReadSession(fresh);
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
        // libgsf can write through a temporary file whose name has this part in it; none may be
        // left in the folder.
        EXPECT_EQ(entry.path().filename().string().find(".gsf-save"), std::string::npos);
    }
    EXPECT_EQ(entries, 5u);  // victim, the two links, the earlier session and the new one
}

// [SECTION] Text conversions

TEST(AAFSessionTest, FileUrlFromPath)
{
    // Slashes, letters, digits and the marks ~ _ - . stay, and every other byte becomes a percent
    // escape. The conversion works byte by byte, so an accented letter of two UTF-8 bytes gives
    // two escapes. Backslash and colon are escaped as well, and an empty path leaves the bare
    // scheme.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/x/Audio Files/a b.wav", "file:///x/Audio%20Files/a%20b.wav"},
        {"C:\\Audio\\a.wav", "file://C%3A%5CAudio%5Ca.wav"},
        {"/x/caf\xC3\xA9~_-.wav", "file:///x/caf%C3%A9~_-.wav"},
        {"/x/100%#?.wav", "file:///x/100%25%23%3F.wav"},
        {"", "file://"},
    };
    for (const auto& [path, url] : cases) EXPECT_EQ(FileUrlFromPath(path), url) << path;
}

TEST(AAFSessionTest, Utf8ToAAFString)
{
    // A valid character beyond 16 bits becomes one question mark for its four bytes, while in a
    // broken sequence each byte gets its own, so "\xE9\x80" gives two. When adding cases, keep
    // digits and the letters a to f from directly following a hex escape, because the compiler
    // would read them as part of it.
    const std::vector<std::pair<std::string, std::u16string>> cases = {
        {"ab", u"ab"},
        {"\xC3\xA9", u"\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x8E\xB5x", u"?x"},  // beyond 16 bits
        {"a\xE9", u"a?"},              // a lead byte with too few bytes after it
        {"\xE9\x80", u"??"},
        {"\x80z", u"?z"},              // a continuation byte alone
        {"", u""},
    };
    // The result carries its terminating zero as a stored character, so even empty input gives one
    // element.
    for (const auto& [in, out] : cases) EXPECT_EQ(Utf8ToAAFString(in), out + u'\0') << in;
}

// [SECTION] Other tools

std::string Quote(const std::string& s) { return "'" + s + "'"; }

TEST(AAFSessionTest, MediainfoAndGsfReadTheFiles)
{
    TempDir dir;
    // Essence files at paths without spaces, so that mediainfo (which does not decode percent escapes) finds them.
    std::vector<float> tone(4800);
    // A sawtooth that repeats every 48 samples, which is 1 kHz, and stays within -0.25 and 0.25.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * float((i % 48) / 24.0 - 1.0);
    const std::string a = dir.path() + "/a.wav", b = dir.path() + "/b.wav";
    // 4800 samples are 100 ms and the 2400 of the second file are 50 ms, the two durations that
    // mediainfo has to report below.
    ASSERT_TRUE(WriteBWFClipMono(a, tone.data(), 4800, kRate, 0.0, "a"));
    ASSERT_TRUE(WriteBWFClipMono(b, tone.data(), 2400, kRate, 0.0, "b"));
    AAFClipList list;
    AAFGainCurve curve;
    curve.hasCurve = 1;
    curve.points.fill(0.5f);
    // The first clip has a curve and a fade-in, the second a constant gain and a fade-out, and
    // they overlap by 800 samples, so other tools get to read a session with every kind of effect.
    list.Add(a, "a.wav", 0, 4800, 0, 4800, 0, 480, 0, curve, 1.0f);
    list.Add(b, "b.wav", 4000, 2400, 0, 2400, 0, 0, 240, AAFGainCurve{}, 0.5f);
    const std::string path = dir.path() + "/s.aaf";
    ASSERT_TRUE(WriteAAFSession(path, list, {"FX"}, kRate, {{100, "hit"}}, 24.0));

    const std::string info = CommandOutput("mediainfo " + Quote(path) + " 2>&1");
    EXPECT_NE(info.find("Format                                   : AAF"), std::string::npos) << info;
    EXPECT_NE(info.find("Sampling rate                            : 48.0 kHz"), std::string::npos) << info;
    EXPECT_NE(info.find("Channel(s)                               : 1 channel"), std::string::npos) << info;
    // The two different durations show that both files were reached through their locators.
    EXPECT_NE(info.find("Duration                                 : 100 ms"), std::string::npos) << info;
    EXPECT_NE(info.find("Duration                                 : 50 ms"), std::string::npos) << info;

    // Files whose essence lies in an "Audio Files" folder still read as AAF.
    const std::string spaced = dir.path() + "/Audio Files";
    // The folder stays empty: this part checks that the session itself is recognised, not that its
    // audio is found.
    ASSERT_EQ(mkdir(spaced.c_str(), 0755), 0);
    list.essencePaths = {spaced + "/a.wav", spaced + "/b.wav"};
    // The writer refuses a path that exists, so the earlier session has to go before the same name
    // is used again.
    std::filesystem::remove(path);
    ASSERT_TRUE(WriteAAFSession(path, list, {}, kRate, {}, 25.0));
    EXPECT_NE(CommandOutput("mediainfo " + Quote(path) + " 2>&1").find("Format                                   : AAF"),
              std::string::npos);

    const std::string tree = CommandOutput("gsf list " + Quote(path) + " 2>&1");
    // Names of storages and streams inside the compound file, as gsf lists them. Finding them
    // shows that an independent tool can walk the container, from the header down to the first mob
    // and the dictionary.
    for (const char* name : {"Header-2", "MetaDictionary-1", "referenced properties", "Content-3b03", "Mobs-1901{0}",
                             "Dictionary-3b04"})
        EXPECT_NE(tree.find(name), std::string::npos) << name << "\n" << tree;
}

}  // namespace
