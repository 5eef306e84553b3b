// Throughput of the project JSON reader and writer against nlohmann::json and RapidJSON on a generated
// project-like document. Run a release build: json_bench [--size-mb=N] [--iterations=I] [--repetitions=R]
// [--rounds=N] [benchmark flags].
//
// The table: every benchmark runs the same I iterations (3 by default) after one untimed warm-up, R times
// (5), the repetitions of all of them shuffled together (RatioRuns in BenchSupport.h). The ratios are
// timed apart from it: the three parsers (or writers) in turn, I calls each a turn, N rounds (two for
// every CPU the process may use, 16 on eight) after an untimed one, each round started on the next CPU,
// and each printed ratio is the mean of the middle half of the rounds' own ratios (TimeInTurn). Our
// parser and RapidJSON's are bound by memory and slow down with the machine's load, and on a virtual
// machine's slower CPUs, far more than nlohmann's: figures of each side taken apart swing with the load
// of the moment and with the CPU the process happened to run on. The ratios are of the thread's CPU time
// (its CPU-time clock, page faults included): every side runs on the calling thread alone, and on a busy
// machine its wall time also counts the time it waited for a CPU.
//
// Every benchmark counts the size of our document per iteration, so the MB/s figures of the writers
// compare the time to write the same content even though each library lays it out differently.

#include "BenchSupport.h"
#include "model/Json.h"
#include "model/JsonWriter.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <map>
#include <string>
#include <vector>

