#include "presets/Variations.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <errno.h>
#include <unistd.h>

#include "app/AppState.h"
#include "audio/AudioEngine.h"
#include "audio/OfflineMix.h"
#include "audio/Reverb.h"
#include "builder/BlockGains.h"
#include "builder/Deconfliction.h"
#include "builder/EventBuild.h"
#include "builder/RenderLayer.h"
#include "builder/SilenceProtection.h"
#include "export/ExportRequest.h"
#include "export/RiffWavWriter.h"
#include "library/LibraryManager.h"
#include "model/AppFolders.h"
#include "model/TextHelpers.h"
#include "model/Event.h"
#include "model/LayerResult.h"
#include "model/Prefs.h"
#include "model/Project.h"

namespace fs = std::filesystem;

namespace {

// Further draws of a take whose draw repeated an earlier take, before the run gives up on it.
constexpr int32_t kTakeRedraws = 6;

// The leading bytes of `text` that fit in `bytes`, never ending inside a UTF-8 character.
std::string Utf8Prefix(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// What a take copies out of the project under its mutex, and what it puts back.
struct SavedLayers {
    std::vector<LayerResult> results;
    int32_t stableLayerCount = 0;
    int32_t resultsRevision = 0;
    bool hasResults = false;
};

// Rebuilds the run's events with the take's salt, runs the post-build passes, copies the run's layers
// into `take` and puts the project's layer list back as it was. Holds the project mutex throughout.
void BuildTakeLayers(Project& project, LibraryManager& library, const std::set<int32_t>& events, uint32_t salt,
                     bool protectSilence, std::vector<LayerResult>& take, std::vector<Event>& eventsOut) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    SavedLayers saved;
    saved.results = project.results;
    saved.stableLayerCount = project.stableLayerCount.load();
    saved.resultsRevision = project.resultsRevision;
    saved.hasResults = project.hasResults;

    const auto eventCount = static_cast<int32_t>(project.events.size());
    for (const int32_t index : events) {
        if (index < 0 || index >= eventCount) continue;
        const int32_t kind = project.events[static_cast<size_t>(index)].shape;
        if (kind == kKindClip || kind == kKindBed) continue;
        BuildEvent(project, library, index, -1.0f, -1.0f, false, true, salt);
    }
    if (protectSilence) ProtectSilence(project);
    DeconflictLayers(project);

    take.clear();
    for (const LayerResult& layer : project.results) {
        if (events.count(layer.eventIdx) != 0) take.push_back(layer);
    }
    eventsOut = project.events;

    project.results = std::move(saved.results);
    project.stableLayerCount.store(saved.stableLayerCount, std::memory_order_release);
    project.resultsRevision = saved.resultsRevision;
    project.hasResults = saved.hasResults;
}

// Replaces the engine's blocks of each run event by freshly rendered blocks of the take's layers.
void RenderTake(AudioEngine& engine, std::vector<LayerResult>& take, const std::set<int32_t>& events,
                const std::vector<Event>& projectEvents, int32_t sampleRate, int32_t scaleType, int32_t scaleRoot) {
    std::vector<float> eventGains(projectEvents.size(), 1.0f);
    for (size_t e = 0; e < projectEvents.size(); ++e) eventGains[e] = projectEvents[e].gain;
    const auto eventCount = static_cast<int32_t>(projectEvents.size());
    for (const int32_t index : events) {
        if (index < 0 || index >= eventCount) continue;
        engine.blocksReady.store(false, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lock(engine.mutex);
            engine.sampleRate.store(sampleRate);
            size_t kept = 0;
            for (size_t b = 0; b < engine.blocks.size(); ++b) {
                if (engine.blocks[b].eventIndex == index) continue;
                if (kept != b) {
                    MoveAssignRenderBlock(engine.blocks[kept], std::move(engine.blocks[b]));
                    if (b < engine.blockFadeIns.size() && kept < engine.blockFadeIns.size()) {
                        engine.blockFadeIns[kept] = engine.blockFadeIns[b];
                    }
                    if (b < engine.blockFadeOuts.size() && kept < engine.blockFadeOuts.size()) {
                        engine.blockFadeOuts[kept] = engine.blockFadeOuts[b];
                    }
                }
                ++kept;
            }
            engine.blocks.resize(kept);
            if (engine.blockFadeIns.size() > kept) engine.blockFadeIns.resize(kept);
            if (engine.blockFadeOuts.size() > kept) engine.blockFadeOuts.resize(kept);
            engine.blockCount.store(static_cast<int32_t>(kept));
        }
        for (size_t l = 0; l < take.size(); ++l) {
            if (take[l].eventIdx != index) continue;
            RenderLayerBlock(engine, take[l], static_cast<int32_t>(l), sampleRate, eventGains.data(), eventCount,
                             projectEvents.data(), scaleType, scaleRoot, false);
        }
        NormaliseBlockGains(engine, false);
    }
    engine.blocksReady.store(true, std::memory_order_release);
}

// What a take is made of: every layer of the take (in its order) by every field that decides its sound,
// the layer id and name aside. Two takes with the same signature are the same take.
std::string TakeSignature(const std::vector<LayerResult>& take) {
    std::string bytes;
    const auto add = [&bytes](const auto& value) {
        // Plain values only: a handle's bytes (a gain curve's pointer) would differ between equal takes.
        static_assert(std::is_trivially_copyable_v<std::remove_cvref_t<decltype(value)>>);
        bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    };
    const auto addText = [&bytes, &add](const std::string& text) {
        add(text.size());
        bytes.append(text);
    };
    const auto addSource = [&add, &addText](const AlloySource& source) {
        addText(source.filepath);
        addText(source.fileId);
        add(source.offset);
        add(source.duration);
    };
    for (const LayerResult& layer : take) {
        addText(layer.filepath);
        addText(layer.fileId);
        add(layer.eventIdx);
        add(layer.sourceOffset);
        add(layer.sourceDuration);
        add(layer.startTime);
        add(layer.duration);
        add(layer.deconOffset);
        add(layer.weight);
        add(layer.bandProfile);
        add(layer.group);
        add(layer.groupTrack);
        add(layer.procMode);
        add(layer.fadeIn);
        add(layer.fadeOut);
        add(layer.audioSyncOffset);
        add(layer.customFades);
        add(layer.stereo);
        add(LayerSilent(layer));
        add(layer.placeholder);
        add(layer.layerGain);
        add(layer.userVolume);
        add(layer.hasIntGain ? layer.intGain.Values() : GainCurve<256>::Array{});
        add(layer.hasFillGain ? layer.fillGain.Values() : GainCurve<128>::Array{});
        add(layer.hasDeconGain ? layer.deconGain.Values() : GainCurve<32>::Array{});
        add(layer.hasEqGains ? layer.eqGains : std::array<float, 5>{1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
        add(layer.pitchShift);
        add(layer.pitchVarShift);
        add(layer.fillLoop);
        add(layer.fillChunks.size());
        for (const FillChunk& chunk : layer.fillChunks) add(chunk);
        if (layer.procMode == 3) {
            addSource(layer.alloyMid);
            addSource(layer.alloyHigh);
            addSource(layer.alloyEnv);
            add(layer.alloyMorph);
            add(layer.alloyAlgo);
            add(layer.alloyCurveA.Values());
            add(layer.alloyCurveB.Values());
        }
    }
    return bytes;
}

// A 64-bit FNV-1a hash of a written take's bytes, read in pieces; 0 with `readable` false when the file
// cannot be read.
uint64_t TakeFileHash(const std::string& path, bool& readable) {
    readable = false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return 0;
    uint64_t hash = 1469598103934665603ull;
    std::vector<unsigned char> piece(1 << 16);
    size_t got = 0;
    while ((got = std::fread(piece.data(), 1, piece.size(), file)) > 0) {
        for (size_t i = 0; i < got; ++i) hash = (hash ^ piece[i]) * 1099511628211ull;
    }
    readable = std::ferror(file) == 0;
    std::fclose(file);
    return hash;
}

// Whether two files hold the same bytes.
bool SameFileBytes(const std::string& a, const std::string& b) {
    std::error_code ec;
    const auto size = fs::file_size(a, ec);
    if (ec || fs::file_size(b, ec) != size || ec) return false;
    std::FILE* fa = std::fopen(a.c_str(), "rb");
    std::FILE* fb = std::fopen(b.c_str(), "rb");
    bool same = fa != nullptr && fb != nullptr;
    std::vector<char> pa(1 << 16);
    std::vector<char> pb(1 << 16);
    while (same) {
        const size_t na = std::fread(pa.data(), 1, pa.size(), fa);
        const size_t nb = std::fread(pb.data(), 1, pb.size(), fb);
        same = na == nb && std::equal(pa.begin(), pa.begin() + static_cast<std::ptrdiff_t>(na), pb.begin());
        if (na == 0) break;
    }
    if (fa != nullptr) std::fclose(fa);
    if (fb != nullptr) std::fclose(fb);
    return same;
}

// The takes a run has written, by the hash of their bytes, to tell a new take that sounds like one of them.
class WrittenTakes {
public:
    // Whether `path` holds the bytes of a take already written. `hash` gets its hash for Record, and
    // `readable` whether it could be read at all (an unreadable file repeats nothing and is not recorded).
    bool Repeats(const std::string& path, uint64_t& hash, bool& readable) const {
        hash = TakeFileHash(path, readable);
        if (!readable) return false;
        const auto same = byHash_.find(hash);
        if (same == byHash_.end()) return false;
        for (const std::string& earlier : same->second) {
            if (SameFileBytes(earlier, path)) return true;
        }
        return false;
    }
    // `path` now holds a written take whose bytes hash to `hash`.
    void Record(uint64_t hash, const std::string& path) { byHash_[hash].push_back(path); }

private:
    std::map<uint64_t, std::vector<std::string>> byHash_;
};

// Names a take file can have (for the sweep of the temporaries a killed run left).
bool IsTakeFileName(std::string_view name) {
    return name.size() > 4 && name.substr(name.size() - 4) == ".wav";
}

// Adds to `sounds` every library file the layers of a take play.
void AddTakeSounds(const std::vector<LayerResult>& take, std::set<std::string>& sounds) {
    const auto add = [&sounds](const std::string& path) {
        if (!path.empty()) sounds.insert(path);
    };
    for (const LayerResult& layer : take) {
        add(layer.filepath);
        if (layer.procMode == 3) {
            add(layer.alloyMid.filepath);
            add(layer.alloyHigh.filepath);
            add(layer.alloyEnv.filepath);
        }
    }
}

// Whether the builder draws any event of the run from the library (Clip and Bed events it does not).
bool RunDrawsFromTheLibrary(Project& project, const std::set<int32_t>& events) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    for (const int32_t index : events) {
        if (index < 0 || index >= static_cast<int32_t>(project.events.size())) continue;
        const int32_t kind = project.events[static_cast<size_t>(index)].shape;
        if (kind != kKindClip && kind != kKindBed) return true;
    }
    return false;
}

}  // namespace

std::string CleanVariationName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || IsForbiddenFileNameChar(c)) continue;
        out += c;
    }
    const auto edge = [](char c) { return c == ' ' || c == '.'; };
    while (!out.empty() && edge(out.back())) out.pop_back();
    size_t first = 0;
    while (first < out.size() && edge(out[first])) ++first;
    out.erase(0, first);
    return out.empty() ? std::string("variation") : out;
}

