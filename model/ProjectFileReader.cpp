#include <algorithm>
#include <array>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "library/FileIdentity.h"
#include "library/LibraryRecords.h"
#include "model/AppFolders.h"
#include "model/EventCurves.h"
#include "model/EventJson.h"
#include "model/HugePages.h"
#include "model/Json.h"
#include "model/ProjectFile.h"
#include "model/TextHelpers.h"

namespace {

namespace fs = std::filesystem;

// The largest project file that is read. A real one stays far below; a bigger (or sparse) file would
// only exhaust memory.
constexpr size_t kMaxProjectFileBytes = size_t{1} << 30;

// The project folder as stored relative paths are resolved against it.
struct FolderForms {
    std::string folder;   // as derived from the file path
    std::string lexical;  // absolute and lexically normalised: what a relative path must stay inside
};

FolderForms MakeFolderForms(const std::string& folder) {
    FolderForms forms;
    forms.folder = folder.empty() ? std::string(".") : folder;
    std::error_code error;
    fs::path lexical = fs::absolute(forms.folder, error).lexically_normal();
    if (error) {
        lexical = fs::path(forms.folder).lexically_normal();
    }
    forms.lexical = lexical.string();
    return forms;
}

// A stored path after resolution.
struct StoredPath {
    std::string path;      // the full path; empty for an empty stored path and for a refused one
    bool refused = false;  // control bytes, or a relative path whose ".." leaves the project folder
};

// Containment is decided on the text alone. Links below the project folder are the user's own (an
// "Audio" folder that is a link to a large drive is normal) and are followed wherever they lead; only
// a ".." that climbs out of the folder is refused.
StoredPath Resolve(const std::string& stored, const FolderForms& forms) {
    StoredPath result;
    if (stored.empty()) {
        return result;
    }
    // A control byte has no business in a path and would reach logs and status lines.
    if (HasControlBytes(stored)) {
        result.refused = true;
        return result;
    }
    if (stored.front() == '/') {
        result.path = stored;
        return result;
    }
    const fs::path joined = fs::path(forms.folder) / stored;
    std::error_code error;
    const fs::path normal = fs::absolute(joined, error).lexically_normal();
    if (error || !PathLiesWithin(normal.string(), forms.lexical)) {
        result.refused = true;
        return result;
    }
    const fs::file_status status = fs::symlink_status(joined, error);
    if (error || !fs::exists(status)) {
        result.path = joined.string();
        return result;
    }
    const fs::path canonical = fs::canonical(joined, error);
    result.path = error ? joined.string() : canonical.string();  // a link that leads nowhere stays joined
    return result;
}

// One read's view of the file system: the same stored path resolves once and a file's readability is
// tested once, however many layers name it.
struct ReadContext {
    FolderForms forms;
    std::unordered_map<std::string, StoredPath> resolved;
    std::unordered_map<std::string, bool> readable;
    // The identity of each file a layer without one named, hashed once however many layers name it.
    std::unordered_map<std::string, std::string> identified;
    std::vector<std::string>* missing = nullptr;  // none: nothing is listed
    std::unordered_set<std::string> listed;

    const StoredPath& ResolvePath(const std::string& stored) {
        auto found = resolved.find(stored);
        if (found == resolved.end()) {
            found = resolved.emplace(stored, Resolve(stored, forms)).first;
        }
        return found->second;
    }
    bool Readable(const std::string& path) {
        if (path.empty()) {
            return false;
        }
        auto found = readable.find(path);
        if (found == readable.end()) {
            found = readable.emplace(path, FileIsReadable(path)).first;
        }
        return found->second;
    }
    // Lists a path once, in the form the user reads: control bytes as \xNN.
    void Missing(const std::string& path) {
        std::string shown = PrintablePath(path);
        if (missing != nullptr && !shown.empty() && listed.insert(shown).second) {
            missing->push_back(std::move(shown));
        }
    }
};

// The whole file in a buffer of its own. Not zero-filled first, and with huge pages asked for, since a
// project file can be a hundred megabytes that are read once and dropped after parsing.
struct FileBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;

    std::string_view view() const { return std::string_view(data.get(), size); }
};

enum class ReadOutcome { kRead, kCannotOpen, kTooLarge, kStopped };

// The bytes one read call takes: a stop is seen between them, also on a slow disk.
constexpr size_t kReadChunkBytes = size_t{8} << 20;

// Throws std::bad_alloc when the buffer cannot be had; the callers catch it. `stop` (optional) is asked
// between chunks; a read it stops ends as kStopped with nothing kept.
ReadOutcome ReadWholeFile(const std::string& path, FileBytes& file, const std::function<bool()>& stop = {}) {
    // Non-blocking, so a FIFO at the path cannot stall the open; only a regular file is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return ReadOutcome::kCannotOpen;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return ReadOutcome::kCannotOpen;
    }
    if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > kMaxProjectFileBytes) {
        return ReadOutcome::kTooLarge;
    }
    size_t capacity = static_cast<size_t>(info.st_size) + 1;  // room to see the end without growing
    file.data.reset(new char[capacity]);
    AdviseHugePages(file.data.get(), capacity);
    file.size = 0;
    while (true) {
        if (file.size == capacity) {
            // The file grew since fstat.
            if (capacity > kMaxProjectFileBytes) {
                return ReadOutcome::kTooLarge;
            }
            const size_t larger = std::min(capacity * 2, kMaxProjectFileBytes + 1);
            std::unique_ptr<char[]> grown(new char[larger]);
            std::memcpy(grown.get(), file.data.get(), file.size);
            file.data = std::move(grown);
            capacity = larger;
        }
        if (stop && stop()) {
            file = FileBytes{};
            return ReadOutcome::kStopped;
        }
        const ssize_t got = read(fd, file.data.get() + file.size, std::min(capacity - file.size, kReadChunkBytes));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return ReadOutcome::kCannotOpen;
        }
        if (got == 0) {
            break;
        }
        file.size += static_cast<size_t>(got);
    }
    return file.size > kMaxProjectFileBytes ? ReadOutcome::kTooLarge : ReadOutcome::kRead;
}

