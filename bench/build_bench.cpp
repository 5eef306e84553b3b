// BuildEvent per event of each kind and over the whole timeline, on a generated library analysed by the
// library's own analysis (1,000 files of 0.3 to 8 s at 44.1 and 48 kHz at scale 1). Reference in the same
// run: libsndfile sf_open + sf_seek + sf_readf_float of exactly the regions one build of the same event
// read (recorded by wrapping libsndfile's open, seek, read and close in this program), page cache warm.
// Targets: a build per event within 2x of its reference; the whole-timeline build no slower per event
// than one-event builds (the Clip and Bed reloads must not grow with the timeline). Also printed: the
// files opened per layer made.
// The streaming build of the whole timeline (double-pass, the default, and single-pass, with peak memory)
// on one render thread, against its reference alone: a plain libsndfile read and libsoxr resample of
// every region its render decodes. Target: the default within 2x. The double-pass build renders each
// event's layers beside the build of the next, so the CPU time of the process is printed beside the wall
// time. Also the render pool's speed-up of the double-pass build at 2, 4 and 8 render threads over one.
// The streaming runs follow the table: untimed warm-up builds on one and on the most render threads (the
// first build in a process faults in its heap, which on a virtual machine costs as much as the build
// itself, and the first on eight threads makes and faults in the threads the pool parks; either would
// otherwise be charged to whichever side runs first), then the reference, each mode and each thread count
// timed in turn, each build on the program's parked job thread, round by round, each round starting on
// the next CPU (TimeInTurn; at least --stream-repetitions=N rounds, default 3, rounded up to a
// multiple of the CPUs; the reference runs there, while the builds' parked threads run where the
// scheduler wakes them, as in the program). Every ratio is taken within a round; the mean of the middle half of the rounds'
// ratios is printed with their range and the load average (a loaded machine still moves them, the thread
// scaling most). --stream=0 leaves the streaming runs out.
// Run a release build: build_bench [--scale=F] [--stream-repetitions=N] [--stream=0] [--hash-blocks=1]
// [--library-folder=DIR] [benchmark flags]; F (default 1) scales library and events; DIR (emptied first,
// removed after) replaces a new temporary folder. --hash-blocks=1 prints, after each streaming build, one
// hash of every block's samples, gains, overview, plan and seams and of what the render wrote into the
// layers, so that two builds of the program (or two thread counts) can be shown to render the same (the
// fills' plans and the Alloy phases follow the files' identities, which are then numbered in the order
// the library is written instead of drawn at random, so any DIR gives the same hash).

#include "BenchSupport.h"
#include "LargeProject.h"
#include "audio/DecodedAudioCache.h"
#include "audio/SoundMeasures.h"
#include "builder/BuildRandom.h"
#include "builder/EventBuild.h"
#include "builder/RenderTimeline.h"
#include "app/AppState.h"
#include "app/BusyJobs.h"
#include "audio/AudioEngine.h"
#include "library/FileIdentity.h"
#include "library/LibraryManager.h"
#include "model/ParkedThread.h"
#include "model/Project.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <soxr.h>
#include <sys/resource.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// --- Recording what libsndfile is asked for ---------------------------------------------------------

struct Region {
    sf_count_t start = 0;
    sf_count_t frames = 0;
};
struct OpenRecord {
    std::string path;
    std::vector<Region> regions;
};

std::atomic<int64_t> g_opens{0};
std::atomic<int64_t> g_readCalls{0};  // sf_readf_float calls while recording
std::atomic<bool> g_recording{false};
std::mutex g_recordMutex;
std::map<SNDFILE*, OpenRecord> g_openFiles;  // while recording
std::map<SNDFILE*, sf_count_t> g_positions;
std::vector<OpenRecord> g_recorded;

template <typename Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The program's own definitions come before libsndfile's for every caller linked into it, the static
// core library included; each passes to libsndfile's.
extern "C" SNDFILE* sf_open_fd(int fd, int mode, SF_INFO* info, int closeDesc) {
    static const auto real = Real<SNDFILE* (*)(int, int, SF_INFO*, int)>("sf_open_fd");
    std::string path;
    if (g_recording.load(std::memory_order_relaxed)) {
        std::error_code ec;
        path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    }
    SNDFILE* file = real(fd, mode, info, closeDesc);
    g_opens.fetch_add(1, std::memory_order_relaxed);
    if (file != nullptr && g_recording.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        g_openFiles[file].path = path;
        g_positions[file] = 0;
    }
    return file;
}