namespace {

struct BenchEvent {
    float time, duration, spread, weightCenter, intensityScale, gain, alloyMorph, reverbSend;
    int32_t shape, intensityMode, userShapeIdx, groupOverride;
    bool locked, hero, stereo, hasTraceGain;
    std::string keywords, folder;
    std::vector<std::string> pinnedFiles;
    std::vector<float> bedLayerWeight;
    std::array<float, 256> weight, intensity, traceGain;
};

struct BenchChunk {
    int32_t s, l, x;
};

struct BenchLayer {
    std::string name, filepath, fileId;
    float sourceOffset, sourceDuration, startTime, duration, weight, fadeIn, fadeOut, layerGain, pitchShift;
    int32_t eventIdx, track, group, groupTrack, procMode;
    bool stereo, muted;
    std::array<float, 256> intGain;
    std::array<float, 5> eqGains;
    std::vector<BenchChunk> fillChunks;
};

struct BenchProject {
    std::vector<BenchEvent> events;
    std::vector<BenchLayer> layers;
};

struct Random {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint32_t Next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    float Unit() { return static_cast<float>(Next() & 0xFFFFFF) / 16777216.0f; }
    float Range(float lo, float hi) { return lo + (hi - lo) * Unit(); }
    std::string Word()
    {
        static const char* const words[] = {"impact", "whoosh", "metal", "debris", "glass", "rumble", "servo",
                                            "crowd", "wind", "door", "+heavy", "-soft", "sci-fi", "stone"};
        return words[Next() % (sizeof(words) / sizeof(words[0]))];
    }
};

void FillCurve(Random& random, std::array<float, 256>& curve)
{
    const float phase = random.Range(0.0f, 6.283f);
    const float rate = random.Range(0.5f, 8.0f);
    for (size_t i = 0; i < curve.size(); ++i) {
        const float t = static_cast<float>(i) / 255.0f;
        curve[i] = 0.5f + 0.45f * std::sin(phase + rate * t) * (1.0f - t * 0.3f) + random.Range(-0.01f, 0.01f);
    }
}

BenchEvent MakeEvent(Random& random, int index)
{
    BenchEvent e{};
    e.time = static_cast<float>(index) * 0.75f + random.Range(0.0f, 0.5f);
    e.duration = random.Range(0.2f, 6.0f);
    e.spread = random.Unit();
    e.weightCenter = random.Unit();
    e.intensityScale = random.Range(0.5f, 1.5f);
    e.gain = random.Unit();
    e.alloyMorph = 1.0f;
    e.reverbSend = random.Next() % 3 ? -1.0f : random.Unit();
    e.shape = static_cast<int32_t>(random.Next() % 7);
    e.intensityMode = static_cast<int32_t>(random.Next() % 3);
    e.userShapeIdx = -1;
    e.groupOverride = -1;
    e.locked = random.Next() % 2;
    e.hero = random.Next() % 5 == 0;
    e.stereo = random.Next() % 2;
    e.hasTraceGain = true;
    e.keywords = random.Word() + " " + random.Word() + ", " + random.Word();
    e.folder = random.Next() % 2 ? "Impacts/Metal" : "";
    const int pins = static_cast<int>(random.Next() % 3);
    for (int p = 0; p < pins; ++p) {
        e.pinnedFiles.push_back("Audio/" + random.Word() + "_" + std::to_string(random.Next() % 1000) + ".wav");
        e.bedLayerWeight.push_back(random.Unit());
    }
    FillCurve(random, e.weight);
    FillCurve(random, e.intensity);
    FillCurve(random, e.traceGain);
    return e;
}

BenchLayer MakeLayer(Random& random, int eventIndex)
{
    BenchLayer l{};
    l.name = random.Word() + "_" + std::to_string(random.Next() % 100000);
    l.filepath = "D:/Libraries/Sound Effects/" + random.Word() + "/" + l.name + ".wav";
    char id[17];
    std::snprintf(id, sizeof(id), "%08x%08x", random.Next(), random.Next());
    l.fileId = id;
    l.sourceOffset = random.Range(0.0f, 30.0f);
    l.sourceDuration = random.Range(0.1f, 8.0f);
    l.startTime = random.Range(0.0f, 600.0f);
    l.duration = l.sourceDuration;
    l.weight = random.Unit();
    l.fadeIn = random.Range(0.0f, 0.05f);
    l.fadeOut = random.Range(0.0f, 0.3f);
    l.layerGain = random.Unit();
    l.pitchShift = random.Next() % 2 ? random.Range(-12.0f, 12.0f) : 0.0f;
    l.eventIdx = eventIndex;
    l.track = static_cast<int32_t>(random.Next() % 24);
    l.group = l.track / 8;
    l.groupTrack = l.track % 8;
    l.procMode = random.Next() % 4 == 1 ? 1 : 0;
    l.stereo = random.Next() % 2;
    l.muted = random.Next() % 10 == 0;
    FillCurve(random, l.intGain);
    for (float& g : l.eqGains) g = random.Range(0.5f, 2.0f);
    if (l.procMode == 1) {
        const int chunks = 1 + static_cast<int>(random.Next() % 4);
        for (int c = 0; c < chunks; ++c)
            l.fillChunks.push_back({static_cast<int32_t>(random.Next() % 96000), static_cast<int32_t>(random.Next() % 48000),
                                    static_cast<int32_t>(random.Next() % 4800)});
    }
    return l;
}

void WriteEvent(JsonWriter& w, const BenchEvent& e)
{
    JsonBeginObject(w);
    JsonWriteFloat(w, "time", e.time);
    JsonWriteFloat(w, "duration", e.duration);
    JsonWriteFloat(w, "spread", e.spread);
    JsonWriteFloat(w, "weightCenter", e.weightCenter);
    JsonWriteFloat(w, "intensityScale", e.intensityScale);
    JsonWriteInt(w, "shape", e.shape);
    JsonWriteInt(w, "intensityMode", e.intensityMode);
    JsonWriteInt(w, "userShapeIdx", e.userShapeIdx);
    JsonWriteBool(w, "locked", e.locked);
    JsonWriteBool(w, "hero", e.hero);
    JsonWriteBool(w, "stereo", e.stereo);
    JsonWriteFloat(w, "gain", e.gain);
    JsonWriteFloat(w, "alloyMorph", e.alloyMorph);
    if (e.reverbSend >= 0.0f) JsonWriteFloat(w, "reverbSend", e.reverbSend);
    JsonWriteInt(w, "groupOverride", e.groupOverride);
    JsonWriteStringValue(w, "keywords", e.keywords);
    if (!e.pinnedFiles.empty()) {
        JsonWriteKey(w, "pinnedFiles");
        JsonBeginArray(w);
        for (const std::string& path : e.pinnedFiles) JsonWriteStringElement(w, path);
        JsonEndArray(w);
        JsonWriteKey(w, "bedLayerWeight");
        JsonBeginArray(w);
        for (float weight : e.bedLayerWeight) JsonWriteFloatElement(w, weight);
        JsonEndArray(w);
    }
    if (!e.folder.empty()) JsonWriteStringValue(w, "folder", e.folder);
    JsonWriteCurve256(w, "weight", e.weight);
    JsonWriteCurve256(w, "intensity", e.intensity);
    if (e.hasTraceGain) {
        JsonWriteBool(w, "hasTraceGain", true);
        JsonWriteCurve256(w, "traceGain", e.traceGain);
    }
    JsonEndObject(w);
}

void WriteLayer(JsonWriter& w, const BenchLayer& l)
{
    JsonBeginObject(w);
    JsonWriteStringValue(w, "name", l.name);
    JsonWriteStringValue(w, "filepath", l.filepath);
    JsonWriteStringValue(w, "fileId", l.fileId);
    JsonWriteFloat(w, "sourceOffset", l.sourceOffset);
    JsonWriteFloat(w, "sourceDuration", l.sourceDuration);
    JsonWriteFloat(w, "startTime", l.startTime);
    JsonWriteFloat(w, "duration", l.duration);
    JsonWriteFloat(w, "weight", l.weight);
    JsonWriteInt(w, "eventIdx", l.eventIdx);
    JsonWriteInt(w, "track", l.track);
    JsonWriteInt(w, "group", l.group);
    JsonWriteInt(w, "groupTrack", l.groupTrack);
    JsonWriteInt(w, "procMode", l.procMode);
    JsonWriteFloat(w, "fadeIn", l.fadeIn);
    JsonWriteFloat(w, "fadeOut", l.fadeOut);
    JsonWriteBool(w, "stereo", l.stereo);
    JsonWriteBool(w, "muted", l.muted);
    JsonWriteFloat(w, "layerGain", l.layerGain);
    if (std::fabs(l.pitchShift) > 0.001f) JsonWriteFloat(w, "pitchShift", l.pitchShift);
    JsonWriteKey(w, "intGain");
    JsonBeginArray(w);
    for (float g : l.intGain) JsonWriteFloatElement(w, g);
    JsonEndArray(w);
    JsonWriteKey(w, "eqGains");
    JsonBeginArray(w);
    for (float g : l.eqGains) JsonWriteFloatElement(w, g);
    JsonEndArray(w);
    if (!l.fillChunks.empty()) {
        JsonWriteKey(w, "fillChunks");
        JsonBeginArray(w);
        for (const BenchChunk& c : l.fillChunks) {
            JsonBeginObject(w);
            JsonWriteInt(w, "s", c.s);
            JsonWriteInt(w, "l", c.l);
            JsonWriteInt(w, "x", c.x);
            JsonEndObject(w);
        }
        JsonEndArray(w);
    }
    JsonEndObject(w);
}

std::string WriteProject(const BenchProject& project)
{
    JsonWriter w;
    w.out = "{";
    w.depth = 1;
    JsonWriteStringValue(w, "format", "Quorvane");
    JsonWriteInt(w, "version", 5);
    JsonWriteInt(w, "minReaderVersion", 1);
    JsonWriteStringValue(w, "savedBy", "2026.8.2");
    JsonWriteStringValue(w, "videoPath", "Video/ref.mp4");
    JsonWriteFloat(w, "videoStartTime", 0.0f);
    JsonWriteFloat(w, "totalDuration", 600.0f);
    JsonWriteFloat(w, "fps", 23.976f);
    JsonWriteInt(w, "projectSampleRate", 48000);
    JsonWriteKey(w, "libraryPaths");
    JsonBeginArray(w);
    JsonWriteStringElement(w, "D:/Libraries/Sound Effects");
    JsonEndArray(w);
    JsonWriteKey(w, "events");
    JsonBeginArray(w);
    for (const BenchEvent& e : project.events) WriteEvent(w, e);
    JsonEndArray(w);
    JsonWriteKey(w, "results");
    JsonBeginArray(w);
    for (const BenchLayer& l : project.layers) WriteLayer(w, l);
    JsonEndArray(w);
    JsonWriteBool(w, "exportWithHandles", true);
    JsonWriteFloat(w, "workAreaIn", -1.0f);
    JsonWriteFloat(w, "workAreaOut", -1.0f);
    w.depth = 0;
    w.out += "\n}";
    return std::move(w.out);
}

constexpr int kLayersPerEvent = 4;

BenchProject MakeProject(int events)
{
    Random random;
    BenchProject project;
    for (int i = 0; i < events; ++i) {
        project.events.push_back(MakeEvent(random, i));
        for (int l = 0; l < kLayersPerEvent; ++l) project.layers.push_back(MakeLayer(random, i));
    }
    return project;
}

// Picks the event count from the size of a small sample, so the document lands near the requested size.
BenchProject MakeProjectOfSize(double megabytes)
{
    const double target = megabytes * 1024.0 * 1024.0;
    const double empty = static_cast<double>(WriteProject(MakeProject(0)).size());
    const int sampleEvents = 32;
    const double perEvent = (static_cast<double>(WriteProject(MakeProject(sampleEvents)).size()) - empty) / sampleEvents;
    const int events = std::max(1, static_cast<int>(std::ceil((target - empty) / perEvent)));
    return MakeProject(events);
}

struct Fixture {
    BenchProject project;
    std::string text;
    rapidjson::Document rapid;
    nlohmann::json lohmann;
};

Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

void SetDocumentBytes(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(TheFixture().text.size()));
}

