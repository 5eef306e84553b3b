/*
 * Derives a UCS category, word lists and texts from the layers and events of a take, and builds
 * file names, group names and iXML text. BuildVariationNaming is the core: it walks the layers'
 * sources, takes a leading CatID off each file name, feeds the library description or else the
 * rest of the name to the collectors of NamingWork, adds the events' keywords and then settles the
 * category. VariationBaseName turns the finished record into a file name, and BuildIXmlChunk
 * formats the texts it is given. SuggestGroupName goes another way, through SuggestNameFromEvents
 * and BuildUcsShortName, and shares the category guess and keyword extraction with the file names.
 */
#include "presets/VariationNaming.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "library/LibraryManager.h"
#include "library/UcsGuess.h"
#include "model/Event.h"
#include "model/LayerResult.h"
#include "model/NameSuggestions.h"
#include "model/Project.h"
#include "model/TextHelpers.h"

namespace {

// Decided by byte value, so that the locale never changes what a run of letters and digits is.
bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Maximal runs of ASCII letters and digits; every other byte separates them.
template <typename Fn>
void ForEachRun(std::string_view text, Fn&& fn) {
    // Text that ends in separators leaves an empty last run, which the size check drops.
    // "Door_Slam 01" yields Door, Slam and 01. The runs are views into text, so a callback that
    // keeps one has to copy it.
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !IsAsciiAlnum(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && IsAsciiAlnum(text[i])) ++i;
        if (i > start) fn(text.substr(start, i - start));
    }
}

std::string_view TrimSpaceTab(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool IsCatId(std::string_view token) { return FindUcsCategory(token) != nullptr; }

// The working state of one naming.
struct NamingWork {
    VariationNaming record;
    // The sets only answer whether an entry was seen before; record.words, phrases and
    // keywordWords keep the entries in order of first appearance, which the sets would lose.
    std::unordered_set<std::string> wordSet;
    std::unordered_set<std::string> phraseSet;
    std::vector<std::string> phrases;
    std::unordered_set<std::string> keywordSet;
    std::vector<std::string> keywordWords;
    // Grows in step with catIdCounts: CountCatId appends to both when an id first appears, and
    // later sightings only raise the count.
    std::vector<std::string> sourceCatIds;
    std::vector<std::pair<std::string, int32_t>> catIdCounts;

    // These words feed the category guess and the UCS file name. Runs with digits are kept and
    // only single characters are dropped, unlike in CollectKeywords.
    void CollectWords(std::string_view text) {
        ForEachRun(text, [this](std::string_view run) {
            if (run.size() < 2) return;
            std::string word = ToLower(std::string(run));
            if (wordSet.insert(word).second) record.words.push_back(std::move(word));
        });
    }

    // Tokens split at spaces and tabs; those with "_", a digit or that are a CatID dropped.
    static std::string CleanPhrase(std::string_view text) {
        // Joining the kept tokens with one space also evens out repeated blanks: "Heavy  metal
        // hit_02 slam 3" becomes "Heavy metal slam", as long as none of those words is a CatID.
        std::string out;
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            const size_t start = i;
            while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
            if (i == start) continue;
            const std::string_view token = text.substr(start, i - start);
            const bool dropped = token.find('_') != std::string_view::npos ||
                                 std::any_of(token.begin(), token.end(), IsAsciiDigit) || IsCatId(token);
            if (dropped) continue;
            if (!out.empty()) out += ' ';
            out.append(token);
        }
        return out;
    }

    void CollectPhrase(std::string_view text) {
        const std::string cleaned = CleanPhrase(text);
        const std::string_view phrase = TrimSpaceTab(cleaned);
        if (phrase.size() < 2) return;
        // Duplicates are found in lower case, but the phrase is stored in the spelling that came
        // first.
        if (phraseSet.insert(ToLower(std::string(phrase))).second) phrases.emplace_back(phrase);
    }

    void CollectKeywords(std::string_view text) {
        ForEachRun(text, [this](std::string_view run) {
            // Stricter than CollectWords: from "Slam 01 by" only Slam gets past this line.
            if (run.size() < 3 || std::any_of(run.begin(), run.end(), IsAsciiDigit)) return;
            std::string lower = ToLower(std::string(run));
            // CatIDs are kept out here because those of the source names enter the keyword list
            // through sourceCatIds.
            if (keywordSet.count(lower) != 0 || IsCatId(run)) return;
            keywordSet.insert(lower);
            keywordWords.push_back(CapitalizeWord(std::move(lower)));
        });
    }

    void CountCatId(const char* catId) {
        const std::string id = catId;
        auto it = std::find_if(catIdCounts.begin(), catIdCounts.end(), [&id](const auto& entry) { return entry.first == id; });
        if (it == catIdCounts.end()) {
            sourceCatIds.push_back(id);
            catIdCounts.emplace_back(id, 1);
        } else {
            ++it->second;
        }
    }
};

