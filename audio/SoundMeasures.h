#pragma once
// Measurements of the audio in a sound file that choosing a stretch of it for a layer needs and the
// library's stored descriptors do not hold: where a region is loudest, where it sets in, fade lengths
// that suit its attack and decay, the separate sounds of the whole file and a coarse loudness envelope.
//
// Every measure opens the file itself (regular files only, at rates kMinSoundFileRate..kMaxSoundFileRate),
// reads float frames and closes it before returning; none goes through the decoded-audio cache. None
// reports an error: an unreadable file or an empty region gives a neutral value (0 for the two times,
// 0.005, 0.01, 0.02 or 0.05 s for the fades, an empty vector for the two whole-file measures), which the
// callers treat as "no measure". A read that fails part-way (a failing disk) makes the file unreadable,
// never shorter: the measure gives the neutral value of an unreadable file, never one of the frames that
// came before the error (the whole-file measures then store nothing, so the next call reads again), and
// SoundFileReadStatus says why ("Sound file could not be read: Input/output error").
//
// Regions: a region (start, length) in seconds starts at frame rate × start, clamped to the file, and
// holds min(rate × length, frames left) frames; fewer than one is empty. Both are rounded to the nearest
// frame in double precision, as the region readers count, so that a time measured here points at the
// frame the renderer plays.
//
// The two whole-file measures decode the whole file, so their results are kept per path in the
// process-wide SegmentMeasureCache until it is emptied (at the start of a build and of a streaming
// render). Each of its two maps has a mutex of its own, held only while a map is looked up, filled or
// emptied, never while a file is read, and never both at once: the builder may run on the busy-job
// worker and the recipe preview's thread at the same time. Reading a file is not serialised, so two
// threads missing the same path both measure it; the first result stored is the one both return.
//
// Memory: every measure reads in chunks of at most 65536 frames into a buffer kept per thread (so at
// most 65536 × channels floats stay allocated on each thread that measured); FindSoundSegments and
// FileEnvelope keep only per-frame sums (about 16 bytes per 512 samples of the file), never a whole-file
// copy; the fade measures read at most the ten seconds of their span that their 2000 block values can
// look at.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/LibraryRecords.h"

// One separate sound of a file: seconds from the file's start, and its largest frame energy (the mean
// square over 1024 samples of the mono signal scaled so that its largest sample is 1; 0..1).
struct SoundSegment {
    float start = 0.0f;
    float end = 0.0f;
    float peak = 0.0f;
};

// Path-keyed results of FindSoundSegments (the segment map) and FileEnvelope (the envelope map). Only
// successful measurements are stored, and an entry never changes until the maps are emptied.
class SegmentMeasureCache {
public:
    // Copies the stored entry for `path` into `out`; false (out untouched) when there is none.
    bool LookupSegments(const std::string& path, std::vector<SoundSegment>& out) const;
    bool LookupEnvelope(const std::string& path, std::vector<float>& out) const;

    // Stores `value` under `path` unless an entry is already there, and returns the stored entry.
    std::vector<SoundSegment> StoreSegments(const std::string& path, std::vector<SoundSegment> value);
    std::vector<float> StoreEnvelope(const std::string& path, std::vector<float> value);

    // Empties both maps (one after the other, each under its own lock).
    void Clear();

    size_t SegmentEntryCount() const;
    size_t EnvelopeEntryCount() const;

private:
    // 64-bit FNV-1a over the path's bytes.
    struct PathHash {
        size_t operator()(std::string_view path) const noexcept;
    };

    mutable std::mutex segmentMutex_;
    std::unordered_map<std::string, std::vector<SoundSegment>, PathHash> segments_;
    mutable std::mutex envelopeMutex_;
    std::unordered_map<std::string, std::vector<float>, PathHash> envelopes_;
};

// The process-wide cache the measures below use.
SegmentMeasureCache& GetSegmentMeasureCache();

// Empties the process-wide cache: the builder at the start of a build (unless told to keep it) and the
// streaming timeline render.
void ClearSegmentMeasureCache();

// Of `file` only the path is used.

// Seconds from `start` to the loudest frame of the region (the largest sum of absolute channel values,
// the first on ties); 0 for an unreadable file or an empty region.
float FindPeakTime(const LibraryFile& file, float start, float length);

// Seconds from `start` to the region's onset: the first 2 ms block (at least 32 frames) whose RMS reaches
// a fifth of the loudest block's. A region of fewer than two blocks gives FindPeakTime instead; silence
// (loudest block RMS below 1e-6) gives 0.
float FindOnsetTime(const LibraryFile& file, float start, float length);

// A fade-in length in seconds for audio starting at `start`, judged from its first min(2, length)
// seconds: 0.008..0.06 s for a sound that hits at once, else from where it sets in and how long it
// rises. 0.005 for length ≤ 0.01; 0.02 when the file cannot be read or the span is silent.
float MeasureFadeIn(const LibraryFile& file, float start, float length);

// A fade-out length in seconds for the region [start, start + length] whose sync point lies `sync`
// seconds after `start`, judged from the part after the sync point: short when the sound dies away
// before the end, long when it is still loud there; 0.02..3 s and at most 0.85 of that part. 0.01 when
// less than 0.02 s follows the sync point or that part is silent; 0.05 when the file cannot be read.
float MeasureFadeOut(const LibraryFile& file, float start, float length, float sync);

// The separate sounds of the whole file, in order: runs of 512-sample hops whose energy lies above a
// threshold (1e-5 of the peak energy, halved up to 100 times until some run of at least `minLength`
// seconds appears; the whole file as one segment when none does). A run that reaches the end of the file
// ends at `duration` (the library record's duration of the file). Empty for an unreadable file or digital silence (not cached, so tried again).
// The channels are averaged with their signs, so opposite-polarity channels cancel.
std::vector<SoundSegment> FindSoundSegments(const LibraryFile& file, float duration, float minLength);

// The file's loudness envelope: max(1, trunc(seconds × pointsPerSecond)) points, each the RMS of the mean
// absolute channel value over its share of the frames. The first call for a path decides the resolution
// until the cache is emptied. Empty for an unreadable or empty file.
std::vector<float> FileEnvelope(const LibraryFile& file, float pointsPerSecond);