// Each parse benchmark runs twice. With a warm heap the process keeps the memory the previous document
// used, as a running program does. With a cold heap every free page goes back to the system between
// iterations, so each parse also pays for first touching all the memory of its tree; on virtual
// machines with slow page faults that can outweigh the parse itself.
void ReleaseHeap(benchmark::State& state, bool coldHeap)
{
    if (!coldHeap) return;
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
}

// Before the timed loop: a warm heap gets one untimed parse to grow into, a cold one starts empty.
template <typename Parse>
void PrepareHeap(bool coldHeap, Parse parse)
{
    if (coldHeap)
        malloc_trim(0);
    else
        parse();
}

void ParseOurs(benchmark::State& state, bool coldHeap)
{
    const std::string& text = TheFixture().text;
    PrepareHeap(coldHeap, [&text] { benchmark::DoNotOptimize(JsonParseDocument(text).type()); });
    for (auto _ : state) {
        {
            JsonValue doc = JsonParseDocument(text);
            benchmark::DoNotOptimize(doc.members().data());
            if (JsonArraySize(JsonObjectGet(doc, "events")) != static_cast<int32_t>(TheFixture().project.events.size()))
                state.SkipWithError("our parser lost events");
        }
        ReleaseHeap(state, coldHeap);
    }
    SetDocumentBytes(state);
}