// The last path component without its final extension.
std::string StemOf(const std::string& text) {
    // Both kinds of slash end a folder part. Only the last extension goes, and a dot in first
    // place does not start one: "a/b.tar.wav" gives "b.tar", while ".wav" stays whole.
    const size_t slash = text.find_last_of("/\\");
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

void AppendJoined(std::string& out, const std::vector<std::string>& items) {
    for (const std::string& item : items) {
        // The separator is added only when out already holds text, so the CatIDs and the keyword
        // words can be appended in two calls, and an empty first list leaves no leading comma.
        if (!out.empty()) out += ", ";
        out += item;
    }
}

}  // namespace

// strchr also finds the terminating zero of its string, so the zero character has to be ruled out
// first.
bool IsForbiddenFileNameChar(char c) { return c != '\0' && std::strchr("/\\:*?\"<>|", c) != nullptr; }

std::string FindLibraryDescription(const LibraryManager& library, const std::string& fileId, const std::string& path) {
    if (library.scanning.load()) return std::string();
    if (fileId.empty() && path.empty()) return std::string();
    for (const LibraryIndex& index : library.libraries) {
        for (const LibraryFile& file : index.files) {
            // The empty checks keep a layer without an id or path from matching a record whose
            // field is empty too. The first file that matches ends the search even when its
            // description is empty.
            if ((!fileId.empty() && file.fileId == fileId) || (!path.empty() && file.path == path)) return file.description;
        }
    }
    return std::string();
}

std::string FindLibraryDescription(const std::string& fileId, const std::string& path) {
    return FindLibraryDescription(GetLibraryManager(), fileId, path);
}

