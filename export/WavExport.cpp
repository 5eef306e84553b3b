/*
 * Renders a snapshot of the timeline into broadcast WAV files, one kind per call: mixdown, stems,
 * tracks or clips. ExportWAV gathers the inputs in a KindContext, ExportKind opens the folder,
 * settles the range and writes the optional reverb stem, and one function per kind mixes blocks
 * into buffers and writes them. Each file goes to a temporary name recorded in the rollback guard;
 * Finish commits them together, so a kind that fails part-way puts none in place. The first cause
 * of failure is kept in the context and ends up in the report. The naming and loudness helpers
 * below serve these steps.
 */
#include "export/WavExport.h"

#include <errno.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#include "audio/AudioEngine.h"
#include "audio/Loudness.h"
#include "audio/OfflineMix.h"
#include "audio/MixStereo.h"
#include "audio/Reverb.h"
#include "builder/LazyBlocks.h"
#include "builder/RenderCache.h"
#include "export/BroadcastWav.h"
#include "export/ExportLayerRender.h"
#include "model/LayerResult.h"
#include "model/TextHelpers.h"

namespace {

// A file name may have 255 bytes on Linux; every file is first written under its temporary name, which is
// longer by the guard's suffix.
const size_t kMaxFileNameBytes = kMaxExportFileNameBytes;

using Channels = std::vector<std::vector<float>>;

// The settings every kind reads, gathered once per call.
struct KindContext {
    // The reference members point at the caller's objects, so a context must not outlive the
    // ExportWAV call that built it.
    const ExportRequest& request;
    const std::vector<LayerResult>& layers;
    const AudioEngine& engine;
    // Taken from ExportWAV's own argument; the kinds read the rate here and not from the request.
    int32_t sampleRate;
    const std::array<TrackGroup, kTrackGroupCount>& groups;
    const WavExportOptions& options;
    const std::vector<Event>* events;
    // Collects the temporaries and the folders made for this kind. Nothing it has recorded is in
    // place until Finish commits.
    ExportRollbackGuard& guard;
    std::string folder;
    std::string base;      // as the descriptions show it
    std::string fileBase;  // as the file names have it (ExportFileBaseName)
    int folderFd = -1;  // `folder`, open: every file of the kind is written relative to it or to a sub-folder
    // Both ends are timeline seconds, either the work area or 0 to the total duration; `frames` is
    // their distance in whole samples.
    float rangeStart = 0.0f;
    float rangeEnd = 0.0f;
    bool workArea = false;
    int64_t frames = 0;
    // Exactly 1 when the options leave the master gain out, so stems and mixdown can multiply by
    // it without asking.
    float masterFactor = 1.0f;
    double rangeReference = 0.0;  // seconds: the time reference of files that start at the range start
    std::string cause{};          // why the kind failed, for the run's final text
};

// Ends the kind as failed with `cause` (the first cause given stays); returns 0, the kind's result.
int32_t Fail(KindContext& c, const std::string& cause)
{
    // Later failures are often consequences of the first, so the first cause is the one the user
    // sees. Returning 0 lets a kind end with `return Fail(...)`.
    if (c.cause.empty()) c.cause = cause;
    return 0;
}

float GroupGain(const AudioEngine& engine, int32_t group)
{
    // A group outside 0..2 uses the nearest valid gain instead of reading outside the array.
    return engine.groupGain[static_cast<size_t>(std::clamp(group, 0, 2))].load(std::memory_order_relaxed);
}

const LayerResult* LayerOf(const KindContext& c, const RenderBlock& block)
{
    // A block refers to its layer by index, and the index may be negative or past the list;
    // callers must handle the null.
    if (block.resultIndex < 0 || static_cast<size_t>(block.resultIndex) >= c.layers.size()) return nullptr;
    return &c.layers[static_cast<size_t>(block.resultIndex)];
}

bool Sounds(const RenderBlock& block) { return !block.muted && block.sampleCount >= 1; }

bool ReverbOn(const WavExportOptions& options) { return options.reverb != nullptr && options.reverb->enabled; }

// The writers refuse more than an hour (and more than a RIFF file holds); a kind asks first, before it
// sizes buffers for the range, and says so in the writer's own words.
bool RangeAllowed(KindContext& c, int32_t channels, const std::string& path)
{
    // Exactly one hour is still within the limit: at 48,000 Hz that is 172,800,000 frames, and one
    // more is "longer than one hour". A refusal at or below that length is put down to the file
    // size, which depends on the channel count.
    if (BwfLengthAllowed(c.frames, c.sampleRate, channels)) return true;
    const bool overAnHour = c.frames > static_cast<int64_t>(c.sampleRate) * 3600;
    Fail(c, overAnHour ? "longer than one hour" : "larger than a WAV file holds");
    const long long hour = static_cast<long long>(c.sampleRate) * 3600;
    if (c.frames > hour) {
        if (channels == 2) {
            std::printf("[Export] WriteBWFStereo: numFrames %lld exceeds 1hr limit (%lld) — %s\n",
                        static_cast<long long>(c.frames), hour, path.c_str());
        } else if (channels == 1) {
            std::printf("[Export] WriteBWFClipMono: numFrames %lld exceeds 1hr limit (%lld) — %s\n",
                        static_cast<long long>(c.frames), hour, path.c_str());
        } else {
            std::printf("[Export] WriteBWFMulti: numFrames %lld exceeds 1hr limit — %s\n",
                        static_cast<long long>(c.frames), path.c_str());
        }
    } else {
        std::printf("[Export] WriteBWFMulti: %lld frames of %d channels exceed the 4 GiB WAV size — %s\n",
                    static_cast<long long>(c.frames), channels, path.c_str());
    }
    return false;
}

// Zero-filled buffers; false (with the memory line) when they cannot be had.
bool Allocate(KindContext& c, Channels& channels, size_t count, int64_t frames, const std::string& path)
{
    // All buffers are obtained or none: after a failure the part already allocated is given back
    // before the message and cause are built, since those need memory too.
    try {
        channels.assign(count, std::vector<float>(static_cast<size_t>(frames), 0.0f));
        return true;
    } catch (const std::bad_alloc&) {
        channels.clear();
        channels.shrink_to_fit();
        std::printf("[ExportWAV] not enough memory for %s\n", path.c_str());
        Fail(c, "not enough memory");
        return false;
    }
}

// The last component of a path, for messages.
std::string FileNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The export folder itself (`name` empty) or the folder `name` inside it, opened (made when missing; a
// sub-folder never through a link) and swept of the temporaries a killed export left there. -1, with the
// kind failed and the folder named, when it cannot be had.
int OpenFolder(KindContext& c, const std::string& name)
{
    // Cleared first so that an old error cannot be mistaken for the cause. If opening fails
    // without setting errno, ENOTDIR is used below.
    errno = 0;
    const std::string path = name.empty() ? c.folder : c.folder + "/" + name;
    // The run's folder, opened when the run started, wherever it is now.
    const int runFolder = c.options.outputFolderFd;
    // A named sub-folder is opened relative to the kind's folder, so c.folderFd must be set before
    // any call with a name. The export folder itself is the descriptor opened at the start of the
    // run when there is one, and is created from its path otherwise.
    const int fd = !name.empty()     ? OpenExportSubfolder(c.guard, c.folderFd, c.folder, name)
                   : runFolder >= 0 ? runFolder
                                    : CreateExportFolder(c.guard, path);
    if (fd >= 0) {
        RemoveAbandonedExportFiles(path, fd);
        return fd;
    }
    const int error = errno != 0 ? errno : ENOTDIR;
    std::printf("[ExportWAV] cannot create %s: %s\n", path.c_str(),
                error == ELOOP ? "it is a link; nothing is written through it" : std::strerror(error));
    Fail(c, ExportFolderCause(path, error));
    return -1;
}

// `sub` carries both of its slashes: "/Clips/" with name "Door" gives "<folder>/Clips/<base> -
// Door.wav", and "/" puts the file in the export folder itself.
std::string ClipPath(const KindContext& c, const std::string& sub, const std::string& name)
{
    return c.folder + sub + c.fileBase + " - " + name + ".wav";
}

// Writes one file of the kind, `path` in the open folder `folder`, under its temporary name with `write`
// (which gets the temporary's name in `folder` and an errno out) and records it; false, with the cause
// kept, when it could not be written.
template <typename Writer>
bool WriteFile(KindContext& c, int folder, const std::string& path, const Writer& write)
{
    // Only the last component is used for the file operations, relative to the open `folder`; the
    // full path serves messages. Even if the folder is moved during the run, the files go where
    // the descriptor points.
    const std::string name = FileNameOf(path);
    const std::string temp = ExportRollbackGuard::TempPath(name, folder);
    // An empty temporary name means none could be made, and errno tells why; the writer is then
    // not called.
    int error = temp.empty() ? errno : 0;
    if (!temp.empty() && write(temp, &error)) {
        // Pairs the final name with the temporary. The file keeps its temporary name until the
        // guard commits.
        c.guard.RecordFile(name, temp, folder);
        return true;
    }
    Fail(c, error != 0 ? ExportErrorCause(error) : "cannot write \"" + name + "\"");
    return false;
}

bool WriteStereo(KindContext& c, int folder, const std::string& path, const float* left, const float* right,
                 int64_t frames, double reference, const std::string& description)
{
    return WriteFile(c, folder, path, [&](const std::string& temp, int* error) {
        return WriteBWFStereo(temp, left, right, frames, c.sampleRate, reference, description.c_str(), error,
                              folder);
    });
}

bool WriteMono(KindContext& c, int folder, const std::string& path, const float* samples, int64_t frames,
               double reference, const std::string& description)
{
    return WriteFile(c, folder, path, [&](const std::string& temp, int* error) {
        // The length is narrowed to 32 bits here. ExportTracks has passed it through RangeAllowed
        // first, and an hour even at 192,000 Hz is 691,200,000 frames, well inside the range.
        return WriteBWFClipMono(temp, samples, static_cast<int32_t>(frames), c.sampleRate, reference,
                                description.c_str(), error, folder);
    });
}

// For files that lie in the export folder and begin at the range start: folder, rate and time
// reference come from the context and are not parameters.
bool WriteMulti(KindContext& c, const std::string& path, const Channels& channels, const OutputLayout& layout,
                const std::string& description)
{
    return WriteFile(c, c.folderFd, path, [&](const std::string& temp, int* error) {
        return WriteBWFMulti(temp, channels, layout.channelMask, c.sampleRate, c.rangeReference, description.c_str(),
                             layout.ambisonic, layout.extensible, error, c.folderFd);
    });
}

// The layers whose sounding blocks in the kind's range are silence for a sound file that could not be read,
// each with its file's name and the cause, into `report`; said in the run's final text.
void NoteUnreadSources(const KindContext& c, ExportKindReport& report)
{
    for (const RenderBlock& block : c.engine.blocks) {
        const LayerResult* layer = LayerOf(c, block);
        if (layer == nullptr || !Sounds(block) || !BlockSourceUnread(block, *layer)) continue;
        // A block that only touches the range does not count: one that ends at 5.0 s is outside a
        // range starting at 5.0 s.
        if (block.start + block.duration <= c.rangeStart || block.start >= c.rangeEnd) continue;
        // A layer can own several blocks; it is noted once, under its layer index.
        if (report.unreadSources.count(block.resultIndex)) continue;
        NoteUnreadSource(report, block.resultIndex, layer->filepath);
    }
}

// Puts the kind's files in place. A kind that wrote nothing commits nothing: the folders it made go again.
int32_t Finish(KindContext& c, int32_t count)
{
    // `count` includes a reverb stem written earlier, so a kind whose own files came to none still
    // commits when that stem exists.
    if (count == 0) return 0;
    if (!c.guard.Commit()) {
        // Saved before printf, which may change errno.
        const int error = errno;
        std::printf("[ExportWAV] could not put the files in place in %s\n", c.folder.c_str());
        return Fail(c, "cannot put the files in place: " + ExportErrorCause(error));
    }
    return count;
}

// One block alone, with its fades, gain factors, group gain and envelopes; no pan, master or limiter.
void RenderClip(const KindContext& c, const RenderBlock& block, int32_t index, float* left, float* right)
{
    // Fades are never shorter than 2 ms, which is 96 samples at 48,000 Hz, even when the block's
    // own fade is zero.
    const float fi = std::max(0.002f, DefaultBlockFadeIn(c.engine, index));
    const float fo = std::max(0.002f, DefaultBlockFadeOut(c.engine, index));
    const float d = block.duration;
    const float g = block.normGain * LoadBlockGain(block) * block.eventGain * GroupGain(c.engine, block.group);
    const float invRate = 1.0f / static_cast<float>(c.sampleRate);
    // Samples past the end of the source stay as they are in the output, so the caller must hand
    // in zeroed buffers.
    const int64_t count = std::min<int64_t>(block.sampleCount, static_cast<int64_t>(block.samplesL.size()));
    const bool stereo = block.stereo;
    // Spreads n points evenly over the block's duration. For 256 points and a block of 2 s, t = 1
    // s falls at 1 / 2 × 255 = 127.5, midway between points 127 and 128. The clamp bounds the
    // position before CurveAt gets it.
    const auto curve = [d](const float* points, int32_t n, float t) {
        return CurveAt(points, std::clamp((t / d) * static_cast<float>(n - 1), -1.0e9f, 1.0e9f), n - 2);
    };
    for (int64_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i) * invRate;
        float envelope = 1.0f;
        // The curves divide by the duration, so a block without one is rendered with a flat
        // envelope.
        if (d > 0.0f) {
            if (block.hasIntGain) envelope *= curve(block.shapes->intGain.data(), 256, t);
            if (block.hasFillGain) envelope *= curve(block.shapes->fillGain.data(), 128, t);
            if (block.hasDeconGain) envelope *= curve(block.shapes->deconGain.data(), 32, t);
        }
        const float gain = FadeInGain(t, fi) * g * FadeOutGain(t, d, fo) * envelope;
        const float l = gain * block.samplesL[static_cast<size_t>(i)];
        left[i] = l;
        // A mono block, or a stereo one whose right channel is shorter than its left, repeats the
        // left sample on the right.
        right[i] = stereo && static_cast<size_t>(i) < block.samplesR.size()
                       ? gain * block.samplesR[static_cast<size_t>(i)]
                       : l;
    }
}

// Writes one stereo file for each sounding block that has a layer, not one per layer. A layer
// split into three blocks gives three files, told apart by the namer's suffixes.
int32_t ExportClips(KindContext& c, int32_t count)
{
    const int clipsFolder = OpenFolder(c, "Clips");
    if (clipsFolder < 0) return 0;
    ClipNamer namer(c.fileBase);
    std::vector<float> left, right;
    for (size_t b = 0; b < c.engine.blocks.size(); ++b) {
        const RenderBlock& block = c.engine.blocks[b];
        const LayerResult* layer = LayerOf(c, block);
        if (!Sounds(block) || layer == nullptr) continue;
        // The work area only selects clips. One that overlaps it at all is written whole, from its
        // own first sample to its last.
        if (c.workArea && (block.start + block.duration <= c.rangeStart || block.start >= c.rangeEnd)) continue;

        // Named after the skips above, so muted or out-of-range blocks use up no numbers.
        const std::string name = namer.Next(LayerClipName(layer->name, layer->filepath));
        const std::string path = ClipPath(c, "/Clips/", name);
        // Checked before the buffers are sized from sampleCount. An empty name means that the base
        // name leaves no room for even one byte of the clip's name.
        if (name.empty() || !BwfLengthAllowed(block.sampleCount, c.sampleRate, 2)) {
            std::printf("[ExportWAV] cannot write clip %s\n", path.c_str());
            return Fail(c, name.empty() ? "export name too long" : "a clip longer than one hour");
        }
        try {
            // The buffers are reused from clip to clip; assign zeroes them again, which RenderClip
            // relies on when the source is shorter than the block.
            left.assign(static_cast<size_t>(block.sampleCount), 0.0f);
            right.assign(static_cast<size_t>(block.sampleCount), 0.0f);
        } catch (const std::bad_alloc&) {
            std::printf("[ExportWAV] not enough memory for %s\n", path.c_str());
            return Fail(c, "not enough memory");
        }
        RenderClip(c, block, static_cast<int32_t>(b), left.data(), right.data());
        // Each clip is stamped with the timeline position of its own block, unlike the other
        // kinds, whose files all start at the range start.
        const double reference =
            ReferenceSeconds(BlockTimelineSample(c.options.timeOffset, block, c.sampleRate), c.sampleRate);
        if (!WriteStereo(c, clipsFolder, path, left.data(), right.data(), block.sampleCount, reference, name)) {
            // WriteFile has already kept the cause. Returning without Finish leaves the earlier
            // clips uncommitted too.
            return 0;
        }
        ++count;
    }
    std::printf("[ExportWAV] %d clips written to %s/Clips/\n", count, c.folder.c_str());
    return Finish(c, count);
}

// Writes one file per used track over the whole range, with the group gain but neither master gain
// nor limiter. All files have the same length and time reference, so they line up when placed
// together.
int32_t ExportTracks(KindContext& c, int32_t count)
{
    const int tracksFolder = OpenFolder(c, "Tracks");
    if (tracksFolder < 0) return 0;
    Channels buffers;
    ClipNamer namer(c.fileBase);
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        const TrackGroup& group = c.groups[static_cast<size_t>(g)];
        const int32_t first = GroupFirstTrack(c.groups, g);
        // A group with no used tracks has no lanes; otherwise the larger count is taken, so 4
        // shown and 6 used tracks give 6 lanes and none of the used ones is missed.
        const int32_t lanes = group.usedTracks <= 0 ? 0 : std::max(group.trackCount, group.usedTracks);
        for (int32_t lane = 0; lane < lanes; ++lane) {
            const int32_t track = first + lane;
            // layer->track counts through all groups, so the lane is turned into that numbering by
            // adding the group's first track. Blocks without a layer belong to no track.
            const auto onTrack = [&](const RenderBlock& block) {
                const LayerResult* layer = LayerOf(c, block);
                return layer != nullptr && layer->track == track;
            };
            bool used = false;
            // One unmuted block anywhere on the timeline is enough. A track whose blocks all lie
            // outside the work area still gets its file.
            for (const RenderBlock& block : c.engine.blocks) used = used || (!block.muted && onTrack(block));
            if (!used) continue;

            // The description keeps the group's name as it stands; the file name has it cleaned.
            char trackName[64];
            // Lanes are shown from 1 and padded to two digits: lane 0 of a group "Foley" is "Foley
            // 01". A name longer than 63 bytes is cut by snprintf.
            std::snprintf(trackName, sizeof trackName, "%s %02d", group.name.c_str(), lane + 1);
            const std::string name = namer.NextCleaned(CleanFileNamePart(trackName));
            const std::string path = ClipPath(c, "/Tracks/", name);
            const int32_t channels = group.stereo ? 2 : 1;
            if (name.empty()) return Fail(c, "export name too long");
            // The length is checked first so that an overlong range is refused before memory is
            // asked for. Both channels are allocated even for a mono group, because
            // MixBlockToStereo takes a left and a right buffer.
            if (!RangeAllowed(c, channels, path) || !Allocate(c, buffers, 2, c.frames, path)) return 0;
            for (size_t b = 0; b < c.engine.blocks.size(); ++b) {
                const RenderBlock& block = c.engine.blocks[b];
                if (!onTrack(block)) continue;
                MixBlockToStereo(block, static_cast<int32_t>(b), c.engine, buffers[0].data(), buffers[1].data(),
                                 c.frames, c.sampleRate, GroupGain(c.engine, g), c.rangeStart);
            }
            const bool written =
                group.stereo
                    ? WriteStereo(c, tracksFolder, path, buffers[0].data(), buffers[1].data(), c.frames,
                                  c.rangeReference, trackName)
                    : WriteMono(c, tracksFolder, path, buffers[0].data(), c.frames, c.rangeReference, trackName);
            if (!written) return 0;
            ++count;
        }
    }
    std::printf("[ExportWAV] %d tracks written to %s/Tracks/\n", count, c.folder.c_str());
    return Finish(c, count);
}

