// Writing an AAF session through our writer against libgsf's compound-file writer alone replaying the
// same storage tree. The session: 2,000 clips on 24 tracks with gain curves, clip gains, fades and
// crossfades, and 500 markers (--clips=N scales the clip count and the markers with it). The replay reads
// our file back with libgsf's reader once, outside the timing, and then writes every storage (class id
// included) and stream again through gsf_outfile_msole: the floor that the compound file alone costs.
// Prints both times, the file size and our ratio (target: within 2x of the replay, under 50 MB).
// Run a release build: aaf_bench [--clips=N] [benchmark flags].

#include "BenchSupport.h"
#include "export/aaf/AAFSession.h"

#include <benchmark/benchmark.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The session is generated once, written to a sample file and read back into a tree of nodes in
// memory. Two benchmarks then write files from that shared fixture, one from the clip list and one
// from the tree. The fixture must be filled before the benchmarks run, since they only read it.
// One flag carries success from the sample's write through its reading, and decides whether
// anything is measured and what the exit code is.
constexpr int32_t kRate = 48000;
constexpr int32_t kTracks = 24;

// A storage uses clsid and children, a stream only bytes; the root's name stays empty.
struct Node {
    std::string name;
    bool storage = false;
    guint8 clsid[16] = {};
    std::vector<uint8_t> bytes;
    std::vector<Node> children;
};

struct Fixture {
    std::string folder;
    AAFClipList clips;
    std::vector<std::string> trackNames;
    std::vector<AAFMarker> markers;
    Node tree;  // our file as libgsf reads it
};

Fixture& TheFixture()
{
    static Fixture fixture;
    return fixture;
}

void MakeSession(Fixture& f, int clips)
{
    // Rounded up so that the tracks can hold every clip: 2,000 clips give 84 a track, so 23 tracks
    // take 1,932 and the last takes 68.
    const int perTrack = (clips + kTracks - 1) / kTracks;
    int made = 0;
    for (int32_t t = 0; t < kTracks && made < clips; ++t) {
        f.trackNames.push_back("FX " + std::to_string(t + 1));
        int64_t cursor = 4800 * (t % 5);
        for (int k = 0; k < perTrack && made < clips; ++k, ++made) {
            // Lengths run from 24,000 to 42,720 samples, 0.5 to 0.89 s at kRate.
            const int64_t length = 24000 + 480 * ((k * 7 + t) % 40);
            AAFGainCurve curve;
            if (k % 3 == 0) {
                curve.hasCurve = 1;
                for (int p = 0; p < 64; ++p) curve.points[size_t(p)] = 0.5f + 0.5f * float(p % 9) / 8.0f;
            }
            // The differing periods (3 for curves, then 4, 2 and 5 here) make the features meet in
            // varied combinations: k = 9 has both a curve and the 0.7 gain, k = 4 both fades.
            const float gain = k % 4 == 1 ? 0.7f : 1.0f;
            const int32_t fadeIn = k % 2 == 0 ? 480 : 0;
            const int32_t fadeOut = k % 5 == 4 ? 960 : 0;
            const std::string name = "FX" + std::to_string(t + 1) + "_" + std::to_string(made) + ".wav";
            f.clips.Add("/sessions/bench/Audio Files/" + name, name, cursor, length, 0, length, t, fadeIn, fadeOut, curve,
                        gain);
            // Every third clip crossfades into the next; the others leave a gap.
            cursor += k % 3 == 2 ? length - 2400 : length + 4800;
        }
    }
    const int markers = clips / 4;
    for (int m = 0; m < markers; ++m) f.markers.push_back({int64_t(m) * 24000, "Marker " + std::to_string(m + 1)});
}

// Copies `in` and all below it into `node`, depth first. libgsf reports -1 children for a stream,
// so an empty storage, with 0, still counts as a storage. After false the node may be partly
// filled.
bool ReadTree(GsfInfile* in, Node& node)
{
    const int n = gsf_infile_num_children(in);
    node.storage = n >= 0;
    if (GSF_IS_INFILE_MSOLE(in)) gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(in), node.clsid);
    if (!node.storage) {
        GsfInput* input = GSF_INPUT(in);
        const gsf_off_t size = gsf_input_size(input);
        node.bytes.resize(size_t(size));
        // libgsf returns null for a read of zero bytes just as for a failure, so an empty stream
        // has to succeed without reading.
        return size == 0 || gsf_input_read(input, size_t(size), node.bytes.data()) != nullptr;
    }
    for (int i = 0; i < n; ++i) {
        Node child;
        child.name = gsf_infile_name_by_index(in, i);
        GsfInput* input = gsf_infile_child_by_index(in, i);
        if (input == nullptr) return false;
        // Being a GsfInfile is not enough to be a storage; the child count decides. The stream
        // branch is a comma expression: it sizes the buffer first, and only its last operand, the
        // outcome of the read, becomes `ok`.
        const bool ok = GSF_IS_INFILE(input) && gsf_infile_num_children(GSF_INFILE(input)) >= 0
                            ? ReadTree(GSF_INFILE(input), child)
                            : (child.storage = false, child.bytes.resize(size_t(gsf_input_size(input))),
                               child.bytes.empty() ||
                                   gsf_input_read(input, child.bytes.size(), child.bytes.data()) != nullptr);
        // Released before the check, so that a failed child gives up its reference too.
        g_object_unref(input);
        if (!ok) return false;
        node.children.push_back(std::move(child));
    }
    return true;
}

