#include "model/RecentProjects.h"

#include <cstdio>
#include <map>

#include "app/AppState.h"
#include "model/AppFolders.h"
#include "model/Json.h"

bool IsValidRecentProjectPath(std::string_view path) {
    if (path.empty()) return false;
    bool slash = false;
    for (const char c : path) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 32 && byte != '\t') return false;
        if (c == '/' || c == '\\') slash = true;
    }
    return slash;
}

void AddRecentProject(AppState& app, const std::string& path) {
    const std::string copy = path;  // the path may be an entry of the list itself
    if (!IsValidRecentProjectPath(copy)) return;
    std::vector<std::string>& list = app.recentProjects;
    std::erase(list, copy);
    list.insert(list.begin(), copy);
    if (list.size() > kMaxRecentProjects) list.resize(kMaxRecentProjects);
}

namespace {

constexpr size_t kFirstReadBytes = 16 * 1024;
// A description never needs more; a larger head is not a file this program wrote.
constexpr size_t kMaxHeadBytes = 64u * 1024 * 1024;

enum class Scan { Found, Absent, NeedMore };

const char* SkipSpace(const char* p, const char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
}

// Past the end of the string that starts at `p` (a quote), or null when the buffer ends inside it.
const char* SkipString(const char* p, const char* end) {
    for (++p; p < end; ++p) {
        if (*p == '\\') {
            ++p;
            continue;
        }
        if (*p == '"') return p + 1;
    }
    return nullptr;
}

// Past the end of the value at `p`, or null when the buffer ends inside it.
const char* SkipValue(const char* p, const char* end) {
    if (p >= end) return nullptr;
    if (*p == '"') return SkipString(p, end);
    if (*p == '{' || *p == '[') {
        int depth = 0;
        while (p < end) {
            if (*p == '"') {
                p = SkipString(p, end);
                if (!p) return nullptr;
                continue;
            }
            if (*p == '{' || *p == '[') ++depth;
            if (*p == '}' || *p == ']') {
                if (--depth == 0) return p + 1;
            }
            ++p;
        }
        return nullptr;
    }
    while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') ++p;
    return p < end ? p : nullptr;
}

// Walks the top-level members of the object at the start of `head`. `complete`: the head is the whole file.
Scan ScanForDescription(std::string_view head, bool complete, std::string* description) {
    const char* p = head.data();
    const char* end = head.data() + head.size();
    const Scan truncated = complete ? Scan::Absent : Scan::NeedMore;
    p = SkipSpace(p, end);
    if (p >= end) return truncated;
    if (*p != '{') return Scan::Absent;
    ++p;
    for (;;) {
        p = SkipSpace(p, end);
        if (p >= end) return truncated;
        if (*p == '}' || *p != '"') return Scan::Absent;
        const char* keyEnd = SkipString(p, end);
        if (!keyEnd) return truncated;
        JsonCursor cursor{p, keyEnd, 0};
        const std::string key = JsonParseString(cursor);
        p = SkipSpace(keyEnd, end);
        if (p >= end) return truncated;
        if (*p != ':') return Scan::Absent;
        p = SkipSpace(p + 1, end);
        // The writer puts the description before the event, layer and shape arrays; a reader that met
        // them has passed the place where it would be.
        if (key == "events" || key == "results" || key == "userShapes") return Scan::Absent;
        const char* valueEnd = SkipValue(p, end);
        if (!valueEnd) return truncated;
        if (key == "projectDescription") {
            if (*p == '"') {
                JsonCursor value{p, valueEnd, 0};
                *description = JsonParseString(value);
            }
            return Scan::Found;
        }
        p = SkipSpace(valueEnd, end);
        if (p >= end) return truncated;
        if (*p == ',') {
            ++p;
            continue;
        }
        return Scan::Absent;
    }
}

}  // namespace

std::string ReadProjectDescriptionFromFile(const std::string& path, size_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (!FileIsReadable(path)) return {};
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return {};
    std::string head;
    size_t want = kFirstReadBytes;
    std::string description;
    bool eof = false;
    for (;;) {
        const size_t before = head.size();
        head.resize(want);
        const size_t got = std::fread(head.data() + before, 1, want - before, file);
        head.resize(before + got);
        if (got < want - before) eof = true;
        const Scan scan = ScanForDescription(head, eof, &description);
        if (scan != Scan::NeedMore || eof || want >= kMaxHeadBytes) break;
        want *= 2;
    }
    std::fclose(file);
    if (bytesRead) *bytesRead = head.size();
    return description;
}

const std::string& ReadProjectDescriptionCached(const std::string& path) {
    static std::map<std::string, std::string> cache;
    const auto found = cache.find(path);
    if (found != cache.end()) return found->second;
    // The entry exists before the read, so that each path is read at most once per run.
    std::string& entry = cache[path];
    entry = ReadProjectDescriptionFromFile(path);
    return entry;
}