float Number(const JsonValue& object, std::string_view key, float fallback) {
    return JsonGetFloat(JsonObjectGet(object, key), fallback);
}

// The start timecode in seconds. Older versions held it as a float and wrote it with nine digits: a
// number that is exactly such a text reads as that float, as it did; any other reads as the double
// written. 0 for anything but a finite number.
double StartTimecode(const JsonValue& node) {
    if (node.type() != JsonValue::Number || !std::isfinite(node.number())) return 0.0;
    const double value = node.number();
    if (!(std::fabs(value) <= static_cast<double>(FLT_MAX))) return value;
    const float single = static_cast<float>(value);
    char text[32];
    const char* end =
        std::to_chars(text, text + sizeof text, static_cast<double>(single), std::chars_format::general, 9).ptr;
    double printed = 0.0;
    std::from_chars(text, end, printed);
    return printed == value ? static_cast<double>(single) : value;
}

int32_t Integer(const JsonValue& object, std::string_view key, int32_t fallback) {
    return JsonGetInt(JsonObjectGet(object, key), fallback);
}

bool Flag(const JsonValue& object, std::string_view key, bool fallback) {
    return JsonGetBool(JsonObjectGet(object, key), fallback);
}

// The text of a string member; never a null view (FixedText copies from it).
std::string_view Text(const JsonValue& object, std::string_view key) {
    const std::string_view text = JsonObjectGet(object, key).text();
    return text.data() != nullptr ? text : std::string_view("");
}

float NonNegative(float value) {
    return std::max(value, 0.0f);
}

// A whole string of hexadecimal (base 16) or decimal (base 10) digits; 0 otherwise.
uint64_t ParseUnsigned(std::string_view text, int base) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, base);
    if (text.empty() || result.ec != std::errc() || result.ptr != end) {
        return 0;
    }
    return value;
}

// Takes the first `count` elements of an array that has at least that many, each clamped; a non-number
// counts as 1. False (and nothing changed) for a shorter array.
template <size_t N>
bool ReadGainArray(const JsonValue& value, std::array<float, N>& out, float low, float high) {
    const std::span<const JsonValue> elements = value.elements();
    if (elements.size() < N) {
        return false;
    }
    for (size_t i = 0; i < N; ++i) {
        out[i] = ClampFloat(JsonGetFloat(elements[i], 1.0f), low, high);
    }
    return true;
}

// The intensity gain curve: 256 or more elements are taken as they are, 1 to 255 are resampled linearly.
bool ReadIntGain(const JsonValue& value, std::array<float, 256>& out) {
    const std::span<const JsonValue> elements = value.elements();
    const size_t n = elements.size();
    if (n == 0) {
        return false;
    }
    if (n >= 256) {
        return ReadGainArray(value, out, 0.0f, 1.0f);
    }
    auto element = [&elements](int64_t index) {
        return index < static_cast<int64_t>(elements.size()) ? JsonGetFloat(elements[index], 1.0f) : 1.0f;
    };
    for (int32_t i = 0; i < 256; ++i) {
        const float p = static_cast<float>(i) / 255.0f * static_cast<float>(n - 1);
        const int64_t k = std::max<int64_t>(std::min<int64_t>(static_cast<int64_t>(p), static_cast<int64_t>(n) - 2), 0);
        const float a = element(k);
        const float b = element(k + 1);
        out[i] = ClampFloat(a + (p - static_cast<float>(k)) * (b - a), 0.0f, 1.0f);
    }
    return true;
}

// The same into a layer's gain curve, which is given a record only when the array is there to read.
template <size_t N>
bool ReadGainArray(const JsonValue& value, GainCurve<N>& out, float low, float high) {
    return value.elements().size() >= N && ReadGainArray(value, out.Write(), low, high);
}
bool ReadIntGain(const JsonValue& value, GainCurve<256>& out) {
    return !value.elements().empty() && ReadIntGain(value, out.Write());
}

// Reads one Alloy source; true when its path was refused. A refused path stays in the record as stored,
// so the next save writes it back unchanged, and is never opened.
bool ReadAlloySource(const JsonValue& value, ReadContext& context, AlloySource& source) {
    if (value.type() != JsonValue::Object) {
        return false;
    }
    const std::string stored(Text(value, "filepath"));
    const StoredPath& resolved = context.ResolvePath(stored);
    source.filepath = resolved.refused ? stored : resolved.path;
    source.fileId = std::string(Text(value, "fileId"));
    source.offset = NonNegative(Number(value, "offset", 0.0f));
    source.duration = NonNegative(Number(value, "duration", 0.0f));
    source.name = std::string(Text(value, "name"));
    if (source.fileId.empty() && !resolved.path.empty()) {
        source.fileId = IdentifyFile(GetFileIdentityCache(), resolved.path).id;
    }
    return resolved.refused;
}

// What reading a layer's paths found out, for settling it.
struct LayerPaths {
    bool refused = false;                   // "filepath" was refused and is kept as stored
    std::array<bool, 3> alloyRefused = {};  // the same for alloyMid, alloyHigh and alloyEnv
};

// A layer's fill plan: one chunk per object, of the integers "s", "l" and "x" (a negative one read as 0).
// False, and no chunk taken, for a plan beyond kMaxFillChunksPerLayer or kMaxFillPlanFrames.
bool ReadFillChunks(const JsonValue& value, std::vector<FillChunk>& chunks) {
    const std::span<const JsonValue> elements = value.elements();
    if (elements.size() > kMaxFillChunksPerLayer) {
        return false;
    }
    chunks.reserve(elements.size());
    int64_t frames = 0;
    for (const JsonValue& element : elements) {
        // Sample positions and lengths: a negative one would index before the source.
        const FillChunk chunk{std::max(Integer(element, "s", 0), 0), std::max(Integer(element, "l", 0), 0),
                              std::max(Integer(element, "x", 0), 0)};
        frames += std::max(chunk.l, chunk.x);
        if (frames > kMaxFillPlanFrames) {
            chunks.clear();
            return false;
        }
        chunks.push_back(chunk);
    }
    return true;
}