// Writes one file per group that has a sounding block, in the chosen layout. Group and master gain
// are multiplied into each block as it is mixed, so the buffers need no separate gain pass.
int32_t ExportStems(KindContext& c, int32_t count)
{
    const OutputLayout layout = GetOutputLayout(c.options.layout);
    const bool stereo = c.options.layout == 0;
    Channels buffers;
    ClipNamer namer(c.fileBase);
    // ExportKind has already written " - Reverb.wav" by now; without the reservation a group named
    // "Reverb" would claim the same file name.
    if (c.options.reverbStem && ReverbOn(c.options)) namer.Reserve("Reverb");  // the reverb stem beside them
    for (int32_t g = 0; g < kTrackGroupCount; ++g) {
        bool any = false;
        // Looks at the whole timeline, not just the range, so a group that is silent inside the
        // work area still gets a stem of full length.
        for (const RenderBlock& block : c.engine.blocks) any = any || (Sounds(block) && block.group == g);
        if (!any) continue;
        const float gain = GroupGain(c.engine, g) * c.masterFactor;
        const std::string groupName = c.groups[static_cast<size_t>(g)].name.c_str();
        // The description keeps the group's name as typed, while the file name below uses the
        // cleaned and possibly numbered form.
        const std::string description = c.base + " - " + groupName;
        const std::string name = namer.NextCleaned(CleanFileNamePart(groupName));
        if (name.empty()) return Fail(c, "export name too long");
        const std::string path = ClipPath(c, "/", name);
        const size_t channelCount = stereo ? 2 : layout.roles.size();
        if (!RangeAllowed(c, static_cast<int32_t>(channelCount), path) ||
            !Allocate(c, buffers, channelCount, c.frames, path)) {
            return 0;
        }
        for (size_t b = 0; b < c.engine.blocks.size(); ++b) {
            const RenderBlock& block = c.engine.blocks[b];
            if (block.group != g) continue;
            if (stereo) {
                MixBlockToStereo(block, static_cast<int32_t>(b), c.engine, buffers[0].data(), buffers[1].data(),
                                 c.frames, c.sampleRate, gain, c.rangeStart);
            } else {
                // Adds the block to the layout's channels. Unlike the stereo mix it also needs the
                // layers, the events and the spatial settings to place the sound.
                RenderLayerForExport(block, static_cast<int32_t>(b), c.engine, c.layers, layout, buffers, c.frames,
                                     c.sampleRate, gain, c.rangeStart, c.request.channelOrderFallback,
                                     c.options.spatialAmount, c.options.spatialEnhanced, c.events);
            }
        }
        bool written = false;
        if (stereo) {
            written = WriteStereo(c, c.folderFd, path, buffers[0].data(), buffers[1].data(), c.frames,
                                  c.rangeReference, description);
        } else {
            // Limiting needs the finished sum of the group, so it comes after all blocks are
            // mixed.
            LimitMultichannel(c.engine, buffers, c.frames);
            written = WriteMulti(c, path, buffers, layout, description);
        }
        if (!written) return 0;
        ++count;
    }
    return Finish(c, count);
}

