#include "model/AudioCollection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "library/AudioFiles.h"
#include "library/FileIdentity.h"
#include "model/AppFolders.h"
#include "model/FixedText.h"
#include "model/Project.h"
#include "model/TextHelpers.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMaxNameNumber = 9999;  // boom_9999.wav; beyond that the source is left uncollected

// The distinct source paths of the records, each with the distinct file ids the records give it. Views
// into the project, which stays as it is for the whole call: a large project names the same few sources
// from tens of thousands of layers, and none of those is copied or compared whole more than needed.
struct Source {
    std::string_view path;
    std::vector<std::string_view> ids;
};

class SourceList {
public:
    void Add(std::string_view path, std::string_view id) {
        if (path.empty()) {
            return;
        }
        const auto [found, isNew] = index_.try_emplace(path, sources_.size());
        if (isNew) {
            sources_.push_back(Source{path, {}});
        }
        std::vector<std::string_view>& ids = sources_[found->second].ids;
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(id);
        }
    }

    // The sources ordered byte-wise by path.
    std::vector<Source> Sorted() && {
        std::sort(sources_.begin(), sources_.end(),
                  [](const Source& a, const Source& b) { return a.path < b.path; });
        return std::move(sources_);
    }

private:
    std::unordered_map<std::string_view, size_t> index_;
    std::vector<Source> sources_;
};

void AddEventSources(SourceList& sources, const Event& root) {
    // Bounce sources nest to any depth; a stack instead of recursion keeps a deep file off the call stack.
    std::vector<const Event*> pending = {&root};
    while (!pending.empty()) {
        const Event& event = *pending.back();
        pending.pop_back();
        if (event.hasPins && !event.pinnedFile.empty()) {
            sources.Add(event.pinnedFile.view(), event.pinnedFileId);
        }
        for (size_t i = 0; i < event.pinnedFiles.size(); ++i) {
            sources.Add(event.pinnedFiles[i],
                        i < event.pinnedFileIds.size() ? std::string_view(event.pinnedFileIds[i]) : std::string_view());
        }
        for (const Event& source : event.bounceSource) {
            pending.push_back(&source);
        }
    }
}

std::vector<Source> GatherSources(const Project& project) {
    SourceList sources;
    for (const LayerResult& layer : project.results) {
        sources.Add(layer.filepath, layer.fileId);
        if (layer.procMode == 3) {
            for (const AlloySource* alloy : {&layer.alloyMid, &layer.alloyHigh, &layer.alloyEnv}) {
                sources.Add(alloy->filepath, alloy->fileId);
            }
        }
    }
    for (const Event& event : project.events) {
        AddEventSources(sources, event);
    }
    return std::move(sources).Sorted();
}

void ReportFailure(const std::string& path, const std::string& reason) {
    std::printf("[Project] Failed to collect %s: %s\n", PrintablePath(path).c_str(), reason.c_str());
    std::fflush(stdout);
}