// The project's Alloy settings as the file holds them: what an Alloy layer of a file that did not store its
// own copies takes.
struct AlloySettings {
    float transferDepth = 0.2f;
    float attackGraft = 0.03f;
    float microPitch = 0.03f;
    int32_t filterBands = 10;
};

AlloySettings ReadAlloySettings(const JsonValue& object, const AlloySettings& fallback) {
    AlloySettings settings;
    settings.transferDepth = ClampFloat(Number(object, "alloyTransferDepth", fallback.transferDepth), 0.0f, 1.0f);
    settings.attackGraft = ClampFloat(Number(object, "alloyAttackGraft", fallback.attackGraft), 0.0f, 0.2f);
    settings.microPitch = ClampFloat(Number(object, "alloyMicroPitch", fallback.microPitch), 0.0f, 0.15f);
    settings.filterBands = ClampInt(Integer(object, "alloyFilterBands", fallback.filterBands), 4, 24);
    return settings;
}

// Reads a layer's stored members (not yet settled against the file identities). `fillPlanRefused` is set
// when the layer's fill plan was out of bounds and left out. `alloy` is the project's Alloy settings.
void ReadLayer(const JsonValue& object, ReadContext& context, LayerResult& layer, LayerPaths& paths,
               bool& fillPlanRefused, const AlloySettings& alloy) {
    fillPlanRefused = false;
    paths = LayerPaths{};
    layer.name = std::string(Text(object, "name"));
    const std::string stored(Text(object, "filepath"));
    const StoredPath& resolved = context.ResolvePath(stored);
    paths.refused = resolved.refused;
    layer.filepath = resolved.refused ? stored : resolved.path;
    layer.fileId = std::string(Text(object, "fileId"));
    layer.sourceOffset = NonNegative(Number(object, "sourceOffset", 0.0f));
    layer.sourceDuration = NonNegative(Number(object, "sourceDuration", 0.0f));
    layer.startTime = Number(object, "startTime", 0.0f);
    layer.duration = NonNegative(Number(object, "duration", 0.0f));
    layer.weight = Number(object, "weight", 0.0f);
    layer.eventIdx = Integer(object, "eventIdx", 0);
    // Track and group index the mixer's tables and the track lanes.
    layer.track = std::max(Integer(object, "track", 0), 0);
    layer.group = ClampInt(Integer(object, "group", 0), 0, kTrackGroupCount - 1);
    layer.groupTrack = std::max(Integer(object, "groupTrack", 0), 0);
    layer.procMode = ClampInt(Integer(object, "procMode", 0), 0, 3);
    layer.fadeIn = NonNegative(Number(object, "fadeIn", 0.01f));
    layer.fadeOut = NonNegative(Number(object, "fadeOut", 0.05f));
    layer.audioSyncOffset = Number(object, "audioSyncOffset", 0.0f);
    layer.stereo = Flag(object, "stereo", false);
    layer.muted = Flag(object, "muted", false);
    layer.customFades = Flag(object, "customFades", false);
    layer.fillLoop = Flag(object, "fillLoop", false);
    layer.layerGain = Number(object, "layerGain", 1.0f);
    layer.userVolume = ClampFloat(Number(object, "userVolume", 1.0f), 0.0f, 2.0f);
    layer.normGain = ClampFloat(Number(object, "normGain", 1.0f), 0.001f, 8.0f);
    layer.pitchShift = ClampFloat(Number(object, "pitchShift", 0.0f), -24.0f, 24.0f);
    layer.pitchVarShift = ClampFloat(Number(object, "pitchVarShift", 0.0f), -24.0f, 24.0f);
    layer.deconOffset = Number(object, "deconOffset", 0.0f);
    layer.hasIntGain = ReadIntGain(JsonObjectGet(object, "intGain"), layer.intGain);
    layer.hasFillGain = ReadGainArray(JsonObjectGet(object, "fillGain"), layer.fillGain, 0.0f, 2.8f);
    layer.hasDeconGain = ReadGainArray(JsonObjectGet(object, "deconGain"), layer.deconGain, 0.0f, 1.0f);
    layer.hasEqGains = ReadGainArray(JsonObjectGet(object, "eqGains"), layer.eqGains, 0.1f, 1.0f);
    if (!ReadGainArray(JsonObjectGet(object, "bandProfile"), layer.bandProfile, 0.0f, 1.0f)) {
        layer.bandProfile = {};
    }
    if (layer.procMode == 1) {
        fillPlanRefused = !ReadFillChunks(JsonObjectGet(object, "fillChunks"), layer.fillChunks);
    }
    if (layer.procMode == 3) {
        layer.alloyMorph = Number(object, "alloyMorph", 1.0f);
        layer.alloyAlgo = ClampInt(Integer(object, "alloyAlgo", 3), 0, 3);
        const AlloySettings own = ReadAlloySettings(object, alloy);
        layer.alloyTransferDepth = own.transferDepth;
        layer.alloyAttackGraft = own.attackGraft;
        layer.alloyMicroPitch = own.microPitch;
        layer.alloyFilterBands = own.filterBands;
        layer.hasAlloyCurves = ReadGainArray(JsonObjectGet(object, "alloyCurveA"), layer.alloyCurveA, 0.0f, 1.0f) &&
                               ReadGainArray(JsonObjectGet(object, "alloyCurveB"), layer.alloyCurveB, 0.0f, 1.0f);
        if (!layer.hasAlloyCurves) {
            layer.alloyCurveA.Reset();
            layer.alloyCurveB.Reset();
        }
        paths.alloyRefused[0] = ReadAlloySource(JsonObjectGet(object, "alloyMid"), context, layer.alloyMid);
        paths.alloyRefused[1] = ReadAlloySource(JsonObjectGet(object, "alloyHigh"), context, layer.alloyHigh);
        paths.alloyRefused[2] = ReadAlloySource(JsonObjectGet(object, "alloyEnv"), context, layer.alloyEnv);
    }
}