VariationNaming BuildVariationNaming(const std::vector<LayerResult>& layers, const std::set<int32_t>& events,
                                     const Project& project, const LibraryManager& library) {
    NamingWork work;
    std::unordered_set<std::string> seenSources;
    for (const LayerResult& layer : layers) {
        if (layer.muted || events.count(layer.eventIdx) == 0) continue;
        // A source is known by its file id, or by its name when it has no id. Layers that share a
        // source count once, so a file used in five layers gives its CatID one vote and costs one
        // library search.
        const std::string key = layer.fileId.empty() ? layer.name : layer.fileId;
        if (key.empty() || !seenSources.insert(key).second) continue;
        const std::string stem = StemOf(layer.name.empty() ? layer.filepath : layer.name);
        if (stem.empty()) continue;

        std::string_view rest = stem;
        const size_t separator = stem.find_first_of("_ -");
        // Without a separator substr receives npos, and the whole stem is tried as a CatID.
        const std::string_view prefix = std::string_view(stem).substr(0, separator);
        if (const UcsRow* row = FindUcsCategory(prefix)) {
            work.CountCatId(row->catId);
            // The rest keeps its leading separator, which the collectors skip. A stem that is
            // nothing but a CatID leaves no text, so it adds only its vote unless the library has
            // a description.
            rest = separator == std::string::npos ? std::string_view() : rest.substr(separator);
        }

        const std::string text = FindLibraryDescription(library, layer.fileId, layer.filepath);
        // A library description replaces the file name as the source of words; the two are not
        // mixed.
        if (text.empty()) {
            work.CollectWords(rest);
            // CleanPhrase drops any token with "_" in it, so the separators become spaces first.
            // "Metal_Hit-03" turns into "Metal Hit 03" and gives the phrase "Metal Hit", if
            // neither word is a CatID.
            std::string spaced(rest);
            std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == '_' || c == '-'; }, ' ');
            work.CollectPhrase(TrimSpaceTab(spaced));
            work.CollectKeywords(spaced);
        } else {
            work.CollectWords(text);
            // Each piece between commas is a phrase of its own: "Rain, heavy drops" is collected
            // as "Rain" and " heavy drops". The last piece has no comma after it, so the loop ends
            // after collecting it.
            size_t start = 0;
            while (true) {
                const size_t comma = text.find(',', start);
                const std::string_view piece = std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                work.CollectPhrase(piece);
                work.CollectKeywords(piece);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    }

    // This loop looks at the events alone, so an event's keywords count even when all its layers
    // are muted.
    for (const int32_t index : events) {
        if (index < 0 || index >= static_cast<int32_t>(project.events.size())) continue;
        const Event& event = project.events[static_cast<size_t>(index)];
        if (event.keywords.empty()) continue;
        for (const KeywordToken& token : SplitTokens(event.keywords.view())) {
            if (token.mode == 2) continue;
            work.CollectKeywords(token.word);
            work.CollectWords(token.word);
        }
    }

    VariationNaming& record = work.record;
    // The highest count wins only when one CatID holds it alone. Counts of 2, 2 and 1 end with
    // tied at 2, so sourceCatId stays empty; counts of 1 and 2 end with tied at 1, because a new
    // best resets it. Without CatIDs tied stays 0.
    int32_t best = 0;
    int32_t tied = 0;
    std::string bestId;
    for (const auto& [id, count] : work.catIdCounts) {
        if (count > best) {
            best = count;
            bestId = id;
            tied = 1;
        } else if (count == best) {
            ++tied;
        }
    }
    if (tied == 1) record.sourceCatId = bestId;

    const UcsRow* row = record.sourceCatId.empty() ? nullptr : FindUcsCategory(record.sourceCatId);
    if (row != nullptr) {
        record.catId = row->catId;
        record.category = row->category;
        record.subcategory = row->subcategory;
    } else {
        // A guess fills catId but leaves sourceCatId empty. VariationBaseName passes on only
        // sourceCatId, so BuildUcsFileName then makes the guess again from the same words.
        UcsMatch match = GuessUcsCategory(record.words);
        record.catId = std::move(match.catId);
        record.category = std::move(match.category);
        record.subcategory = std::move(match.subcategory);
    }

    record.description = "Quorvane variation";
    // The CatIDs go before the phrases, and ", " divides the entries. CutBextDescription keeps the
    // front of a long description and looks for such a separator to cut at, so the last phrases
    // are lost first.
    for (const std::string& id : work.sourceCatIds) record.description += ", " + id;
    for (const std::string& phrase : work.phrases) record.description += ", " + phrase;
    AppendJoined(record.keywords, work.sourceCatIds);
    AppendJoined(record.keywords, work.keywordWords);
    // The record is a member of work, which a plain return would copy. Nothing may read it through
    // the reference after this move.
    return std::move(work.record);
}

VariationNaming BuildVariationNaming(const std::vector<LayerResult>& layers, const std::set<int32_t>& events) {
    return BuildVariationNaming(layers, events, GetProject(), GetLibraryManager());
}

std::string BuildUcsFileName(const std::vector<std::string>& guessWords, const std::vector<std::string>& tokens,
                             const std::string& catIdOverride, int32_t maxWords) {
    // The override's row replaces the guess, so the guess is made only without one.
    UcsMatch match;
    if (const UcsRow* row = catIdOverride.empty() ? nullptr : FindUcsCategory(catIdOverride)) {
        match.catId = row->catId;
        match.categoryCode = row->code;
        match.category = row->category;
        match.subcategory = row->subcategory;
        match.found = 1;
    } else {
        match = GuessUcsCategory(guessWords);
    }
    // With neither a CatID nor keywords the result is empty, and VariationBaseName then falls back
    // to the run name.
    std::string result = match.catId;
    for (std::string& keyword : ExtractKeywords(tokens, match, false, maxWords)) {
        result += '_';
        result += CapitalizeWord(std::move(keyword));
    }
    return result;
}

