#pragma once
// Names and metadata of variation takes: what a take is made of (its layers' names, file identities and
// library descriptions, the CatIDs that prefix their file names, its events' keywords) turned into a
// searchable description, a keyword list and a UCS category; the take's base file name in the "Simple"
// and "UCS-tagged" styles; the iXML text written into the take; and the run name the "Export Variations"
// sub-menu offers first.
//
// Reads the library manager's records: the variations job calls it as a modal busy job (the UI merges no
// scan meanwhile), and a running scan makes FindLibraryDescription answer empty without looking.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct LayerResult;
struct LibraryManager;
struct Project;

// The naming record of one take.
struct VariationNaming {
    std::vector<std::string> words;  // distinct lower-case words, first seen first
    std::string sourceCatId;         // the CatID that alone prefixes the most source names; else empty
    std::string description;         // "Quorvane variation", the source CatIDs, then the phrases, ", "-joined
    std::string keywords;            // the source CatIDs, then the keyword words, ", "-joined
    std::string catId;
    std::string category;            // lower case, as in the UCS table
    std::string subcategory;
};

// Fills the record from the take's layers whose event is in `events` and that are not muted, then the
// keywords of those events of `project` (valid indices only).
VariationNaming BuildVariationNaming(const std::vector<LayerResult>& layers, const std::set<int32_t>& events,
                                     const Project& project, const LibraryManager& library);
// The same with the process-wide project and library manager.
VariationNaming BuildVariationNaming(const std::vector<LayerResult>& layers, const std::set<int32_t>& events);

// The description of the first indexed sound file (libraries in order, files in order) whose file id
// equals `fileId` (when that is not empty) or whose path equals `path` (when that is not empty), byte for
// byte. Empty when nothing matches, and without looking while a library scan runs.
std::string FindLibraryDescription(const LibraryManager& library, const std::string& fileId, const std::string& path);
std::string FindLibraryDescription(const std::string& fileId, const std::string& path);

// The UCS-style stem: the CatID (the override's row when the table has it, else the category guessed from
// `guessWords`), then "_" and each capitalised keyword of `tokens`, at most `maxWords`.
std::string BuildUcsFileName(const std::vector<std::string>& guessWords, const std::vector<std::string>& tokens,
                             const std::string& catIdOverride, int32_t maxWords);

// A short lower-case name: the guessed CatID (a clear guess, margin 3 or more) or category code, then "_"
// and up to two keywords of `shared`. Empty when `all` is.
std::string BuildUcsShortName(const std::vector<std::string>& all, const std::vector<std::string>& shared);

// The run name offered for the events of `selection` of the open project, written into `buffer` (at most
// bufferSize - 1 characters): the short UCS name of their words, else the first event's user-shape or
// kind name, lower-cased.
void SuggestGroupName(const std::set<int32_t>& selection, char* buffer, int32_t bufferSize);
void SuggestGroupName(Project& project, const std::set<int32_t>& selection, char* buffer, int32_t bufferSize);

// The iXML text of a take: declaration, BWFXML with IXML_VERSION 1.5, PROJECT and a USER block (the
// Description always; Keywords, CatID, Category and SubCategory only when not empty, the last two in upper
// case; Designer). Every value XML-escaped; lines end with a line feed; no terminating zero.
std::string BuildIXmlChunk(const std::string& description, const std::string& keywords, const std::string& catId,
                           const std::string& category, const std::string& subcategory);

// The nine characters a file name may not hold: / \ : * ? " < > |
bool IsForbiddenFileNameChar(char c);

// The base file name of a take. Style 0 "Simple": the run name, "_reverb" with reverb. Style 1
// "UCS-tagged": the UCS file name of the record (its words, its sourceCatId, four keywords) without the
// forbidden characters, the run name when that leaves nothing, then "_Reverb" with reverb, then "_QV".
std::string VariationBaseName(const VariationNaming& naming, const std::string& runName, int32_t nameStyle, bool reverb);