// The canonical form of a path; for a path that does not (fully) exist, the existing part resolved and
// the rest normalised.
std::string CanonicalForm(const std::string& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    if (ec) {
        canonical = fs::absolute(path, ec).lexically_normal();
    }
    std::string text = canonical.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::string AbsoluteForm(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

// "<stem><ext>" for number 1, "<stem>_<number><ext>" after; the stem is shortened on a character
// boundary when the name would not fit in a file name.
std::string CandidateName(const std::string& stem, const std::string& extension, int number) {
    std::string suffix;
    if (number > 1) {
        suffix.push_back('_');
        suffix.append(std::to_string(number));
    }
    suffix.append(extension);
    std::string name = stem;
    if (suffix.size() < kMaxFileNameBytes) {
        name.resize(Utf8FitLength(name, kMaxFileNameBytes - suffix.size()));
    }
    name.append(suffix);
    return name;
}

// Copies the open source into a new file at `targetPath`; a file at that name is never replaced.
// Returns 0, EEXIST when something appeared at the name meanwhile (it is left alone), or the error.
int CopyToNewFile(int sourceFd, const std::string& targetPath) {
    if (lseek(sourceFd, 0, SEEK_SET) != 0) {
        return errno;
    }
    const auto copy = [sourceFd](int out) {
        std::vector<char> buffer(size_t{1} << 20);
        while (true) {
            const ssize_t got = read(sourceFd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            if (got == 0) {
                return 0;
            }
            const char* data = buffer.data();
            size_t left = static_cast<size_t>(got);
            while (left > 0) {
                const ssize_t put = write(out, data, left);
                if (put < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return errno;
                }
                if (put == 0) {
                    return ENOSPC;
                }
                data += put;
                left -= static_cast<size_t>(put);
            }
        }
    };
    // A failed flush of the folder after the copy is in place is no failure of the copy.
    const AtomicWriteResult result = CreateFileSafely(targetPath, PlaceMode::NeverReplace, copy);
    return result.Placed() ? 0 : result.error;
}

enum class Outcome { kCollected, kMissing, kNotSound, kRefused, kFailed };

struct SourceResult {
    Outcome outcome = Outcome::kFailed;
    std::string mapped;        // "Audio/..." when collected
    std::string registerPath;  // full path of the collected file
    uint64_t hash = 0;
    uint64_t size = 0;
    bool copied = false;
};

// Everything one call shares between its sources.
struct Collection {
    std::string audioFolder;     // where the copies go: the open "Audio" (OpenFolderPath); empty when refused
    std::string audioCanonical;  // canonical form, for the "already inside" test
    std::string audioAbsolute;   // absolute form, for the identities
    std::set<std::string> taken; // names below "Audio" given out by this call
    int folderError = 0;         // why "Audio" could not be opened; 0 when it is open
};

// The source is collected as `name` (below "Audio"): the name is taken for the rest of the call.
void MarkCollected(Collection& collection, SourceResult& result, const std::string& name) {
    collection.taken.insert(name);
    result.outcome = Outcome::kCollected;
    result.mapped = "Audio/";
    result.mapped.append(name);
    result.registerPath = collection.audioAbsolute + "/" + name;
}

SourceResult CollectOne(Collection& collection, const std::string& path) {
    SourceResult result;
    // Paths come from a project file, which anyone may have written; the reader keeps the ones it refused
    // as they were stored, and they are never looked up here either.
    if (HasControlBytes(path)) {
        ReportFailure(path, "the path holds control characters");
        result.outcome = Outcome::kRefused;
        return result;
    }
    if (path.front() != '/') {
        ReportFailure(path, "not a full path");
        result.outcome = Outcome::kRefused;
        return result;
    }
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0) {
        result.outcome = Outcome::kMissing;  // silent: the reader reports it as missing
        return result;
    }
    if (!S_ISREG(st.st_mode) || !IsAudioFileExtension(FileNameExtension(path))) {
        ReportFailure(path, "not a sound file");
        result.outcome = Outcome::kNotSound;
        return result;
    }
    // O_NONBLOCK: a FIFO put in the file's place must not hang the save.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        ReportFailure(path, SystemErrorText(errno));
        return result;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !SoundFileOpens(fd)) {
        ReportFailure(path, "not a sound file");
        result.outcome = Outcome::kNotSound;
        return result;
    }
    // From this descriptor, so the identity registered below describes exactly the bytes copied.
    if (!ComputeQuickFileHashFromFd(fd, &result.hash, &result.size)) {
        ReportFailure(path, "the file could not be read");
        return result;
    }

    // Already inside "Audio" (by whole path components of the canonical forms): map it in place.
    std::string below;
    if (PathLiesWithin(CanonicalForm(path), collection.audioCanonical, &below) && !below.empty()) {
        MarkCollected(collection, result, below);
        return result;
    }

    if (collection.audioFolder.empty()) {
        // "Audio" could not be had: nothing is copied. A link is said once for the whole call.
        if (collection.folderError != ELOOP) ReportFailure(path, SystemErrorText(collection.folderError));
        return result;
    }
    const std::string fileName = fs::path(path).filename().string();
    const std::string extension(FileNameExtension(fileName));
    const std::string stem = fileName.substr(0, fileName.size() - extension.size());
    int rechecks = 0;
    for (int number = 1; number <= kMaxNameNumber; ++number) {
        const std::string name = CandidateName(stem, extension, number);
        if (collection.taken.count(name) != 0) {
            continue;
        }
        const std::string target = collection.audioFolder + "/" + name;
        struct stat existing = {};
        if (lstat(target.c_str(), &existing) == 0) {
            // A name that holds anything but this very content is never overwritten: take the next one.
            uint64_t hash = 0;
            uint64_t size = 0;
            if (!S_ISREG(existing.st_mode) || static_cast<uint64_t>(existing.st_size) != result.size ||
                !ComputeQuickFileHash(target, &hash, &size) || hash != result.hash || size != result.size) {
                continue;
            }
        } else if (errno != ENOENT) {
            ReportFailure(path, SystemErrorText(errno));  // for example "Audio" cannot be searched
            return result;
        } else {
            const int error = CopyToNewFile(fd, target);
            if (error == EEXIST && rechecks++ < 3) {
                --number;  // someone else created the name meanwhile: look at it again
                continue;
            }
            if (error != 0) {
                ReportFailure(path, SystemErrorText(error));
                return result;
            }
            result.copied = true;
        }
        MarkCollected(collection, result, name);
        return result;
    }
    ReportFailure(path, "no free name in the Audio folder");
    return result;
}

}  // namespace

