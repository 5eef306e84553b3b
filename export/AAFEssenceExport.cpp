#include "export/AAFEssenceExport.h"

#include "audio/AudioEngine.h"
#include "audio/OfflineMix.h"
#include "audio/Resample.h"
#include "audio/SoundFileReader.h"
#include "builder/LazyBlocks.h"
#include "export/AAFClipList.h"
#include "export/BroadcastWav.h"
#include "export/ExportRequest.h"
#include "export/WavExport.h"
#include "export/aaf/AAFSession.h"
#include "model/Event.h"
#include "model/FrameRate.h"
#include "model/LayerResult.h"
#include "model/Project.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

// [SECTION] Positions and names
// [SECTION] Track layout
// [SECTION] Clips
// [SECTION] Forms
// [SECTION] ExportAAFSession

// [SECTION] Positions and names

int64_t SnapToFrame(int64_t position, bool snap, double samplesPerFrame)
{
    if (!snap || !(samplesPerFrame >= 1.0)) return position;
    // Frames of 1601.6 samples (29.97 at 48 kHz) start on the sample nearest their exact start, as the
    // start timecode does.
    const double frame = std::floor(static_cast<double>(position) / samplesPerFrame + 0.5);
    return static_cast<int64_t>(std::llround(frame * samplesPerFrame));
}

bool LayerInWorkArea(const LayerResult& layer, float workAreaIn, float workAreaOut)
{
    if (!(workAreaIn >= 0.0f && workAreaOut > workAreaIn)) return true;
    return layer.startTime + layer.duration > workAreaIn && workAreaOut > layer.startTime;
}

std::string ChannelSuffix(const ChannelLayoutInfo& layout, int32_t channel)
{
    static const char* const kSuffixes[] = {".L",  ".R",  ".C",   ".LFE", ".Ls",  ".Rs",
                                            ".Lrs", ".Rrs", ".Ltf", ".Rtf", ".Ltr", ".Rtr"};
    if (layout.roles.size() <= 1) return {};
    if (channel >= 0 && static_cast<size_t>(channel) < layout.roles.size()) {
        const int32_t role = layout.roles[static_cast<size_t>(channel)];
        if (role >= 0 && role < 12) return kSuffixes[role];
    }
    return "." + std::to_string(channel + 1);
}

std::string AAFEssenceFileName(const std::string& prefix, const std::string& clipName, const std::string& suffix)
{
    std::string clip = CleanFileNamePart(clipName);
    // The prefix carries the group's name, which is the project's text as well.
    const std::string cleanPrefix = CleanFileNamePart(prefix);
    // The temporary name adds the guard's suffix; a file name holds at most 255 bytes.
    const size_t room = kMaxExportFileNameBytes;
    const size_t fixed = cleanPrefix.size() + suffix.size();
    if (fixed + clip.size() > room) {
        size_t keep = fixed >= room ? 0 : room - fixed;
        while (keep > 0 && (static_cast<unsigned char>(clip[keep]) & 0xC0) == 0x80) --keep;
        clip.resize(keep);
    }
    return cleanPrefix + clip + suffix;
}

namespace {

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// [SECTION] Track layout

struct TrackLayout {
    std::map<int32_t, std::string> names;           // track key -> display name
    std::map<int32_t, int32_t> slots;               // track key -> first slot
    std::map<int32_t, bool> stereo;                 // without source channels
    std::map<int32_t, int32_t> channelCounts;       // with source channels
    std::map<int32_t, ChannelLayoutInfo> layouts;
    std::vector<std::string> trackNames;            // by slot

    int32_t SlotOf(int32_t key) const
    {
        auto it = slots.find(key);
        return it == slots.end() ? key : it->second;
    }
};

// [SECTION] Clips

// One export call: its settings, the clips collected so far and the guard of its files.
struct Session {
    const AAFExportArgs& args;
    ExportRollbackGuard& guard;
    std::string essenceFolder;
    double samplesPerFrame = 0.0;
    int64_t offsetSamples = 0;
    AAFClipList clips;
    // An essence file that could not be written fails the whole session: its clip would be missing.
    bool failed = false;
    int32_t failedFiles = 0;
    std::string cause{};
    std::string leftOut{};  // what the session was written without, for the final text
    int essenceFd = -1;     // `essenceFolder`, open: every essence is written relative to it
    int32_t droppedClips = 0;  // clips with no sample to place (AddAAFClip), said in the final text

    void Fail(const std::string& why)
    {
        failed = true;
        ++failedFiles;
        if (cause.empty()) cause = why;
    }