std::string VariationOutputFolder(const std::string& projectPath, const std::string& documentsDir, std::string_view name) {
    std::string base;
    const size_t slash = projectPath.find_last_of('/');
    if (slash != std::string::npos) base = slash == 0 ? std::string("/") : projectPath.substr(0, slash);
    if (base.empty()) base = documentsDir;
    if (base.empty()) return std::string();
    if (base.back() != '/') base += '/';
    return base + "Variations/" + CleanVariationName(name);
}

std::string VariationsFolderPath(const std::string& name) {
    return VariationOutputFolder(GetAppState().projectPath, GetDocumentsDir(), name);
}

OpenFolderHandle OpenVariationFolder(const std::string& folder, std::string& cause) {
    cause.clear();
    const fs::path run(folder);
    const fs::path variations = run.parent_path();
    const fs::path base = variations.parent_path();
    if (run.filename().empty() || variations.filename() != "Variations" || base.empty()) {
        cause = "no folder for the takes";
        return OpenFolderHandle();
    }
    // The project's folder (or the documents folder) is the user's: made when missing, links followed.
    std::error_code ignored;
    fs::create_directories(base, ignored);
    const OpenFolderHandle baseFd(OpenFolderAt(base.string()));
    if (baseFd.fd() < 0) {
        cause = "cannot open folder \"" + base.string() + "\": " + SystemErrorText(errno);
        return OpenFolderHandle();
    }
    const OpenFolderHandle variationsFd(OpenSubfolderNoFollow(baseFd.fd(), "Variations"));
    if (variationsFd.fd() < 0) {
        cause = FolderOpenCause("Variations", errno);
        return OpenFolderHandle();
    }
    OpenFolderHandle runFd(OpenSubfolderNoFollow(variationsFd.fd(), run.filename().string()));
    if (runFd.fd() < 0) cause = FolderOpenCause(run.filename().string(), errno);
    return runFd;
}