extern "C" SNDFILE* sf_open(const char* path, int mode, SF_INFO* info) {
    static const auto real = Real<SNDFILE* (*)(const char*, int, SF_INFO*)>("sf_open");
    SNDFILE* file = real(path, mode, info);
    g_opens.fetch_add(1, std::memory_order_relaxed);
    if (file != nullptr && g_recording.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        g_openFiles[file].path = path;
        g_positions[file] = 0;
    }
    return file;
}

extern "C" sf_count_t sf_seek(SNDFILE* file, sf_count_t frames, int whence) {
    static const auto real = Real<sf_count_t (*)(SNDFILE*, sf_count_t, int)>("sf_seek");
    const sf_count_t at = real(file, frames, whence);
    if (g_recording.load(std::memory_order_relaxed) && at >= 0) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        if (g_positions.count(file) != 0) g_positions[file] = at;
    }
    return at;
}

extern "C" sf_count_t sf_readf_float(SNDFILE* file, float* out, sf_count_t frames) {
    static const auto real = Real<sf_count_t (*)(SNDFILE*, float*, sf_count_t)>("sf_readf_float");
    const sf_count_t got = real(file, out, frames);
    if (g_recording.load(std::memory_order_relaxed) && got > 0) {
        g_readCalls.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(g_recordMutex);
        const auto found = g_openFiles.find(file);
        if (found != g_openFiles.end()) {
            sf_count_t& position = g_positions[file];
            std::vector<Region>& regions = found->second.regions;
            if (!regions.empty() && regions.back().start + regions.back().frames == position) {
                regions.back().frames += got;  // a region read in chunks is one region
            } else {
                regions.push_back({position, got});
            }
            position += got;
        }
    }
    return got;
}

extern "C" int sf_close(SNDFILE* file) {
    static const auto real = Real<int (*)(SNDFILE*)>("sf_close");
    if (g_recording.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        const auto found = g_openFiles.find(file);
        if (found != g_openFiles.end()) {
            g_recorded.push_back(std::move(found->second));
            g_openFiles.erase(found);
            g_positions.erase(file);
        }
    }
    return real(file);
}

