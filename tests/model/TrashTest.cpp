// Moving files to the desktop's trash: the home trash's layout, links and files that are gone, trashes
// that cannot take a file (which then stays), a file system without a trash, a full disk, the info
// temporaries a kill left, and a top folder's shared trash.

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/Trash.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// XDG_DATA_HOME inside a temporary folder for the life of the object.
class TrashHome {
public:
    TrashHome() {
        if (const char* value = getenv("XDG_DATA_HOME")) saved_ = value;
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }
    ~TrashHome() {
        if (saved_.empty()) {
            unsetenv("XDG_DATA_HOME");
        } else {
            setenv("XDG_DATA_HOME", saved_.c_str(), 1);
        }
    }
    TrashHome(const TrashHome&) = delete;
    TrashHome& operator=(const TrashHome&) = delete;

    const TempDir& dir() const { return dir_; }
    std::string Trash() const { return dir_ / "data/Trash"; }

private:
    TempDir dir_;
    std::string saved_;
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The pid of a process that has ended.
pid_t EndedPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

}  // namespace

TEST(Trash, TheHomeTrashFollowsTheDataFolder) {
    TrashHome home;
    EXPECT_EQ(HomeTrashFolder(), home.Trash());
}

TEST(Trash, ALinkGoesItselfAndItsTargetStays) {
    TrashHome home;
    const std::string target = home.dir().Write("target.txt", "kept");
    const std::string link = home.dir() / "link";
    fs::create_symlink(target, link);
    const TrashResult result = MoveToTrash(link);
    ASSERT_EQ(result.outcome, TrashOutcome::Trashed) << result.error;
    EXPECT_EQ(result.trashedPath, home.Trash() + "/files/link");
    EXPECT_TRUE(fs::is_symlink(result.trashedPath));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::exists(home.Trash() + "/info/link.trashinfo"));
    // Trash folders are the user's alone.
    EXPECT_EQ(fs::status(home.Trash()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(Trash, AFileThatIsGoneLeavesNoInfoFile) {
    TrashHome home;
    const TrashResult result = MoveToTrash(home.dir() / "absent.txt");
    EXPECT_EQ(result.outcome, TrashOutcome::Gone);
    EXPECT_TRUE(!fs::exists(home.Trash() + "/info") || fs::is_empty(home.Trash() + "/info"));
}

// A file already in files/ without its info file (left by another program) keeps its name.
TEST(Trash, ANameTakenInFilesIsNotReused) {
    TrashHome home;
    home.dir().Write("data/Trash/files/take.wav", "older");
    const std::string file = home.dir().Write("take.wav", "newer");
    const TrashResult result = MoveToTrash(file);
    ASSERT_EQ(result.outcome, TrashOutcome::Trashed) << result.error;
    EXPECT_EQ(result.trashedPath, home.Trash() + "/files/take.wav.2");
    EXPECT_FALSE(fs::exists(home.Trash() + "/info/take.wav.trashinfo"));
    EXPECT_TRUE(fs::exists(home.Trash() + "/info/take.wav.2.trashinfo"));
    std::ifstream older(home.Trash() + "/files/take.wav");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "older");
}

// A trash that is there but cannot take the file leaves the file where it was and says why; nothing is
// removed for good, and no info file of the attempt is left.
TEST(Trash, ATrashThatCannotTakeTheFileKeepsItAndSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(const TrashHome&)> prepare;
        std::string reason;  // the end of the reason; the folder's path comes before it
    };
    const auto linkAt = [](const char* relative) {
        return [relative](const TrashHome& home) {
            fs::create_directories(home.dir() / "elsewhere");
            fs::create_directories(fs::path(home.Trash() + "/" + relative).parent_path());
            fs::create_symlink(home.dir() / "elsewhere", home.Trash() + "/" + relative);
        };
    };
    const std::vector<Case> cases = {
        {"a link at Trash", [](const TrashHome& home) {
             fs::create_directories(home.dir() / "elsewhere");
             fs::create_directories(home.dir() / "data");
             fs::create_symlink(home.dir() / "elsewhere", home.Trash());
         }, "Trash is a link, not a folder"},
        {"a link at Trash/files", linkAt("files"), "Trash/files is a link, not a folder"},
        {"a link at Trash/info", linkAt("info"), "Trash/info is a link, not a folder"},
        {"a file at Trash/info", [](const TrashHome& home) { home.dir().Write("data/Trash/info", "a file"); },
         "Trash/info is not a folder"},
        {"every name taken", [](const TrashHome& home) {
             home.dir().Write("data/Trash/info/Door slam.qvrecipe.trashinfo", "taken");
             for (int n = 2; n <= 1000; ++n) {
                 home.dir().Write("data/Trash/info/Door slam.qvrecipe." + std::to_string(n) + ".trashinfo", "taken");
             }
         }, "every name for it in the trash is taken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrashHome home;
        const std::string file = home.dir().Write("Recipes/Door slam.qvrecipe", R"({"name": "Door slam"})");
        c.prepare(home);
        const std::vector<std::string> before = Entries(home.dir() / "elsewhere");
        const TrashResult result = MoveToTrash(file);
        EXPECT_EQ(result.outcome, TrashOutcome::Failed);
        EXPECT_TRUE(result.error.ends_with(c.reason)) << result.error;
        EXPECT_EQ(ReadText(file), R"({"name": "Door slam"})") << "the file stays";
        EXPECT_EQ(Entries(home.dir() / "elsewhere"), before) << "nothing went through the link";
        EXPECT_TRUE(result.trashedPath.empty());
    }
}

// Where no trash can be had (none on the file system and none can be made) nothing is removed: only a
// deletion for good, which the user agrees to, removes the file.
TEST(Trash, WithoutATrashTheFileStaysUntilItIsDeletedForGood) {
    TrashHome home;
    home.dir().Write("blocker", "a file where the data folder would be");
    setenv("XDG_DATA_HOME", (home.dir() / "blocker/share").c_str(), 1);
    const std::string file = home.dir().Write("take.wav", "sound");
    const TrashResult kept = MoveToTrash(file);
    EXPECT_EQ(kept.outcome, TrashOutcome::NoTrash);
    EXPECT_EQ(ReadText(file), "sound");

    const TrashResult deleted = DeleteForGood(file);
    EXPECT_EQ(deleted.outcome, TrashOutcome::Deleted);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(DeleteForGood(file).outcome, TrashOutcome::Gone);
    fs::create_directories(home.dir() / "folder");
    const TrashResult refused = DeleteForGood(home.dir() / "folder");
    EXPECT_EQ(refused.outcome, TrashOutcome::Failed);
    EXPECT_FALSE(refused.error.empty());
    EXPECT_TRUE(fs::is_directory(home.dir() / "folder"));
}

// On a full disk the file stays and the reason says so, whether the trash was there already or was yet
// to be made: a full disk never counts as having no trash.
TEST(Trash, OnAFullDiskTheFileStaysAndTheReasonSaysSo) {
    TempDir dir;
    const std::string disk = dir / "disk";
    fs::create_directories(disk);
    for (const bool trashMadeFirst : {true, false}) {
        SCOPED_TRACE(trashMadeFirst ? "the trash was there" : "no trash yet");
        const SmallDiskRun run = RunOnSmallDisk(disk, "256k", [&disk, trashMadeFirst] {
            setenv("XDG_DATA_HOME", (disk + "/data").c_str(), 1);
            std::ofstream(disk + "/first.wav") << "first";
            std::ofstream(disk + "/Door slam.qvrecipe") << "recipe";
            if (trashMadeFirst && MoveToTrash(disk + "/first.wav").outcome != TrashOutcome::Trashed) return std::string("no first");
            if (!FillDisk(disk + "/filler")) return std::string("not full");
            const TrashResult result = MoveToTrash(disk + "/Door slam.qvrecipe");
            std::string info;
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(disk + "/data/Trash/info", ignored)) {
                info += entry.path().filename().string() + ";";
            }
            return std::to_string(static_cast<int>(result.outcome)) + "|" + result.error + "|" +
                   ReadText(disk + "/Door slam.qvrecipe") + "|" + info;
        });
        if (!run.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
        const std::string expectedInfo = trashMadeFirst ? "first.wav.trashinfo;" : "";
        EXPECT_EQ(run.report, std::to_string(static_cast<int>(TrashOutcome::Failed)) +
                                  "|no space left on the device|recipe|" + expectedInfo);
    }
}

// Info files are written beside their names first; a kill between the two leaves the temporary. The
// next move sweeps those of processes that have ended, and nothing else: not a running process's, not a
// link named like one (nor its target), not a folder.
TEST(Trash, InfoTemporariesLeftByAKillAreSwept) {
    TrashHome home;
    const std::string info = home.Trash() + "/info";
    fs::create_directories(info);
    fs::create_directories(home.Trash() + "/files");
    const std::string ended = std::to_string(EndedPid());
    const std::string running = std::to_string(getpid());
    home.dir().Write("data/Trash/info/a.wav.trashinfo.tmp." + ended + ".77", "[Trash Info]\nPath=");
    home.dir().Write("data/Trash/info/b.wav.trashinfo.tmp." + ended + ".78.2", "[Trash");
    home.dir().Write("data/Trash/info/c.wav.trashinfo.tmp." + running + ".79", "in work");
    const std::string target = home.dir().Write("target.txt", "kept");
    fs::create_symlink(target, info + "/d.wav.trashinfo.tmp." + ended + ".80");
    fs::create_directories(info + "/e.wav.trashinfo.tmp." + ended + ".81");
    home.dir().Write("data/Trash/info/notes.txt.tmp." + ended + ".82", "not an info file");

    const std::string file = home.dir().Write("take.wav", "sound");
    ASSERT_EQ(MoveToTrash(file).outcome, TrashOutcome::Trashed);
    EXPECT_EQ(Entries(info), (std::vector<std::string>{"c.wav.trashinfo.tmp." + running + ".79",
                                                       "d.wav.trashinfo.tmp." + ended + ".80",
                                                       "e.wav.trashinfo.tmp." + ended + ".81",
                                                       "notes.txt.tmp." + ended + ".82", "take.wav.trashinfo"}));
    EXPECT_EQ(ReadText(target), "kept");
}

// A file on another file system than the home trash goes to its top folder's trash: ".Trash/<uid>" only
// when ".Trash" is sticky and not a link and "<uid>" is the user's own folder (owner, not a link, mode
// 0700); else ".Trash-<uid>". Run on a tmpfs mounted in a child, which is a top folder of its own.
TEST(Trash, ATopFoldersSharedTrashIsUsedOnlyWhenItIsTheUsersOwn) {
    struct Case {
        const char* name;
        std::function<void(const std::string& shared, const std::string& mine, const std::string& outside)> prepare;
        bool sharedUsed;
    };
    const std::vector<Case> cases = {
        {"the user's own", [](const std::string&, const std::string& mine, const std::string&) {
             mkdir(mine.c_str(), 0700);
         }, true},
        {"made when absent", [](const std::string&, const std::string&, const std::string&) {}, true},
        {"another user's", [](const std::string&, const std::string& mine, const std::string&) {
             mkdir(mine.c_str(), 0700);
             if (chown(mine.c_str(), getuid() + 4242, static_cast<gid_t>(-1)) != 0) std::abort();
         }, false},
        {"open to others", [](const std::string&, const std::string& mine, const std::string&) {
             mkdir(mine.c_str(), 0700);
             chmod(mine.c_str(), 0755);
         }, false},
        {"a link to the user's own folder", [](const std::string&, const std::string& mine, const std::string& outside) {
             mkdir(outside.c_str(), 0700);
             if (symlink(outside.c_str(), mine.c_str()) != 0) std::abort();
         }, false},
        {".Trash not sticky", [](const std::string& shared, const std::string& mine, const std::string&) {
             chmod(shared.c_str(), 0777);
             mkdir(mine.c_str(), 0700);
         }, false},
    };
    TempDir dir;
    const std::string disk = dir / "disk";
    fs::create_directories(disk);
    const std::string uid = std::to_string(getuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SmallDiskRun run = RunOnSmallDisk(disk, "1m", [&] {
            setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);  // the home trash is on another file system
            const std::string shared = disk + "/.Trash";
            mkdir(shared.c_str(), 0700);
            chmod(shared.c_str(), 01777);
            c.prepare(shared, shared + "/" + uid, disk + "/outside");
            fs::create_directories(disk + "/Sounds");
            std::ofstream(disk + "/Sounds/take.wav") << "sound";
            const TrashResult result = MoveToTrash(disk + "/Sounds/take.wav");
            const std::string where = result.trashedPath.starts_with(disk) ? result.trashedPath.substr(disk.size())
                                                                            : result.trashedPath;
            const std::string infoFolder = fs::path(result.trashedPath).parent_path().parent_path().string() + "/info";
            return where + "|" + ReadText(infoFolder + "/take.wav.trashinfo").substr(0, 33) + "|" +
                   std::to_string(Entries(disk + "/outside").size());
        });
        if (!run.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
        const std::string where = c.sharedUsed ? "/.Trash/" + uid + "/files/take.wav" : "/.Trash-" + uid + "/files/take.wav";
        EXPECT_EQ(run.report, where + "|[Trash Info]\nPath=Sounds/take.wav|0");
    }
}