int32_t VariationDigits(int32_t count) {
    return std::max(2, static_cast<int32_t>(std::floor(std::log10(static_cast<double>(std::max(count, 1))))) + 1);
}

std::string VariationTakePath(const std::string& folder, const std::string& base, int32_t digits, int32_t number) {
    char tail[32];
    std::snprintf(tail, sizeof(tail), "_%0*d.wav", digits, number);
    const std::string suffix = tail;
    const size_t room = kMaxFileNameBytes > suffix.size() ? kMaxFileNameBytes - suffix.size() : 0;
    return folder + "/" + Utf8Prefix(base, room) + suffix;
}

void RequestExportVariations() {
    AppState& app = GetAppState();
    app.variationEvents = app.selectedEvents;
    app.variationRequestName = CleanVariationName(app.variationName.view());
    app.variationFolder = VariationsFolderPath(app.variationRequestName);
    app.variationsRequested = true;
    SavePrefs();
}

std::string CutBextDescription(const std::string& description) {
    if (description.size() <= 255) return description;
    const size_t cut = description.rfind(", ", 255);
    if (cut != std::string::npos && cut >= 33) return description.substr(0, cut);
    return description.substr(0, 255);
}

bool WriteVariationTake(AudioEngine& engine, const std::set<int32_t>& events, const std::string& path, int32_t channels,
                        int32_t bitDepth, bool reverb, const ReverbSettings* settings, float peakTargetDb,
                        bool normalize, const char* description, const char* ixml, std::string* cause,
                        const KeepTakeFile& keep) {
    const auto fail = [cause](std::string why) {
        if (cause != nullptr) *cause = std::move(why);
        return false;
    };
    if (cause != nullptr) cause->clear();
    // 1. The extent of the run's audible blocks.
    double tStart = 0.0;
    double tEnd = 0.0;
    bool any = false;
    for (const RenderBlock& block : engine.blocks) {
        if (block.eventIndex < 0 || events.count(block.eventIndex) == 0) continue;
        if (block.muted || block.samplesL.empty() || block.sampleCount < 1) continue;
        const double start = block.start;
        const double end = static_cast<double>(block.start) + static_cast<double>(block.duration);
        tStart = any ? std::min(tStart, start) : start;
        tEnd = any ? std::max(tEnd, end) : end;
        any = true;
    }
    if (!any || !(tStart < tEnd)) return fail("nothing audible");

    // 2.-3. Lengths.
    const int32_t sr = engine.sampleRate.load();
    const double len = tEnd - tStart;
    const bool tailActive = reverb && settings != nullptr && settings->enabled;
    const double tail = tailActive ? (static_cast<double>(settings->decay) * 9.7 + 0.3) * 1.1 + 0.1 : 0.0;
    const auto nDry = static_cast<int64_t>(std::ceil(sr * len)) + 1;
    int64_t n = static_cast<int64_t>(std::ceil((len + tail) * sr)) + 1;
    if (n < 1 || n > static_cast<int64_t>(sr) * 3600) return fail("longer than one hour");

    // 4. The dry mix.
    std::vector<float> left(static_cast<size_t>(n), 0.0f);
    std::vector<float> right(static_cast<size_t>(n), 0.0f);
    for (size_t b = 0; b < engine.blocks.size(); ++b) {
        const RenderBlock& block = engine.blocks[b];
        if (block.eventIndex < 0 || events.count(block.eventIndex) == 0) continue;
        const float groupGain = engine.groupGain[static_cast<size_t>(std::clamp(block.group, 0, 2))].load();
        MixBlockToStereo(block, static_cast<int32_t>(b), engine, left.data(), right.data(), n, sr, groupGain,
                         static_cast<float>(tStart));
    }

    // 5. The reverb return.
    if (tailActive) {
        std::vector<float> wetL;
        std::vector<float> wetR;
        if (RenderReverbReturn(engine, *settings, sr, static_cast<float>(len + tail), static_cast<float>(tStart), wetL,
                               wetR) &&
            !wetL.empty()) {
            const size_t m = std::min({static_cast<size_t>(n), wetL.size(), wetR.size()});
            for (size_t i = 0; i < m; ++i) {
                left[i] += wetL[i];
                right[i] += wetR[i];
            }
        }
    }

    // 6.-7. Peak and gain.
    float peak = 0.0f;
    for (size_t i = 0; i < left.size(); ++i) {
        if (!std::isfinite(left[i])) left[i] = 0.0f;
        if (!std::isfinite(right[i])) right[i] = 0.0f;
        peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
    }
    const auto target = static_cast<float>(std::pow(10.0, static_cast<double>(peakTargetDb) / 20.0));
    if (peak > 1e-6f) {
        float gain = target / peak;
        if (!normalize) gain = std::min(1.0f, gain);
        if (gain != 1.0f) {
            for (size_t i = 0; i < left.size(); ++i) {
                left[i] *= gain;
                right[i] *= gain;
            }
        }
    }

    // 8. The tail trimmed back to the silence threshold, never below the dry length.
    if (tailActive) {
        while (n > nDry && std::fabs(left[static_cast<size_t>(n - 1)]) < 0.0003f &&
               std::fabs(right[static_cast<size_t>(n - 1)]) < 0.0003f) {
            --n;
        }
    }

    // 9.-11. The file and its chunks.
    RiffWavFormat format;
    format.sampleRate = sr;
    format.channels = channels == 1 ? 1 : 2;
    format.bitsPerSample = bitDepth == 16 ? 16 : 24;
    BextFields bext;
    const bool hasBext = description != nullptr && *description != '\0';
    if (hasBext) {
        bext.description = CutBextDescription(description);
        bext.originator = "Quorvane";
    }
    const std::string ixmlText = ixml != nullptr ? ixml : "";
    // The take goes to a name of its own beside `path` and replaces the earlier take only when complete.
    RiffWavWriter writer;
    std::string temp;
    constexpr int kMaxAttempts = 100;
    for (int attempt = 0; attempt < kMaxAttempts && writer.fd < 0; ++attempt) {
        temp = AtomicTempPath(path, attempt);
        if (!RiffWavCreateNew(writer, temp, format, hasBext ? &bext : nullptr, ixmlText.empty() ? nullptr : &ixmlText) &&
            writer.error != EEXIST) {
            break;
        }
    }
    if (writer.fd < 0) return fail(ExportErrorCause(writer.error));

    // 12. Interleave, clamp to the target and write.
    const auto clampSample = [target](float x) { return std::clamp(x, -target, target); };
    constexpr int64_t kChunk = 8192;
    std::vector<float> interleaved(static_cast<size_t>(kChunk * format.channels));
    int64_t written = 0;
    for (int64_t first = 0; first < n; first += kChunk) {
        const int64_t count = std::min(kChunk, n - first);
        for (int64_t i = 0; i < count; ++i) {
            const auto s = static_cast<size_t>(first + i);
            if (format.channels == 1) {
                interleaved[static_cast<size_t>(i)] = clampSample((left[s] + right[s]) * 0.5f);
            } else {
                interleaved[static_cast<size_t>(2 * i)] = clampSample(left[s]);
                interleaved[static_cast<size_t>(2 * i + 1)] = clampSample(right[s]);
            }
        }
        const int64_t done = RiffWavWriteFrames(writer, interleaved.data(), count);
        written += done;
        if (done != count) break;
    }
    const bool closed = RiffWavClose(writer);
    if (written != n || !closed) {
        ::unlink(temp.c_str());
        return fail(ExportErrorCause(writer.error));
    }
    if (keep && !keep(temp)) {
        ::unlink(temp.c_str());
        return false;
    }
    // Flushed, given the earlier take's permission bits, renamed over it; removed when that fails.
    std::string why;
    if (!CommitAndReplaceFile(temp, path, &why)) {
        return fail(why == SystemErrorText(ENOSPC) || why == SystemErrorText(EDQUOT) ? ExportErrorCause(ENOSPC) : why);
    }
    return true;
}