void ParseRapidJson(benchmark::State& state, bool coldHeap)
{
    const std::string& text = TheFixture().text;
    PrepareHeap(coldHeap, [&text] {
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
    });
    for (auto _ : state) {
        {
            rapidjson::Document doc;
            doc.Parse(text.data(), text.size());
            benchmark::DoNotOptimize(doc.IsObject());
            if (doc.HasParseError()) state.SkipWithError("RapidJSON parse error");
        }
        ReleaseHeap(state, coldHeap);
    }
    SetDocumentBytes(state);
}

void ParseNlohmann(benchmark::State& state, bool coldHeap)
{
    const std::string& text = TheFixture().text;
    PrepareHeap(coldHeap, [&text] { benchmark::DoNotOptimize(nlohmann::json::parse(text).type()); });
    for (auto _ : state) {
        {
            nlohmann::json doc = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(doc.is_object());
        }
        ReleaseHeap(state, coldHeap);
    }
    SetDocumentBytes(state);
}

void WriteOurs(benchmark::State& state)
{
    benchmark::DoNotOptimize(WriteProject(TheFixture().project).data());  // the warm-up, untimed
    for (auto _ : state) {
        std::string out = WriteProject(TheFixture().project);
        benchmark::DoNotOptimize(out.data());
        if (out.size() != TheFixture().text.size()) state.SkipWithError("writer output changed");
    }
    SetDocumentBytes(state);
}

void WriteNlohmann(benchmark::State& state)
{
    benchmark::DoNotOptimize(TheFixture().lohmann.dump(2).data());  // the warm-up, untimed
    for (auto _ : state) {
        std::string out = TheFixture().lohmann.dump(2);
        benchmark::DoNotOptimize(out.data());
    }
    SetDocumentBytes(state);
}

void WriteRapidJson(benchmark::State& state)
{
    const auto write = [] {
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 2);
        TheFixture().rapid.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    };
    write();  // the warm-up, untimed
    for (auto _ : state) write();
    SetDocumentBytes(state);
}

}  // namespace