// Settles a kept layer's file against the file identities and lists it when its file cannot be read.
// A refused path is listed as it is stored and never opened; the layer keeps it for the next save.
void SettleLayer(LayerResult& layer, const LayerPaths& paths, ReadContext& context) {
    FileIdentityCache& cache = GetFileIdentityCache();
    if (paths.refused) {
        context.Missing(layer.filepath);
    } else if (layer.fileId.empty()) {
        if (!layer.filepath.empty() && context.Readable(layer.filepath)) {
            const auto known = context.identified.find(layer.filepath);
            if (known != context.identified.end()) {
                layer.fileId = known->second;
            } else {
                uint64_t hash = 0;
                uint64_t size = 0;
                if (ComputeQuickFileHash(layer.filepath, &hash, &size)) {
                    layer.fileId = IdentifyFileWithHash(cache, layer.filepath, hash, size).id;
                }
                context.identified.emplace(layer.filepath, layer.fileId);
            }
        }
    } else {
        if (!layer.filepath.empty()) {
            // A hint: the document may not re-point an identity the library verified.
            RegisterFileRefHint(cache, FileRef{layer.fileId, layer.filepath, 0, 0});
        }
        std::string current = PathForFileId(cache, layer.fileId);
        if (!current.empty()) {
            layer.filepath = std::move(current);
        }
    }
    if (!paths.refused && !layer.filepath.empty() && !context.Readable(layer.filepath)) {
        context.Missing(layer.filepath);
    }
    if (layer.procMode == 3) {
        const AlloySource* sources[] = {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv};
        for (size_t i = 0; i < paths.alloyRefused.size(); ++i) {
            const std::string& path = sources[i]->filepath;
            if (paths.alloyRefused[i] || (!path.empty() && !context.Readable(path))) {
                context.Missing(path);
            }
        }
    }
}

void ReadTraceEvent(const JsonValue& object, TraceEvent& event) {
    event.time = Number(object, "time", 0.0f);
    event.type = ClampInt(Integer(object, "type", 0), 0, 2);
    event.confidence = Number(object, "confidence", 0.0f);
    event.tier = ClampInt(Integer(object, "tier", 0), 0, 2);
    event.suggestedDuration = NonNegative(Number(object, "suggestedDuration", 1.0f));
    // Importing a suggestion makes an event of this kind.
    event.suggestedShape = ClampInt(Integer(object, "suggestedShape", 0), 0, kKindCount - 1);
    event.intensity = Number(object, "intensity", 1.0f);
    event.suggestedGain = Number(object, "suggestedGain", 1.0f);
    event.suggestedSyncOffset = Number(object, "suggestedSyncOffset", 0.0f);
    event.suggestedWeightCenter = Number(object, "suggestedWeightCenter", 0.3f);
    event.suggestedSpread = Number(object, "suggestedSpread", 0.3f);
    const std::span<const JsonValue> curve = JsonObjectGet(object, "intensityCurve").elements();
    if (curve.size() >= event.intensityCurve.size()) {
        for (size_t i = 0; i < event.intensityCurve.size(); ++i) {
            event.intensityCurve[i] = JsonGetFloat(curve[i], 0.0f);
        }
        event.hasIntensityCurve = 1;
    }
    event.keywords.Set(Text(object, "keywords"));
    event.presetName.Set(Text(object, "presetName"));
    event.accepted = Flag(object, "accepted", true) ? 1 : 0;
    event.peelLayer = ClampInt(Integer(object, "peelLayer", 0), 0, 3);
}

void ReadOptical(const JsonValue& optical, ProjectLoadResult& result) {
    TraceResult& trace = result.trace;
    trace.durationSec = Number(optical, "duration", 0.0f);
    trace.analysisFps = Number(optical, "fps", 10.0f);
    trace.maxComposite = Number(optical, "maxCompositeEnergy", 0.0f);
    result.opticalDetail = ClampFloat(Number(optical, "opticalDetail", 0.35f), 0.0f, 1.0f);
    result.traceKeepAbove = Flag(optical, "traceKeepAbove", true);
    result.spatialAmount = Number(optical, "spatialAmount", -1.0f);
    result.spatialEnhanced = Flag(optical, "spatialEnhanced", false);
    const size_t stride = static_cast<size_t>(std::max(Integer(optical, "frameStride", kOpticalFrameStride),
                                                       kOpticalFrameStride));
    const std::span<const JsonValue> values = JsonObjectGet(optical, "frames").elements();
    const size_t frameCount = values.size() / stride;
    trace.frames.resize(frameCount);
    for (size_t i = 0; i < frameCount; ++i) {
        const JsonValue* v = values.data() + i * stride;
        TraceFrame& f = trace.frames[i];
        float* const fields[kOpticalFrameStride] = {&f.time,          &f.brightness, &f.brightnessDelta, &f.motion,
                                                    &f.histogramDiff, &f.colorTemp,  &f.saturation,      &f.impact,
                                                    &f.flow,          &f.composite,  &f.adaptiveThr};
        for (int32_t j = 0; j < kOpticalFrameStride; ++j) {
            *fields[j] = JsonGetFloat(v[j], 0.0f);
        }
    }
    for (const JsonValue& element : JsonObjectGet(optical, "events").elements()) {
        TraceEvent event;
        ReadTraceEvent(element, event);
        trace.events.push_back(std::move(event));
    }
    // A count the file states is never more than the frames it holds: other code indexes with it.
    trace.numFrames = static_cast<int32_t>(std::min<int64_t>(std::max(Integer(optical, "numFrames", 0), 0),
                                                             static_cast<int64_t>(trace.frames.size())));
    trace.valid = trace.frames.empty() ? 0 : 1;
}