namespace {

// Alloy events are measured apart from the kinds they belong to.
constexpr int32_t kAlloyKind = 100;

// The render thread counts of the streaming build's scaling figures.
constexpr int32_t kScalingThreads[] = {1, 2, 4, 8};

uint32_t g_clock = 1000;
uint32_t BenchClock() { return g_clock; }

std::unique_ptr<LibraryManager> g_library;
std::unique_ptr<Project> g_project;
std::map<int32_t, std::vector<int32_t>> g_eventsOfKind;
std::map<int32_t, std::vector<OpenRecord>> g_reference;  // per event: what one build of it read
std::map<int32_t, double> g_opensPerLayer;
std::vector<LayerResult> g_streamedLayers;  // the layers a streaming build rendered, for its reference
size_t g_regions = 0;  // contiguous regions the recorded builds read

size_t LayersOfEvent(int32_t event) {
    size_t n = 0;
    for (const LayerResult& layer : g_project->results) n += layer.eventIdx == event ? 1 : 0;
    return n;
}

void BuildOne(int32_t event) {
    BuildEvent(*g_project, *g_library, event, -1.0f, -1.0f, false, false, 0);
}

// One build of each event with the regions it read recorded, and the opens per layer of each kind.
void RecordReferences() {
    std::map<int32_t, std::pair<int64_t, size_t>> perKind;  // opens, layers
    for (const auto& [kind, events] : g_eventsOfKind) {
        for (const int32_t e : events) {
            g_recorded.clear();
            const int64_t before = g_opens.load();
            g_recording.store(true);
            BuildOne(e);
            g_recording.store(false);
            perKind[kind].first += g_opens.load() - before;
            perKind[kind].second += LayersOfEvent(e);
            g_reference[e] = g_recorded;
        }
    }
    size_t regions = 0;
    for (const auto& [event, opens] : g_reference) {
        for (const OpenRecord& open : opens) regions += open.regions.size();
    }
    g_regions = regions;
    for (const auto& [kind, counts] : perKind) {
        g_opensPerLayer[kind] = counts.second > 0 ? static_cast<double>(counts.first) / static_cast<double>(counts.second) : 0.0;
    }
}

void BM_BuildEvent(benchmark::State& state) {
    const std::vector<int32_t>& events = g_eventsOfKind[static_cast<int32_t>(state.range(0))];
    size_t next = 0;
    for (auto _ : state) {
        g_clock += 1;
        BuildOne(events[next++ % events.size()]);
    }
    state.counters["opens/layer"] = g_opensPerLayer[static_cast<int32_t>(state.range(0))];
}

void BM_Reference(benchmark::State& state) {
    const std::vector<int32_t>& events = g_eventsOfKind[static_cast<int32_t>(state.range(0))];
    std::vector<float> buffer;
    size_t next = 0;
    for (auto _ : state) {
        for (const OpenRecord& open : g_reference[events[next++ % events.size()]]) {
            SF_INFO info = {};
            SNDFILE* file = sf_open(open.path.c_str(), SFM_READ, &info);
            if (file == nullptr) continue;
            for (const Region& region : open.regions) {
                buffer.resize(static_cast<size_t>(std::min<sf_count_t>(region.frames, 8192) * info.channels));
                sf_seek(file, region.start, SEEK_SET);
                for (sf_count_t done = 0; done < region.frames;) {
                    const sf_count_t got = sf_readf_float(file, buffer.data(), std::min<sf_count_t>(8192, region.frames - done));
                    if (got <= 0) break;
                    done += got;
                }
            }
            sf_close(file);
            benchmark::DoNotOptimize(buffer.data());
        }
    }
}

void BM_WholeTimeline(benchmark::State& state) {
    int32_t built = 0;
    for (const Event& event : g_project->events) built += event.shape == kKindClip || event.shape == kKindBed ? 0 : 1;
    for (auto _ : state) {
        g_clock += 1;
        BuildEvent(*g_project, *g_library, -1, -1.0f, -1.0f, false, false, 0);
    }
    state.counters["events"] = built;
}

// The streaming build of the whole timeline through the build job's own path, on the process-wide
// project (a copy of the generated one) and engine: built, rendered into the cache while streaming
// (double-pass, the default) or only once at the end (single-pass, as QV_SINGLE_PASS asks), passes and
// the final rebuild, on the render threads asked (QV_RENDER_THREADS). Every run builds with the same
// seed, so every run and mode renders the same timeline.
bool g_hashBlocks = false;

// The files' identities under --hash-blocks=1: 1, 2, 3 ... in the order they are given out.
bool NumberedFileIds(void* buffer, std::size_t count) {
    static uint64_t next = 0;
    ++next;
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = i < 8 ? static_cast<unsigned char>(next >> (8 * (7 - i))) : 0;
    return true;
}

// FNV-1a over raw bytes.
struct Hasher {
    uint64_t h = 1469598103934665603ull;
    void Bytes(const void* data, size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    template <typename T>
    void Add(const T& value) {
        Bytes(&value, sizeof(T));
    }
    void Samples(const SampleBuffer& samples) {
        Add(samples.size());
        if (!samples.empty()) Bytes(samples.data(), samples.size() * sizeof(float));
    }
};

// The engine's blocks and the project's layers as the last build left them, as one hash. Layer ids are
// left out: every build takes new ones from a process-wide counter, so that two runs of the same build
// would never hash alike; each block's layer position stands for its link instead.
void PrintBlockHash(const char* name) {
    Hasher hash;
    AudioEngine& engine = GetAudioEngine();
    size_t blocks = 0;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        blocks = engine.blocks.size();
        for (const RenderBlock& block : engine.blocks) {
            hash.Samples(block.samplesL);
            hash.Samples(block.samplesR);
            hash.Add(block.stereo);
            for (const SampleBuffer& channel : block.channels) hash.Samples(channel);
            hash.Add(block.start);
            hash.Add(block.duration);
            hash.Add(block.sampleCount);
            hash.Add(block.gain);
            hash.Add(block.baseGain);
            hash.Add(block.normGain);
            hash.Add(block.eventGain);
            hash.Add(block.muted);
            hash.Add(block.greatestPeak);
            hash.Add(block.resultIndex);  // its layer's position (the ids themselves grow from run to run)
            hash.Add(*block.overview);
            hash.Add(block.seamCount);
            hash.Add(*block.seams);
            for (const auto& entry : block.segments) hash.Add(entry);
        }
    }
    Project& project = GetProject();
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    for (const LayerResult& layer : project.results) {
        hash.Add(layer.eventIdx);
        hash.Add(layer.startTime);
        hash.Add(layer.pitchShift);
        hash.Add(layer.scaleSnap);
        hash.Add(layer.detectedF0);
        hash.Add(layer.detectedNote);
        hash.Add(layer.normGain);
        hash.Add(layer.placeholder);
        hash.Add(layer.unreadable);
        for (const FillChunk& chunk : layer.fillChunks) {
            hash.Add(chunk.s);
            hash.Add(chunk.l);
            hash.Add(chunk.x);
        }
    }
    std::printf("block hash %s: %016llx (%zu blocks, %zu layers)\n", name, static_cast<unsigned long long>(hash.h),
                blocks, project.results.size());
    std::fflush(stdout);
}

constexpr uint32_t kStreamClock = 50000;  // the build clock (and so the seed) of every streaming run

// Sets or removes an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* was = std::getenv(name)) {
            had_ = true;
            was_ = was;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, was_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string was_;
};

