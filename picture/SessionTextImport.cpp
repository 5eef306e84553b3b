#include "picture/SessionTextImport.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>

#include "audio/SoundFileReader.h"
#include "model/TextHelpers.h"

// The reader works on views into the file's text: a line, its fields and the words of a name are never
// copied, and the keyword text of each record is built in one buffer kept for the whole file. A 20,000-
// marker export reads in about the time a plain line read that splits each line at its tabs takes.

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text in lower case (ASCII letters only) equals `lower`, which is already in lower case.
bool EqualsLower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (LowerAscii(text[i]) != lower[i]) return false;
    }
    return true;
}

// Calls `use` with each non-empty word of the text; `separator` tells the characters between words.
template <typename Separator, typename Use>
void ForEachWord(std::string_view text, Separator&& separator, Use&& use) {
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separator(text[i])) {
            if (i > start) use(text.substr(start, i - start));
            start = i + 1;
        }
    }
}

// Appends the word after a space (a space only between two non-empty texts).
void AppendWord(std::string& text, std::string_view word) {
    if (word.empty()) return;
    if (!text.empty()) text.push_back(' ');
    text.append(word);
}

// The timecode rates a session may name: a project's frame rates.
constexpr double kMinTimecodeRate = 1.0;
constexpr double kMaxTimecodeRate = 240.0;

// A decimal number at the start of the text (after leading blanks), in the C locale.
bool ParseLeadingNumber(std::string_view text, double* value) {
    const std::string_view trimmed = Trim(text);
    const char* first = trimmed.data();
    const char* last = first + trimmed.size();
    if (first != last && *first == '+') ++first;
    const auto result = std::from_chars(first, last, *value);
    return result.ec == std::errc();
}

// The value of a rate line as a status quotes it: its first word, at most 24 bytes, with every byte that is
// not printable ASCII shown as '?'.
std::string QuotedValue(std::string_view text) {
    const std::string_view trimmed = Trim(text);
    std::string value(trimmed.substr(0, std::min(trimmed.find_first_of(" \t"), size_t{24})));
    for (char& c : value) {
        if (c < 0x20 || c > 0x7E) c = '?';
    }
    return value.empty() ? "(none)" : value;
}

bool RegisterWeight(std::string_view word, float* weight) {
    static const std::pair<std::string_view, float> kRegisters[] = {
        {"sub", 0.1f}, {"low", 0.3f}, {"mid", 0.5f}, {"high", 0.7f}, {"air", 0.9f}};
    if (word.size() < 3 || word.size() > 4) return false;
    for (const auto& [lower, value] : kRegisters) {
        if (EqualsLower(word, lower)) {
            *weight = value;
            return true;
        }
    }
    return false;
}

// A kind word; `kind` is set for "spot" and "bloom", the others are recognised without a kind.
bool KindWord(std::string_view word, int32_t* kind) {
    static const std::pair<std::string_view, int32_t> kKinds[] = {
        {"spot", 0}, {"bloom", 1}, {"contour", -1}, {"fill", -1}, {"scatter", -1}, {"clip", -1}, {"bed", -1}};
    if (word.size() < 3 || word.size() > 7) return false;
    for (const auto& [lower, value] : kKinds) {
        if (EqualsLower(word, lower)) {
            if (value >= 0) *kind = value;
            return true;
        }
    }
    return false;
}

// Seconds of a timecode "hh:mm:ss:ff" (frames optional; a drop-frame ";" before the frames, or
// anywhere, reads as ":"); false with fewer than three integers.
bool TimecodeSeconds(std::string_view text, float fps, double* seconds) {
    int64_t values[4] = {0, 0, 0, 0};
    int32_t count = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    while (count < 4 && p < end) {
        int64_t value = 0;
        const auto result = std::from_chars(p, end, value);
        if (result.ec != std::errc() || value < 0) break;
        values[count++] = value;
        p = result.ptr;
        if (p >= end || (*p != ':' && *p != ';')) break;
        ++p;
    }
    if (count < 3) return false;
    const double rate = fps > 0.0f ? fps : 25.0f;
    *seconds = static_cast<double>(values[0]) * 3600.0 + static_cast<double>(values[1]) * 60.0 +
               static_cast<double>(values[2]) + (count >= 4 ? static_cast<double>(values[3]) / rate : 0.0);
    return true;
}