void ReadTrackLayout(const JsonValue& layout, Project& project) {
    if (layout.type() != JsonValue::Object) {
        return;
    }
    if (JsonHasKey(layout, "budgetMode")) {
        project.budgetMode = Flag(layout, "budgetMode", false);
    }
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        const char key[] = {'g', 'r', 'o', 'u', 'p', static_cast<char>('0' + g)};
        const JsonValue& object = JsonObjectGet(layout, std::string_view(key, sizeof(key)));
        if (object.type() != JsonValue::Object) {
            continue;
        }
        TrackGroup& group = project.trackGroups[g];
        // A stored name replaces the current one even when it is empty: the group then reads back as it
        // was saved, not with whatever name the project had before.
        if (JsonObjectGet(object, "name").type() == JsonValue::String) {
            group.name.Set(Text(object, "name"));
        }
        if (JsonHasKey(object, "trackCount")) {
            group.trackCount = ClampInt(Integer(object, "trackCount", 4), 1, 32);
        }
        if (JsonHasKey(object, "stereo")) {
            group.stereo = Flag(object, "stereo", false);
        }
        if (JsonHasKey(object, "targetLUFS")) {
            group.targetLUFS = ClampFloat(Number(object, "targetLUFS", -24.0f), -60.0f, -6.0f);
        }
    }
}

void ReadBans(const JsonValue& root, std::vector<std::string>& bannedFiles, std::vector<std::string>& bannedIds) {
    // Paths and ids are read pairwise, so a path left out takes its id with it and the lists stay parallel.
    const JsonValue& files = JsonObjectGet(root, "bannedFiles");
    const JsonValue& ids = JsonObjectGet(root, "bannedFileIds");
    const int32_t idCount = JsonArraySize(ids);
    const int32_t fileCount = JsonArraySize(files);
    for (int32_t i = 0; i < fileCount; ++i) {
        const std::string_view path = JsonArrayAt(files, i).text();
        if (path.empty() || HasControlBytes(path)) {
            continue;
        }
        bannedFiles.emplace_back(path);
        if (i < idCount) {
            bannedIds.emplace_back(JsonArrayAt(ids, i).text());
        }
    }
    FileIdentityCache& cache = GetFileIdentityCache();
    while (bannedIds.size() < bannedFiles.size()) {
        const std::string& path = bannedFiles[bannedIds.size()];
        uint64_t hash = 0;
        uint64_t size = 0;
        std::string id;
        if (ComputeQuickFileHash(path, &hash, &size)) {
            id = IdentifyFileWithHash(cache, path, hash, size).id;
        }
        bannedIds.push_back(std::move(id));
    }
}

void ReadUserShape(const JsonValue& object, UserShape& shape) {
    shape.name.Set(Text(object, "name"));
    shape.keywords.Set(Text(object, "keywords"));
    shape.defaultDuration = NonNegative(Number(object, "defaultDuration", 2.0f));
    shape.spread = Number(object, "spread", 0.3f);
    shape.weightCenter = Number(object, "weightCenter", 0.3f);
    shape.intensityScale = Number(object, "intensityScale", 1.0f);
    shape.weightOffset = Number(object, "weightOffset", 0.0f);
    shape.syncOffset = Number(object, "syncOffset", 0.0f);
    ReadCurve256(JsonObjectGet(object, "weight"), shape.weight);
    ReadCurve256(JsonObjectGet(object, "intensity"), shape.intensity);
}

