#include "picture/SessionTextImport.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace {

std::vector<std::string> Split(const std::string& text, const char* separators) {
    bool separator[256] = {};
    for (const char* c = separators; *c; ++c) separator[static_cast<unsigned char>(*c)] = true;
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (separator[static_cast<unsigned char>(text[i])]) {
            parts.emplace_back(text, start, i - start);
            start = i + 1;
        }
    }
    parts.emplace_back(text, start);
    return parts;
}

// Words separated by any of the separators; empty words are dropped.
std::vector<std::string> Words(const std::string& text, const char* separators) {
    std::vector<std::string> words;
    for (std::string& part : Split(text, separators)) {
        if (!part.empty()) words.push_back(std::move(part));
    }
    return words;
}

void AppendWord(std::string& text, const std::string& word) {
    if (word.empty()) return;
    if (!text.empty()) text.push_back(' ');
    text += word;
}

// A decimal number at the start of the text (after leading blanks), in the C locale.
bool ParseLeadingNumber(const std::string& text, double* value) {
    const std::string trimmed = TrimMarkerField(text);
    const char* first = trimmed.data();
    const char* last = first + trimmed.size();
    if (first != last && *first == '+') ++first;
    const auto result = std::from_chars(first, last, *value);
    return result.ec == std::errc();
}

bool RegisterWeight(const std::string& lower, float* weight) {
    static const std::pair<const char*, float> kRegisters[] = {
        {"sub", 0.1f}, {"low", 0.3f}, {"mid", 0.5f}, {"high", 0.7f}, {"air", 0.9f}};
    for (const auto& [word, value] : kRegisters) {
        if (lower == word) {
            *weight = value;
            return true;
        }
    }
    return false;
}

// A kind word; `kind` is set for "spot" and "bloom", the others are recognised without a kind.
bool KindWord(const std::string& lower, int32_t* kind) {
    if (lower == "spot") {
        *kind = 0;
        return true;
    }
    if (lower == "bloom") {
        *kind = 1;
        return true;
    }
    return lower == "contour" || lower == "fill" || lower == "scatter" || lower == "clip" || lower == "bed";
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

// Length of the well-formed UTF-8 sequence at `p` (1 to 4), or 0 when the bytes there do not form one
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < length) return 0;
    if (p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return length;
}

// The file's bytes as UTF-8 text: a leading byte-order mark is dropped, well-formed UTF-8 is kept, and
// every byte that is not part of a well-formed sequence is read as Latin-1 (the older workstation
// exports are Latin-1 or Mac Roman; their letters with accents land on the same or a close character).
void ToUtf8(std::string& text) {
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    const auto* p = begin;
    // Most files are ASCII or UTF-8 throughout: nothing is copied unless a stray byte turns up.
    while (p < end) {
        const size_t length = Utf8SequenceLength(p, end);
        if (length == 0) break;
        p += length;
    }
    if (p == end) return;
    std::string out(text.data(), static_cast<size_t>(p - begin));
    out.reserve(text.size() + 64);
    while (p < end) {
        const size_t length = Utf8SequenceLength(p, end);
        if (length > 0) {
            out.append(reinterpret_cast<const char*>(p), length);
            p += length;
            continue;
        }
        out.push_back(static_cast<char>(0xC0 | (*p >> 6)));
        out.push_back(static_cast<char>(0x80 | (*p & 0x3F)));
        ++p;
    }
    text = std::move(out);
}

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
MarkerColumns ColumnsFromHeader(const std::string& line) {
    constexpr size_t kAbsent = static_cast<size_t>(-1);
    MarkerColumns columns{kAbsent, kAbsent, kAbsent, kAbsent, kAbsent};
    const std::vector<std::string> names = Split(line, "\t");
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string name = TrimMarkerField(names[i]);
        if (name == "LOCATION") columns.location = i;
        else if (name == "TIME REFERENCE") columns.reference = i;
        else if (name == "UNITS") columns.units = i;
        else if (name == "NAME") columns.name = i;
        else if (name == "COMMENTS") columns.comment = i;
    }
    return columns.name == kAbsent ? MarkerColumns{} : columns;
}

bool EndsListing(std::string_view line) {
    static const char* const kTitles[] = {"T R A C K", "P L U G-I N S", "P L U G - I N S", "O N L I N E"};
    for (const char* title : kTitles) {
        if (line.find(title) != std::string_view::npos) return true;
    }
    return false;
}

bool Blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