// The first byte at or after `p` with its high bit set, or `end`; eight bytes at a time.
const unsigned char* SkipAscii(const unsigned char* p, const unsigned char* end) {
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    while (end - p >= 8) {
        uint64_t word = 0;
        std::memcpy(&word, p, 8);
        if (word & kHighBits) break;
        p += 8;
    }
    while (p < end && *p < 0x80) ++p;
    return p;
}

// The file's bytes as UTF-8 text: a leading byte-order mark is dropped, well-formed UTF-8 is kept, and
// every byte that is not part of a well-formed sequence is read as Latin-1 (the older workstation
// exports are Latin-1 or Mac Roman; their letters with accents land on the same or a close character).
// Most files are ASCII or UTF-8 throughout: then the bytes are used as they are and `converted` stays
// empty; otherwise the text is built in `converted`.
std::string_view AsUtf8(std::string_view bytes, std::string& converted) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = begin + bytes.size();
    const auto* p = begin;
    while ((p = SkipAscii(p, end)) < end) {
        const size_t length = Utf8SequenceLength(p, end);
        if (length == 0) break;
        p += length;
    }
    if (p == end) return bytes;
    converted.reserve(bytes.size() + 64);
    converted.assign(bytes.data(), static_cast<size_t>(p - begin));
    while (p < end) {
        const size_t length = Utf8SequenceLength(p, end);
        if (length > 0) {
            converted.append(reinterpret_cast<const char*>(p), length);
            p += length;
            continue;
        }
        converted.push_back(static_cast<char>(0xC0 | (*p >> 6)));
        converted.push_back(static_cast<char>(0x80 | (*p & 0x3F)));
        ++p;
    }
    return converted;
}

constexpr size_t kAbsent = static_cast<size_t>(-1);

// Where the listing's columns are; the defaults are the usual eight-column layout.
struct MarkerColumns {
    size_t location = 1;
    size_t reference = 2;
    size_t units = 3;
    size_t name = 4;
    size_t comment = 7;
};

