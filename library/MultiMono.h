#pragma once
// Multi-mono siblings: surround and ambience recordings delivered as one mono file per channel
// (Rain_L.wav, Rain_R.wav, Rain_C.wav ...). Grouping marks the siblings of one library as one
// multichannel sound: the same groupId on every member and each member's own groupChannel.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/LibraryRecords.h"

// The channel named by the suffix after the stem's last '.', '_' or '-': 0..11 for L, R, C, LFE, LS, RS,
// LRS, RRS, LTF, RTF, LTR, RTR (ASCII case ignored, whole suffix only), with `base` = the text before the
// separator. -1, with `base` untouched, for an empty stem, no separator, a separator first or last, or
// any other suffix.
int32_t ParseChannelSuffix(std::string_view stem, std::string& base);

// The group identifier of a group key (parent folder, line feed, base stem): 64-bit FNV-1a with the
// offset basis of the quick content hash (0x14650fb0739d0383); never 0.
uint64_t MultiMonoGroupId(std::string_view key);

// The frame count that sibling grouping compares: `frameCount` when known, else the duration at the
// rounded sample rate (half away from zero); 0 when the rate or the duration is unusable.
int64_t SiblingFrameCount(const LibraryFile& file);

// Regroups every record of the library: clears all group fields, then gives every set of two or more
// mono files of one folder whose stems differ only in their channel suffixes one group, when they share
// the rounded sample rate and the frame count and no channel occurs twice. Anything else stays ungrouped.
void GroupMultiMonoSiblings(LibraryIndex& library);

// A mono record whose stem ends in a channel suffix: its group key (parent folder, line feed, base stem)
// as two views into the record's own path and stem, with the key's hash (before MultiMonoGroupId turns 0
// into 1). Valid while the record stays where it is.
struct SiblingCandidate {
    uint64_t hash = 0;
    std::string_view parent;
    std::string_view base;
    size_t record = 0;     // its index among the library's files
    int32_t channel = -1;  // as ParseChannelSuffix gives it
};

// The candidate record `record` makes; false for a record that is not mono or has no channel suffix.
// Takes nothing but the record, so the records of a large library can be looked at on several threads.
bool SiblingCandidateOf(const LibraryFile& file, size_t record, SiblingCandidate& candidate);

// The grouping of GroupMultiMonoSiblings from every candidate of `files`, in any order (they are
// sorted here), onto records whose group fields are already cleared. Writes nothing but the group fields
// of candidates.
void GroupSiblingCandidates(std::vector<LibraryFile>& files, std::vector<SiblingCandidate>& candidates);
