#pragma once
// The records the AAF essence export collects and hands to the session writer (export/aaf/AAFSession.h):
// the clip list as parallel lists, the clip-gain automation of one clip and the sync-point markers. Plain
// data with no locks; one export fills and reads them on its own thread.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Clip-gain automation: 64 linear gains at equal steps over the clip (point k at k/63 of its length).
// A fresh curve is all zero with the flag clear; a clear flag means "no automation".
struct AAFGainCurve {
    std::array<float, 64> points{};
    uint8_t hasCurve = 0;
};

// One sync-point marker of the session's marker track.
struct AAFMarker {
    int64_t position = 0;  // samples on the session timeline
    std::string comment;
};

// The clips of one session: entry i of every list describes clip i, in the order the clips were added.
// All positions and lengths are samples at the session sample rate.
struct AAFClipList {
    std::vector<std::string> essencePaths;   // full path of the essence file
    std::vector<std::string> essenceNames;   // file name alone; names the clip's source and master mobs
    std::vector<int64_t> starts;             // timeline position of the clip
    std::vector<int64_t> lengths;            // length on the timeline
    std::vector<int64_t> sourceOffsets;      // first sample of the essence file that the clip plays
    std::vector<int64_t> essenceLengths;     // length of the essence file
    std::vector<int32_t> tracks;             // slot of the clip
    std::vector<int32_t> fadeIns;            // fade lengths (0: none)
    std::vector<int32_t> fadeOuts;
    std::vector<AAFGainCurve> gainCurves;    // clip-gain automation
    std::vector<float> clipGains;            // constant linear clip gain

    // Appends one clip to every list at once, so the lists stay parallel.
    void Add(std::string essencePath, std::string essenceName, int64_t start, int64_t length, int64_t sourceOffset,
             int64_t essenceLength, int32_t track, int32_t fadeIn, int32_t fadeOut, const AAFGainCurve& curve,
             float clipGain)
    {
        essencePaths.push_back(std::move(essencePath));
        essenceNames.push_back(std::move(essenceName));
        starts.push_back(start);
        lengths.push_back(length);
        sourceOffsets.push_back(sourceOffset);
        essenceLengths.push_back(essenceLength);
        tracks.push_back(track);
        fadeIns.push_back(fadeIn);
        fadeOuts.push_back(fadeOut);
        gainCurves.push_back(curve);
        clipGains.push_back(clipGain);
    }
    size_t Size() const { return essencePaths.size(); }
};