// Reads the column header's names (tab-separated, trimmed, as written). A header without a NAME column
// keeps the usual layout; otherwise a column the header does not name is absent.
MarkerColumns ColumnsFromHeader(std::string_view line) {
    MarkerColumns columns{kAbsent, kAbsent, kAbsent, kAbsent, kAbsent};
    size_t index = 0;
    for (size_t start = 0;; ++index) {
        const size_t tab = line.find('\t', start);
        const std::string_view name = Trim(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (name == "LOCATION") columns.location = index;
        else if (name == "TIME REFERENCE") columns.reference = index;
        else if (name == "UNITS") columns.units = index;
        else if (name == "NAME") columns.name = index;
        else if (name == "COMMENTS") columns.comment = index;
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return columns.name == kAbsent ? MarkerColumns{} : columns;
}

bool EndsListing(std::string_view line) {
    static const std::string_view kTitles[] = {"T R A C K", "P L U G-I N S", "P L U G - I N S", "O N L I N E"};
    for (const std::string_view title : kTitles) {
        if (line.find(title) != std::string_view::npos) return true;
    }
    return false;
}

bool Blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// The recipe names, each with its lower-case form, made once per import.
struct RecipeNames {
    const std::vector<std::string>& names;
    std::vector<std::string> lowered;  // in the same order

    explicit RecipeNames(const std::vector<std::string>& list) : names(list) {
        lowered.reserve(list.size());
        for (const std::string& name : list) lowered.push_back(LowerMarkerText(name));
    }
};

// Cuts the keyword text the way the keywords field cuts it, so that a comment appended later lands where
// it would after the field had been read back.
void CutToKeywordField(std::string& keywords) {
    keywords.resize(std::min(keywords.find('\0'), keywords.size()));
    keywords.resize(Utf8FitLength(keywords, FixedText<128>::maxLength()));
}

// ParseMarkerSpec for a marker whose preset name is empty: the keyword text is left in `keywords`, cut to
// the field's size, for the caller to store.
void ParseSpec(std::string_view text, const RecipeNames& recipes, ImportedMarker& marker, std::string& keywords) {
    marker.kind = 0;
    marker.weightCenter = 0.3f;
    keywords.clear();
    const std::string_view s = Trim(text);
    if (s.empty()) return;
    std::string_view head = s;
    std::string_view tail;
    const size_t comma = s.find(',');
    if (comma != std::string_view::npos) {
        head = Trim(s.substr(0, comma));
        tail = Trim(s.substr(comma + 1));
    }
    for (size_t r = 0; r < recipes.names.size(); ++r) {
        if (!EqualsLower(head, recipes.lowered[r])) continue;
        marker.presetName.Set(recipes.names[r]);
        if (tail.empty()) return;
        bool registerFound = false;
        ForEachWord(tail, [](char c) { return c == ' ' || c == '\t'; }, [&](std::string_view word) {
            if (!registerFound && RegisterWeight(word, &marker.weightCenter)) {
                registerFound = true;
                return;
            }
            AppendWord(keywords, word);
        });
        CutToKeywordField(keywords);
        return;
    }
    bool kindFound = false;
    bool registerFound = false;
    ForEachWord(s, [](char c) { return c == ',' || c == ' ' || c == '\t'; }, [&](std::string_view word) {
        if (!kindFound && KindWord(word, &marker.kind)) {
            kindFound = true;
            return;
        }
        if (!registerFound && RegisterWeight(word, &marker.weightCenter)) {
            registerFound = true;
            return;
        }
        AppendWord(keywords, word);
    });
    CutToKeywordField(keywords);
}

// The refused rate lines the summary quotes; it counts the others.
constexpr int32_t kQuotedRefusals = 3;

// A rate line that was refused: which rate, and its value as written.
struct RefusedRate {
    bool sampleRate = true;  // else the timecode rate
    std::string value;
};

// What the lines before the listing's rows set, and the buffers the rows reuse.
struct ListingState {
    int64_t sampleRate = 48000;
    float fps = 25.0f;
    std::vector<RefusedRate> refused;  // the first kQuotedRefusals of them
    int32_t refusedCount = 0;
    std::string startTimecode;  // the session's start, read with the rate in force when the rows begin
    double startSeconds = 0.0;
    MarkerColumns columns;
    std::vector<std::string_view> fields;
    std::string keywords;
};

void Refuse(ListingState& state, bool sampleRate, std::string_view text) {
    if (state.refusedCount++ < kQuotedRefusals) state.refused.push_back(RefusedRate{sampleRate, QuotedValue(text)});
}

// The text after a "SAMPLE RATE:" line's colon: a rate the sound readers take becomes the sample rate,
// truncated; any other value (or none) is refused and the rate in force stays.
void ReadSampleRate(std::string_view text, ListingState& state) {
    double value = 0.0;
    if (ParseLeadingNumber(text, &value) && value >= kMinSoundFileRate && value <= kMaxSoundFileRate) {
        state.sampleRate = static_cast<int64_t>(value);
        return;
    }
    Refuse(state, true, text);
}

// The same for the text after "TIMECODE FORMAT:" ("25 Frame", "29.97 Drop Frame"), within a project's
// frame rates.
void ReadTimecodeRate(std::string_view text, ListingState& state) {
    double value = 0.0;
    if (ParseLeadingNumber(text, &value) && value >= kMinTimecodeRate && value <= kMaxTimecodeRate) {
        state.fps = static_cast<float>(value);
        return;
    }
    Refuse(state, false, text);
}

// "3 markers and 1 scene row imported.", then a sentence for each of the first refused rate lines and one
// that counts the others.
std::string SummaryText(const SessionTextImportSummary& summary, const std::vector<RefusedRate>& refused) {
    if (!summary.read) return "The session text could not be read";
    char line[256];
    std::snprintf(line, sizeof line, "%d marker%s", summary.markers, summary.markers == 1 ? "" : "s");
    std::string text = line;
    if (summary.scenes > 0) {
        std::snprintf(line, sizeof line, " and %d scene row%s", summary.scenes, summary.scenes == 1 ? "" : "s");
        text += line;
    }
    text += " imported.";
    for (const RefusedRate& rate : refused) {
        if (rate.sampleRate) {
            std::snprintf(line, sizeof line,
                          " The session's sample rate %s is not a supported rate (%d to %d Hz): sample counts were "
                          "read at %lld Hz.",
                          rate.value.c_str(), kMinSoundFileRate, kMaxSoundFileRate,
                          static_cast<long long>(summary.sampleRate));
        } else {
            std::snprintf(line, sizeof line,
                          " The session's timecode rate %s is not a supported rate (%g to %g frames per second): "
                          "timecode was read at %g frames per second.",
                          rate.value.c_str(), kMinTimecodeRate, kMaxTimecodeRate,
                          static_cast<double>(summary.frameRate));
        }
        text += line;
    }
    const int32_t others = summary.refusedRates - static_cast<int32_t>(refused.size());
    if (others > 0) {
        std::snprintf(line, sizeof line, " %d more rate line%s refused.", others, others == 1 ? " was" : "s were");
        text += line;
    }
    return text;
}

// Splits the line at its tabs into trimmed fields.
void SplitRow(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(Trim(line.substr(start, tab == std::string_view::npos ? tab : tab - start)));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
}

void ReadRow(std::string_view line, ListingState& state, std::vector<ImportedMarker>& markers,
             std::vector<ImportedScene>* scenes, const RecipeNames& recipes) {
    std::vector<std::string_view>& fields = state.fields;
    SplitRow(line, fields);
    const MarkerColumns& columns = state.columns;
    if (fields.size() < 5 || columns.name >= fields.size()) return;
    const std::string_view name = fields[columns.name];
    if (name.empty()) return;
    const auto field = [&](size_t column) { return column < fields.size() ? fields[column] : std::string_view(); };
    const std::string_view location = field(columns.location);
    const std::string_view reference = field(columns.reference);
    const std::string_view comment = field(columns.comment);

    // The time reference counts samples from the session's start; a marker in ticks (on the musical
    // ruler) carries no sample count, so its time comes from the location. The location is timecode on
    // the session's clock: the session start is taken off so that both readings agree.
    double time = 0.0;
    int64_t samples = 0;
    const char* referenceEnd = reference.data() + reference.size();
    const auto parsed = std::from_chars(reference.data(), referenceEnd, samples);
    const bool ticks = EqualsLower(field(columns.units), "ticks");
    if (!ticks && !reference.empty() && parsed.ec == std::errc() && parsed.ptr == referenceEnd &&
        state.sampleRate >= 1) {
        time = static_cast<double>(samples) / static_cast<double>(state.sampleRate);
    } else if (TimecodeSeconds(location, state.fps, &time)) {
        time = std::max(0.0, time - state.startSeconds);
    } else {
        time = 0.0;
    }

    std::string& keywords = state.keywords;
    const size_t comma = name.find(',');
    if (scenes && EqualsLower(Trim(name.substr(0, comma)), "scene")) {
        ImportedScene& scene = scenes->emplace_back();
        scene.time = static_cast<float>(time);
        keywords.clear();
        size_t part = 0;
        for (size_t start = 0;; ++part) {
            const size_t next = name.find(',', start);
            const std::string_view text =
                Trim(name.substr(start, next == std::string_view::npos ? next : next - start));
            if (part == 1) scene.name.Set(text);
            if (part >= 2) AppendWord(keywords, text);
            if (next == std::string_view::npos) break;
            start = next + 1;
        }
        AppendWord(keywords, comment);
        scene.keywords.Set(keywords);
        return;
    }
    ImportedMarker& marker = markers.emplace_back();
    ParseSpec(name, recipes, marker, keywords);
    AppendWord(keywords, comment);
    marker.keywords.Set(keywords);
    marker.time = static_cast<float>(time);
    marker.accepted = 1;
    marker.name.Set(name);
}

// The file's bytes in `buffer` (not zero-filled first); false when the file cannot be opened.
bool ReadWholeFile(const std::string& path, std::unique_ptr<char[]>& buffer, size_t* size) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    file.seekg(0, std::ios::end);
    const std::streamoff length = file.tellg();
    file.seekg(0, std::ios::beg);
    *size = 0;
    if (length > 0) {
        buffer.reset(new char[static_cast<size_t>(length)]);
        file.read(buffer.get(), length);
        *size = static_cast<size_t>(std::max<std::streamsize>(0, file.gcount()));
    }
    return true;
}

// The lines of the text; CR, LF and CR LF all end a line. The next CR and the next LF are each searched
// for once and kept until the reading passes them, so a file with one kind of line end is scanned once.
struct LineReader {
    std::string_view text;
    size_t at = 0;
    size_t nextLf = 0;
    size_t nextCr = 0;
    bool started = false;

    // The next line, without its end; false at the end of the text.
    bool Next(std::string_view* line) {
        if (at >= text.size()) return false;
        if (!started || nextLf < at) nextLf = Find('\n');
        if (!started || nextCr < at) nextCr = Find('\r');
        started = true;
        const size_t end = std::min(nextLf, nextCr);
        *line = text.substr(at, end - at);
        at = end;
        if (at < text.size() && text[at] == '\r') ++at;
        if (at < text.size() && text[at] == '\n') ++at;
        return true;
    }

private:
    size_t Find(char c) const {
        const void* found = std::memchr(text.data() + at, c, text.size() - at);
        return found ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : text.size();
    }
};

// An upper bound of the rows from `at` on: one per line end (LF, else CR).
size_t LineCount(std::string_view text, size_t at) {
    const std::string_view rest = text.substr(at);
    const auto lf = static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n'));
    return (lf > 0 ? lf : static_cast<size_t>(std::count(rest.begin(), rest.end(), '\r'))) + 1;
}

}  // namespace