std::string Plural(int32_t count, const char* one, const char* many) {
    return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

void AddWarning(std::string& warning, const std::string& text) {
    if (!warning.empty()) {
        warning.append("; ");
    }
    warning.append(text);
}

// The project settings of the root object. Lengths and rates are bounded: other code divides by them and
// sizes buffers with them. Allocates nothing.
void ReadProjectSettings(const JsonValue& root, Project& project) {
    project.totalDuration = ClampFloat(Number(root, "totalDuration", 30.0f), 1.0f, kLongestTimeline);
    const float fps = Number(root, "fps", 24.0f);
    project.fps = fps >= 1.0f && fps <= 240.0f ? fps : 24.0f;
    project.startTC = StartTimecode(JsonObjectGet(root, "startTC"));
    project.maxEventDuration = ClampFloat(Number(root, "maxEventDuration", 30.0f), 0.1f, 600.0f);
    project.scaleType = ClampInt(Integer(root, "scaleType", 0), 0, kScaleCount);
    project.scaleRoot = ClampInt(Integer(root, "scaleRoot", 0), 0, 11);
    project.pitchShiftProb = ClampInt(Integer(root, "pitchShiftProb", 0), 0, 100);
    project.freqShiftIntensity = ClampInt(Integer(root, "freqShiftIntensity", 0), 0, 100);
    project.reverseProb = ClampInt(Integer(root, "reverseProb", 0), 0, 100);
    project.normalizeLUFS = Flag(root, "normalizeLUFS", true);
    project.alloyAlgorithm = ClampInt(Integer(root, "alloyAlgorithm", 2), 0, 3);
    project.alloyTransferDepth = ClampFloat(Number(root, "alloyTransferDepth", 0.2f), 0.0f, 1.0f);
    project.alloyAttackGraft = ClampFloat(Number(root, "alloyAttackGraft", 0.03f), 0.0f, 0.2f);
    project.alloyMicroPitch = ClampFloat(Number(root, "alloyMicroPitch", 0.03f), 0.0f, 0.15f);
    project.alloyFilterBands = ClampInt(Integer(root, "alloyFilterBands", 10), 4, 24);
}

ProjectExportSettings ExportSettingsFrom(const JsonValue& root) {
    ProjectExportSettings settings;
    settings.exportWithHandles = Flag(root, "exportWithHandles", true);
    settings.handleDuration = NonNegative(Number(root, "handleDuration", 1.0f));
    settings.handleFullSource = Flag(root, "handleFullSource", false);
    settings.fadeInDuration = NonNegative(Number(root, "fadeInDuration", 0.01f));
    settings.fadeOutDuration = NonNegative(Number(root, "fadeOutDuration", 0.05f));
    settings.snapToFrames = Flag(root, "snapToFrames", true);
    settings.exportAAFMarkers = Flag(root, "exportAAFMarkers", false);
    settings.exportAAFVolAuto = Flag(root, "exportAAFVolAuto", true);
    settings.exportFillVirtual = Flag(root, "exportFillVirtual", false);
    settings.exportFormatAAF = Flag(root, "exportFormatAAF", true);
    settings.exportFormatWAV = Flag(root, "exportFormatWAV", true);
    settings.exportWavMixdown = Flag(root, "exportWavMixdown", true);
    settings.exportWavStems = Flag(root, "exportWavStems", false);
    settings.exportWavTracks = Flag(root, "exportWavTracks", false);
    settings.exportWavClips = Flag(root, "exportWavClips", false);
    settings.exportReverbStem = Flag(root, "exportReverbStem", true);
    settings.exportAAFSourceChannels = Flag(root, "exportAAFSourceChannels", true);
    settings.workAreaIn = Number(root, "workAreaIn", -1.0f);
    settings.workAreaOut = Number(root, "workAreaOut", -1.0f);

    for (const JsonValue& element : JsonObjectGet(root, "scenes").elements()) {
        Scene scene;
        scene.name.Set(Text(element, "name"));
        scene.inTime = Number(element, "inTime", 0.0f);
        scene.outTime = Number(element, "outTime", 0.0f);
        scene.keywords.Set(Text(element, "keywords"));
        if (scene.outTime > scene.inTime) {
            settings.sceneIndexOfFileScene.push_back(static_cast<int32_t>(settings.scenes.size()));
            settings.scenes.push_back(scene);
        } else {
            settings.sceneIndexOfFileScene.push_back(-1);
        }
    }

    const JsonValue& reverb = JsonObjectGet(root, "reverb");
    if (reverb.type() == JsonValue::Object) {
        ReverbSettings& r = settings.reverb;
        r.enabled = Flag(reverb, "enabled", true);
        r.size = ClampFloat(Number(reverb, "size", 0.5f), 0.0f, 1.0f);
        r.decay = ClampFloat(Number(reverb, "decay", 0.5f), 0.0f, 1.0f);
        r.damping = ClampFloat(Number(reverb, "damping", 0.3f), 0.0f, 1.0f);
        r.preDelay = NonNegative(Number(reverb, "preDelay", 0.015f));
        r.diffusion = ClampFloat(Number(reverb, "diffusion", 0.7f), 0.0f, 1.0f);
        r.modulation = ClampFloat(Number(reverb, "modulation", 0.5f), 0.0f, 1.0f);
        const std::span<const JsonValue> sends = JsonObjectGet(reverb, "groupSends").elements();
        for (size_t i = 0; i < r.sends.size() && i < sends.size(); ++i) {
            r.sends[i] = ClampFloat(JsonGetFloat(sends[i], 0.2f), 0.0f, 1.0f);
        }
    }

    settings.masterGain = ClampFloat(Number(root, "masterGain", 1.0f), 0.0f, 100.0f);
    settings.refGain = ClampFloat(Number(root, "refGain", 1.0f), 0.0f, 100.0f);
    settings.groupGain[0] = ClampFloat(Number(root, "groupGain0", 1.0f), 0.0f, 100.0f);
    settings.groupGain[1] = ClampFloat(Number(root, "groupGain1", 1.0f), 0.0f, 100.0f);
    settings.groupGain[2] = ClampFloat(Number(root, "groupGain2", 1.0f), 0.0f, 100.0f);
    return settings;
}

// Every this many events and layers the read asks whether to stop.
constexpr size_t kStopCheckStride = 1024;

// The lists are read completely before a project changes, so a read that cannot finish leaves the
// project as it was.
void ReadProjectFileContentOrThrow(const std::string& path, ProjectFileContent& content,
                                   const std::function<bool()>& stop) {
    ProjectLoadResult& result = content.result;
    const auto stopped = [&stop] { return stop && stop(); };

    // 1. Opening and the format check; the project stays untouched on any of these errors.
    FileBytes file;
    switch (ReadWholeFile(path, file, stop)) {
        case ReadOutcome::kRead:
            break;
        case ReadOutcome::kStopped:
            return;
        case ReadOutcome::kCannotOpen:
            result.error = "Could not open file: " + path;
            return;
        case ReadOutcome::kTooLarge:
            result.error = "File too large";
            return;
    }
    if (file.size == 0) {
        result.error = "Empty file";
        return;
    }
    if (stopped()) return;
    JsonDocumentStatus status;
    content.root = std::make_unique<JsonValue>(JsonParseDocument(file.view(), status, stop));
    const JsonValue& root = *content.root;
    file = FileBytes{};  // the tree holds everything now; free the text before the project grows
    if (status.stopped) return;
    if (root.type() != JsonValue::Object) {
        result.error = "Invalid JSON";
        return;
    }
    // A file cut short (a copy or download that stopped, a full disk) still parses into the members that
    // came before the cut; taking them would lose the rest of the project at the next save.
    result.error = JsonDamageText(status, PrintablePath(path), "project");
    if (!result.error.empty()) {
        result.damaged = true;
        return;
    }
    if (JsonObjectGet(root, "format").type() != JsonValue::String || Text(root, "format") != "Quorvane") {
        result.error = "Not a Quorvane project file";
        return;
    }
    if (stopped()) return;

    ReadContext context;
    context.forms = MakeFolderForms(ParentFolder(path));
    context.missing = &result.missingFiles;
    auto resolver = [&context](const std::string& stored) { return context.ResolvePath(stored).path; };

    // 2. Versions.
    const int32_t version = Integer(root, "version", 1);
    const int32_t minReaderVersion = Integer(root, "minReaderVersion", 1);
    if (minReaderVersion > kProjectReaderVersion) {
        std::string warning = "Newer version project";
        const std::string_view savedBy = Text(root, "savedBy");
        if (!savedBy.empty()) {
            warning.append(" (saved by v").append(PrintablePath(savedBy)).append(")");
        }
        warning.append(" \xE2\x80\x94 some data may be lost if you save");
        AddWarning(result.warning, warning);
    }
    const bool legacyFile = version < 2;

    // 4. The settings that go to the caller (those of the project are installed with the lists below).
    const int32_t sampleRate = Integer(root, "projectSampleRate", 48000);
    if (sampleRate == 44100 || sampleRate == 48000 || sampleRate == 88200 || sampleRate == 96000) {
        result.projectSampleRate = sampleRate;
    }
    const std::string storedVideo(Text(root, "videoPath"));
    const StoredPath& video = context.ResolvePath(storedVideo);
    result.videoPath = video.path;
    result.videoStartTime = Number(root, "videoStartTime", 0.0f);
    result.projectDescription = std::string(Text(root, "projectDescription"));
    // Library folders are taken as stored, control bytes and all: a folder may be named with a line break,
    // and the project must not lose its library for it. They are only looked up, never shown raw.
    for (const JsonValue& folder : JsonObjectGet(root, "libraryPaths").elements()) {
        result.libraryPaths.emplace_back(folder.text());
    }

    // 6. File references, before any layer or event asks for an id. Hints only: a document must not
    // re-point an identity the library verified.
    FileIdentityCache& cache = GetFileIdentityCache();
    for (const JsonValue& element : JsonObjectGet(root, "fileRefs").elements()) {
        FileRef ref;
        ref.id = std::string(Text(element, "id"));
        if (ref.id.empty()) {
            continue;
        }
        ref.contentHash = ParseUnsigned(Text(element, "hash"), 16);
        ref.sizeBytes = ParseUnsigned(Text(element, "size"), 10);
        ref.path = context.ResolvePath(std::string(Text(element, "path"))).path;
        RegisterFileRefHint(cache, ref);
    }

    // 7. Bans. 8. Linked groups.
    ReadBans(root, content.bannedFiles, content.bannedFileIds);
    for (const JsonValue& group : JsonObjectGet(root, "linkedGroups").elements()) {
        if (!group.text().empty()) {
            result.linkedGroups.emplace(group.text());
        }
    }

    // 9. User shapes.
    for (const JsonValue& element : JsonObjectGet(root, "userShapes").elements()) {
        UserShape shape;
        ReadUserShape(element, shape);
        content.userShapes.push_back(shape);
    }

    // 10. Events.
    const std::span<const JsonValue> events = JsonObjectGet(root, "events").elements();
    content.events.reserve(events.size());
    EventReadReport eventReport;
    const int32_t userShapeCount = static_cast<int32_t>(content.userShapes.size());
    for (const JsonValue& element : events) {
        if (content.events.size() % kStopCheckStride == 0 && stopped()) return;
        Event event;
        ReadEventJson(event, element, resolver, legacyFile, userShapeCount, &eventReport);
        content.events.push_back(std::move(event));
    }
    for (const std::string& refused : eventReport.refusedPaths) {
        context.Missing(refused);
    }
    if (eventReport.refusedFilters > 0) {
        AddWarning(result.warning, Plural(eventReport.refusedFilters, "library filter was", "library filters were") +
                                       " too long and cleared");
    }

    // 11. and 12. Layers. One that names no existing event cannot be placed anywhere: it is dropped.
    const std::span<const JsonValue> layers = JsonObjectGet(root, "results").elements();
    content.results.reserve(layers.size());
    const int64_t eventCount = static_cast<int64_t>(content.events.size());
    LayerPaths paths;
    bool fillPlanRefused = false;
    const AlloySettings alloy = ReadAlloySettings(root, AlloySettings{});
    size_t layersRead = 0;
    for (const JsonValue& element : layers) {
        if (layersRead++ % kStopCheckStride == 0 && stopped()) return;
        LayerResult layer;
        ReadLayer(element, context, layer, paths, fillPlanRefused, alloy);
        if (layer.eventIdx < 0 || layer.eventIdx >= eventCount) {
            ++result.droppedLayers;
            continue;
        }
        result.refusedFillPlans += fillPlanRefused ? 1 : 0;
        SettleLayer(layer, paths, context);
        content.results.push_back(std::move(layer));
    }
    if (result.droppedLayers > 0) {
        AddWarning(result.warning,
                   Plural(result.droppedLayers, "layer referred to a missing event and was dropped",
                          "layers referred to missing events and were dropped"));
    }
    if (result.refusedFillPlans > 0) {
        AddWarning(result.warning, Plural(result.refusedFillPlans, "layer's fill plan was", "layers' fill plans were") +
                                       " out of range and will be made anew");
    }

    // 13. Video.
    if (video.refused) {
        context.Missing(storedVideo);
    } else if (!result.videoPath.empty() && !context.Readable(result.videoPath)) {
        context.Missing(result.videoPath);
    }

    // 14. The stored picture read.
    const JsonValue& optical = JsonObjectGet(root, "optical");
    if (optical.type() == JsonValue::Object) {
        ReadOptical(optical, result);
    }

    // The settings kept outside the project, from the same tree.
    content.exportSettings = ExportSettingsFrom(root);
    if (stopped()) return;
    result.ok = true;
}

ProjectExportSettings ReadProjectExportSettingsOrThrow(const std::string& path) {
    FileBytes file;
    if (ReadWholeFile(path, file) != ReadOutcome::kRead) {
        return ProjectExportSettings{};
    }
    JsonDocumentStatus status;
    const JsonValue root = JsonParseDocument(file.view(), &status);
    file = FileBytes{};
    if (root.type() != JsonValue::Object || !status.Whole()) {
        return ProjectExportSettings{};
    }
    return ExportSettingsFrom(root);
}

}  // namespace