void ExportVariationsJob() {
    AppState& app = GetAppState();
    BusyJob& slot = app.busyJob;
    Project& project = GetProject();
    AudioEngine& live = GetAudioEngine();

    // 1.-2. The request as it stands when the job starts.
    const std::set<int32_t> events = app.variationEvents;
    const std::string folder = app.variationFolder;
    const std::string name = app.variationRequestName;
    const int32_t count = std::clamp(app.varCount, 1, 999);
    const int32_t channels = app.varChannels;
    const int32_t sampleRate = app.varSampleRate;
    const int32_t bitDepth = app.varBitDepth;
    app.variationResultPath.clear();
    app.variationResultFolder.clear();
    app.variationResultCount = 0;
    app.variationResultAsked = 0;
    app.variationResultRepeats = 0;
    app.variationResultSounds = 0;
    app.variationResultDraws = 0;
    app.variationResultError.clear();
    if (events.empty() || folder.empty() || name.empty()) {
        slot.done.store(true, std::memory_order_release);
        return;
    }
    // The takes are written into the run's folder as it is opened here: a link planted at "Variations" or
    // at the run's folder is not written through, and a folder moved while the run goes keeps its takes.
    std::string folderCause;
    const OpenFolderHandle runFolder = OpenVariationFolder(folder, folderCause);
    if (runFolder.fd() < 0) {
        app.variationResultError = folderCause;
        app.variationResultAsked = count;
        slot.done.store(true, std::memory_order_release);
        return;
    }
    const std::string writeFolder = OpenFolderPath(runFolder.fd());
    // A run killed while it wrote a take left that take's temporary file; the take itself is as it was.
    if (const int removed = RemoveAbandonedTempFilesIn(writeFolder, IsTakeFileName); removed > 0) {
        std::printf("[Variations] Removed %d unfinished temporary file%s in %s left by a run that was cut short\n",
                    removed, removed == 1 ? "" : "s", PrintablePath(folder).c_str());
    }

    // 3. The private engine, mixing as the live one does.
    const int32_t digits = VariationDigits(count);
    std::unique_ptr<AudioEngine> engine = MakeAudioEngine();
    engine->limiterCeiling = live.limiterCeiling;
    engine->limiterAttack = live.limiterAttack;
    engine->limiterRelease = live.limiterRelease;
    for (size_t g = 0; g < engine->groupGain.size(); ++g) engine->groupGain[g].store(live.groupGain[g].load());
    int32_t scaleType = 0;
    int32_t scaleRoot = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        for (size_t g = 0; g < engine->groupTargetLUFS.size() && g < project.trackGroups.size(); ++g) {
            engine->groupTargetLUFS[g] = project.trackGroups[g].targetLUFS;
        }
        engine->normalizeLUFS = project.normalizeLUFS;
        scaleType = project.scaleType;
        scaleRoot = project.scaleRoot;
    }
    engine->sampleRate.store(sampleRate);

    // 4. The takes. A take that repeats an earlier one is no variation: the builder draws again with a salt
    // no take of the run uses, a few times at most; when every draw repeats a take, the library holds no
    // other choice and the take is not written (the result says how many). A run of Clip and Bed events
    // only draws nothing, and its takes are the same by design.
    LibraryManager& library = GetLibraryManager();
    const bool draws = RunDrawsFromTheLibrary(project, events);
    std::set<std::string> seenLayers;
    std::set<std::string> drawnSounds;  // every library file any draw of the run played
    int32_t drawCount = 0;
    WrittenTakes writtenTakes;
    std::vector<LayerResult> take;
    std::vector<Event> projectEvents;
    int32_t written = 0;
    int32_t repeats = 0;
    uint64_t spareSalt = static_cast<uint64_t>(count);  // redraws take the salts after the run's own
    std::string firstPath;
    int32_t failed = 0;         // takes that could not be written
    std::string firstFailure;   // the first of them: its file name and why
    for (int32_t i = 0; i < count; ++i) {
        if (slot.cancel.load()) break;
        // Repeats leave no gap in the numbering; a take that fails still takes its number.
        const int32_t number = i + 1 - repeats;
        bool repeated = true;
        for (int32_t draw = 0; draw <= kTakeRedraws && repeated; ++draw) {
            const uint64_t saltIndex = draw == 0 ? static_cast<uint64_t>(i + 1) : ++spareSalt;
            const auto salt = static_cast<uint32_t>(saltIndex * 2654435761ull);
            BuildTakeLayers(project, library, events, salt, app.protectSilence, take, projectEvents);
            AddTakeSounds(take, drawnSounds);
            ++drawCount;
            std::string signature = TakeSignature(take);
            if (draws && seenLayers.count(signature) != 0) continue;
            repeated = false;
            RenderTake(*engine, take, events, projectEvents, sampleRate, scaleType, scaleRoot);

            const bool reverb = app.varReverb;
            VariationNaming naming = BuildVariationNaming(take, events, project, library);
            if (reverb) {
                naming.description += ", Reverb";
                if (!naming.keywords.empty()) naming.keywords += ", ";
                naming.keywords += "Reverb";
            }
            const std::string base = VariationBaseName(naming, name, app.varNameStyle, reverb);
            const std::string ixml = BuildIXmlChunk(naming.description, naming.keywords, naming.catId,
                                                    naming.category, naming.subcategory);
            const std::string path = VariationTakePath(writeFolder, base, digits, number);
            // A take that sounds as an earlier one of the run is refused before it replaces anything.
            bool sameBytes = false;
            uint64_t hash = 0;
            bool hashed = false;
            const KeepTakeFile keep = [&](const std::string& finished) {
                sameBytes = draws && writtenTakes.Repeats(finished, hash, hashed);
                return !sameBytes;
            };
            std::string cause;
            if (!WriteVariationTake(*engine, events, path, channels, bitDepth, reverb, &live.reverb, -1.0f,
                                    app.varNormalize, naming.description.c_str(), ixml.c_str(), &cause, keep)) {
                if (sameBytes) {
                    // Other layers may still sound the same (a difference the mix does not carry).
                    seenLayers.insert(std::move(signature));
                    repeated = true;
                    continue;
                }
                // Not counted; the next take follows, and the run's message names the first that failed.
                if (failed++ == 0) firstFailure = "\"" + fs::path(path).filename().string() + "\"" + ": " + cause;
                continue;
            }
            seenLayers.insert(std::move(signature));
            if (draws && hashed) writtenTakes.Record(hash, path);
            ++written;
            if (firstPath.empty()) firstPath = VariationTakePath(folder, base, digits, number);
        }
        if (repeated) ++repeats;
        slot.progress.store(static_cast<float>(i + 1) / static_cast<float>(count));
    }

    // 5. The result for the shell.
    app.variationResultCount = written;
    app.variationResultRepeats = repeats;
    app.variationResultSounds = static_cast<int32_t>(drawnSounds.size());
    app.variationResultDraws = drawCount;
    app.variationResultPath = firstPath;
    app.variationResultFolder = written > 0 ? folder : std::string();
    app.variationResultAsked = count;
    if (failed == 1) {
        app.variationResultError = "could not write " + firstFailure;
    } else if (failed > 1) {
        app.variationResultError =
            std::to_string(failed) + " takes could not be written, the first " + firstFailure;
    }
    slot.done.store(true, std::memory_order_release);
    engine.reset();
}
