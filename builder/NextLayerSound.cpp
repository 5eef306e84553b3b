/*
 * Gives one placed layer another sound from the libraries and fits that sound to the layer's
 * event. The layer, its event and the ban and like lists are copied under the project mutex, so
 * filtering, scoring, the weighted draw and the placement run on copies without holding it. The
 * mutex is taken again briefly to advance the pick counter, and a last time to write the result.
 * Both later holds first check that the index still stands for the same layer, since the project
 * may have changed in between. The similarity functions narrow the candidates when the event has a
 * pinned file.
 */
#include "builder/NextLayerSound.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include "builder/BuildRandom.h"
#include "builder/Candidates.h"
#include "builder/LayerShaping.h"
#include "builder/Scoring.h"
#include "builder/SourceSegmentChoice.h"
#include "library/LibraryRecords.h"
#include "model/EventCurves.h"
#include "model/LayerHistory.h"
#include "model/Project.h"
#include "model/TextHelpers.h"

namespace {

constexpr int32_t kAlloyMode = 3;
constexpr int32_t kFillChunkMode = 1;
constexpr int32_t kScoredCount = 20;
constexpr std::size_t kDrawCount = 8;
// Reduced rather than removed, so that when the current file is the only candidate left the draw
// still has an entry.
constexpr float kCurrentFileFactor = 0.01f;

// What the draw needs of the project, copied under the project mutex so that the interface thread may
// change the project (a ban, a like) while the candidates are scored.
struct NextSoundInputs {
    int32_t layerId = 0;
    LayerResult layer;
    Event event;
    std::vector<SoundUse> uses;  // the event's placed sounds, groupId still 0
    // The other fields keep their defaults, so scoring must not depend on more of the project than
    // TakeInputs copies here.
    Project scoring;             // bans and likes only
};

// Fails for an index outside the results, for a layer without an existing event, and for layers in
// kAlloyMode. On success in.layer.eventIdx is a valid index, which SameLayerStill relies on when
// it tests only the upper bound.
bool TakeInputs(Project& project, int32_t layerIndex, NextSoundInputs& in) {
    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    if (layerIndex < 0 || layerIndex >= static_cast<int32_t>(project.results.size())) return false;
    const LayerResult& layer = project.results[static_cast<std::size_t>(layerIndex)];
    if (layer.eventIdx < 0 || layer.eventIdx >= static_cast<int32_t>(project.events.size())) return false;
    if (layer.procMode == kAlloyMode) return false;
    in.layerId = layer.id;
    in.layer = layer;
    in.event = project.events[static_cast<std::size_t>(layer.eventIdx)];
    // The layer itself is among the uses, and so are muted layers; only layers without a file are
    // left out.
    for (const LayerResult& other : project.results) {
        if (other.eventIdx != layer.eventIdx || other.filepath.empty()) continue;
        SoundUse use;
        use.path = other.filepath;
        use.sourceOffset = other.sourceOffset;
        use.sourceDuration = other.sourceDuration;
        use.startTime = other.startTime;
        in.uses.push_back(std::move(use));
    }
    in.scoring.bannedFiles = project.bannedFiles;
    in.scoring.bannedFileIds = project.bannedFileIds;
    in.scoring.likedFiles = project.likedFiles;
    in.scoring.likesEnabled = project.likesEnabled;
    in.scoring.likedBandMeans = project.likedBandMeans;
    in.scoring.likedDescriptorMeans = project.likedDescriptorMeans;
    in.scoring.likedCount = project.likedCount;
    return true;
}

// The layer at `layerIndex` is still the one the inputs were taken from. The caller holds the mutex.
bool SameLayerStill(const Project& project, int32_t layerIndex, const NextSoundInputs& in) {
    if (layerIndex < 0 || layerIndex >= static_cast<int32_t>(project.results.size())) return false;
    const LayerResult& layer = project.results[static_cast<std::size_t>(layerIndex)];
    // The id is compared as well as the index, because layers inserted or removed in the meantime
    // can put another layer at the same index.
    return layer.id == in.layerId && layer.eventIdx == in.layer.eventIdx &&
           layer.eventIdx < static_cast<int32_t>(project.events.size());
}

// Each use takes the multi-mono group of the first candidate with its path (0 when none has it).
void SetUseGroups(const std::vector<const LibraryFile*>& candidates, std::vector<SoundUse>& uses) {
    // Runs before WithoutRepeats, which needs the groups to recognise other channels of a
    // recording already in use. Two uses of the same path are both filled by the same candidate,
    // and the scan stops early once no use is open.
    std::vector<bool> found(uses.size(), false);
    std::size_t open = uses.size();
    for (const LibraryFile* file : candidates) {
        if (open == 0) break;
        for (std::size_t u = 0; u < uses.size(); ++u) {
            if (found[u] || uses[u].path != file->path) continue;
            uses[u].groupId = file->groupId;
            found[u] = true;
            --open;
        }
    }
}

// The scored entries after the repeat rule: the current file at 1 % of its score, files (or channels of
// a multi-mono recording) the event already plays removed; best first, ties in scoring order.
std::vector<ScoredCandidate> WithoutRepeats(std::vector<ScoredCandidate> scored, const std::string& currentPath,
                                            const std::vector<SoundUse>& uses) {
    // The project-wide list is passed empty, so only the sounds of this event count as repeats.
    static const std::vector<SoundUse> kNoProjectUses;
    std::vector<ScoredCandidate> kept;
    kept.reserve(scored.size());
    for (ScoredCandidate entry : scored) {
        // Tested before the repeat rule because the layer's own file is in the uses and would
        // count as a repeat of itself. A score of 0.8 becomes 0.008.
        if (entry.file->path == currentPath) {
            entry.score *= kCurrentFileFactor;
        } else {
            entry.score *= RepetitionFactor(entry.file->path, uses, kNoProjectUses, 0.0f, entry.file->groupId);
        }
        if (entry.score > 0.0f) kept.push_back(entry);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
    return kept;
}

float Clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Places the chosen file in `layer` (a working copy) the way its kind places sounds.
void PlaceSound(const LibraryFile& file, const Event& event, const std::vector<SoundUse>& uses, uint32_t& seed,
                LayerResult& layer) {
    // Playback rate of the pitch variation alone: a shift of 12 semitones gives 2, so 4 s of
    // source last 2 s on the timeline. Shifts within 0.01 semitones count as none.
    const float ratio = std::fabs(layer.pitchVarShift) > 0.01f ? std::pow(2.0f, layer.pitchVarShift / 12.0f) : 1.0f;
    layer.name = file.stem;
    layer.filepath = file.path;
    layer.fileId = file.fileId;
    if (layer.procMode == kFillChunkMode) {
        // The layer keeps its place and fades; its chunk plan belonged to the old file.
        layer.sourceOffset = 0.0f;
        layer.sourceDuration = file.duration;
        layer.fillChunks.clear();
        return;
    }
    const float evStart = event.time - event.syncOffset;
    const float evEnd = evStart + event.duration;
    // A contour layer keeps its own start when it lies within the event, with half a second of
    // slack at both ends. For an event from 10 to 14 s, a layer from 9.6 to 12 s qualifies and one
    // starting at 9.4 s does not; that one is placed by the last branch below.
    const bool contourSpan = event.shape == kKindContour && layer.startTime >= evStart - 0.5f &&
                             evEnd + 0.5f >= layer.startTime + layer.duration;
    const float wanted = contourSpan ? layer.duration : event.duration;
    const SegmentChoice seg =
        ChooseSourceSegment(file, wanted, event.shape, seed, nullptr, 1.0f, 0.5f, &uses, nullptr);
    const float t = TransientScore(file);
    layer.transient = t;
    layer.sourceOffset = seg.offset;
    layer.sourceDuration = seg.length;
    layer.audioSyncOffset = seg.syncOffset;

    float fadeIn = 0.0f;
    float fadeOut = 0.0f;
    if (contourSpan) {
        const float old = layer.duration;
        // Lengthens the layer by 18 % for a steady sound up to 43 % for a fully transient one, by
        // at most 0.8 s, and not past what the chosen stretch can fill at this rate. With 2 s and
        // t = 0.5 the gain is 0.305 × 2 = 0.61 s, if the stretch is long enough.
        layer.duration = std::min(old + std::min(0.8f, (0.25f * t + 0.18f) * old), seg.length / ratio);
        const float span = std::max(0.001f, event.duration);
        // LayerFadeTimes expects fractions of the event. The slack allowed above can put the
        // layer's ends outside it, hence the clamp.
        const float a = Clamp01((layer.startTime - evStart) / span);
        const float b = Clamp01((layer.startTime + layer.duration - evStart) / span);
        float fi = 0.0f;
        float fo = 0.0f;
        LayerFadeTimes(event, a, b, 0.1f, layer.duration, fi, fo);
        // Scales the times read from the intensity curve by 2 to 3.5. Each fade is the largest of
        // a fixed minimum, a share of the layer's length and this scaled time.
        const float k = 1.5f * t + 2.0f;
        fadeIn = std::max(std::max(0.2f * t + 0.04f, (0.15f * t + 0.08f) * layer.duration), k * fi);
        fadeOut = std::max(std::max(0.2f * t + 0.06f, (0.15f * t + 0.1f) * layer.duration), k * fo);
    } else if (event.shape == kKindSpot || event.shape == kKindBloom) {
        // Where the file must start for its sync point to land on the event's time.
        const float sp = event.time - seg.syncOffset;
        // How far the sound may reach beyond the event at either end. A 4 s event with t = 0.5
        // gives 0.12 + 0.6 × 0.5 = 0.42 s.
        const float pre = 0.12f + std::min(1.0f, 0.15f * event.duration) * t;
        const float start = std::max(evStart - pre, sp);
        const float end = std::min(evEnd + pre, sp + seg.length / ratio);
        // The floor keeps the length positive when the trimmed end falls at or before the start.
        layer.duration = std::max(0.1f, end - start);
        if (start > sp) layer.sourceOffset = seg.offset + (start - sp);
        layer.startTime = start;
        fadeIn = std::max(std::max(0.01f, 0.02f * layer.duration), seg.fadeIn);
        fadeOut = std::max(std::max(0.03f, 0.04f * layer.duration), seg.fadeOut);
    } else {
        layer.startTime = event.time - seg.syncOffset;
        fadeIn = seg.fadeIn;
        fadeOut = seg.fadeOut;
    }

    // Each fade is held to 45 % of the layer, then both are scaled by the same factor if together
    // they exceed 80 % (t = 0) to 92 % (t = 1). For 10 s and t = 0, fades of 4.5 s and 4.5 s
    // exceed 8 s and become 4 s each.
    const float cap = 0.45f * layer.duration;
    layer.fadeIn = std::max(0.0f, std::min(cap, fadeIn));
    layer.fadeOut = std::max(0.0f, std::min(cap, fadeOut));
    const float limit = (0.12f * t + 0.8f) * layer.duration;
    const float sum = layer.fadeIn + layer.fadeOut;
    if (sum > limit && sum > 0.0f) {
        layer.fadeIn *= limit / sum;
        layer.fadeOut *= limit / sum;
    }
}

// The new sound's fields, from the working copy into the project's layer.
void TakeSound(LayerResult& to, const LayerResult& from, bool bandsSet) {
    // Fields are copied one by one instead of assigning the whole working copy, so changes made to
    // the layer's other fields since the inputs were taken survive.
    to.name = from.name;
    to.filepath = from.filepath;
    to.fileId = from.fileId;
    to.sourceOffset = from.sourceOffset;
    to.sourceDuration = from.sourceDuration;
    to.startTime = from.startTime;
    to.duration = from.duration;
    to.fadeIn = from.fadeIn;
    to.fadeOut = from.fadeOut;
    to.audioSyncOffset = from.audioSyncOffset;
    to.pitchShift = from.pitchShift;
    to.pitchVarShift = from.pitchVarShift;
    to.transient = from.transient;
    if (bandsSet) to.bandProfile = from.bandProfile;
    if (to.procMode == kFillChunkMode) to.fillChunks.clear();
    // What was learned of the old source does not hold for the new one; the render finds out again.
    to.placeholder = false;
    to.unreadable = false;
    to.sourceCutShort = false;
    // A muted layer becomes audible again with its new sound.
    to.muted = false;
}

}  // namespace

float SoundDescriptorDistance(const LibraryFile& a, const LibraryFile& b) {
    float bands = 0.0f;
    for (std::size_t i = 0; i < 5; ++i) {
        const float d = a.bandEnergy[i] - b.bandEnergy[i];
        bands += d * d;
    }
    const float dw = a.weight - b.weight;
    const float dh = a.highShare - b.highShare;
    const float dz = a.zeroCrossingRate - b.zeroCrossingRate;
    const float df = a.flatness - b.flatness;
    const float dm = a.harmonicity - b.harmonicity;
    // Brings decibels to the scale of the other terms: a difference of 10 dB adds 0.25.
    const float dc = (a.peakToRmsDb - b.peakToRmsDb) / 20.0f;
    return 3.0f * bands + 2.0f * dw * dw + 2.0f * dh * dh + 1.5f * dz * dz + 1.5f * df * df + dm * dm + dc * dc;
}

// The reference comes first, followed by at most kSimilarSoundCount others, nearest first. A
// reference that is not among the candidates leaves the list as it was, so a pinned file outside
// the filtered set does not narrow the choice.
std::vector<const LibraryFile*> FindSimilarSounds(const std::vector<const LibraryFile*>& candidates,
                                                  std::string_view referencePath) {
    const auto found = std::find_if(candidates.begin(), candidates.end(),
                                    [&](const LibraryFile* file) { return file->path == referencePath; });
    if (found == candidates.end()) return candidates;
    const LibraryFile* reference = *found;
    std::vector<std::pair<float, const LibraryFile*>> near;
    for (const LibraryFile* file : candidates) {
        if (file == reference) continue;
        const float d = SoundDescriptorDistance(*file, *reference);
        // A distance that is not a number fails this test too, which keeps it out of the sort
        // below.
        if (d < kSimilarSoundDistance) near.emplace_back(d, file);
    }
    std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const LibraryFile*> result;
    result.push_back(reference);
    for (std::size_t i = 0; i < near.size() && i < static_cast<std::size_t>(kSimilarSoundCount); ++i) {
        result.push_back(near[i].second);
    }
    return result;
}

// When it returns false the layer is untouched, though the pick counter may already have advanced.
// The libraries must stay unchanged during the call, because the candidates are pointers into
// them.
bool NextLayerSound(Project& project, int32_t layerIndex, const std::vector<LibraryIndex>& libraries) {
    NextSoundInputs in;
    if (!TakeInputs(project, layerIndex, in)) return false;
    const Event& event = in.event;

    const std::vector<KeywordToken> keywordSets = SplitTokens(event.keywords.view());
    const int32_t group = EventGroupIndex(event);
    const char* filter = event.libFilter.view().empty() ? nullptr : event.libFilter.c_str();
    // One list for every call: next sound runs only as the one busy job, never beside itself, and a library
    // of 100,000 files would otherwise have the list's fresh memory faulted in again on every call.
    static std::vector<const LibraryFile*> filtered;
    FilterCandidatesByPalette(libraries, group, filter, filtered);
    // If nothing fits the event's group, the filter runs again with group -1; the event's library
    // filter still applies.
    if (filtered.empty()) FilterCandidatesByPalette(libraries, -1, filter, filtered);
    if (filtered.empty()) return false;
    std::vector<const LibraryFile*> similar;
    if (event.hasPins && !event.pinnedFile.view().empty()) similar = FindSimilarSounds(filtered, event.pinnedFile.view());
    const std::vector<const LibraryFile*>& candidates = similar.empty() ? filtered : similar;
    std::vector<ScoredCandidate> scored = ScoreCandidates(in.scoring, candidates, in.layer.weight, event.duration,
                                                          event.shape, keywordSets, kScoredCount, 0.5f, nullptr,
                                                          -1.0f, 0);
    if (scored.empty()) return false;
    SetUseGroups(candidates, in.uses);
    const std::vector<ScoredCandidate> entries = WithoutRepeats(std::move(scored), in.layer.filepath, in.uses);
    if (entries.empty()) return false;
    // At most kDrawCount entries take part, which is also the size of the weights array.
    const std::size_t k = std::min(entries.size(), kDrawCount);
    float weights[kDrawCount] = {};
    float total = 0.0f;
    for (std::size_t i = 0; i < k; ++i) {
        weights[i] = entries[i].score;
        total += entries[i].score;
    }
    if (!(total > 0.0f)) return false;

    uint32_t counter = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        // Checked before the counter moves, so a layer that is already gone uses up no pick.
        if (!SameLayerStill(project, layerIndex, in)) return false;
        project.pickCounter += 1;
        counter = static_cast<uint32_t>(project.pickCounter);
    }
    // The counter makes repeated calls within the same second differ, and the index separates
    // layers. The products wrap as unsigned arithmetic.
    uint32_t seed = ((counter * 0x9E3779B1u) ^ BuildClockSeconds() ^ static_cast<uint32_t>(layerIndex)) *
                        1103515245u +
                    12345u;
    // The upper 16 bits are used because the low bits of such a generator repeat with short
    // periods. The result runs from 0 to 1 inclusive.
    const float r = static_cast<float>(seed >> 16) / 65535.0f;
    const int32_t pick = PickWeighted(weights, k, r);
    // A negative pick falls back to the best-scored entry.
    const LibraryFile& file = *entries[static_cast<std::size_t>(std::max(pick, 0))].file;