AudioCollectionReport CollectProjectAudio(CollectedPathMap& out, const Project& project, const std::string& folder,
                                          const std::string& /*videoPath*/, int folderFd,
                                          const std::function<bool()>& stop) {
    out.clear();
    AudioCollectionReport report;
    const std::vector<Source> sources = GatherSources(project);

    Collection collection;
    const std::string audioPath = folder.empty() ? std::string("Audio") : (fs::path(folder) / "Audio").string();
    // The folder of the file being written is taken as its path names it; "Audio" inside it is the
    // program's own and is never entered through a link.
    OpenFolderHandle opened;
    if (folderFd < 0) {
        const std::string at = folder.empty() ? std::string(".") : folder;
        std::error_code ec;
        fs::create_directories(at, ec);  // a failure shows up when it is opened
        opened = OpenFolderHandle(OpenFolderAt(at));
        folderFd = opened.fd();
    }
    const OpenFolderHandle audio(folderFd < 0 ? -1 : OpenSubfolderNoFollow(folderFd, "Audio"));
    if (audio.fd() < 0) {
        report.folderError = errno != 0 ? errno : ENOENT;
        collection.folderError = report.folderError;
        if (report.folderError == ELOOP) {
            std::printf("[Project] Sounds not collected into %s: %s\n", PrintablePath(audioPath).c_str(),
                        FolderOpenCause("Audio", report.folderError).c_str());
            std::fflush(stdout);
        }
    } else {
        collection.audioFolder = OpenFolderPath(audio.fd());
        // Copies a save cut short was still writing (the program killed part-way) would stay there for good.
        const int removed = RemoveAbandonedTempFilesIn(
            collection.audioFolder, [](std::string_view name) { return IsAudioFileExtension(FileNameExtension(name)); });
        if (removed > 0) {
            std::printf("[Project] Removed %d unfinished cop%s in %s left by a save that was cut short\n", removed,
                        removed == 1 ? "y" : "ies", PrintablePath(audioPath).c_str());
            std::fflush(stdout);
        }
    }
    // Sources already inside "Audio" keep their place there, also when it is a link: that writes nothing.
    collection.audioCanonical = CanonicalForm(audioPath);
    collection.audioAbsolute = AbsoluteForm(audioPath);

    out.reserve(sources.size());
    bool stopped = false;
    for (const Source& source : sources) {
        const std::string path(source.path);
        stopped = stopped || (stop && stop());
        if (stopped) {
            ++report.failed;
            out[path] = path;
            continue;
        }
        const SourceResult result = CollectOne(collection, path);
        switch (result.outcome) {
            case Outcome::kCollected:
                ++report.collected;
                report.copied += result.copied ? 1 : 0;
                out[path] = result.mapped;
                // Later lookups of these ids find the collected copy, also once the original is gone.
                for (const std::string_view id : source.ids) {
                    RegisterFileRef(GetFileIdentityCache(),
                                    FileRef{std::string(id), result.registerPath, result.hash, result.size});
                }
                continue;
            case Outcome::kMissing:
                ++report.missing;
                break;
            case Outcome::kNotSound:
                ++report.notSound;
                out[path] = path;
                break;
            case Outcome::kRefused:
                ++report.refused;
                out[path] = path;
                break;
            case Outcome::kFailed:
                ++report.failed;
                out[path] = path;
                break;
        }
    }
    return report;
}

std::string CollectedPathFor(const CollectedPathMap& map, const std::string& path) {
    if (path.empty()) {
        return {};
    }
    const auto found = map.find(path);
    return found == map.end() ? path : found->second;
}