// Sums all blocks, adds the reverb return, normalises loudness, limits and writes, in that order.
// Each step works on the result of the one before, in the same buffers. A range without sounding
// blocks still gives a file.
int32_t ExportMixdown(KindContext& c, int32_t count)
{
    const std::string path = c.folder + "/" + c.fileBase + ".wav";
    const bool stereo = c.options.layout == 0;
    const OutputLayout layout = GetOutputLayout(c.options.layout);
    const size_t channelCount = stereo ? 2 : layout.roles.size();
    Channels buffers;
    if (!RangeAllowed(c, static_cast<int32_t>(channelCount), path) ||
        !Allocate(c, buffers, channelCount, c.frames, path)) {
        return 0;
    }
    for (size_t b = 0; b < c.engine.blocks.size(); ++b) {
        const RenderBlock& block = c.engine.blocks[b];
        // Groups are mixed together here, so the gain is looked up for each block's own group.
        const float gain = c.masterFactor * GroupGain(c.engine, block.group);
        if (stereo) {
            MixBlockToStereo(block, static_cast<int32_t>(b), c.engine, buffers[0].data(), buffers[1].data(), c.frames,
                             c.sampleRate, gain, c.rangeStart);
        } else {
            RenderLayerForExport(block, static_cast<int32_t>(b), c.engine, c.layers, layout, buffers, c.frames,
                                 c.sampleRate, gain, c.rangeStart, c.request.channelOrderFallback,
                                 c.options.spatialAmount, c.options.spatialEnhanced, c.events);
        }
    }
    if (ReverbOn(c.options)) {
        std::vector<float> wetL, wetR;
        try {
            if (RenderReverbReturn(c.engine, *c.options.reverb, c.sampleRate, c.rangeEnd - c.rangeStart,
                                   c.rangeStart, wetL, wetR)) {
                // The return may differ in length from the range; the shorter one bounds the loop,
                // so nothing is read or written past an end.
                const int64_t n = std::min<int64_t>(static_cast<int64_t>(std::min(wetL.size(), wetR.size())), c.frames);
                if (stereo) {
                    for (int64_t i = 0; i < n; ++i) {
                        buffers[0][static_cast<size_t>(i)] += wetL[static_cast<size_t>(i)];
                        buffers[1][static_cast<size_t>(i)] += wetR[static_cast<size_t>(i)];
                    }
                } else {
                    SpatialMixForExport(wetL.data(), wetR.data(), n, layout, buffers);
                }
            }
        } catch (const std::bad_alloc&) {
            std::printf("[ExportWAV] not enough memory for %s\n", path.c_str());
            return Fail(c, "not enough memory");
        }
    }
    // Measured with the reverb included, and applied before the limiter because the gain can lift
    // peaks that the limiter must then catch.
    if (c.options.lufsEnabled) {
        const float g = stereo ? LufsNormaliseGain(buffers[0].data(), buffers[1].data(), c.frames, c.sampleRate,
                                                   c.options.lufsTarget)
                               : LufsNormaliseGainLayout(buffers, layout, c.frames, c.sampleRate, c.options.lufsTarget);
        // Differences below 0.0001 are not worth a pass over all samples. A gain of exactly 1,
        // returned for material too quiet to measure, also ends here.
        if (std::fabs(g - 1.0f) >= 0.0001f) {
            for (std::vector<float>& channel : buffers) {
                for (float& v : channel) v *= g;
            }
        }
    }
    bool written = false;
    if (stereo) {
        LimitStereo(c.engine, buffers[0].data(), buffers[1].data(), c.frames);
        written = WriteStereo(c, c.folderFd, path, buffers[0].data(), buffers[1].data(), c.frames, c.rangeReference,
                              c.base);
        if (written) std::printf("[ExportWAV] Mixdown written to %s\n", path.c_str());
    } else {
        LimitMultichannel(c.engine, buffers, c.frames);
        written = WriteMulti(c, path, buffers, layout, c.base);
        if (written) std::printf("[ExportWAV] %s mixdown written to %s\n", layout.name.c_str(), path.c_str());
    }
    if (!written) return 0;
    // `count` is 0 for this kind, since ExportKind writes no separate reverb stem for a mixdown,
    // so the result is 1.
    return Finish(c, count + 1);
}