std::string TrimMarkerField(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string TrimMarkerWord(const std::string& text) { return TrimMarkerField(text); }

std::string LowerMarkerText(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

namespace {

// ParseMarkerSpec with the recipe names already lower-cased (`lowered`, in the same order).
void ParseSpec(const std::string& text, const std::vector<std::string>& recipeNames,
               const std::vector<std::string>& lowered, ImportedMarker& marker) {
    marker.kind = 0;
    marker.weightCenter = 0.3f;
    marker.keywords.Clear();
    marker.presetName.Clear();
    const std::string s = TrimMarkerWord(text);
    if (s.empty()) return;
    std::string head = s;
    std::string tail;
    const size_t comma = s.find(',');
    if (comma != std::string::npos) {
        head = TrimMarkerWord(s.substr(0, comma));
        tail = TrimMarkerWord(s.substr(comma + 1));
    }
    const std::string lowerHead = LowerMarkerText(head);
    for (size_t r = 0; r < recipeNames.size(); ++r) {
        if (lowered[r] != lowerHead) continue;
        marker.presetName.Set(recipeNames[r]);
        if (tail.empty()) return;
        std::string keywords;
        bool registerFound = false;
        for (const std::string& word : Words(tail, " \t")) {
            if (!registerFound && RegisterWeight(LowerMarkerText(word), &marker.weightCenter)) {
                registerFound = true;
                continue;
            }
            AppendWord(keywords, word);
        }
        marker.keywords.Set(keywords);
        return;
    }
    std::string keywords;
    bool kindFound = false;
    bool registerFound = false;
    for (const std::string& word : Words(s, ", \t")) {
        const std::string lower = LowerMarkerText(word);
        if (!kindFound && KindWord(lower, &marker.kind)) {
            kindFound = true;
            continue;
        }
        if (!registerFound && RegisterWeight(lower, &marker.weightCenter)) {
            registerFound = true;
            continue;
        }
        AppendWord(keywords, word);
    }
    marker.keywords.Set(keywords);
}

// What the lines before the listing's rows set.
struct ListingState {
    int64_t sampleRate = 48000;
    float fps = 25.0f;
    std::string startTimecode;  // the session's start, read with the rate in force when a row needs it
    MarkerColumns columns;
};

// Splits the line at its tabs into trimmed fields; the list keeps its strings from row to row.
void SplitRow(const std::string& line, std::vector<std::string>& fields) {
    size_t count = 0;
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        const size_t stop = tab == std::string::npos ? line.size() : tab;
        size_t first = start;
        size_t last = stop;
        while (first < last && (line[first] == ' ' || line[first] == '\t' || line[first] == '\r' || line[first] == '\n')) ++first;
        while (last > first && (line[last - 1] == ' ' || line[last - 1] == '\r' || line[last - 1] == '\n')) --last;
        if (count == fields.size()) fields.emplace_back();
        fields[count].assign(line, first, last - first);
        ++count;
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    fields.resize(count);
}

void ReadRow(const std::string& line, const ListingState& state, std::vector<std::string>& fields,
             std::vector<ImportedMarker>& markers, std::vector<ImportedScene>* scenes,
             const std::vector<std::string>& recipeNames, const std::vector<std::string>& lowered) {
    SplitRow(line, fields);
    const MarkerColumns& columns = state.columns;
    if (fields.size() < 5 || columns.name >= fields.size()) return;
    const std::string& name = fields[columns.name];
    if (name.empty()) return;
    static const std::string kNone;
    const std::string& location = columns.location < fields.size() ? fields[columns.location] : kNone;
    const std::string& reference = columns.reference < fields.size() ? fields[columns.reference] : kNone;
    const std::string& units = columns.units < fields.size() ? fields[columns.units] : kNone;
    const std::string& comment = columns.comment < fields.size() ? fields[columns.comment] : kNone;

    // The time reference counts samples from the session's start; a marker in ticks (on the musical
    // ruler) carries no sample count, so its time comes from the location. The location is timecode on
    // the session's clock: the session start is taken off so that both readings agree.
    double time = 0.0;
    int64_t samples = 0;
    const auto parsed = std::from_chars(reference.data(), reference.data() + reference.size(), samples);
    const bool ticks = LowerMarkerText(units) == "ticks";
    if (!ticks && !reference.empty() && parsed.ec == std::errc() &&
        parsed.ptr == reference.data() + reference.size() && state.sampleRate >= 1) {
        time = static_cast<double>(samples) / static_cast<double>(state.sampleRate);
    } else if (TimecodeSeconds(location, state.fps, &time)) {
        double start = 0.0;
        if (!state.startTimecode.empty() && TimecodeSeconds(state.startTimecode, state.fps, &start)) time -= start;
        time = std::max(0.0, time);
    } else {
        time = 0.0;
    }

    const size_t comma = name.find(',');
    const std::string first = TrimMarkerField(comma == std::string::npos ? name : name.substr(0, comma));
    if (scenes && LowerMarkerText(first) == "scene") {
        std::vector<std::string> parts = Split(name, ",");
        for (std::string& part : parts) part = TrimMarkerField(part);
        ImportedScene scene;
        scene.time = static_cast<float>(time);
        if (parts.size() > 1) scene.name.Set(parts[1]);
        std::string keywords;
        for (size_t i = 2; i < parts.size(); ++i) AppendWord(keywords, parts[i]);
        AppendWord(keywords, comment);
        scene.keywords.Set(keywords);
        scenes->push_back(scene);
        return;
    }
    ImportedMarker& marker = markers.emplace_back();
    ParseSpec(name, recipeNames, lowered, marker);
    marker.time = static_cast<float>(time);
    marker.accepted = 1;
    marker.name.Set(name);
    if (!comment.empty()) {
        std::string keywords(marker.keywords.view());
        AppendWord(keywords, comment);
        marker.keywords.Set(keywords);
    }
}

}  // namespace

void ParseMarkerSpec(const std::string& text, const std::vector<std::string>& recipeNames, ImportedMarker& marker) {
    std::vector<std::string> lowered;
    lowered.reserve(recipeNames.size());
    for (const std::string& recipe : recipeNames) lowered.push_back(LowerMarkerText(recipe));
    ParseSpec(text, recipeNames, lowered, marker);
}

void ImportProToolsSessionText(const std::string& path, float defaultFps, std::vector<ImportedMarker>& markers,
                               std::vector<ImportedScene>* scenes, const std::vector<std::string>& recipeNames) {
    markers.clear();
    if (scenes) scenes->clear();
    std::ifstream file(path, std::ios::binary);
    if (!file) return;
    std::string text;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size > 0) {
        text.resize(static_cast<size_t>(size));
        file.read(text.data(), size);
        text.resize(static_cast<size_t>(std::max<std::streamsize>(0, file.gcount())));
    }
    ToUtf8(text);

    std::vector<std::string> lowered;
    lowered.reserve(recipeNames.size());
    for (const std::string& recipe : recipeNames) lowered.push_back(LowerMarkerText(recipe));
    ListingState state;
    state.fps = defaultFps;
    bool inSection = false;
    bool headerSeen = false;
    std::vector<std::string> fields;
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        // One line: CR, LF and CR LF all end it.
        size_t lineEnd = at;
        while (lineEnd < text.size() && text[lineEnd] != '\n' && text[lineEnd] != '\r') ++lineEnd;
        line.assign(text, at, lineEnd - at);
        at = lineEnd;
        if (at < text.size() && text[at] == '\r') ++at;
        if (at < text.size() && text[at] == '\n') ++at;
        // A listing row begins with the marker's number; titles and headers never do.
        if (inSection && headerSeen && !line.empty() && line[0] >= '0' && line[0] <= '9') {
            ReadRow(line, state, fields, markers, scenes, recipeNames, lowered);
            continue;
        }

        if (!inSection) {
            if (line.find("SAMPLE RATE:") != std::string::npos) {
                double value = 0.0;
                if (ParseLeadingNumber(line.substr(line.find(':') + 1), &value) && value > 0.0) {
                    state.sampleRate = static_cast<int64_t>(value);
                }
            }
            if (line.find("SESSION START TIMECODE:") != std::string::npos) {
                state.startTimecode = TrimMarkerField(line.substr(line.find("TIMECODE:") + 9));
            }
            if (line.find("TIMECODE FORMAT:") != std::string::npos) {
                double value = 0.0;
                if (ParseLeadingNumber(line.substr(line.find(':') + 1), &value) && value > 0.0) {
                    state.fps = static_cast<float>(value);
                }
            }
        }
        if (line.find("M A R K E R S  L I S T I N G") != std::string::npos ||
            line.find("MARKERS LISTING") != std::string::npos) {
            inSection = true;
            headerSeen = false;
            continue;
        }
        if (!inSection) continue;
        if (!Blank(line) && EndsListing(line)) return;
        if (!headerSeen) {
            if (line.find('#') != std::string::npos && line.find("LOCATION") != std::string::npos) {
                headerSeen = true;
                state.columns = ColumnsFromHeader(line);
            }
            continue;
        }
        ReadRow(line, state, fields, markers, scenes, recipeNames, lowered);
    }
}
