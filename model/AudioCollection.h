#pragma once
// Copies every sound a project uses into the "Audio" folder beside the file being written, so a
// project folder can be moved or archived and still open with all its sounds.

#include <functional>
#include <string>
#include <unordered_map>

struct Project;

// Stored sound path (exactly as the records hold it) -> the text the project writer puts in its place:
// "Audio/<name>" for a collected sound. A path not in the map is written unchanged.
using CollectedPathMap = std::unordered_map<std::string, std::string>;

struct AudioCollectionReport {
    int collected = 0;    // sources that now have a copy in "Audio" (copied now or already there)
    int copied = 0;       // files copied by this call
    int missing = 0;      // the path does not exist or cannot be queried (no map entry)
    int notSound = 0;     // not a regular file with a sound-file extension that libsndfile opens
    int refused = 0;      // the stored path holds control bytes or is not a full path (never looked up)
    int failed = 0;       // reading or copying failed ("[Project] Failed to collect ..." was printed)
    // Why "Audio" could not be opened or made (ELOOP: it is a link, never written through); 0 when it was
    // open. Without it nothing is copied: every source not already inside counts as failed (each with its
    // "[Project] Failed to collect ..." line, except behind a link, which is said once).
    int folderError = 0;

    // Sources left out of "Audio".
    int uncollected() const { return missing + notSound + refused + failed; }
};

// Replaces the content of `out` for the folder of the file being written (`folder`); the video path is
// not collected. Sources are taken in byte-wise order, and names are given out within this call only:
// boom.wav, boom_2.wav, ... An existing file in "Audio" is reused when its quick content hash and size
// match the source, and is never overwritten otherwise (the source takes the next free name). Only
// sound files are copied; the others keep their stored path (mapped to themselves, a missing source
// gets no entry). The ids of every collected source are registered with the file identities under
// the collected copy. Unfinished copies that a writer killed part-way left in "Audio" (temporary files
// of sound-file names whose process is gone) are removed first.
//
// "Audio" is opened inside the folder with O_DIRECTORY | O_NOFOLLOW (OpenSubfolderNoFollow) and every copy
// is made through that descriptor: a link at "Audio" is refused (report.folderError ELOOP, one line
// "[Project] Sounds not collected into ...: folder "Audio" is a link, not written through") and nothing
// reaches its target. `folderFd` is the folder already open (borrowed); -1 opens `folder` by its path.
//
// `stop` (optional) is asked before each source: once it says true, the sources left are not collected
// (they keep their stored paths and count as failed).
AudioCollectionReport CollectProjectAudio(CollectedPathMap& out, const Project& project, const std::string& folder,
                                          const std::string& videoPath, int folderFd = -1,
                                          const std::function<bool()>& stop = {});

// The text to write for a stored path: empty for empty, the mapped text when the path is in the map,
// else the path unchanged.
std::string CollectedPathFor(const CollectedPathMap& map, const std::string& path);
