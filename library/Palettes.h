#pragma once
// Palettes (hand-picked sound files saved as a library of their own) and the removal of a library or
// palette together with its index file.

#include <cstdint>
#include <string>
#include <vector>

struct LibraryManager;

// Makes a palette of the distinct existing files of `paths` (records of indexed files are copied, other
// files analysed) and appends it to the library list. Its name is `explicitName` when given (it must be a
// valid library name), else the stem of `namingPath` followed by " Palette", else "Palette", made unique.
// Returns the number of libraries afterwards (the palette is the last), or 0 when no palette was made;
// `status` then says why when it was not simply a list without usable files.
int32_t SavePalette(LibraryManager& manager, const std::vector<std::string>& paths, const std::string& namingPath,
                    const std::string& explicitName, std::string* status = nullptr);

// Removes library `index` and its index file (a file already gone is no error), and its folder from the
// queue of folders waiting for a scan. Does nothing while a busy job runs or for an index outside the
// list. False, with nothing changed and `status` set, while a scan of that library runs or waits to be
// merged, and when the index file cannot be deleted.
bool RemoveLibrary(LibraryManager& manager, int32_t index, uint8_t busy, std::string* status = nullptr);