    LayerResult work = in.layer;
    float bandSum = 0.0f;
    for (const float e : file.bandEnergy) bandSum += e;
    // A file without band energies would mean dividing by zero, so the layer then keeps its old
    // profile. Energies 2, 1, 1, 0, 0 become 0.5, 0.25, 0.25, 0, 0.
    const bool bandsSet = bandSum > 1e-6f;
    if (bandsSet) {
        for (std::size_t i = 0; i < 5; ++i) work.bandProfile[i] = file.bandEnergy[i] / bandSum;
    }
    // A fresh variation replaces the old one rather than adding to it. Only the shift is taken from the
    // draw: the placement below sets the source span, sync point and start for the new file.
    work.pitchShift -= work.pitchVarShift;
    // With a shift of 5 of which 2 were variation, the base is 3, and a new draw of -1 gives 2.
    // When the event's variation is too small for a draw, the layer stays at its base.
    work.pitchVarShift = 0.0f;
    {
        LayerResult pitched = work;
        ApplyPitchVariation(pitched, event.pitchVariation, seed);
        work.pitchShift = pitched.pitchShift;
        work.pitchVarShift = pitched.pitchVarShift;
    }
    // Comes after the pitch draw because the placement turns the new variation into its playback
    // rate.
    PlaceSound(file, event, in.uses, seed, work);

    std::lock_guard<std::recursive_mutex> lock(project.mutex);
    if (!SameLayerStill(project, layerIndex, in)) return false;
    LayerResult& layer = project.results[static_cast<std::size_t>(layerIndex)];
    // Called while the layer still holds the old sound; after TakeSound that sound would be lost
    // to the history.
    PushLayerHistory(layer);
    TakeSound(layer, work, bandsSet);
    project.buildCounter += 1;
    return true;
}