float GainForChange(float measured, float target)
{
    // Written as a negated comparison so that NaN is caught along with silence; both leave the
    // level alone.
    if (!(measured > -100.0f)) return 1.0f;
    // From -30 to a target of -23 LUFS is +7 dB, a factor of about 2.24. From -60 it would be +37
    // dB, which is held to +30, a factor of about 31.6.
    const float change = std::clamp(target - measured, -30.0f, 30.0f);
    std::printf("[ExportWAV] LUFS normalise: %.1f → %.1f LUFS (%.1f dB)\n", measured, target, change);
    return std::pow(10.0f, change / 20.0f);
}

// The body of ExportWAV: 0 with `c.cause` set when the kind failed, 0 with no cause when it had nothing to
// write, else the number of files it put in place.
int32_t ExportKind(KindContext& c, float totalDuration, float workAreaIn, float workAreaOut)
{
    const WavExportOptions& options = c.options;
    // The kinds are 0 mixdown, 1 stems, 2 tracks and 3 clips. The rate is checked here because the
    // frame counts and times below depend on it.
    if (options.kind < 0 || options.kind > 3 || c.sampleRate < 1) return Fail(c, "invalid settings");
    c.folderFd = OpenFolder(c, std::string());
    if (c.folderFd < 0) return 0;

    // A request without a work area carries -1 for both ends, which fails this test and selects
    // the whole timeline.
    c.workArea = workAreaIn >= 0.0f && workAreaOut > workAreaIn;
    c.rangeStart = c.workArea ? workAreaIn : 0.0f;
    c.rangeEnd = c.workArea ? workAreaOut : totalDuration;
    const float length = c.rangeEnd - c.rangeStart;
    // Tested before any block is read. This counts as a failure with a cause, whereas the empty
    // ranges below return 0 without one and are reported as nothing to write.
    if (!c.engine.blocksReady.load(std::memory_order_acquire)) return Fail(c, "the audio is not ready");
    // The negated form also stops a NaN length.
    if (!(length > 0.0f)) return 0;
    const double exactFrames = static_cast<double>(static_cast<float>(c.sampleRate) * length);
    if (!(exactFrames >= 1.0)) return 0;
    // Bounds the value before the conversion, since turning an infinite or oversized double into a
    // 64-bit integer is undefined.
    if (exactFrames > 9.0e15) return Fail(c, "longer than one hour");
    // The fraction of a sample at the end is dropped: 2.5 s at 48,000 Hz gives exactly 120,000
    // frames, while 120,000.7 would give the same.
    c.frames = static_cast<int64_t>(exactFrames);
    c.masterFactor = options.applyMasterGain ? c.engine.masterGain.load(std::memory_order_relaxed) : 1.0f;
    // The start timecode to the nearest sample plus the range start as the mix places it.
    c.rangeReference = ReferenceSeconds(
        TimelineReferenceSamples(options.timeOffset, static_cast<double>(c.rangeStart), c.sampleRate), c.sampleRate);

    int32_t count = 0;
    // A mixdown already contains the return, so the separate stem is written only beside stems,
    // tracks and clips.
    if (options.kind != 0 && options.reverbStem && ReverbOn(options)) {
        // The stem alone failing does not fail the kind: its cause is not the kind's.
        const std::string kept = c.cause;
        const std::string path = c.folder + "/" + c.fileBase + " - Reverb.wav";
        std::vector<float> wetL, wetR;
        if (RangeAllowed(c, 2, path)) {
            try {
                // Writing needs two channels of equal, non-zero length. When any part of the
                // condition fails, the stem is left out and the kind goes on.
                if (RenderReverbReturn(c.engine, *options.reverb, c.sampleRate, length, c.rangeStart, wetL, wetR) &&
                    !wetL.empty() && wetL.size() == wetR.size() &&
                    WriteStereo(c, c.folderFd, path, wetL.data(), wetR.data(), static_cast<int64_t>(wetL.size()),
                                c.rangeReference, c.base + " - Reverb")) {
                    // Passed on as the starting count, so a kind that finds nothing else to write
                    // still commits and reports the reverb stem.
                    count = 1;
                    std::printf("[ExportWAV] Reverb stem written to %s\n", path.c_str());
                }
            } catch (const std::bad_alloc&) {
                std::printf("[ExportWAV] not enough memory for %s\n", path.c_str());
            }
        }
        // RangeAllowed and WriteStereo may have set a cause through Fail. It is put back, or a
        // later empty result would be reported as failed for the stem's reason.
        c.cause = kept;
    }

    // Catches allocations that the kinds do not guard themselves, such as names and paths, so that
    // running out of memory ends this kind and not the thread.
    try {
        switch (options.kind) {
        case 3: return ExportClips(c, count);
        case 2: return ExportTracks(c, count);
        case 1: return ExportStems(c, count);
        default: return ExportMixdown(c, count);
        }
    } catch (const std::bad_alloc&) {
        std::printf("[ExportWAV] not enough memory for %s\n", c.folder.c_str());
        return Fail(c, "not enough memory");
    }
}

}  // namespace