ProjectFileContent::ProjectFileContent() = default;
ProjectFileContent::ProjectFileContent(ProjectFileContent&&) noexcept = default;
ProjectFileContent& ProjectFileContent::operator=(ProjectFileContent&&) noexcept = default;
ProjectFileContent::~ProjectFileContent() = default;

ProjectFileContent ReadProjectFileContent(const std::string& path, const std::function<bool()>& stop) {
    ProjectFileContent content;
    try {
        ReadProjectFileContentOrThrow(path, content, stop);
    } catch (const std::bad_alloc&) {
        content = ProjectFileContent{};
        content.result.error = "Not enough memory to open the file";
    }
    if (!content.result.ok) {
        // Nothing of a refused or stopped read is installed: its tree and lists go now.
        ProjectLoadResult result = std::move(content.result);
        content = ProjectFileContent{};
        content.result = std::move(result);
    }
    return content;
}

void InstallProjectFileContent(ProjectFileContent& content, Project& project) {
    if (!content.result.ok || !content.root) return;
    // Nothing here allocates or frees: the lists are exchanged, the settings are numbers and fixed-size
    // names. The project's previous lists and the parsed tree stay in `content` for its owner to free.
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    project.events.swap(content.events);
    project.results.swap(content.results);
    project.userShapes.swap(content.userShapes);
    project.bannedFiles.swap(content.bannedFiles);
    project.bannedFileIds.swap(content.bannedFileIds);
    project.hasResults = !project.results.empty();
    // The project's settings; others keep their values where the file is silent.
    ReadProjectSettings(*content.root, project);
    ReadTrackLayout(JsonObjectGet(*content.root, "trackLayout"), project);
}