int main(int argc, char** argv)
{
    const double megabytes = TakeNumberFlag(argc, argv, "--size-mb=", 30.0);
    const RatioRuns runs = TakeRatioRuns(argc, argv, 3, 5);
    const int rounds = static_cast<int>(TakeNumberFlag(argc, argv, "--rounds=", RoundsOverCpus(16)));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& fixture = TheFixture();
    fixture.project = MakeProjectOfSize(megabytes);
    fixture.text = WriteProject(fixture.project);
    fixture.rapid.Parse(fixture.text.data(), fixture.text.size());
    fixture.lohmann = nlohmann::json::parse(fixture.text);
    if (fixture.rapid.HasParseError()) {
        std::fprintf(stderr, "RapidJSON cannot read the generated document\n");
        return 1;
    }
    std::printf("document: %.2f MB, %zu events, %zu layers\n", static_cast<double>(fixture.text.size()) / 1048576.0,
                fixture.project.events.size(), fixture.project.layers.size());

    // Keep freed memory in the process; the cold-heap runs hand it back explicitly.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);

    for (const bool cold : {false, true}) {
        const std::string heap = cold ? " cold heap" : "";
        runs.Apply(benchmark::RegisterBenchmark(("parse/ours" + heap).c_str(), ParseOurs, cold))->Unit(benchmark::kMillisecond);
        runs.Apply(benchmark::RegisterBenchmark(("parse/rapidjson" + heap).c_str(), ParseRapidJson, cold))
            ->Unit(benchmark::kMillisecond);
        runs.Apply(benchmark::RegisterBenchmark(("parse/nlohmann" + heap).c_str(), ParseNlohmann, cold))
            ->Unit(benchmark::kMillisecond);
    }
    runs.Apply(benchmark::RegisterBenchmark("write/ours", WriteOurs))->Unit(benchmark::kMillisecond);
    runs.Apply(benchmark::RegisterBenchmark("write/nlohmann", WriteNlohmann))->Unit(benchmark::kMillisecond);
    runs.Apply(benchmark::RegisterBenchmark("write/rapidjson", WriteRapidJson))->Unit(benchmark::kMillisecond);

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The ratios: the three sides of each comparison timed in turn, round by round (TimeInTurn), the
    // same calls a turn as the table's iterations, the rounds going round the CPUs; each round's ratio is
    // taken of its own pair, so that what the machine's load does to a round falls on both sides.
    const std::string& text = fixture.text;
    const auto parseOurs = [&text, &fixture] {
        JsonValue doc = JsonParseDocument(text);
        benchmark::DoNotOptimize(doc.members().data());
        return JsonArraySize(JsonObjectGet(doc, "events")) == static_cast<int32_t>(fixture.project.events.size());
    };
    const auto parseRapid = [&text] {
        rapidjson::Document doc;
        doc.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(doc.IsObject());
        return !doc.HasParseError();
    };
    const auto parseLohmann = [&text] {
        nlohmann::json doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc.is_object());
        return doc.is_object();
    };
    const auto trim = [] { malloc_trim(0); };
    const std::vector<TurnSide> warm = {{"ours", parseOurs, {}}, {"nlohmann", parseLohmann, {}}, {"rapidjson", parseRapid, {}}};
    const std::vector<TurnSide> cold = {{"ours", parseOurs, trim}, {"nlohmann", parseLohmann, trim}, {"rapidjson", parseRapid, trim}};
    const std::vector<TurnSide> write = {
        {"ours", [&fixture] { return WriteProject(fixture.project).size() == fixture.text.size(); }, {}},
        {"nlohmann", [&fixture] { return !fixture.lohmann.dump(2).empty(); }, {}},
        {"rapidjson",
         [&fixture] {
             rapidjson::StringBuffer buffer;
             rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
             writer.SetIndent(' ', 2);
             fixture.rapid.Accept(writer);
             return buffer.GetSize() > 0;
         },
         {}}};
    const int calls = static_cast<int>(runs.iterations);
    std::printf("\nratios of the thread's CPU time per document (every side runs on this thread alone) over %d rounds, "
                "each round timing %d call%s of each side in turn and starting on the next CPU; the mean of the middle "
                "half of the rounds' own ratios (above 1: ours faster):\n",
                rounds, calls, calls == 1 ? "" : "s");
    for (const auto& [kind, sides] : {std::pair<const char*, const std::vector<TurnSide>*>{"parse", &warm},
                                      {"parse (cold heap)", &cold}, {"write", &write}}) {
        const TurnTimes times = TimeInTurn(*sides, rounds, calls);
        if (!times.failed.empty()) {
            std::printf("%s: %s failed\n", kind, times.failed.c_str());
            continue;
        }
        std::printf("%s: ours/nlohmann = %.2fx, ours/rapidjson = %.2fx   (medians %.1f / %.1f / %.1f ms)\n", kind,
                    times.CpuRatio("nlohmann", "ours"), times.CpuRatio("rapidjson", "ours"),
                    times.MedianCpu("ours") * 1e3, times.MedianCpu("nlohmann") * 1e3, times.MedianCpu("rapidjson") * 1e3);
    }
    return 0;
}