// Without an export name the last folder component is used: "/out/Reel 3/" gives "Reel 3". For "/"
// nothing is left and the fixed name stands in.
std::string WavBaseName(const std::string& exportName, const std::string& outputFolder)
{
    if (!exportName.empty()) return exportName;
    std::string folder = outputFolder;
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    const size_t slash = folder.find_last_of("/\\");
    std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
    return last.empty() ? std::string("Quorvane") : last;
}

// Control characters and bytes that do not form valid UTF-8 each become one "_", so "A", tab, "B"
// gives "A_B". Valid characters are copied whole, and the result is valid UTF-8.
std::string CleanNameText(const std::string& text)
{
    std::string name;
    name.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t at = 0; at < text.size();) {
        const unsigned char byte = bytes[at];
        const size_t length = Utf8SequenceLength(bytes + at, bytes + text.size());
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            name.push_back('_');
            ++at;
        } else {
            name.append(text, at, length);
            at += length;
        }
    }
    return name;
}

std::string CleanFileNamePart(const std::string& text)
{
    std::string name = CleanNameText(text);
    for (char& ch : name) {
        // strchr also finds the terminating zero of its list, hence the extra test. The bytes of
        // multi-byte characters are all above 0x7F and match nothing here. "Door/Slam: 2" becomes
        // "Door_Slam_ 2".
        if (std::strchr("/\\:*?\"<>|", ch) != nullptr && ch != '\0') ch = '_';
    }
    return name;
}

