#pragma once
// The sound files pinned on an event, given to a Bed, or banned from the project. Each is kept twice, by
// path and by file identity, in parallel lists; these operations keep the lists in step. Callers push
// the undo snapshot first and start any rebuild after.

#include <cstdint>
#include <string>
#include <vector>

struct Event;
struct FileRef;
struct LibraryIndex;
struct Project;

// Adds the path to the event's pins (once; exact text) with the reference's identity, or the identity of
// the file found now (empty when it cannot be read).
void PinEventFile(Event& event, const std::string& path, const FileRef& ref);
// Removes every pin with exactly that path, with its identity.
void UnpinEventFile(Event& event, const std::string& path);

// Adds the paths to the Bed event's files, skipping empty paths and files already on the Bed (same
// identity or same path), and brings the Bed's layers in line. `libraries` (may be null) give each new
// file its weight. Returns the number of files added; 0 for an index out of range or an event that is not
// a Bed.
int32_t SetBedFiles(Project& project, int32_t eventIndex, const std::vector<std::string>& paths,
                    const std::vector<LibraryIndex>* libraries);

// Bans the path for the project (once; exact text) with its identity, and mutes every layer of that file.
void BanProjectFile(Project& project, const std::string& path, const FileRef& ref);
// Removes every ban of exactly that path, with its identity. Layers the ban muted stay muted.
void UnbanFile(Project& project, const std::string& path);