// Each child is filled and closed before the next sibling is created, and a nested storage's
// children are closed before the storage itself. `out` is left open for the caller to close.
bool WriteTree(GsfOutfile* out, const Node& node)
{
    bool ok = true;
    for (const Node& child : node.children) {
        GsfOutput* c = gsf_outfile_new_child(out, child.name.c_str(), child.storage ? TRUE : FALSE);
        if (c == nullptr) return false;
        if (child.storage) {
            ok = ok && gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(c), child.clsid) && WriteTree(GSF_OUTFILE(c), child);
        } else if (!child.bytes.empty()) {
            ok = ok && gsf_output_write(c, child.bytes.size(), child.bytes.data());
        }
        // The close stands first in the condition so that it runs even after an earlier failure.
        ok = gsf_output_close(c) && ok;
        g_object_unref(c);
    }
    return ok;
}

bool Replay(const Node& tree, const std::string& path)
{
    GsfOutput* sink = gsf_output_stdio_new(path.c_str(), nullptr);
    if (sink == nullptr) return false;
    GsfOutfile* ole = gsf_outfile_msole_new_full(sink, 512, 64);
    // The compound file holds its own reference to the sink, so ours can go now.
    g_object_unref(sink);
    bool ok = gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole), tree.clsid) && WriteTree(ole, tree);
    // libgsf writes the directory and allocation tables when the root closes, so this must follow
    // WriteTree and its result counts.
    ok = gsf_output_close(GSF_OUTPUT(ole)) && ok;
    g_object_unref(ole);
    return ok;
}

void RemoveOutside(benchmark::State& state, const std::string& path)
{
    // With the file gone, each iteration creates a new one instead of overwriting the last, and
    // the deletion stays out of the time.
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
}

void Ours(benchmark::State& state)
{
    const Fixture& f = TheFixture();
    const std::string path = f.folder + "/ours.aaf";
    for (auto _ : state) {
        QuietStdout quiet;
        if (!WriteAAFSession(path, f.clips, f.trackNames, kRate, f.markers, 25.0)) {
            state.SkipWithError("WriteAAFSession failed");
            // SkipWithError does not leave a range-based loop by itself.
            break;
        }
        RemoveOutside(state, path);
    }
}

void LibgsfReplay(benchmark::State& state)
{
    const Fixture& f = TheFixture();
    const std::string path = f.folder + "/replay.aaf";
    for (auto _ : state) {
        if (!Replay(f.tree, path)) {
            state.SkipWithError("libgsf replay failed");
            break;
        }
        RemoveOutside(state, path);
    }
}

int64_t FileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

size_t CountNodes(const Node& n)
{
    size_t count = 1;
    for (const Node& c : n.children) count += CountNodes(c);
    return count;
}

}  // namespace

int main(int argc, char** argv)
{
    // Taken before the library checks the arguments, because it refuses flags it does not know.
    const int clips = static_cast<int>(TakeNumberFlag(argc, argv, "--clips=", 2000));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture& f = TheFixture();
    char pattern[] = "/tmp/qv-aaf-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "cannot make a folder under /tmp\n");
        return 1;
    }
    f.folder = pattern;
    MakeSession(f, clips);

    // Our file once, read back by libgsf into the tree that the replay writes.
    const std::string sample = f.folder + "/sample.aaf";
    bool ready = false;
    {
        // The inner block ends the silence before the summary is printed.
        QuietStdout quiet;
        ready = WriteAAFSession(sample, f.clips, f.trackNames, kRate, f.markers, 25.0);
    }
    const int64_t size = FileSize(sample);
    if (ready) {
        GsfInput* input = gsf_input_stdio_new(sample.c_str(), nullptr);
        GsfInfile* ole = input ? gsf_infile_msole_new(input, nullptr) : nullptr;
        // The nodes own copies of all names and bytes, so the reader can be released before the
        // replay runs.
        ready = ole != nullptr && ReadTree(ole, f.tree);
        if (ole) g_object_unref(ole);
        if (input) g_object_unref(input);
    }
    if (!ready) std::fprintf(stderr, "cannot write or read back the sample session\n");

    if (ready) {
        std::printf("%zu clips on %d tracks, %zu markers: %.2f MB, %zu storages and streams\n", f.clips.Size(), kTracks,
                    f.markers.size(), double(size) / 1e6, CountNodes(f.tree));
        const char* names[2] = {"libgsf replay of the same tree", "WriteAAFSession"};
        benchmark::RegisterBenchmark(names[0], LibgsfReplay)->Unit(benchmark::kMillisecond)->Repetitions(3)
            ->ReportAggregatesOnly(false);
        benchmark::RegisterBenchmark(names[1], Ours)->Unit(benchmark::kMillisecond)->Repetitions(3)
            ->ReportAggregatesOnly(false);
        CollectingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const double replay = reporter.Seconds(names[0]);
        const double ours = reporter.Seconds(names[1]);
        // Without both times there is no ratio; 30 ms against a replay of 20 ms would print 1.50.
        if (replay > 0.0 && ours > 0.0) {
            std::printf("\n  %-32s %9.1f ms\n", names[0], replay * 1e3);
            std::printf("  %-32s %9.1f ms  ratio %.2f (target: 2.0 or less)\n", names[1], ours * 1e3, ours / replay);
            std::printf("  file size %.2f MB (target: under 50 MB)\n", double(size) / 1e6);
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    // Reached after a failed sample as well, so the folder goes in either case.
    std::filesystem::remove_all(f.folder, ignored);
    return ready ? 0 : 1;
}
