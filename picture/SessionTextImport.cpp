#include "picture/SessionTextImport.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace {

std::vector<std::string> Split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    std::string current;
    for (const char c : text) {
        if (std::string_view(separators).find(c) != std::string_view::npos) {
            parts.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(std::move(current));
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

// Time from the location "hh:mm:ss:ff" (frames optional); false with fewer than three integers.
bool LocationSeconds(const std::string& location, float fps, double* seconds) {
    int64_t values[4] = {0, 0, 0, 0};
    int32_t count = 0;
    const char* p = location.data();
    const char* end = p + location.size();
    while (count < 4 && p < end) {
        int64_t value = 0;
        const auto result = std::from_chars(p, end, value);
        if (result.ec != std::errc()) break;
        values[count++] = value;
        p = result.ptr;
        if (p >= end || *p != ':') break;
        ++p;
    }
    if (count < 3) return false;
    const double rate = fps > 0.0f ? fps : 25.0f;
    *seconds = static_cast<double>(values[0]) * 3600.0 + static_cast<double>(values[1]) * 60.0 +
               static_cast<double>(values[2]) + (count >= 4 ? static_cast<double>(values[3]) / rate : 0.0);
    return true;
}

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

void ParseMarkerSpec(const std::string& text, const std::vector<std::string>& recipeNames, ImportedMarker& marker) {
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
    for (const std::string& recipe : recipeNames) {
        if (LowerMarkerText(recipe) != lowerHead) continue;
        marker.presetName.Set(recipe);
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

void ImportProToolsSessionText(const std::string& path, float defaultFps, std::vector<ImportedMarker>& markers,
                               std::vector<ImportedScene>* scenes, const std::vector<std::string>& recipeNames) {
    markers.clear();
    if (scenes) scenes->clear();
    std::ifstream file(path, std::ios::binary);
    if (!file) return;

    int64_t sampleRate = 48000;
    float fps = defaultFps;
    bool inSection = false;
    bool headerSeen = false;
    std::string line;
    while (std::getline(file, line)) {
        if (line.find("SAMPLE RATE:") != std::string::npos) {
            double value = 0.0;
            if (ParseLeadingNumber(line.substr(line.find(':') + 1), &value) && value > 0.0) {
                sampleRate = static_cast<int64_t>(value);
            }
        }
        if (line.find("TIMECODE FORMAT:") != std::string::npos) {
            double value = 0.0;
            if (ParseLeadingNumber(line.substr(line.find(':') + 1), &value) && value > 0.0) {
                fps = static_cast<float>(value);
            }
        }
        if (line.find("M A R K E R S  L I S T I N G") != std::string::npos ||
            line.find("MARKERS LISTING") != std::string::npos) {
            inSection = true;
            headerSeen = false;
            continue;
        }
        if (!inSection) continue;
        if (!TrimMarkerField(line).empty() &&
            (line.find("T R A C K") != std::string::npos || line.find("P L U G-I N S") != std::string::npos ||
             line.find("O N L I N E") != std::string::npos)) {
            return;
        }
        if (!headerSeen) {
            if (line.find('#') != std::string::npos && line.find("LOCATION") != std::string::npos) headerSeen = true;
            continue;
        }

        std::vector<std::string> fields = Split(line, "\t");
        for (std::string& field : fields) field = TrimMarkerField(field);
        if (fields.size() < 5) continue;
        const std::string& location = fields[1];
        const std::string& reference = fields[2];
        const std::string& name = fields[4];
        const std::string comment = fields.size() >= 8 ? fields[7] : std::string();
        if (name.empty()) continue;

        double time = 0.0;
        int64_t samples = 0;
        const auto parsed = std::from_chars(reference.data(), reference.data() + reference.size(), samples);
        if (!reference.empty() && parsed.ec == std::errc() && parsed.ptr == reference.data() + reference.size() &&
            sampleRate >= 1) {
            time = static_cast<double>(samples) / static_cast<double>(sampleRate);
        } else if (!LocationSeconds(location, fps, &time)) {
            time = 0.0;
        }

        std::vector<std::string> parts = Split(name, ",");
        for (std::string& part : parts) part = TrimMarkerField(part);
        if (scenes && LowerMarkerText(parts[0]) == "scene") {
            ImportedScene scene;
            scene.time = static_cast<float>(time);
            if (parts.size() > 1) scene.name.Set(parts[1]);
            std::string keywords;
            for (size_t i = 2; i < parts.size(); ++i) AppendWord(keywords, parts[i]);
            AppendWord(keywords, comment);
            scene.keywords.Set(keywords);
            scenes->push_back(scene);
            continue;
        }
        ImportedMarker marker;
        ParseMarkerSpec(name, recipeNames, marker);
        marker.time = static_cast<float>(time);
        marker.accepted = 1;
        marker.name.Set(name);
        if (!comment.empty()) {
            std::string keywords(marker.keywords.view());
            AppendWord(keywords, comment);
            marker.keywords.Set(keywords);
        }
        markers.push_back(marker);
    }
}