std::string CleanFileName(const std::string& text, const std::string& fallback)
{
    // Trailing dots and spaces are dropped afterwards, so "Mix v2. ." becomes "Mix v2", and "." or
    // ".." leaves nothing and gives the fallback.
    std::string name = CleanFileNamePart(text);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    return name.empty() ? fallback : name;
}

std::string ExportFileBaseName(const std::string& exportName, const std::string& outputFolder)
{
    return CleanFileName(WavBaseName(exportName, outputFolder), "Quorvane");
}

// Builds a key for comparing names, never a name to show or write. Names that differ only in case
// get the same key, which keeps files apart on file systems that ignore case.
std::string FoldNameCase(std::string_view name)
{
    // The C library's Unicode case tables, whatever locale the program runs in; none when the system has
    // no UTF-8 locale at all (ASCII is then folded by hand).
    static const locale_t utf8 = [] {
        // Made once, on the first call, and kept for the life of the process. The program's own
        // locale is not changed.
        locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return made != static_cast<locale_t>(nullptr) ? made : newlocale(LC_CTYPE_MASK, "en_US.UTF-8", nullptr);
    }();
    std::string folded;
    folded.reserve(name.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t at = 0; at < name.size();) {
        const size_t length = Utf8SequenceLength(bytes + at, bytes + name.size());
        // ASCII and invalid bytes go through one at a time; an invalid byte is kept as it is, so
        // the loop always moves on.
        if (length <= 1) {
            const unsigned char byte = bytes[at];
            folded.push_back(byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : static_cast<char>(byte));
            ++at;
            continue;
        }
        // The mask removes the length marker from the lead byte: for a 2-byte character 0xFF >> 3
        // is 0x1F. The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
        char32_t cp = bytes[at] & (0xFF >> (length + 1));
        for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (bytes[at + k] & 0x3F);
        const char32_t upper =
            utf8 != static_cast<locale_t>(nullptr) ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8)) : cp;
        // Kept as written when the mapping leaves the character or would change its encoded length.
        if (upper == cp || (upper < 0x80) != (cp < 0x80) || (upper < 0x800) != (cp < 0x800) ||
            (upper < 0x10000) != (cp < 0x10000)) {
            folded.append(name, at, length);
        } else {
            // Encodes the upper-case character in as many bytes as the original had. 0xE9 maps to
            // 0xC9, whose lead byte is 0xC0 | 3 = C3; the shared last step below adds 0x80 | 9 =
            // 89.
            if (upper < 0x800) {
                folded.push_back(static_cast<char>(0xC0 | (upper >> 6)));
            } else if (upper < 0x10000) {
                folded.push_back(static_cast<char>(0xE0 | (upper >> 12)));
                folded.push_back(static_cast<char>(0x80 | ((upper >> 6) & 0x3F)));
            } else {
                folded.push_back(static_cast<char>(0xF0 | (upper >> 18)));
                folded.push_back(static_cast<char>(0x80 | ((upper >> 12) & 0x3F)));
                folded.push_back(static_cast<char>(0x80 | ((upper >> 6) & 0x3F)));
            }
            folded.push_back(static_cast<char>(0x80 | (upper & 0x3F)));
        }
        at += length;
    }
    return folded;
}