    int64_t Snap(int64_t p) const { return SnapToFrame(p, args.snapToFrames, samplesPerFrame); }
    // Seconds on the timeline to whole samples (truncated, as the mix places a block), computed in double.
    int64_t Samples(double seconds) const { return static_cast<int64_t>(seconds * args.sampleRate); }
    int32_t Rate() const { return args.sampleRate; }
};

// The layer being exported: its clip values and, for the whole-source forms, the segment context.
struct LayerExport {
    const LayerResult* layer = nullptr;
    const RenderBlock* block = nullptr;
    int32_t index = 0;
    int32_t slot = 0;
    std::string label;   // group name and track within it, "FX A3"
    int64_t start = 0;   // clip start
    int64_t length = 0;  // clip length
    int32_t fadeIn = 0;
    int32_t fadeOut = 0;
    AAFGainCurve curve;
    float clipGain = 1.0f;
    double pitchRatio = 1.0;
    int64_t segStart = 0;
    int64_t segEnd = 0;
    int64_t segEssenceLength = 0;
    // A read of the source failed with an error (a failing disk), as opposed to a source the form does
    // not take (a layout refused, a region outside the file).
    bool sourceReadFailed = false;
};

// What an essence that a WAV file cannot hold (over an hour) means for the layer: the whole-source and
// per-channel forms hand the layer on to the next form; for the last forms it fails the session.
enum class Refusal { TryNextForm, Fails };

// Writes one mono essence file under a temporary name (its name in the essence folder goes to `temp`). True
// when written. A write that fails (a full disk...) fails the session; an essence the writer refuses does so
// for Refusal::Fails.
bool WriteEssence(Session& s, const std::string& path, const std::vector<float>& samples, int64_t referenceSamples,
                  const char* description, Refusal refusal, std::string* temp)
{
    if (samples.empty()) return false;
    if (samples.size() > static_cast<size_t>(INT32_MAX) ||
        !BwfLengthAllowed(static_cast<int64_t>(samples.size()), s.Rate(), 1)) {
        if (refusal == Refusal::Fails) {
            std::printf("[AAF] essence '%s' is longer than one hour\n", path.c_str());
            s.Fail("an essence longer than one hour");
        }
        return false;
    }
    *temp = ExportRollbackGuard::TempPath(BaseName(path), s.essenceFd);
    int error = temp->empty() ? errno : 0;
    const double seconds = ReferenceSeconds(std::max<int64_t>(referenceSamples, 0), s.Rate());
    if (!temp->empty() && WriteBWFClipMono(*temp, samples.data(), static_cast<int32_t>(samples.size()), s.Rate(),
                                           seconds, description, &error, s.essenceFd)) {
        return true;
    }
    std::printf("[AAF] essence '%s' not written: %s\n", path.c_str(), ExportErrorCause(error).c_str());
    s.Fail(ExportErrorCause(error));
    return false;
}

// WriteEssence, and the file recorded in the guard when written.
bool WriteEssenceRecorded(Session& s, const std::string& path, const std::vector<float>& samples,
                          int64_t referenceSamples, const char* description, Refusal refusal)
{
    std::string temp;
    if (!WriteEssence(s, path, samples, referenceSamples, description, refusal, &temp)) return false;
    s.guard.RecordFile(BaseName(path), temp, s.essenceFd);
    return true;
}

// The layer's clip on `track`, limited to its essence (a source that ends before the layer: the clip never
// reaches past what the essence holds); a clip with nothing left is counted for the final text, never
// dropped unsaid.
void AddAAFClip(Session& s, const LayerExport& e, const std::string& path, int64_t essenceLength, int64_t sourceOffset,
                int32_t track)
{
    int64_t length = e.length;
    if (length > essenceLength - sourceOffset) {
        length = essenceLength - sourceOffset;
        std::printf("[AAF] clip '%s' limited to its essence: %lld of %lld samples\n", BaseName(path).c_str(),
                    static_cast<long long>(length), static_cast<long long>(e.length));
    }
    if (length < 1) {
        std::printf("[AAF] clip '%s' left out: its essence holds no sample of it\n", BaseName(path).c_str());
        ++s.droppedClips;
        return;
    }
    s.clips.Add(path, BaseName(path), e.start, length, sourceOffset, essenceLength, track, e.fadeIn, e.fadeOut, e.curve,
                e.clipGain);
}

int64_t RoundHalfAway(double v) { return static_cast<int64_t>(std::llround(v)); }

void AddAAFSourceSegments(Session& s, const LayerExport& e, const std::string& path, int32_t track)
{
    const auto& chunks = e.block->segments;
    const double inv = 1.0 / e.pitchRatio;
    const int64_t blockSamples = e.block->sampleCount;
    int64_t cursor = 0;
    const size_t n = chunks.size();
    for (size_t k = 0; k < n; ++k) {
        const int32_t l = chunks[k][1];
        if (l <= 0) continue;
        const int64_t L = RoundHalfAway(l * inv);
        const int64_t X = RoundHalfAway(chunks[k][2] * inv);
        const int64_t P = RoundHalfAway(chunks[k][0] * inv);
        const int64_t back = k > 0 ? X : 0;
        const int64_t pos = s.Snap(e.segStart - back + cursor);
        const int64_t length = k == n - 1 ? e.segEnd - pos : s.Snap(L);
        int64_t offset = std::min(P, std::max<int64_t>(0, e.segEssenceLength - length));
        offset = std::max<int64_t>(offset, 0);
        const int32_t fadeIn = k == 0 ? e.fadeIn : 0;
        const int32_t fadeOut = k == n - 1 ? e.fadeOut : 0;
        AAFGainCurve curve = e.curve;
        if (e.curve.hasCurve && blockSamples >= 1) {
            for (int j = 0; j < 64; ++j) {
                double t = ((j / 63.0) * static_cast<double>(L) + static_cast<double>(cursor - back)) /
                           static_cast<double>(blockSamples);
                t = std::clamp(t, 0.0, 1.0);
                const int i = std::min(static_cast<int>(t * 63.0), 62);
                const double f = t * 63.0 - i;
                curve.points[static_cast<size_t>(j)] =
                    static_cast<float>((1.0 - f) * e.curve.points[static_cast<size_t>(i)] +
                                       f * e.curve.points[static_cast<size_t>(i + 1)]);
            }
            curve.hasCurve = 1;
        }
        if (length >= 1)
            s.clips.Add(path, BaseName(path), pos, length, offset, e.segEssenceLength, track, fadeIn, fadeOut, curve,
                        e.clipGain);
        cursor += L - back;
    }
}

// The 64-point clip-gain curve of a layer.
AAFGainCurve LayerGainCurve(const LayerResult& layer, bool volAuto)
{
    AAFGainCurve curve;
    const auto lerp = [](const float* table, int last, double x) {
        const int i = std::clamp(static_cast<int>(x), 0, last - 1);
        const double f = x - i;
        return (1.0 - f) * table[i] + f * table[i + 1];
    };
    if (volAuto && layer.hasIntGain) {
        curve.hasCurve = 1;
        for (int k = 0; k < 64; ++k)
            curve.points[static_cast<size_t>(k)] =
                std::clamp(static_cast<float>(lerp(layer.intGain.data(), 255, k / 63.0 * 255.0)), 0.0f, 1.0f);
    }
    const auto multiply = [&](const float* table, int last, bool clampNegative) {
        if (!curve.hasCurve) {
            curve.hasCurve = 1;
            curve.points.fill(1.0f);
        }
        for (int k = 0; k < 64; ++k) {
            double v = lerp(table, last, k / 63.0 * last);
            if (clampNegative) v = std::max(v, 0.0);
            curve.points[static_cast<size_t>(k)] *= static_cast<float>(v);
        }
    };
    if (volAuto && layer.hasFillGain) multiply(layer.fillGain.data(), 127, true);
    if (layer.hasDeconGain) multiply(layer.deconGain.data(), 31, false);
    return curve;
}

// [SECTION] Forms

std::string Prefix(const LayerExport& e, bool source)
{
    char index[16];
    std::snprintf(index, sizeof index, "%03d", e.index);
    return e.label + "_" + index + (source ? "_src_" : "_");
}

// The layer's name in its essence files' names (a layer named as its source file loses that extension).
std::string ClipName(const LayerExport& e) { return LayerClipName(e.layer->name, e.layer->filepath); }

void Resample(std::vector<float>& v, double ratio)
{
    if (ratio != 1.0) ResampleByRatio(v, ratio);
}

// Every file of a form that stands or falls whole: recorded only when the form succeeds, removed else.
struct FormFiles {
    std::vector<std::pair<std::string, std::string>> files;  // final path and temporary name
    bool Write(Session& s, const std::string& path, const std::vector<float>& samples, int64_t referenceSamples)
    {
        std::string temp;
        if (!WriteEssence(s, path, samples, referenceSamples, nullptr, Refusal::TryNextForm, &temp)) return false;
        files.emplace_back(path, temp);
        return true;
    }
    void Keep(Session& s)
    {
        for (const auto& [path, temp] : files) s.guard.RecordFile(BaseName(path), temp, s.essenceFd);
        files.clear();
    }
    void Drop(const Session& s)
    {
        for (const auto& file : files) ::unlinkat(s.essenceFd, file.second.c_str(), 0);
        files.clear();
    }
};

// The chunks of a fill layer start where the layer's clip does: where the mix plays the layer, its
// deconfliction offset included.
void SetSegmentContext(LayerExport& e, int64_t essenceLength)
{
    e.segStart = e.start;
    e.segEnd = e.segStart + e.length;
    e.segEssenceLength = essenceLength;
}

bool WholeSourceForm(const LayerExport& e, const AAFExportArgs& a)
{
    return a.fillVirtual && e.layer->procMode == 1 && !e.block->segments.empty() && !e.layer->filepath.empty();
}

// Takes back the clips added after the first `size`.
void TruncateClips(AAFClipList& clips, size_t size)
{
    auto cut = [&](auto& v) { v.resize(size); };
    cut(clips.essencePaths), cut(clips.essenceNames), cut(clips.starts), cut(clips.lengths);
    cut(clips.sourceOffsets), cut(clips.essenceLengths), cut(clips.tracks), cut(clips.fadeIns);
    cut(clips.fadeOuts), cut(clips.gainCurves), cut(clips.clipGains);
}

// Form 1: the whole source, one file per channel. False with e.sourceReadFailed when a read of it failed.
bool ExportWholeSourcePerChannel(Session& s, LayerExport& e)
{
    std::vector<std::vector<float>> channels;
    int32_t preRoll = 0, count = 0;
    if (!ReadSourceRegionAllChannels(e.layer->filepath, 0.0f, 999999.0f, 0.0f, 0.0f, s.Rate(), channels, preRoll,
                                     count)) {
        e.sourceReadFailed = SoundFileReadStatusError() != 0;
        return false;
    }
    if (channels.empty() || channels[0].empty()) return false;
    for (auto& c : channels) Resample(c, e.pitchRatio);
    SetSegmentContext(e, static_cast<int64_t>(channels[0].size()));
    ChannelLayoutInfo layout;
    ReadFileChannelLayout(layout, e.layer->filepath);
    FormFiles files;
    const int64_t reference = e.start;
    const size_t before = s.clips.Size();
    for (size_t c = 0; c < channels.size(); ++c) {
        const std::string path = s.essenceFolder + "/" +
                                 AAFEssenceFileName(Prefix(e, true), ClipName(e),
                                                    ChannelSuffix(layout, static_cast<int32_t>(c)) + ".wav");
        if (!files.Write(s, path, channels[c], reference)) {
            files.Drop(s);
            TruncateClips(s.clips, before);
            return false;
        }
        AddAAFSourceSegments(s, e, path, e.slot + static_cast<int32_t>(c));
    }
    files.Keep(s);
    return true;
}

// Form 2: the layer's source region, one file per channel. Fails whole when a channel cannot be written;
// false with e.sourceReadFailed when a read of the source failed.
bool ExportPerSourceChannel(Session& s, LayerExport& e, float handle)
{
    const float h = s.args.withHandles ? handle : 0.0f;
    std::vector<std::vector<float>> channels;
    int32_t preRoll = 0, count = 0;
    if (!ReadSourceRegionAllChannels(e.layer->filepath, e.layer->sourceOffset, e.layer->sourceDuration, h, h,
                                     s.Rate(), channels, preRoll, count)) {
        e.sourceReadFailed = SoundFileReadStatusError() != 0;
        return false;
    }
    if (channels.empty() || channels[0].empty()) return false;
    for (auto& c : channels) Resample(c, e.pitchRatio);
    int64_t head = preRoll;
    if (e.pitchRatio != 1.0) head = static_cast<int64_t>(head / e.pitchRatio + 0.5);
    ChannelLayoutInfo layout;
    ReadFileChannelLayout(layout, e.layer->filepath);
    FormFiles files;
    const size_t before = s.clips.Size();
    for (size_t c = 0; c < channels.size(); ++c) {
        const std::string path = s.essenceFolder + "/" +
                                 AAFEssenceFileName(Prefix(e, false), ClipName(e),
                                                    ChannelSuffix(layout, static_cast<int32_t>(c)) + ".wav");
        if (!files.Write(s, path, channels[c], e.start - head)) {
            std::printf("[AAF] layer %d: channel %zu of '%s' not written; the layer goes on in another form\n",
                        e.index, c + 1, e.layer->filepath.c_str());
            files.Drop(s);
            TruncateClips(s.clips, before);
            return false;
        }
        AddAAFClip(s, e, path, static_cast<int64_t>(channels[c].size()), head, e.slot + static_cast<int32_t>(c));
    }
    files.Keep(s);
    return true;
}

// Form 3: the whole source of a fill layer, mono or left and right.
bool ExportWholeSource(Session& s, LayerExport& e)
{
    std::vector<float> left, right;
    int32_t preRoll = 0;
    uint8_t stereo = 0;
    bool ok = e.layer->stereo ? ReadSourceRegionStereo(e.layer->filepath, 0.0f, 999999.0f, 0.0f, 0.0f, s.Rate(), left,
                                                       right, preRoll, stereo)
                              : ReadSourceRegionMono(e.layer->filepath, 0.0f, 999999.0f, 0.0f, 0.0f, s.Rate(), left,
                                                     preRoll);
    if (!ok || left.empty()) return false;
    if (e.layer->stereo && right.empty()) right = left;
    Resample(left, e.pitchRatio);
    if (e.layer->stereo) Resample(right, e.pitchRatio);
    SetSegmentContext(e, static_cast<int64_t>(left.size()));
    const int64_t reference = e.start;
    if (!e.layer->stereo) {
        const std::string path =
            s.essenceFolder + "/" + AAFEssenceFileName(Prefix(e, true), ClipName(e), ".wav");
        FormFiles files;
        if (!files.Write(s, path, left, reference)) return false;
        files.Keep(s);
        AddAAFSourceSegments(s, e, path, e.slot);
        return true;
    }
    const std::string pathL = s.essenceFolder + "/" + AAFEssenceFileName(Prefix(e, true), ClipName(e), ".L.wav");
    const std::string pathR = s.essenceFolder + "/" + AAFEssenceFileName(Prefix(e, true), ClipName(e), ".R.wav");
    FormFiles files;
    if (!files.Write(s, pathL, left, reference)) return false;
    if (!files.Write(s, pathR, right, reference)) {
        files.Drop(s);
        return false;
    }
    files.Keep(s);
    AddAAFSourceSegments(s, e, pathL, e.slot);
    AddAAFSourceSegments(s, e, pathR, e.slot + 1);
    return true;
}

// Form 4: the rendered block.
void ExportRendered(Session& s, LayerExport& e)
{
    const RenderBlock& b = *e.block;
    const std::string description = e.layer->procMode == 3 ? e.layer->name : std::string();
    const char* desc = description.empty() ? nullptr : description.c_str();
    const std::vector<float> left(b.samplesL.begin(), b.samplesL.begin() + std::min<size_t>(b.samplesL.size(),
                                                                                            static_cast<size_t>(b.sampleCount)));
    const auto write = [&](const std::string& suffix, const std::vector<float>& samples, int32_t slot) {
        const std::string path = s.essenceFolder + "/" + AAFEssenceFileName(Prefix(e, false), ClipName(e), suffix);
        if (!WriteEssenceRecorded(s, path, samples, e.start, desc, Refusal::Fails)) return;
        AddAAFClip(s, e, path, static_cast<int64_t>(samples.size()), 0, slot);
    };
    if (!e.layer->stereo) {
        write(".wav", left, e.slot);
        return;
    }
    write(".L.wav", left, e.slot);
    if (b.stereo && !b.samplesR.empty()) {
        const std::vector<float> right(
            b.samplesR.begin(),
            b.samplesR.begin() + std::min<size_t>(b.samplesR.size(), static_cast<size_t>(b.sampleCount)));
        write(".R.wav", right, e.slot + 1);
    } else {
        write(".R.wav", left, e.slot + 1);
    }
}

// Form 5: the source region with handles. False when the source could not be read (the layer gets no clip).
bool ExportWithHandles(Session& s, LayerExport& e, float handle)
{
    std::vector<float> left, right;
    int32_t preRoll = 0;
    uint8_t stereo = 0;
    const bool ok = e.layer->stereo ? ReadSourceRegionStereo(e.layer->filepath, e.layer->sourceOffset,
                                                             e.layer->sourceDuration, handle, handle, s.Rate(), left,
                                                             right, preRoll, stereo)
                                    : ReadSourceRegionMono(e.layer->filepath, e.layer->sourceOffset,
                                                           e.layer->sourceDuration, handle, handle, s.Rate(), left,
                                                           preRoll);
    if (!ok || left.empty()) return false;
    if (e.layer->stereo && right.empty()) right = left;
    Resample(left, e.pitchRatio);
    if (e.layer->stereo) Resample(right, e.pitchRatio);
    int64_t head = preRoll;
    if (e.pitchRatio != 1.0) head = static_cast<int64_t>(head / e.pitchRatio + 0.5);
    const auto write = [&](const std::string& suffix, const std::vector<float>& samples, int32_t slot) {
        const std::string path = s.essenceFolder + "/" + AAFEssenceFileName(Prefix(e, false), ClipName(e), suffix);
        if (!WriteEssenceRecorded(s, path, samples, e.start - head, nullptr, Refusal::Fails)) return;
        AddAAFClip(s, e, path, static_cast<int64_t>(samples.size()), head, slot);
    };
    if (!e.layer->stereo) {
        write(".wav", left, e.slot);
    } else {
        write(".L.wav", left, e.slot);
        write(".R.wav", right, e.slot + 1);
    }
    return true;
}

const RenderBlock* BlockOfLayer(const AudioEngine& engine, int32_t index)
{
    if (!engine.blocksReady.load(std::memory_order_acquire)) return nullptr;
    for (const RenderBlock& b : engine.blocks)
        if (b.resultIndex == index) return &b;
    return nullptr;
}

// The group's name as the session's track names show it (and its essence names start with it), cleaned as
// every name in the session is.
std::string GroupName(const AAFExportArgs& a, int32_t group, const char* fallback)
{
    if (group >= 0 && static_cast<size_t>(group) < a.trackGroupNames.size())
        return CleanNameText(a.trackGroupNames[static_cast<size_t>(group)]);
    return fallback;
}

TrackLayout BuildTrackLayout(const AAFExportArgs& a)
{
    TrackLayout t;
    const auto& layers = *a.layers;
    for (const LayerResult& layer : layers) {
        if (layer.filepath.empty() || layer.muted || t.names.count(layer.track)) continue;
        t.names[layer.track] = GroupName(a, layer.group, "Track") + " " + std::to_string(layer.groupTrack + 1);
    }
    std::set<int32_t> keys;
    for (size_t i = 0; i < layers.size(); ++i) {
        const LayerResult& layer = layers[i];
        if (layer.filepath.empty() || layer.muted || !LayerInWorkArea(layer, a.workAreaIn, a.workAreaOut)) continue;
        if (!a.aafSourceChannels) {
            const RenderBlock* b = BlockOfLayer(*a.engine, static_cast<int32_t>(i));
            if (!b) continue;
            if (layer.stereo || (b->stereo && !b->samplesR.empty()))
                t.stereo[layer.track] = true;
            else
                t.stereo.emplace(layer.track, false);
            keys.insert(layer.track);
        } else {
            ChannelLayoutInfo layout;
            ReadFileChannelLayout(layout, layer.filepath);
            const int32_t count = std::max<int32_t>(1, static_cast<int32_t>(layout.roles.size()));
            auto it = t.channelCounts.find(layer.track);
            if (it == t.channelCounts.end() || count > it->second) {
                t.channelCounts[layer.track] = count;
                t.layouts[layer.track] = layout;
            }
            keys.insert(layer.track);
        }
    }
    int32_t slot = 0;
    const auto name = [&](int32_t s, const std::string& text) {
        if (static_cast<size_t>(s) >= t.trackNames.size()) t.trackNames.resize(static_cast<size_t>(s) + 1);
        t.trackNames[static_cast<size_t>(s)] = text;
    };
    for (int32_t key : keys) {
        t.slots[key] = slot;
        auto it = t.names.find(key);
        const std::string base = it != t.names.end() ? it->second : "Track " + std::to_string(key + 1);
        if (!a.aafSourceChannels) {
            if (t.stereo[key]) {
                name(slot, base + ".L");
                name(slot + 1, base + ".R");
                slot += 2;
            } else {
                name(slot, base);
                slot += 1;
            }
        } else {
            const int32_t n = t.channelCounts[key];
            for (int32_t c = 0; c < n; ++c) name(slot + c, base + ChannelSuffix(t.layouts[key], c));
            slot += n;
        }
    }
    return t;
}

std::vector<AAFMarker> CollectMarkers(const Session& s)
{
    std::vector<AAFMarker> markers;
    const AAFExportArgs& a = s.args;
    for (const Event& ev : *a.events) {
        std::string comment;
        if (a.userShapes && ev.userShapeIdx >= 0 && static_cast<size_t>(ev.userShapeIdx) < a.userShapes->size())
            comment = std::string((*a.userShapes)[static_cast<size_t>(ev.userShapeIdx)].name.view());
        else if (ev.shape >= 0 && ev.shape < kKindCount)
            comment = kKindNames[ev.shape];
        char duration[32];
        std::snprintf(duration, sizeof duration, ",%.1f", ev.duration);
        comment += duration;
        if (!ev.keywords.view().empty()) comment.append(",").append(ev.keywords.view());
        markers.push_back({s.Snap(s.Samples(ev.time) + s.offsetSamples), comment});
    }
    return markers;
}

void AddReverbReturn(Session& s, std::vector<std::string>& trackNames)
{
    const AAFExportArgs& a = s.args;
    if (!a.reverbStem || !a.reverb || !a.reverb->enabled || !(a.totalDuration > 0.0f)) return;
    float start = 0.0f, length = a.totalDuration;
    if (a.workAreaIn >= 0.0f && a.workAreaOut > a.workAreaIn) {
        start = a.workAreaIn;
        length = a.workAreaOut - a.workAreaIn;
    }
    // The returns are as long as the range (the render's own count): a range past what a WAV file holds
    // leaves them out of the session, before any of them is rendered.
    const int64_t frames = static_cast<int64_t>(static_cast<double>(s.Rate()) * static_cast<double>(length));
    if (frames >= 1 && !BwfLengthAllowed(frames, s.Rate(), 1)) {
        std::printf("[AAF] the reverb returns would be longer than one hour; the session is written without them\n");
        s.leftOut = "no reverb returns (longer than one hour)";
        return;
    }
    std::vector<float> left, right;
    if (!RenderReverbReturn(*a.engine, *a.reverb, s.Rate(), length, start, left, right) || left.empty()) return;
    if (right.size() != left.size()) right.resize(left.size());
    const int32_t rt = 1 + *std::max_element(s.clips.tracks.begin(), s.clips.tracks.end());
    const int64_t position = s.Snap(s.Samples(start) + s.offsetSamples);
    const int64_t n = static_cast<int64_t>(left.size());
    if (trackNames.size() < static_cast<size_t>(rt) + 2) trackNames.resize(static_cast<size_t>(rt) + 2);
    const auto write = [&](const char* file, const char* description, const std::vector<float>& samples, int32_t slot,
                           const char* slotName) {
        const std::string path = s.essenceFolder + "/" + file;
        if (!WriteEssenceRecorded(s, path, samples, position, description, Refusal::Fails)) return;
        s.clips.Add(path, file, position, n, 0, n, slot, 0, 0, AAFGainCurve{}, 1.0f);
        trackNames[static_cast<size_t>(slot)] = slotName;
    };
    write("Reverb.L.wav", "Reverb L", left, rt, "Reverb.L");
    write("Reverb.R.wav", "Reverb R", right, rt + 1, "Reverb.R");
}

}  // namespace