ProjectLoadResult ReadProjectFile(const std::string& path, Project& project,
                                  const std::function<void()>& beforeChange) {
    ProjectFileContent content = ReadProjectFileContent(path);
    if (!content.result.ok) return std::move(content.result);
    if (beforeChange) {
        beforeChange();
    }
    InstallProjectFileContent(content, project);
    return std::move(content.result);
}

bool ProjectFileIsWhole(const std::string& path) {
    try {
        FileBytes file;
        if (ReadWholeFile(path, file) != ReadOutcome::kRead || file.size == 0) {
            return false;
        }
        JsonDocumentStatus status;
        const JsonValue root = JsonParseDocument(file.view(), &status);
        return root.type() == JsonValue::Object && status.Whole() && Text(root, "format") == "Quorvane";
    } catch (const std::bad_alloc&) {
        return false;
    }
}

ProjectExportSettings ReadProjectExportSettings(const std::string& path) {
    try {
        return ReadProjectExportSettingsOrThrow(path);
    } catch (const std::bad_alloc&) {
        return ProjectExportSettings{};
    }
}

std::string ResolveProjectRelativePath(const std::string& path, const std::string& projectFolder) {
    return Resolve(path, MakeFolderForms(projectFolder)).path;
}

void ReadAlloySourceJson(const JsonValue& value, const std::string& projectFolder, AlloySource& source) {
    ReadContext context;
    context.forms = MakeFolderForms(projectFolder);
    ReadAlloySource(value, context, source);
}

namespace {

void RemapEventSceneLinks(Event& event, const std::vector<int32_t>& newIndexOfOldScene, int64_t sceneCount) {
    if (event.sceneLink >= 0) {
        const auto old = static_cast<size_t>(event.sceneLink);
        const int32_t mapped = old < newIndexOfOldScene.size() ? newIndexOfOldScene[old] : -1;
        event.sceneLink = mapped >= 0 && mapped < sceneCount ? mapped : -1;
    } else {
        event.sceneLink = -1;
    }
    for (Event& source : event.bounceSource) {
        RemapEventSceneLinks(source, newIndexOfOldScene, sceneCount);
    }
}

// Splits at commas and trims spaces; true when an entry was renamed.
bool RenameFilterEntries(const std::vector<LibraryIndex>& libraries, std::string_view filter,
                         std::vector<std::string>& entries) {
    bool renamed = false;
    size_t start = 0;
    while (true) {
        const size_t comma = filter.find(',', start);
        std::string_view entry = filter.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                       : comma - start);
        while (!entry.empty() && entry.front() == ' ') {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && entry.back() == ' ') {
            entry.remove_suffix(1);
        }
        const bool current = std::any_of(libraries.begin(), libraries.end(),
                                         [entry](const LibraryIndex& library) { return library.name == entry; });
        std::string name(entry);
        if (!current) {
            for (const LibraryIndex& library : libraries) {
                if (std::find(library.previousNames.begin(), library.previousNames.end(), entry) !=
                    library.previousNames.end()) {
                    name = library.name;
                    renamed = true;
                    break;
                }
            }
        }
        entries.push_back(std::move(name));
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return renamed;
}

void ReconcileEventFilter(const std::vector<LibraryIndex>& libraries, Event& event) {
    if (!event.libFilter.empty()) {
        std::vector<std::string> entries;
        if (RenameFilterEntries(libraries, event.libFilter.view(), entries)) {
            std::string joined;
            for (size_t i = 0; i < entries.size(); ++i) {
                if (i > 0) {
                    joined += ',';
                }
                joined += entries[i];
            }
            // SetEventLibFilter refuses a filter that does not fit whole; the old one then stays.
            SetEventLibFilter(event, joined, nullptr);
        }
    }
    for (Event& source : event.bounceSource) {
        ReconcileEventFilter(libraries, source);
    }
}

}  // namespace

void RemapSceneLinks(Project& project, const std::vector<int32_t>& newIndexOfOldScene) {
    const int64_t sceneCount = static_cast<int64_t>(project.scenes.size());
    for (Event& event : project.events) {
        RemapEventSceneLinks(event, newIndexOfOldScene, sceneCount);
    }
}

void ReconcileEventLibraryFilters(const std::vector<LibraryIndex>& libraries, Project& project) {
    for (Event& event : project.events) {
        ReconcileEventFilter(libraries, event);
    }
}