std::string CleanClipName(const std::string& layerName)
{
    // An unnamed layer gets "clip", so the file name never ends in a bare separator.
    return layerName.empty() ? std::string("clip") : CleanFileNamePart(layerName);
}

std::string LayerClipName(const std::string& layerName, const std::string& sourcePath)
{
    const size_t slash = sourcePath.find_last_of('/');
    const std::string_view file = std::string_view(sourcePath).substr(slash == std::string::npos ? 0 : slash + 1);
    const size_t dot = file.find_last_of('.');
    // The extension is removed only while the layer still bears its sound file's name: "Door.wav"
    // from "/fx/Door.wav" gives "Door". A renamed layer "Take 2.5" keeps its dot, and so does a
    // file name whose only dot comes first.
    if (layerName != file || dot == std::string_view::npos || dot == 0) return layerName;
    return std::string(file.substr(0, dot));
}

std::string FitNameToFileName(const std::string& base, const std::string& name, size_t suffixBytes)
{
    // With a base of 10 bytes and the suffix "_2", 10 + 3 + 2 + 4 = 19 bytes are taken and the
    // rest of the limit is left for the name. The suffix is counted here but appended by the
    // caller.
    const size_t fixed = base.size() + 3 + suffixBytes + 4;  // " - " and ".wav"
    // At least one byte must remain for the name; the empty result tells the callers that the base
    // is too long.
    if (fixed >= kMaxFileNameBytes) return std::string();
    const size_t room = kMaxFileNameBytes - fixed;
    if (name.size() <= room) return name;
    size_t cut = room;
    // Step back over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

std::string ClipNamer::Next(const std::string& layerName) { return NextCleaned(CleanClipName(layerName)); }

// Returns a name that this namer has not given out before, ignoring case. The counter belongs to
// the uncut name, while used_ holds the finished ones and so catches clashes between different
// names. After "Hit" and a layer really called "Hit_2", a second "Hit" tries "Hit_2", finds it
// taken and becomes "Hit_3".
std::string ClipNamer::NextCleaned(const std::string& cleaned)
{
    int32_t& n = counts_[FoldNameCase(cleaned)];
    for (;;) {
        ++n;
        std::string suffix;
        if (n > 1) {
            suffix.push_back('_');
            suffix.append(std::to_string(n));
        }
        // Fitted anew for each number, because a longer suffix leaves less room. Long names that
        // become equal when cut are separated by the check of used_ below.
        const std::string fitted = FitNameToFileName(base_, cleaned, suffix.size());
        if (fitted.empty()) return std::string();
        const std::string candidate = fitted + suffix;
        if (used_.insert(FoldNameCase(candidate)).second) return candidate;
    }
}

float LufsNormaliseGain(const float* left, const float* right, int64_t frames, int32_t sampleRate, float targetLufs)
{
    if (frames < 1 || left == nullptr) return 1.0f;
    // The plain stereo measurement takes a 32-bit length; longer material goes through the
    // weighted one with 64 bits. There, a missing right channel gets weight 0.
    const float measured =
        frames <= INT32_MAX
            ? MeasureIntegratedLoudness(left, right, static_cast<int32_t>(frames), sampleRate)
            : MeasureIntegratedLoudnessWeighted({left, right}, {1.0f, right != nullptr ? 1.0f : 0.0f}, frames,
                                                sampleRate);
    return GainForChange(measured, targetLufs);
}

// Same rule as the stereo form, but with one weight per channel taken from the layout.
float LufsNormaliseGainLayout(const std::vector<std::vector<float>>& channels, const OutputLayout& layout,
                              int64_t frames, int32_t sampleRate, float targetLufs)
{
    if (frames < 1 || channels.empty()) return 1.0f;
    std::vector<const float*> pointers;
    for (const std::vector<float>& channel : channels) {
        // A channel shorter than `frames` is passed as null so that it is not read past its end.
        // Its place in the list is kept, because the weights are matched by position.
        pointers.push_back(static_cast<int64_t>(channel.size()) >= frames ? channel.data() : nullptr);
    }
    const float measured =
        MeasureIntegratedLoudnessWeighted(pointers, LoudnessChannelWeights(layout), frames, sampleRate);
    return GainForChange(measured, targetLufs);
}

int32_t ExportWAV(const ExportRequest& request, const std::vector<LayerResult>& layers, const AudioEngine& engine,
                  int32_t sampleRate, const std::array<TrackGroup, kTrackGroupCount>& trackGroups,
                  float totalDuration, const WavExportOptions& options, float workAreaIn, float workAreaOut,
                  const std::vector<Event>* events, ExportKindReport* report)
{
    // Declared before the context, which refers to it, and therefore destroyed after it. Each call
    // has its own guard, so a failed kind does not undo files of a kind committed earlier.
    ExportRollbackGuard guard;
    KindContext c{request,
                  layers,
                  engine,
                  sampleRate,
                  trackGroups,
                  options,
                  events,
                  guard,
                  request.outputFolder,
                  WavBaseName(options.exportName, request.outputFolder),
                  ExportFileBaseName(options.exportName, request.outputFolder)};
    const int32_t count = ExportKind(c, totalDuration, workAreaIn, workAreaOut);
    if (report != nullptr) {
        // A count of 0 has two meanings, and the cause tells them apart: empty means there was
        // nothing to write, anything else is a failure.
        report->outcome = count > 0          ? ExportOutcome::Written
                          : c.cause.empty() ? ExportOutcome::NothingToWrite
                                             : ExportOutcome::Failed;
        report->cause = count > 0 ? std::string() : c.cause;
        report->unreadSources.clear();
        report->unreadCauses.clear();
        // Silent layers are listed only when files were written, since otherwise there is no
        // output for them to be silent in.
        if (count > 0) {
            NoteUnreadSources(c, *report);
            for (const auto& [index, file] : report->unreadSources) {
                const auto cause = report->unreadCauses.find(index);
                std::printf("[ExportWAV] layer %d is silent: its sound file \"%s\" %s\n", index, file.c_str(),
                            cause != report->unreadCauses.end() ? cause->second.c_str() : "could not be read");
            }
        }
    }
    return count;
}