std::string TrimMarkerField(const std::string& text) { return std::string(Trim(text)); }

std::string LowerMarkerText(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = LowerAscii(c);
    return lower;
}

void ParseMarkerSpec(const std::string& text, const std::vector<std::string>& recipeNames, ImportedMarker& marker) {
    const RecipeNames recipes(recipeNames);
    std::string keywords;
    marker.presetName.Clear();
    ParseSpec(text, recipes, marker, keywords);
    marker.keywords.Set(keywords);
}

SessionTextImportSummary ImportProToolsSessionText(const std::string& path, float defaultFps,
                                                   std::vector<ImportedMarker>& markers,
                                                   std::vector<ImportedScene>* scenes,
                                                   const std::vector<std::string>& recipeNames) {
    SessionTextImportSummary summary;
    summary.frameRate = defaultFps;
    markers.clear();
    if (scenes) scenes->clear();
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    if (!ReadWholeFile(path, bytes, &size)) {
        summary.text = SummaryText(summary, {});
        return summary;
    }
    summary.read = true;
    std::string converted;
    const std::string_view text = AsUtf8(std::string_view(bytes.get(), size), converted);

    const RecipeNames recipes(recipeNames);
    ListingState state;
    state.fps = defaultFps;
    state.keywords.reserve(256);
    bool inSection = false;
    bool headerSeen = false;
    LineReader lines{text};
    std::string_view line;
    while (lines.Next(&line)) {
        // A listing row begins with the marker's number; titles and headers never do.
        if (inSection && headerSeen && !line.empty() && line[0] >= '0' && line[0] <= '9') {
            ReadRow(line, state, markers, scenes, recipes);
            continue;
        }

        if (!inSection) {
            if (line.find("SAMPLE RATE:") != std::string_view::npos) {
                ReadSampleRate(line.substr(line.find(':') + 1), state);
            }
            if (const size_t start = line.find("SESSION START TIMECODE:"); start != std::string_view::npos) {
                state.startTimecode = Trim(line.substr(start + std::strlen("SESSION START TIMECODE:")));
            }
            if (line.find("TIMECODE FORMAT:") != std::string_view::npos) {
                ReadTimecodeRate(line.substr(line.find(':') + 1), state);
            }
        }
        if (line.find("M A R K E R S  L I S T I N G") != std::string_view::npos ||
            line.find("MARKERS LISTING") != std::string_view::npos) {
            // The header lines come before the listing: the session start is read at the final rate.
            if (!inSection) {
                double start = 0.0;
                if (!state.startTimecode.empty() && TimecodeSeconds(state.startTimecode, state.fps, &start)) {
                    state.startSeconds = start;
                }
                markers.reserve(LineCount(text, lines.at));
            }
            inSection = true;
            headerSeen = false;
            continue;
        }
        if (!inSection) continue;
        if (!Blank(line) && EndsListing(line)) break;
        if (!headerSeen) {
            if (line.find('#') != std::string_view::npos && line.find("LOCATION") != std::string_view::npos) {
                headerSeen = true;
                state.columns = ColumnsFromHeader(line);
            }
            continue;
        }
        ReadRow(line, state, markers, scenes, recipes);
    }
    // The room reserved for every line after the listing's title is given back when most of it went to
    // other listings.
    if (markers.capacity() > 2 * markers.size() + 64) markers.shrink_to_fit();

    summary.markers = static_cast<int32_t>(markers.size());
    summary.scenes = scenes ? static_cast<int32_t>(scenes->size()) : 0;
    summary.sampleRate = state.sampleRate;
    summary.frameRate = state.fps;
    summary.refusedRates = state.refusedCount;
    summary.text = SummaryText(summary, state.refused);
    return summary;
}