std::string BuildUcsShortName(const std::vector<std::string>& all, const std::vector<std::string>& shared) {
    // Without a word there is nothing to name: the caller falls back to the events' own names.
    if (all.empty()) return std::string();
    const UcsMatch match = GuessUcsCategory(all);
    // One flag decides both the prefix and what ExtractKeywords is told: a margin of 2 gives the
    // category code, 3 the CatID. The category comes from all, while shared only supplies
    // keywords.
    const bool clear = match.margin >= 3;
    std::string result = ToLower(clear ? match.catId : match.categoryCode);
    for (const std::string& keyword : ExtractKeywords(shared, match, clear, 2)) {
        result += '_';
        result += keyword;
    }
    return result;
}

void SuggestGroupName(Project& project, const std::set<int32_t>& selection, char* buffer, int32_t bufferSize) {
    if (buffer == nullptr || bufferSize <= 0) return;
    buffer[0] = '\0';
    std::vector<std::string> all;
    std::vector<std::string> shared;
    SuggestNameFromEvents(project, selection, all, shared);
    std::string name = BuildUcsShortName(all, shared);
    if (name.empty() && !selection.empty()) {
        std::lock_guard<std::recursive_mutex> lock(project.mutex);
        // A std::set runs in ascending order, so this is the selected event with the lowest index,
        // whichever was picked first.
        const int32_t first = *selection.begin();
        if (first >= 0 && first < static_cast<int32_t>(project.events.size())) {
            const Event& event = project.events[static_cast<size_t>(first)];
            // A valid user shape goes before the built-in kind. When neither index is in range the
            // name stays empty, and so does the buffer.
            if (event.userShapeIdx >= 0 && event.userShapeIdx < static_cast<int32_t>(project.userShapes.size())) {
                name = std::string(project.userShapes[static_cast<size_t>(event.userShapeIdx)].name.view());
            } else if (event.shape >= 0 && event.shape < kKindCount) {
                name = kKindNames[event.shape];
            }
            name = ToLower(std::move(name));
        }
    }
    // bufferSize is at least 1 here, so the subtraction cannot wrap. One byte is kept for the
    // terminating zero: a buffer of 8 takes at most 7 bytes of the name.
    const size_t n = std::min(name.size(), static_cast<size_t>(bufferSize - 1));
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
}

void SuggestGroupName(const std::set<int32_t>& selection, char* buffer, int32_t bufferSize) {
    SuggestGroupName(GetProject(), selection, buffer, bufferSize);
}

std::string BuildIXmlChunk(const std::string& description, const std::string& keywords, const std::string& catId,
                           const std::string& category, const std::string& subcategory) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<BWFXML>\n";
    out += "  <IXML_VERSION>1.5</IXML_VERSION>\n";
    out += "  <PROJECT>Quorvane</PROJECT>\n";
    out += "  <USER>\n";
    out += "    <Description>" + XmlEscape(description) + "</Description>\n";
    if (!keywords.empty()) out += "    <Keywords>" + XmlEscape(keywords) + "</Keywords>\n";
    if (!catId.empty()) out += "    <CatID>" + XmlEscape(catId) + "</CatID>\n";
    // Changes only a to z, so the bytes of multi-byte characters stay as they are. It has to run
    // before XmlEscape, because entity names are case-sensitive in XML and upper-casing them would
    // break the text.
    const auto upper = [](std::string text) {
        for (char& c : text) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return text;
    };
    if (!category.empty()) out += "    <Category>" + XmlEscape(upper(category)) + "</Category>\n";
    if (!subcategory.empty()) out += "    <SubCategory>" + XmlEscape(upper(subcategory)) + "</SubCategory>\n";
    out += "    <Designer>Quorvane</Designer>\n";
    out += "  </USER>\n</BWFXML>\n";
    return out;
}

std::string VariationBaseName(const VariationNaming& naming, const std::string& runName, int32_t nameStyle, bool reverb) {
    if (nameStyle != 1) return reverb ? runName + "_reverb" : runName;
    // The words serve both for a guess and as the source of keywords. The filter and the empty
    // check come before the suffixes; otherwise a name with nothing left would end up as a bare
    // "_QV". In that case a run called "Hits" with reverb gives "Hits_Reverb_QV".
    std::string base = BuildUcsFileName(naming.words, naming.words, naming.sourceCatId, 4);
    std::erase_if(base, IsForbiddenFileNameChar);
    if (base.empty()) base = runName;
    if (reverb) base += "_Reverb";
    base += "_QV";
    return base;
}