// [SECTION] ExportAAFSession

bool ExportAAFSession(const AAFExportArgs& a, ExportKindReport* report)
{
    ExportKindReport ignored;
    ExportKindReport& r = report != nullptr ? *report : ignored;
    r = ExportKindReport{};
    if (!a.layers || !a.engine) {
        r.cause = "invalid settings";
        return false;
    }
    ExportRollbackGuard guard;
    const std::string name = ExportFileBaseName(a.exportName, a.outputFolder);
    const std::string sessionFolder = a.outputFolder + "/" + name;
    const std::string aafPath = sessionFolder + "/" + name + ".aaf";
    Session s{a, guard, sessionFolder + "/Audio Files", 0.0, 0, {}, false, 0, {}, {}, -1};
    // The output folder as the user chose it; the session folder and its Audio Files inside it, each opened
    // (made when missing) never through a link, and every file written relative to them.
    errno = 0;
    const int outputFd = a.outputFolderFd >= 0 ? a.outputFolderFd : CreateExportFolder(guard, a.outputFolder);
    const int sessionFd = outputFd < 0 ? -1 : OpenExportSubfolder(guard, outputFd, a.outputFolder, name);
    s.essenceFd = sessionFd < 0 ? -1 : OpenExportSubfolder(guard, sessionFd, sessionFolder, "Audio Files");
    if (s.essenceFd < 0) {
        const std::string& folder = outputFd < 0 ? a.outputFolder : sessionFd < 0 ? sessionFolder : s.essenceFolder;
        const int error = errno != 0 ? errno : ENOTDIR;
        std::printf("[AAF] cannot create the session folder '%s': %s\n", folder.c_str(),
                    error == ELOOP ? "it is a link; nothing is written through it" : std::strerror(error));
        r.cause = ExportFolderCause(folder, error);
        return false;
    }
    RemoveAbandonedExportFiles(sessionFolder, sessionFd);
    RemoveAbandonedExportFiles(s.essenceFolder, s.essenceFd);
    // Every position counts from the start timecode rounded to the nearest sample, as the WAV files' do
    // (TimelineReferenceSamples); a frame is the exact rate's (30000/1001 a second at 29.97).
    s.offsetSamples = SecondsToSamples(a.startTimecodeSeconds, a.sampleRate);
    s.samplesPerFrame =
        a.frameRate > 0.0f ? static_cast<double>(a.sampleRate) / ExactFrameRateValue(a.frameRate) : 0.0;

    TrackLayout tracks = BuildTrackLayout(a);
    const float handle = a.handleDuration < 0.0f ? 999999.0f : a.handleDuration;
    const auto& layers = *a.layers;
    int32_t audible = 0;  // layers that sound in the range, with or without a source file
    for (size_t i = 0; i < layers.size() && !s.failed; ++i) {
        const LayerResult& layer = layers[i];
        if (layer.muted || !LayerInWorkArea(layer, a.workAreaIn, a.workAreaOut)) continue;
        if (a.events && layer.eventIdx >= 0 && static_cast<size_t>(layer.eventIdx) < a.events->size() &&
            (*a.events)[static_cast<size_t>(layer.eventIdx)].muted)
            continue;
        ++audible;
        if (layer.filepath.empty()) continue;
        const RenderBlock* block = BlockOfLayer(*a.engine, static_cast<int32_t>(i));
        if (!block || block->sampleCount < 1) continue;
        // A layer whose sound file could not be read has no clip: its block is silence standing for it,
        // and its source cannot be read for the forms that do. It is counted for the final text.
        const auto unread = [&]() {
            NoteUnreadSource(r, static_cast<int32_t>(i), layer.filepath);
            const auto cause = r.unreadCauses.find(static_cast<int32_t>(i));
            std::printf("[AAF] layer %zu left out: its sound file '%s' %s\n", i, layer.filepath.c_str(),
                        cause != r.unreadCauses.end() ? cause->second.c_str() : "could not be read");
        };
        if (BlockSourceUnread(*block, layer)) {
            unread();
            continue;
        }

        LayerExport e;
        e.layer = &layer;
        e.block = block;
        e.index = static_cast<int32_t>(i);
        e.slot = tracks.SlotOf(layer.track);
        e.label = GroupName(a, layer.group, "T") + std::to_string(layer.groupTrack + 1);
        // Where the mix plays the block (its start holds the deconfliction offset), as the clip WAV files.
        e.start = s.Snap(BlockTimelineSample(a.startTimecodeSeconds, *block, a.sampleRate));
        e.length = s.Snap(block->sampleCount);
        if (e.length < 1) e.length = block->sampleCount;  // shorter than half a frame: kept whole, not snapped away
        e.fadeIn = static_cast<int32_t>(s.Snap(s.Samples(layer.fadeIn)));
        e.fadeOut = static_cast<int32_t>(s.Snap(s.Samples(layer.fadeOut)));
        e.clipGain = block->normGain * LoadBlockGain(*block) * block->eventGain;
        e.curve = LayerGainCurve(layer, a.aafVolAuto);
        e.pitchRatio = std::fabs(layer.pitchShift) <= 0.01f ? 1.0 : std::pow(2.0, layer.pitchShift / 12.0);

        if (a.aafSourceChannels) {
            if (WholeSourceForm(e, a) && ExportWholeSourcePerChannel(s, e)) continue;
            if (s.failed) break;
            if (!e.sourceReadFailed && layer.procMode != 1 && layer.procMode != 3 && ExportPerSourceChannel(s, e, handle))
                continue;
            if (s.failed) break;
            // A source whose read failed is unread, not a source of another layout: the forms below would
            // give the layer one or two channels (the rendered block's) on tracks laid out for the file's.
            if (e.sourceReadFailed) {
                unread();
                continue;
            }
        }
        if (WholeSourceForm(e, a) && ExportWholeSource(s, e)) continue;
        if (s.failed) break;
        if (!a.withHandles || layer.procMode == 1 || layer.procMode == 3)
            ExportRendered(s, e);
        else if (!ExportWithHandles(s, e, handle))
            unread();
    }
    if (!s.failed && s.clips.Size() == 0) {
        if (audible == 0) {
            std::printf("[AAF] no layer sounds in the exported range; no session written\n");
            r.outcome = ExportOutcome::NothingToWrite;
        } else {
            std::printf("[AAF] no layer gave a clip; no session written\n");
            r.cause = !a.engine->blocksReady.load(std::memory_order_acquire) ? "the audio is not ready"
                      : r.unreadSources.empty()                               ? "no layer gave a clip"
                                                                              : "no sound file could be read";
        }
        return false;
    }
    std::vector<AAFMarker> markers;
    if (!s.failed && a.aafMarkers && a.events) markers = CollectMarkers(s);
    if (!s.failed) AddReverbReturn(s, tracks.trackNames);
    if (s.failed) {
        // A session without some of its clips is not the timeline: nothing of it is kept.
        std::printf("[AAF] %d essence file%s not written (%s); no session written\n", s.failedFiles,
                    s.failedFiles == 1 ? "" : "s", s.cause.c_str());
        r.cause = s.cause;
        return false;
    }

    std::printf("[AAF] writing '%s'  (essence clips=%d, handles=%d, fillVirtual=%d, aafDir exists=%d)\n",
                aafPath.c_str(), static_cast<int>(s.clips.Size()), a.withHandles ? 1 : 0, a.fillVirtual ? 1 : 0,
                Exists(sessionFolder) ? 1 : 0);
    // The session is written to a new file of its own (never through a link) and put in place with the
    // essences by the guard's commit.
    const std::string aafTemp = ExportRollbackGuard::TempPath(BaseName(aafPath), sessionFd);
    int error = aafTemp.empty() ? errno : 0;
    bool ok = false;
    if (!aafTemp.empty()) {
        if (!a.withHandles && !a.fillVirtual)
            ok = WriteAAFSession(aafTemp, s.clips.essencePaths, s.clips.essenceNames, s.clips.starts, s.clips.lengths,
                                 s.clips.essenceLengths, s.clips.tracks, tracks.trackNames, a.sampleRate, markers,
                                 s.clips.gainCurves, s.clips.clipGains, a.frameRate, &error, sessionFd);
        else
            ok = WriteAAFSession(aafTemp, s.clips, tracks.trackNames, a.sampleRate, markers, a.frameRate, &error,
                                 sessionFd);
    }
    if (!ok) {  // the writer removed its own file; the guard removes the essences
        r.cause = error != 0 ? ExportErrorCause(error) : "the session could not be written";
        return false;
    }
    guard.RecordFile(BaseName(aafPath), aafTemp, sessionFd);
    if (!guard.Commit()) {
        r.cause = "cannot put the files in place: " + ExportErrorCause(errno);
        return false;
    }
    r.outcome = ExportOutcome::Written;
    r.leftOut = s.leftOut;
    if (s.droppedClips > 0) {
        r.leftOut += (r.leftOut.empty() ? "" : ", ") + std::to_string(s.droppedClips) +
                     (s.droppedClips == 1 ? " clip" : " clips") + " without samples";
    }
    return true;
}