// Puts back the generated project's events, track groups and counters and empties the decoded-audio
// cache, so that the next streaming build renders the same timeline from the files.
void PrepareStreamingBuild() {
    Project& project = GetProject();
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        project.events = g_project->events;
        project.results.clear();
        project.trackGroups = g_project->trackGroups;
        // The Fill draws' counter is mixed into their seeds: every run starts it where the generated
        // project has it, so that every run builds the very same layers.
        project.pickCounter = g_project->pickCounter;
        project.buildCounter = g_project->buildCounter;
        for (Event& event : project.events) event.locked = false;
    }
    // Every run decodes from the files: a run after another would otherwise find the 2 GiB decoded-audio
    // cache holding most of what it renders (a single-pass run after a double-pass one rendered some 2.5x
    // faster for that alone).
    ClearDecodedAudioCache();
    g_clock = kStreamClock;
}

// One streaming build of the prepared project: single-pass or double-pass, on `threads` render threads.
// With --hash-blocks=1 the hash of what it rendered follows (not timed by the caller's turn: printing is
// cheap next to a build, and the hash is of the whole cache).
void RunStreamingBuild(bool singlePass, int32_t threads) {
    const std::string count = std::to_string(threads);
    ScopedEnv passes("QV_SINGLE_PASS", singlePass ? "1" : nullptr);
    ScopedEnv renderers("QV_RENDER_THREADS", count.c_str());
    ScopedEnv timing("QV_RENDER_TIMING", "1");  // the split of each run on the error stream
    BuildJobParams params;
    params.mode = 1;
    params.fullRender = true;
    params.stateCopied = true;
    std::exception_ptr failure;
    {
        QuietStdout quiet;
        // On the parked job thread, as the program runs a build job.
        ParkedThread job(BusyJobThreads(), [&params, &failure] {
            try {
                RenderTimeline(params);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        job.join();
    }
    if (failure) std::rethrow_exception(failure);
    if (g_hashBlocks) PrintBlockHash((std::string(singlePass ? "single-pass" : "double-pass") + ", " + count + " thread(s)").c_str());
}

// The untimed warm-up builds: the first build in a process faults in its heap, and the first on the most
// threads makes the threads the render pool parks. The first build's layers become the reference's regions
// (every run builds the same ones).
void WarmUpStreamingBuild(int32_t mostThreads) {
    PrepareStreamingBuild();
    RunStreamingBuild(false, 1);
    {
        Project& project = GetProject();
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        g_streamedLayers = project.results;
    }
    PrepareStreamingBuild();
    RunStreamingBuild(false, mostThreads);
}

// What the streaming build's render reads and resamples, done plainly: for every layer it rendered, an
// sf_open, a seek and sf_readf_float of the region the renderer decodes (a segment's source stretch; a
// fill's source from its offset to the file's end, as the fill decodes it; an Alloy layer's four
// sources), the channels averaged, and a libsoxr conversion to the engine's rate when the file's differs
// (fed in 64k-frame blocks, as a streaming caller feeds it).
// Returns the regions read.
size_t RunRenderReference() {
    const int32_t engineRate = GetAppState().projectSampleRate;
    struct Read {
        std::string path;
        double start;
        double seconds;  // < 0: to the file's end
    };
    std::vector<Read> reads;
    for (const LayerResult& layer : g_streamedLayers) {
        if (layer.filepath.empty() || layer.placeholder) continue;
        if (layer.procMode == 1) {
            reads.push_back({layer.filepath, layer.sourceOffset, -1.0});
        } else {
            reads.push_back({layer.filepath, layer.sourceOffset, layer.sourceDuration});
        }
        for (const AlloySource* source : {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv}) {
            if (layer.procMode == 3 && !source->filepath.empty()) {
                reads.push_back({source->filepath, source->offset, source->duration});
            }
        }
    }
    std::vector<float> interleaved;
    std::vector<float> mono;
    std::vector<float> resampled;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    {
        for (const Read& read : reads) {
            SF_INFO info = {};
            SNDFILE* file = sf_open(read.path.c_str(), SFM_READ, &info);
            if (file == nullptr) continue;
            const auto start = std::min<sf_count_t>(static_cast<sf_count_t>(read.start * info.samplerate), info.frames);
            const sf_count_t frames =
                read.seconds < 0.0 ? info.frames - start
                                   : std::min<sf_count_t>(static_cast<sf_count_t>(read.seconds * info.samplerate), info.frames - start);
            sf_seek(file, start, SEEK_SET);
            interleaved.resize(static_cast<size_t>(std::max<sf_count_t>(frames, 0) * info.channels));
            const sf_count_t got = frames > 0 ? sf_readf_float(file, interleaved.data(), frames) : 0;
            sf_close(file);
            mono.assign(static_cast<size_t>(std::max<sf_count_t>(got, 0)), 0.0f);
            for (sf_count_t i = 0; i < got; ++i) {
                float sum = 0.0f;
                for (int c = 0; c < info.channels; ++c) sum += interleaved[static_cast<size_t>(i * info.channels + c)];
                mono[static_cast<size_t>(i)] = sum / static_cast<float>(info.channels);
            }
            if (info.samplerate == engineRate || mono.empty()) {
                benchmark::DoNotOptimize(mono.data());
                continue;
            }
            resampled.resize(static_cast<size_t>(static_cast<double>(mono.size()) * engineRate / info.samplerate + 64.0));
            soxr_error_t error = nullptr;
            soxr_t soxr = soxr_create(info.samplerate, engineRate, 1, &error, &io, &quality, &runtime);
            if (soxr == nullptr) continue;
            size_t consumed = 0;
            size_t written = 0;
            bool draining = false;
            while (error == nullptr && written < resampled.size()) {
                const size_t block = std::min<size_t>(65536, mono.size() - consumed);
                draining = draining || block == 0;
                size_t used = 0;
                size_t done = 0;
                error = soxr_process(soxr, draining ? nullptr : mono.data() + consumed, block, &used,
                                     resampled.data() + written, resampled.size() - written, &done);
                consumed += used;
                written += done;
                if (draining && done == 0) break;
            }
            soxr_delete(soxr);
            benchmark::DoNotOptimize(resampled.data());
        }
    }
    return reads.size();
}

}  // namespace

int main(int argc, char** argv) {
    const double scale = TakeNumberFlag(argc, argv, "--scale=", 1.0);
    g_hashBlocks = TakeNumberFlag(argc, argv, "--hash-blocks=", 0.0) > 0.0;
    const int streamRepetitions = std::max(1, static_cast<int>(TakeNumberFlag(argc, argv, "--stream-repetitions=", 3.0)));
    const bool stream = TakeNumberFlag(argc, argv, "--stream=", 1.0) > 0.0;
    // The files' paths seed the fills' plans: runs whose hashes are compared name the same folder.
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--library-folder=", 17) == 0) {
            folder = argv[i] + 17;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            argc -= 1;
            argv[argc] = nullptr;
            break;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        if (!std::filesystem::create_directories(folder, ec)) {
            std::fprintf(stderr, "no folder %s\n", folder.c_str());
            return 1;
        }
    } else {
        char pattern[] = "/tmp/qv-build-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::fprintf(stderr, "no temporary folder\n");
            return 1;
        }
        folder = pattern;
    }
    if (g_hashBlocks) SetFileIdRandomSourceForTesting(&NumberedFileIds);
    g_library = std::make_unique<LibraryManager>();
    LibraryIndex& library = g_library->libraries.emplace_back();
    std::printf("writing and analysing %d sound files...\n", large_project::LibraryFileCount(scale));
    if (!large_project::WriteSoundLibrary(folder, scale, library)) {
        std::fprintf(stderr, "could not write the library\n");
        return 1;
    }
    g_project = std::make_unique<Project>();
    large_project::FillBuildProject(*g_project, library, scale);
    for (size_t i = 0; i < g_project->events.size(); ++i) {
        const Event& event = g_project->events[i];
        g_eventsOfKind[event.alloy ? kAlloyKind : event.shape].push_back(static_cast<int32_t>(i));
    }
    g_eventsOfKind.erase(kKindClip);
    g_eventsOfKind.erase(kKindBed);
    SetBuildClock(&BenchClock);
    {
        QuietStdout quiet;
        BuildEvent(*g_project, *g_library, -1, -1.0f, -1.0f, false, false, 0);
        RecordReferences();
    }
    std::printf("recorded builds: %lld reads in %zu contiguous regions (the reference reads each region in 8192-frame calls)\n",
                static_cast<long long>(g_readCalls.load()), g_regions);
    std::printf("%zu files, %zu events, %zu layers after a whole build\n", library.files.size(), g_project->events.size(),
                g_project->results.size());

    const std::pair<int32_t, const char*> kinds[] = {{kKindSpot, "spot"},       {kKindBloom, "bloom"},
                                                     {kKindContour, "contour"}, {kKindFill, "fill"},
                                                     {kKindScatter, "scatter"}, {kAlloyKind, "alloy"}};
    for (const auto& [kind, name] : kinds) {
        if (g_eventsOfKind[kind].empty()) continue;  // a small timeline may hold no event of a kind
        benchmark::RegisterBenchmark((std::string("build/") + name).c_str(), BM_BuildEvent)
            ->Arg(kind)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("reference/") + name).c_str(), BM_Reference)
            ->Arg(kind)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("build/timeline", BM_WholeTimeline)->Unit(benchmark::kMillisecond)->UseRealTime();
    GetLibraryManager().libraries = g_library->libraries;
    double loadBefore[3] = {0.0, 0.0, 0.0};
    if (getloadavg(loadBefore, 3) < 1) loadBefore[0] = -1.0;
    CollectingReporter reporter;
    {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    benchmark::Shutdown();

    std::printf("\n");
    double perEventSum = 0.0;
    int perEventKinds = 0;
    for (const auto& [kind, name] : kinds) {
        const double build = reporter.Seconds(std::string("build/") + name);
        const double reference = reporter.Seconds(std::string("reference/") + name);
        if (build <= 0.0 || reference <= 0.0) continue;
        perEventSum += build;
        perEventKinds += 1;
        size_t regions = 0;
        for (const int32_t e : g_eventsOfKind[kind]) {
            for (const OpenRecord& open : g_reference[e]) regions += open.regions.size();
        }
        if (regions == 0) {
            // Nothing read (a Fill longer than its sources takes them whole): no reads to compare with.
            std::printf("%-8s %8.3f ms per event, reads no audio (no reference), %.2f opens per layer\n", name,
                        build * 1e3, g_opensPerLayer[kind]);
            continue;
        }
        std::printf("%-8s %8.3f ms per event, %5.2fx its reads (target: within 2x), %.2f opens per layer\n", name,
                    build * 1e3, build / reference, g_opensPerLayer[kind]);
    }
    const double timeline = reporter.Seconds("build/timeline");
    int32_t built = 0;
    for (const Event& event : g_project->events) built += event.shape == kKindClip || event.shape == kKindBed ? 0 : 1;
    if (timeline > 0.0 && perEventKinds > 0 && built > 0) {
        const double perEvent = timeline / built;
        std::printf("timeline %8.3f ms per event, %5.2fx the mean one-event build (target: at most 1x)\n", perEvent * 1e3,
                    perEvent / (perEventSum / perEventKinds));
    }
    // The streaming runs, after the table: untimed warm-up builds (the first one's layers become the
    // reference's), then the reference, each mode and each thread count timed in turn, round by round, each
    // round on the next CPU (TimeInTurn). Each ratio is taken within a round, and the mean of the middle half
    // of the rounds' ratios is printed with their range.
    bool streamed = false;
    TurnTimes turns;
    if (stream) {
        WarmUpStreamingBuild(*std::max_element(std::begin(kScalingThreads), std::end(kScalingThreads)));
        std::vector<TurnSide> sides;
        size_t regions = 0;
        sides.push_back({"reference", [&regions] { regions = RunRenderReference(); return true; }, nullptr});
        auto build = [&sides](const std::string& name, bool singlePass, int32_t threads) {
            sides.push_back({name, [singlePass, threads] { RunStreamingBuild(singlePass, threads); return true; },
                             PrepareStreamingBuild});
        };
        build("double-pass", false, 1);
        build("single-pass", true, 1);
        for (const int32_t threads : kScalingThreads) {
            if (threads > 1) build("double-pass/threads:" + std::to_string(threads), false, threads);
        }
        turns = TimeInTurn(sides, RoundsOverCpus(streamRepetitions));
        streamed = turns.failed.empty();
        rusage usage = {};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("streaming rounds: %zu, %zu regions in the reference, peak resident memory %.0f MB\n",
                    turns.wall.empty() ? size_t{0} : turns.wall[0].size(), regions,
                    static_cast<double>(usage.ru_maxrss) / 1024.0);
    }
    auto range = [&turns](const std::string& top, const std::string& bottom) {
        const int t = turns.Index(top), b = turns.Index(bottom);
        double low = 0.0, high = 0.0;
        for (size_t r = 0; t >= 0 && b >= 0 && r < turns.wall[static_cast<size_t>(t)].size(); ++r) {
            const double ratio = turns.wall[static_cast<size_t>(t)][r] / turns.wall[static_cast<size_t>(b)][r];
            low = r == 0 ? ratio : std::min(low, ratio);
            high = r == 0 ? ratio : std::max(high, ratio);
        }
        return std::pair{low, high};
    };
    const double doublePass = streamed ? turns.MedianWall("double-pass") : 0.0;
    const double renderReads = streamed ? turns.MedianWall("reference") : 0.0;
    if (streamed) {
        const auto [dLow, dHigh] = range("double-pass", "reference");
        const auto [sLow, sHigh] = range("single-pass", "reference");
        std::printf("streaming build, one render thread, medians of the rounds: double-pass (default) %.0f ms, "
                    "single-pass %.0f ms; reference (plain read and soxr resample of the rendered regions) %.0f ms\n",
                    doublePass * 1e3, turns.MedianWall("single-pass") * 1e3, renderReads * 1e3);
        // "One render thread" is the build's render threads: the job thread builds the next event beside the
        // render and then helps it, so a build keeps two threads busy where the reference (a plain read and
        // resample) keeps one. Its wall time is below its CPU time; the process's CPU time stands beside it.
        std::printf("double-pass %5.2fx the reference in wall time (target: within 2x; rounds %.2f-%.2f), %5.2fx in "
                    "CPU time; single-pass %5.2fx wall (%.2f-%.2f), %5.2fx CPU\n",
                    turns.WallRatio("double-pass", "reference"), dLow, dHigh,
                    turns.ProcessCpuRatio("double-pass", "reference"), turns.WallRatio("single-pass", "reference"), sLow,
                    sHigh, turns.ProcessCpuRatio("single-pass", "reference"));
        std::printf("(one render thread with the job thread beside it: two busy threads against the reference's "
                    "one; the CPU ratio counts both)\n");
        std::printf("render threads, double-pass speed-up over one thread:");
        for (const int32_t threads : kScalingThreads) {
            if (threads == 1) {
                std::printf("  1: 1.00x");
                continue;
            }
            const std::string name = "double-pass/threads:" + std::to_string(threads);
            const auto [low, high] = range("double-pass", name);
            std::printf("  %d: %.2fx (%.2f-%.2f)", threads, turns.WallRatio("double-pass", name), low, high);
        }
        std::printf("\n");
    } else if (!turns.failed.empty()) {
        std::printf("streaming runs stopped: %s failed\n", turns.failed.c_str());
    }
    double loadAfter[3] = {0.0, 0.0, 0.0};
    if (getloadavg(loadAfter, 3) < 1) loadAfter[0] = -1.0;
    if (doublePass > 0.0 || renderReads > 0.0) {
        std::printf("load average (1, 5, 15 min) on %ld processors: %.2f %.2f %.2f before the runs, %.2f %.2f %.2f after\n",
                    sysconf(_SC_NPROCESSORS_ONLN), loadBefore[0], loadBefore[1], loadBefore[2], loadAfter[0],
                    loadAfter[1], loadAfter[2]);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
