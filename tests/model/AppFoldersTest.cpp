/*
 * Checks the functions of AppFolders.h against a real file system: folders derived from HOME and
 * the XDG variables, backup and lock paths, atomic replacement, cleanup of leftover temporary
 * files and the making of folders. Tests that change the environment hold an EnvScope, and tests
 * that touch the disk work below a TempDir. Fixtures are written and read back with the plain
 * system-call helpers at the top, so a result is not judged by the code that produced it. Checks
 * that need missing privileges or a resource limit run in a forked child through RunInChild; the
 * child reports by exit code, because an expectation that fails there would not reach the parent.
 */
#include "model/AppFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ReadOnlyDisk.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;


// Sets or unsets the variables for one test and puts the old values back afterwards.
class EnvScope {
public:
    // Takes the snapshot in the order of kNames. An unset variable is stored as nullopt and an
    // empty one as "", so both come back as they were. The text is copied because a later setenv
    // may invalidate the pointer from getenv.
    EnvScope() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.push_back(value == nullptr ? std::nullopt : std::optional<std::string>(value));
        }
    }
    // Pairs saved_[i] with kNames[i]. Being a destructor, it also runs when a failed ASSERT
    // returns early from the test, so the next test does not inherit the changed values.
    ~EnvScope() {
        for (size_t i = 0; i < saved_.size(); ++i) {
            Set(kNames[i], saved_[i]);
        }
    }
    // A copy would put the old values back a second time, perhaps after another test had set its
    // own.
    EnvScope(const EnvScope&) = delete;
    EnvScope& operator=(const EnvScope&) = delete;

    // nullopt removes the variable while "" sets it to an empty value; several tables depend on
    // that difference. The 1 lets setenv overwrite an existing value. Nothing is recorded here, so
    // a name missing from kNames would not be restored.
    static void Set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

private:
    // The order must stay fixed during a scope's life because saved_ is matched by index. A
    // further variable changed by a test has to be added here.
    static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
    std::vector<std::optional<std::string>> saved_;
};

// Returns nullopt when the file cannot be opened or read, and an empty string for an empty file,
// so a comparison with "" does not pass for a missing file.
std::optional<std::string> ReadFile(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting if the path turns out to be a FIFO without a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // The loop ends with 0 at the end of the file and with -1 on an error; in the second case the
    // text read so far is dropped.
    return n == 0 ? std::optional<std::string>(text) : std::nullopt;
}

// Writes in place, unlike the functions under test: it truncates an existing file, follows links
// and makes no missing folders. A short write counts as failure, since there is one write call and
// no retry.
bool WriteFile(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that the descriptor is released even when the write has failed.
    return close(fd) == 0 && ok;
}

// Sorted because the iteration order of a directory is unspecified, and the tests compare whole
// lists. A folder that cannot be opened gives an empty list, so an empty result alone does not
// prove that the folder exists.
std::vector<std::string> ListFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// stat follows links, so a link to a folder counts as a folder; a path that cannot be examined
// does not.
bool IsFolder(const std::string& path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Builds the expected text from the errno value instead of spelling it out, so comparisons do not
// depend on the wording of the C library.
std::string ErrorText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Runs `body` in a forked child that has lost root's right to ignore file permissions (the tests may
// run as root), and returns its exit code; -1 when it did not exit normally.
int RunInChild(const std::function<int()>& body) {
    // Empties the stdio buffers before the fork. Otherwise the child would hold a copy of the
    // pending output, which could then appear twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A pid of 0 addresses the caller itself. Version 3 of the interface describes 64
        // capability bits in two 32-bit halves, hence the array of two below.
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) {
            _exit(100);
        }
        // cap / 32 picks the half and cap % 32 the bit: CAP_DAC_READ_SEARCH is 2, so bit 2 of
        // data[0] is cleared. Clearing the effective set is enough, as the kernel consults that
        // set in permission checks. Without root the bits are normally clear already, and the call
        // still succeeds.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            data[cap / 32].effective &= ~(1u << (cap % 32));
        }
        if (syscall(SYS_capset, &header, data) != 0) {
            _exit(101);
        }
        // _exit skips exit handlers and destructors, so the child neither destroys the parent's
        // objects, such as its TempDir, nor goes on running tests. An exit status keeps only 8
        // bits, so the body should return 0 to 255 and leave 100 and 101 to the capability errors.
        _exit(body());
    }
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    // A child killed by a signal ends up here too. -1 lies outside the range of exit codes, so it
    // cannot be mistaken for a result of the body.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// ---------------------------------------------------------------------------------------------------
// Folders from the environment

using MaybeText = std::optional<std::string>;

// XDG_DATA_HOME wins when it is absolute, even without HOME; otherwise an absolute HOME supplies
// .local/share, and if neither is usable the result is empty. Trailing slashes do not double up:
// "/d/share//" gives "/d/share/Quorvane".
TEST(AppFoldersTest, AppDataDirFollowsXdgDataHomeThenHome) {
    EnvScope env;
    const struct {
        MaybeText home, dataHome;
        std::string expected;
    } cases[] = {
        {"/h/u", "/d/share", "/d/share/Quorvane"},
        {"/h/u", std::nullopt, "/h/u/.local/share/Quorvane"},
        {"/h/u", "", "/h/u/.local/share/Quorvane"},           // empty counts as unset
        {"/h/u", "rel/share", "/h/u/.local/share/Quorvane"},  // a relative value is not used
        {"/h/u/", "/d/share//", "/d/share/Quorvane"},
        {std::nullopt, "/d/share", "/d/share/Quorvane"},
        {std::nullopt, std::nullopt, ""},
        {"", std::nullopt, ""},
        {"relative/home", std::nullopt, ""},
    };
    // Both variables are set anew for each row, so no row sees a value from the one before.
    for (const auto& c : cases) {
        EnvScope::Set("HOME", c.home);
        EnvScope::Set("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(GetAppDataDir(), c.expected) << c.home.value_or("(unset)") << " " << c.dataHome.value_or("(unset)");
    }
}

// Unlike the data folder test, this one needs real folders, because PrefsPath creates the folder
// it names. The number at the start of the paths gives each row its own subtree, so a folder found
// afterwards was not left by an earlier row.
TEST(AppFoldersTest, PrefsPathFollowsXdgConfigHomeThenHomeAndCreatesTheFolder) {
    EnvScope env;
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const struct {
        MaybeText home, configHome;
        std::string expectedFolder;  // relative to root; empty: no path
    } cases[] = {
        {"/1/home", "/1/config", "1/config/Quorvane"},
        {"/2/home", std::nullopt, "2/home/.config/Quorvane"},
        {"/3/home", "", "3/home/.config/Quorvane"},
        {std::nullopt, "/4/config", "4/config/Quorvane"},
        {std::nullopt, std::nullopt, ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // Puts root in front of non-empty values and passes unset and empty ones through
        // unchanged: "/1/home" becomes root + "/1/home", while "" must stay "" to test the empty
        // case.
        const auto rooted = [&](const MaybeText& value) -> MaybeText {
            return value && !value->empty() ? MaybeText(root.path() + *value) : value;
        };
        EnvScope::Set("HOME", rooted(c.home));
        EnvScope::Set("XDG_CONFIG_HOME", rooted(c.configHome));
        // Earlier rows have left their folders below root, so the rows without a path compare
        // against this snapshot and not against an empty list.
        const std::vector<std::string> before = ListFolder(root.path());
        const std::string prefs = PrefsPath();
        if (c.expectedFolder.empty()) {
            EXPECT_EQ(prefs, "");
            EXPECT_EQ(ListFolder(root.path()), before) << "nothing may be created without a folder";
            continue;
        }
        const std::string folder = root / c.expectedFolder;
        EXPECT_EQ(prefs, folder + "/com.quorvane.prefs");
        EXPECT_TRUE(IsFolder(folder)) << folder;
        EXPECT_FALSE(fs::exists(prefs)) << "only the folder is created";
    }
}

// Covers how the documents folder is read from user-dirs.dirs. A line counts only when its value
// is absolute or starts with $HOME or ${HOME} as a whole variable; otherwise ~/Documents is used.
// With several lines the last usable one decides: "/first", "/second", "rel" gives "/second",
// because the relative value is passed over and does not reset the choice.
TEST(AppFoldersTest, DocumentsDirReadsUserDirsFile) {
    EnvScope env;
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string home = root / "home";
    const struct {
        const char* what;
        bool configHomeSet;      // XDG_CONFIG_HOME = root/config, else unset ($HOME/.config is used)
        MaybeText userDirs;      // content of user-dirs.dirs in the config folder; nullopt: no file
        std::string expected;    // "~" stands for HOME
    } cases[] = {
        {"no file", false, std::nullopt, "~/Documents/Quorvane"},
        {"$HOME form", false, "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", "~/Docs/Quorvane"},
        {"${HOME} form", false, "XDG_DOCUMENTS_DIR=\"${HOME}/Braced\"\n", "~/Braced/Quorvane"},
        {"$HOME alone", false, "XDG_DOCUMENTS_DIR=\"$HOME\"\n", "~/Quorvane"},
        {"absolute", false, "XDG_DOCUMENTS_DIR=\"/srv/papers/\"\n", "/srv/papers/Quorvane"},
        {"relative ignored", false, "XDG_DOCUMENTS_DIR=\"papers\"\n", "~/Documents/Quorvane"},
        {"$HOMEX is no expansion", false, "XDG_DOCUMENTS_DIR=\"$HOMEX/d\"\n", "~/Documents/Quorvane"},
        {"comment ignored", false, "# XDG_DOCUMENTS_DIR=\"/c/commented\"\n", "~/Documents/Quorvane"},
        {"other folders ignored", false,
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR_OLD=\"/old\"\nXDG_MUSIC_DIR=\"/m\"\n",
         "~/Documents/Quorvane"},
        {"full file", false,
         "# This file is written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "  XDG_DOCUMENTS_DIR=\"$HOME/My Documents\"\n"
         "XDG_MUSIC_DIR=\"$HOME/Music\"\n",
         "~/My Documents/Quorvane"},
        {"last usable line wins", false,
         "XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"/second\"\nXDG_DOCUMENTS_DIR=\"rel\"\n",
         "/second/Quorvane"},
        {"escaped quote", false, "XDG_DOCUMENTS_DIR=\"$HOME/a\\\"b\"\n", "~/a\"b/Quorvane"},
        {"unterminated quote", false, "XDG_DOCUMENTS_DIR=\"/open\n", "~/Documents/Quorvane"},
        {"bare value", false, "XDG_DOCUMENTS_DIR=$HOME/Bare\n", "~/Bare/Quorvane"},
        {"XDG_CONFIG_HOME is where the file is", true, "XDG_DOCUMENTS_DIR=\"/cfg/docs\"\n", "/cfg/docs/Quorvane"},
        {"XDG_CONFIG_HOME without a file", true, std::nullopt, "~/Documents/Quorvane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Starting each row from nothing keeps the previous row's user-dirs.dirs from being read.
        // It also makes the assertion below hold, since create_directories returns false when the
        // folder already exists.
        fs::remove_all(root / "config", ec);
        fs::remove_all(home, ec);
        const std::string configFolder = c.configHomeSet ? root / "config" : home + "/.config";
        ASSERT_TRUE(fs::create_directories(configFolder, ec)) << ec.message();
        // The file is always in $HOME/.config too when XDG_CONFIG_HOME is set, so reading the wrong
        // one shows.
        if (c.configHomeSet) {
            ASSERT_TRUE(fs::create_directories(home + "/.config", ec));
            ASSERT_TRUE(WriteFile(home + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/wrong/place\"\n"));
        }
        if (c.userDirs) {
            ASSERT_TRUE(WriteFile(configFolder + "/user-dirs.dirs", *c.userDirs));
        }
        EnvScope::Set("HOME", home);
        EnvScope::Set("XDG_CONFIG_HOME", c.configHomeSet ? MaybeText(root / "config") : std::nullopt);
        std::string expected = c.expected;
        // Expands the table's shorthand: "~/Docs/Quorvane" becomes home + "/Docs/Quorvane", while
        // "/srv/papers/Quorvane" stays as it is. front() needs a non-empty text, which every row
        // has.
        if (expected.front() == '~') {
            expected = home + expected.substr(1);
        }
        EXPECT_EQ(GetDocumentsDir(), expected);
    }
}

// The config file is readable and names an absolute folder, yet both functions must return an
// empty path as long as HOME is unset, empty or relative.
TEST(AppFoldersTest, DocumentsAndBouncesAreEmptyWithoutHome) {
    EnvScope env;
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    EnvScope::Set("XDG_CONFIG_HOME", root.path());
    ASSERT_TRUE(WriteFile(root / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + root.path() + "/docs\"\n"));
    for (const MaybeText& home : {MaybeText(std::nullopt), MaybeText(""), MaybeText("not/absolute")}) {
        EnvScope::Set("HOME", home);
        EXPECT_EQ(GetDocumentsDir(), "") << home.value_or("(unset)");
        EXPECT_EQ(GetBouncesDir(), "") << home.value_or("(unset)");
    }
    // The folder named in the file must not have been created on the way to the empty result.
    EXPECT_FALSE(fs::exists(root / "docs"));
}

// None of the three levels below root exists at first, so GetBouncesDir has to make them all. The
// second call shows that it can be repeated.
TEST(AppFoldersTest, BouncesDirIsCreatedBelowTheDocuments) {
    EnvScope env;
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    EnvScope::Set("HOME", root.path());
    EnvScope::Set("XDG_CONFIG_HOME", std::nullopt);
    const std::string expected = root / "Documents/Quorvane/Bounces";
    ASSERT_FALSE(fs::exists(expected));
    EXPECT_EQ(GetBouncesDir(), expected);
    EXPECT_TRUE(IsFolder(expected));
    EXPECT_EQ(GetBouncesDir(), expected) << "an existing folder is fine";
}

// ---------------------------------------------------------------------------------------------------
// Companion paths

TEST(AppFoldersTest, BackupAndLockPaths) {
    // The slot number goes between the stem and the extension, and the stem ends at the last dot:
    // "My.Film.qvproj" gives "My.Film.backup1.qvproj". A leading dot does not start an extension,
    // and a name without one still gets .qvproj in its backup. The lock path just appends ".lock"
    // to the complete name. A bare file name gives relative results.
    const struct {
        std::string project;
        int slot;
        std::string backup, lock;
    } cases[] = {
        {"/p/Film/Film.qvproj", 3, "/p/Film/Backups/Film.backup3.qvproj", "/p/Film/Film.qvproj.lock"},
        {"/p/My.Film.qvproj", 1, "/p/Backups/My.Film.backup1.qvproj", "/p/My.Film.qvproj.lock"},
        {"/p/Film/Film", 2, "/p/Film/Backups/Film.backup2.qvproj", "/p/Film/Film.lock"},
        {"/Film.qvproj", 1, "/Backups/Film.backup1.qvproj", "/Film.qvproj.lock"},
        {"Film.qvproj", 12, "Backups/Film.backup12.qvproj", "Film.qvproj.lock"},
        {"/p/.hidden", 1, "/p/Backups/.hidden.backup1.qvproj", "/p/.hidden.lock"},
        {"/p/Ünïcode Fïlm.qvproj", 1, "/p/Backups/Ünïcode Fïlm.backup1.qvproj", "/p/Ünïcode Fïlm.qvproj.lock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BackupPath(c.project, c.slot), c.backup) << c.project;
        EXPECT_EQ(LockFilePath(c.project), c.lock) << c.project;
    }
}

TEST(AppFoldersTest, LongBackupNamesAreCutAt255BytesOnACharacterBoundary) {
    const std::string ascii(300, 'a');
    // The full name would have 300 + 15 = 315 bytes. The cut at 255 falls inside the stem, so the
    // expected name is 255 times the letter a.
    const std::string asciiName = (ascii + ".backup1.qvproj").substr(0, 255);
    EXPECT_EQ(BackupPath("/p/" + ascii + ".qvproj", 1), "/p/Backups/" + asciiName);

    // 127 two-byte characters end at byte 254; the 128th would straddle the limit.
    std::string wide;
    // 140 characters of two bytes each make 280 bytes, which is over the limit before the suffix
    // is added.
    for (int i = 0; i < 140; ++i) {
        wide.append("é");
    }
    // Dropping the folder part leaves the bare name, because the limit applies to one path
    // component and not to the whole path.
    const std::string wideName = BackupPath("/p/" + wide + ".qvproj", 1).substr(std::string("/p/Backups/").size());
    EXPECT_EQ(wideName.size(), 254u);
    EXPECT_EQ(wideName, wide.substr(0, 254));

    // One ASCII byte first moves the cut onto a character boundary at 255.
    const std::string shifted = BackupPath("/p/x" + wide + ".qvproj", 1).substr(std::string("/p/Backups/").size());
    // 1 + 127 * 2 = 255, so here the limit can be used in full.
    EXPECT_EQ(shifted, ("x" + wide).substr(0, 255));

    // A name that just fits is not touched.
    const std::string fits(255 - std::string(".backup1.qvproj").size(), 'f');
    EXPECT_EQ(BackupPath("/p/" + fits + ".qvproj", 1), "/p/Backups/" + fits + ".backup1.qvproj");
}

// A project file belongs in a folder named like its stem. If its parent already has that name the
// path stays; otherwise a folder of that name is put in between and made on disk.
TEST(AppFoldersTest, PlaceInProjectFolder) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    std::error_code ec;
    // These folders exist beforehand, so "My.Film.qvproj" also shows that an existing folder is
    // reused. Work and Deep/er are left out on purpose: their missing levels have to be made
    // together with the project folder.
    for (const char* folder : {"Film", "film", "My.Film"}) {
        ASSERT_TRUE(fs::create_directories(root / folder, ec));
    }
    const struct {
        std::string path, expected, createdFolder;  // relative to root; createdFolder empty: none
    } cases[] = {
        {"Work/Film.qvproj", "Work/Film/Film.qvproj", "Work/Film"},
        {"Film/Film.qvproj", "Film/Film.qvproj", ""},
        {"film/Film.qvproj", "film/Film/Film.qvproj", "film/Film"},  // the comparison is case-sensitive
        {"My.Film.qvproj", "My.Film/My.Film.qvproj", ""},             // the stem keeps its inner dot
        {"My.Film/My.Film.qvproj", "My.Film/My.Film.qvproj", ""},
        {"Deep/er/Cut.qvproj", "Deep/er/Cut/Cut.qvproj", "Deep/er/Cut"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlaceInProjectFolder(root / c.path), root / c.expected) << c.path;
        if (!c.createdFolder.empty()) {
            EXPECT_TRUE(IsFolder(root / c.createdFolder)) << c.createdFolder;
        }
    }
    EXPECT_EQ(ListFolder(root / "Film"), std::vector<std::string>{}) << "an unchanged path creates nothing";
}

TEST(AppFoldersTest, BackupAndLockFilesExist) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string project = root / "Film/Film.qvproj";
    std::error_code ec;
    // WriteFile makes no folders, so Backups has to exist before a slot can be written. Its
    // presence alone must not count as a backup.
    ASSERT_TRUE(fs::create_directories(root / "Film/Backups", ec));
    EXPECT_FALSE(BackupExists(project));
    EXPECT_FALSE(LockFileExists(project));

    // Slot 2 is written before slot 1, as the other order could not show which slot is looked at.
    ASSERT_TRUE(WriteFile(BackupPath(project, 2), "slot 2"));
    EXPECT_FALSE(BackupExists(project)) << "only slot 1 counts";
    ASSERT_TRUE(WriteFile(BackupPath(project, 1), "slot 1"));
    EXPECT_TRUE(BackupExists(project));

    ASSERT_TRUE(WriteFile(LockFilePath(project), "pid=1\n"));
    EXPECT_TRUE(LockFileExists(project));
    EXPECT_FALSE(LockFileExists(root / "Film/Other.qvproj"));
}

// Readable here means a regular file, reached directly or through a link, that can be opened for
// reading. An empty file qualifies; a folder and a FIFO do not, even though their permission bits
// allow reading.
TEST(AppFoldersTest, FileIsReadable) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    ASSERT_TRUE(WriteFile(root / "file", "x"));
    ASSERT_TRUE(WriteFile(root / "empty", ""));
    ASSERT_TRUE(WriteFile(root / "locked", "secret"));
    // This file is missing from the table because root may read it in spite of mode 0; it is
    // checked in the child below, which has given up that right.
    ASSERT_EQ(chmod((root / "locked").c_str(), 0), 0);
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0644), 0);  // no writer: a blocking open would hang
    ASSERT_EQ(mkdir((root / "folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink((root / "file").c_str(), (root / "link").c_str()), 0);
    const struct {
        std::string path;
        bool readable;
    } cases[] = {
        {"", false},
        {root / "file", true},
        {root / "empty", true},
        {root / "link", true},
        {root / "missing", false},
        {root / "folder", false},
        {root / "fifo", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileIsReadable(c.path), c.readable) << c.path;
    }
    const std::string locked = root / "locked";
    // The body returns 0 for the expected answer, "not readable", so a wrong answer (1), a setup
    // error (100, 101) and a crash (-1) all fail the comparison.
    EXPECT_EQ(RunInChild([&] { return FileIsReadable(locked) ? 1 : 0; }), 0)
        << "a file without read permission (100/101: capabilities could not be dropped)";
}

// ---------------------------------------------------------------------------------------------------
// Atomic replacement

TEST(AppFoldersTest, WriteFileAtomicReplacesContentAndLeavesNoTemporaryFile) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string target = root / "index.json";
    std::string binary(200000, '\0');
    for (size_t i = 0; i < binary.size(); ++i) {
        // i * 7 repeats after 256 bytes, and i / 256 shifts the next block by one: byte 0 is 0 and
        // byte 256 is 1. A block written twice or at the wrong place therefore shows. The data
        // also contains zero bytes, which would end a C string early.
        binary[i] = static_cast<char>(i * 7 + i / 256);
    }
    // The order mixes growing and shrinking content. "short" follows 200000 bytes, so any remains
    // of the longer text would show.
    const std::string payloads[] = {"first", "", "a longer second text\n", binary, "short"};
    for (const std::string& payload : payloads) {
        std::string error = "untouched";
        ASSERT_TRUE(WriteFileAtomic(target, payload, &error)) << error;
        EXPECT_EQ(ReadFile(target), payload);
        // Checked after each write, so a temporary file left by one payload cannot be hidden by
        // the next.
        EXPECT_EQ(ListFolder(root.path()), std::vector<std::string>{"index.json"});
    }
    ASSERT_TRUE(WriteTextFileAtomic(target, "text form"));
    EXPECT_EQ(ReadFile(target), "text form");
    EXPECT_EQ(ListFolder(root.path()), std::vector<std::string>{"index.json"});
}

// A rename replaces the name itself and does not follow a link found there. The file the link
// pointed to must keep its content.
TEST(AppFoldersTest, WriteFileAtomicReplacesALinkInsteadOfWritingThroughIt) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    ASSERT_TRUE(WriteFile(root / "elsewhere", "keep me"));
    ASSERT_EQ(symlink((root / "elsewhere").c_str(), (root / "target").c_str()), 0);
    ASSERT_TRUE(WriteFileAtomic(root / "target", "new"));
    EXPECT_EQ(ReadFile(root / "elsewhere"), "keep me");
    EXPECT_EQ(ReadFile(root / "target"), "new");
    struct stat st = {};
    // lstat looks at the link itself, whereas stat would report a regular file even if the link
    // were still in place.
    ASSERT_EQ(lstat((root / "target").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(AppFoldersTest, WriteFileAtomicIntoAReadOnlyFolderFailsAndKeepsTheOldFile) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string folder = root / "ro";
    const std::string target = folder + "/prefs";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(target, "old content"));
    // Without write permission on the folder no temporary file can be created in it, but the old
    // file would still accept a write in place. So the test also shows that there is no fallback
    // to overwriting the target directly.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const int code = RunInChild([&] {
        std::string error;
        if (WriteFileAtomic(target, "new content", &error)) {
            return 1;
        }
        return error == ErrorText(EACCES) ? 0 : 2;
    });
    // The permission comes back before any check on the result, so the folder can be emptied again
    // whatever the outcome.
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(code, 0) << "1: the write succeeded, 2: wrong reason, 100/101: capabilities could not be dropped";
    EXPECT_EQ(ReadFile(target), "old content");
    EXPECT_EQ(ListFolder(folder), std::vector<std::string>{"prefs"});
}

TEST(AppFoldersTest, WriteFileAtomicOverAFolderFailsWithoutHarm) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string target = root / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(target + "/inside", "inner"));
    // Both spellings must be refused, with and without the trailing slash, which leaves no file
    // name after the last separator.
    for (const std::string& path : {target, target + "/"}) {
        std::string error;
        EXPECT_FALSE(WriteFileAtomic(path, "bytes", &error)) << path;
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(WriteTextFileAtomic(path, "bytes")) << path;
    }
    EXPECT_TRUE(IsFolder(target));
    EXPECT_EQ(ReadFile(target + "/inside"), "inner");
    EXPECT_EQ(ListFolder(root.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(ListFolder(target), std::vector<std::string>{"inside"});
}

TEST(AppFoldersTest, WriteFileAtomicThatHitsTheFileSizeLimitKeepsTheOldFile) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string target = root / "library.idx";
    const std::string old(1000, 'o');
    ASSERT_TRUE(WriteFile(target, old));
    const int code = RunInChild([&] {
        // The limit of 64 KiB lies below the 256 KiB payload, so the write breaks off partway.
        // Soft and hard limit are both lowered, which an unprivileged process cannot undo; that is
        // why this happens in the child and not in the test process.
        const rlimit limit = {64 * 1024, 64 * 1024};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 10;
        }
        signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead of killing the process
        std::string error;
        AtomicWriteStage stage = AtomicWriteStage::None;
        if (WriteFileAtomic(target, std::string(256 * 1024, 'n'), &error, &stage)) {
            return 1;
        }
        // The error text is checked before the stage, so code 3 means that the error was right and
        // only the stage was not.
        return error != ErrorText(EFBIG) ? 2 : stage != AtomicWriteStage::Write ? 3 : 0;
    });
    EXPECT_EQ(code, 0) << "1: the write succeeded, 2: wrong reason, 3: wrong stage, 10: no limit";
    EXPECT_EQ(ReadFile(target), old);
    // The child has ended by now, so a temporary file still listed would be one that
    // WriteFileAtomic had not removed itself.
    EXPECT_EQ(ListFolder(root.path()), std::vector<std::string>{"library.idx"});
}

TEST(AppFoldersTest, WriteFileAtomicTellsTheStageThatFailed) {
    TempDir root;
    std::string error;
    AtomicWriteStage stage = AtomicWriteStage::None;

    // Nothing can be created: the Open stage, and nothing is left.
    EXPECT_FALSE(WriteFileAtomic(root / "no/such/folder/file", "bytes", &error, &stage));
    EXPECT_EQ(stage, AtomicWriteStage::Open);
    EXPECT_EQ(error, ErrorText(ENOENT));
    // Reset so that the Open left by the previous call cannot satisfy the next check.
    stage = AtomicWriteStage::None;
    EXPECT_FALSE(WriteFileAtomic(root.path(), "bytes", &error, &stage));  // a folder
    EXPECT_EQ(stage, AtomicWriteStage::Open);
    EXPECT_EQ(error, ErrorText(EISDIR));

    // The temporary name is shortened to fit a file name; the target's own name is not, so only the
    // rename meets the limit.
    const std::string tooLong = root / (std::string(300, 'n') + ".idx");
    EXPECT_FALSE(WriteFileAtomic(tooLong, "bytes", &error, &stage));
    EXPECT_EQ(stage, AtomicWriteStage::Rename);
    EXPECT_EQ(error, ErrorText(ENAMETOOLONG));
    EXPECT_EQ(ListFolder(root.path()), std::vector<std::string>{});

    // Success.
    error = "untouched";
    EXPECT_TRUE(WriteFileAtomic(root / "fine", "bytes", &error, &stage));
    EXPECT_EQ(stage, AtomicWriteStage::None);
    EXPECT_EQ(error, "untouched");
}

// Fails in the way of a system call, with -1 and errno set, because the message expected by the
// next test is built from that errno.
int FailingFolderSync(int /*fd*/) {
    errno = EIO;
    return -1;
}

// Once the rename is done the new content is in place, so a failed flush of the folder cannot be
// reported as a failed write. Both functions return true and use the stage and the error text to
// say that the flush did not succeed.
TEST(AppFoldersTest, AFolderFlushThatFailsAfterTheRenameIsNoFailure) {
    TempDir root;
    ASSERT_TRUE(WriteFile(root / "prefs", "old"));
    ASSERT_TRUE(WriteFile(root / "prefs.tmp", "committed"));
    // The hook stays installed after the calls, so their results are kept in variables and the
    // hook is reset before the first check. A failing ASSERT in between would leave it active for
    // later tests.
    SetFolderSyncForTesting(&FailingFolderSync);
    std::string error;
    AtomicWriteStage stage = AtomicWriteStage::None;
    const bool written = WriteFileAtomic(root / "index", "new", &error, &stage);
    std::string commitError;
    AtomicWriteStage commitStage = AtomicWriteStage::None;
    const bool committed = CommitAndReplaceFile(root / "prefs.tmp", root / "prefs", &commitError, &commitStage);
    SetFolderSyncForTesting(nullptr);

    EXPECT_TRUE(written);
    EXPECT_EQ(stage, AtomicWriteStage::FolderSync);
    EXPECT_EQ(error, "the folder could not be flushed: " + ErrorText(EIO));
    EXPECT_EQ(ReadFile(root / "index"), "new");
    EXPECT_TRUE(committed);
    EXPECT_EQ(commitStage, AtomicWriteStage::FolderSync);
    EXPECT_EQ(ReadFile(root / "prefs"), "committed");
    EXPECT_EQ(ListFolder(root.path()), (std::vector<std::string>{"index", "prefs"}));
}

// Includes the setuid, setgid and sticky bits besides the usual nine. When stat fails it returns
// 07777, which no test here expects, so a missing file fails the comparison.
mode_t PermissionsOf(const std::string& path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST(AppFoldersTest, ReplacedFilesKeepThePermissionsOfTheTarget) {
    TempDir root;
    const std::string target = root / "private.idx";
    ASSERT_TRUE(WriteFile(target, "old"));
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(WriteTextFileAtomic(target, "new"));
    EXPECT_EQ(PermissionsOf(target), 0600u);
    EXPECT_EQ(ReadFile(target), "new");

    // A second mode shows that the bits are taken from the target at each write and are not a
    // fixed 0600.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_TRUE(WriteFileAtomic(target, "newer"));
    EXPECT_EQ(PermissionsOf(target), 0640u);

    // The preferences writer's own temporary file takes the target's bits too.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(WriteFile(target + ".tmp", "committed"));
    // The temporary file is more open than its target on purpose: a plain rename would carry 0644
    // over and make a private file readable for others.
    ASSERT_EQ(chmod((target + ".tmp").c_str(), 0644), 0);
    ASSERT_TRUE(CommitAndReplaceFile(target + ".tmp", target));
    EXPECT_EQ(PermissionsOf(target), 0600u);

    // Through a link, the bits of the file it names.
    ASSERT_TRUE(WriteFile(root / "named", "named"));
    // 0604 is a mode that no usual default produces, so finding it on the new file means it was
    // copied from the file behind the link.
    ASSERT_EQ(chmod((root / "named").c_str(), 0604), 0);
    ASSERT_EQ(symlink((root / "named").c_str(), (root / "link").c_str()), 0);
    ASSERT_TRUE(WriteFileAtomic(root / "link", "replaced"));
    EXPECT_EQ(PermissionsOf(root / "link"), 0604u);
}

TEST(AppFoldersTest, NewFilesTakeTheUmask) {
    TempDir root;
    // umask can only be read by setting it, and it applies to the whole process. Both files are
    // written first and the old mask is put back before any assertion can return.
    const mode_t saved = umask(0);
    const bool open = WriteTextFileAtomic(root / "open", "text");
    umask(027);
    const bool group = WriteTextFileAtomic(root / "group", "text");
    umask(saved);
    ASSERT_TRUE(open);
    ASSERT_TRUE(group);
    EXPECT_EQ(PermissionsOf(root / "open"), 0666u);
    // 0666 & ~027 = 0640. The 0666 above rules out a temporary file whose private mode is simply
    // kept.
    EXPECT_EQ(PermissionsOf(root / "group"), 0640u);
}

TEST(AppFoldersTest, CreateFileSafelyNeverReplacesWhenAskedNotTo) {
    TempDir root;
    const std::string target = root / "boom.wav";
    ASSERT_TRUE(WriteFile(target, "collected earlier"));
    // The content writer gets the open descriptor and returns 0 or an errno value.
    // CreateFileSafely hands that value on in the result.
    const auto write = [](int fd) { return ::write(fd, "copy", 4) == 4 ? 0 : errno; };
    const AtomicWriteResult taken = CreateFileSafely(target, PlaceMode::NeverReplace, write);
    EXPECT_FALSE(taken.Placed());
    // The taken name is noticed when the finished file is to be placed, hence the Rename stage
    // with EEXIST and not an error at Open.
    EXPECT_EQ(taken.stage, AtomicWriteStage::Rename);
    EXPECT_EQ(taken.error, EEXIST);
    EXPECT_EQ(ReadFile(target), "collected earlier");

    // A dangling link at the name counts as taken as well: nothing is created through it.
    ASSERT_EQ(symlink((root / "nowhere").c_str(), (root / "link.wav").c_str()), 0);
    EXPECT_EQ(CreateFileSafely(root / "link.wav", PlaceMode::NeverReplace, write).error, EEXIST);
    // A check that follows links would have found the name free, as the link leads nowhere.
    EXPECT_FALSE(fs::exists(root / "nowhere"));

    const AtomicWriteResult fresh = CreateFileSafely(root / "boom_2.wav", PlaceMode::NeverReplace, write);
    EXPECT_TRUE(fresh.Placed());
    EXPECT_EQ(fresh.stage, AtomicWriteStage::None);
    EXPECT_EQ(ReadFile(root / "boom_2.wav"), "copy");

    // The content writer's error ends the write at the Write stage.
    const AtomicWriteResult failed =
        CreateFileSafely(root / "boom_3.wav", PlaceMode::NeverReplace, [](int) { return ENOSPC; });
    EXPECT_EQ(failed.stage, AtomicWriteStage::Write);
    EXPECT_EQ(failed.error, ENOSPC);
    // boom_3.wav and its temporary file must both be absent. link.wav is still listed because a
    // directory listing shows names without following them.
    EXPECT_EQ(ListFolder(root.path()), (std::vector<std::string>{"boom.wav", "boom_2.wav", "link.wav"}));
}

TEST(AppFoldersTest, PathLiesWithinComparesWholeComponents) {
    // A common text prefix is not enough: "/a/bc/d.wav" starts with "/a/b", but the next character
    // is no slash, so it lies outside. A folder lies within itself with nothing below, "/"
    // contains any absolute path, and an empty folder contains nothing.
    const struct {
        const char* path;
        const char* folder;
        bool within;
        const char* below;
    } cases[] = {
        {"/a/b/c.wav", "/a/b", true, "c.wav"},
        {"/a/b/c/d.wav", "/a/b/", true, "c/d.wav"},
        {"/a/b", "/a/b", true, ""},
        {"/a/b/", "/a/b", true, ""},
        {"/a/bc/d.wav", "/a/b", false, ""},
        {"/a/b.wav", "/a/b", false, ""},
        {"/a", "/a/b", false, ""},
        {"/x/b/c.wav", "/a/b", false, ""},
        {"/anything/x", "/", true, "anything/x"},
        {"/a/b/c", "", false, ""},
    };
    for (const auto& c : cases) {
        std::string below = "unchanged";
        EXPECT_EQ(PathLiesWithin(c.path, c.folder, &below), c.within) << c.path << " in " << c.folder;
        // What the output holds after a negative answer is deliberately not checked, so callers
        // should read it only when the function returned true.
        if (c.within) {
            EXPECT_EQ(below, c.below) << c.path << " in " << c.folder;
        }
    }
}

// A bare name gives "." and a file directly below the root gives "/", so the result can be used as
// a folder in both cases and is not empty.
TEST(AppFoldersTest, ParentFolder) {
    EXPECT_EQ(ParentFolder("/w/Film/Film.qvproj"), "/w/Film");
    EXPECT_EQ(ParentFolder("/Film.qvproj"), "/");
    EXPECT_EQ(ParentFolder("Film.qvproj"), ".");
    EXPECT_EQ(ParentFolder("Film/Film.qvproj"), "Film");
}

TEST(AppFoldersTest, WriteFileAtomicNeverCreatesItsTemporaryFileThroughALink) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string target = root / "chain.json";
    ASSERT_TRUE(WriteFile(target, "old"));
    ASSERT_TRUE(WriteFile(root / "victim", "victim content"));
    // Links at the names this thread tries first: one to an existing file, one dangling (an open with
    // O_CREAT but without O_EXCL would create the file it points to).
    const std::string first = AtomicTempPath(target, 0);
    const std::string second = AtomicTempPath(target, 1);
    ASSERT_EQ(symlink((root / "victim").c_str(), first.c_str()), 0);
    ASSERT_EQ(symlink((root / "created-through-link").c_str(), second.c_str()), 0);

    std::string error;
    // Two names are taken, so the write succeeds only if the writer moves on to a further attempt
    // instead of giving up or removing what it finds.
    ASSERT_TRUE(WriteFileAtomic(target, "new", &error)) << error;
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(ReadFile(root / "victim"), "victim content");
    EXPECT_FALSE(fs::exists(root / "created-through-link"));
    std::vector<std::string> expected = {"chain.json", fs::path(first).filename().string(),
                                         fs::path(second).filename().string(), "victim"};
    // The temporary names contain numbers that change from run to run, so the list is sorted here
    // to match the order of ListFolder.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListFolder(root.path()), expected) << "the links stay, nothing else is left";
}

TEST(AppFoldersTest, ConcurrentWritersOfOneTargetNeverMixTheirBytes) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string target = root / "shared";
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::vector<std::string> payloads;
    for (int t = 0; t < kThreads; ++t) {
        // Each payload has its own letter and length, from 50000 times A to 57000 times H. A
        // mixture, a cut or a tail of a longer payload therefore equals none of them.
        payloads.emplace_back(50000 + t * 1000, static_cast<char>('A' + t));
    }
    // One slot for each thread, so the counters need no lock.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                failures[t] += WriteFileAtomic(target, payloads[t]) ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    const std::optional<std::string> content = ReadFile(target);
    ASSERT_TRUE(content.has_value());
    // Which thread renames last is open, so any of the payloads is accepted, as long as it is
    // complete.
    EXPECT_NE(std::find(payloads.begin(), payloads.end(), *content), payloads.end()) << "one whole payload";
    EXPECT_EQ(ListFolder(root.path()), std::vector<std::string>{"shared"});
}

TEST(AppFoldersTest, AtomicTempPathLiesBesideTheTargetAndFitsAFileName) {
    const std::string target = "/data/Quorvane/library.idx";
    const std::string mine = AtomicTempPath(target, 0);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix
    // check.
    EXPECT_EQ(mine.rfind("/data/Quorvane/library.idx.tmp.", 0), 0u) << mine;
    EXPECT_NE(AtomicTempPath(target, 1), mine);
    EXPECT_NE(AtomicTempPath(target, 1), AtomicTempPath(target, 2));
    std::string other;
    // The join in the same statement makes sure that the thread has finished writing before the
    // name is read.
    std::thread([&] { other = AtomicTempPath(target, 0); }).join();
    EXPECT_NE(other, mine) << "two threads never share a name";

    std::string wide;
    // 130 * 2 = 260 bytes, so the name has to be shortened even before the temporary suffix is
    // added.
    for (int i = 0; i < 130; ++i) {
        wide.append("é");
    }
    const std::string longName = AtomicTempPath("/d/" + wide, 7);
    const std::string name = longName.substr(3);
    EXPECT_LE(name.size(), 255u);
    // The position of ".tmp." is the number of bytes kept from the target's name. As each
    // character takes two bytes, an odd number would mean that one was cut in half.
    const size_t kept = name.find(".tmp.");
    ASSERT_NE(kept, std::string::npos);
    EXPECT_LT(kept, wide.size()) << "the name was shortened";
    EXPECT_EQ(kept % 2, 0u) << "cut on a character boundary";
    EXPECT_EQ(name.substr(0, kept), wide.substr(0, kept));
}

// A process that has ended and been reaped: nobody holds its pid.
pid_t GonePid() {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    // Until this wait the ended child would still occupy its pid as a zombie. Afterwards the
    // number is free, and Linux normally counts on through its range before it hands one out
    // again.
    waitpid(child, &status, 0);
    return child;
}

TEST(AppFoldersTest, RemoveAbandonedTempFilesTakesOnlyTheLeftoversOfEndedProcesses) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string target = root / "Film.qvproj";
    ASSERT_TRUE(WriteFile(target, "the project"));
    const std::string gone = std::to_string(GonePid());
    const std::string self = std::to_string(getpid());
    const std::string parent = std::to_string(getppid());
    const std::string prefix = "Film.qvproj.tmp.";
    // A leftover is the target's name, ".tmp.", a process id and a thread number, with an optional
    // attempt number from 1 upwards. Signs, leading zeros, attempt 0, further parts and numbers
    // too large for a pid mark a foreign file that must stay. A well-formed name is removed only
    // if its process no longer exists.
    const struct {
        std::string name;
        bool removed;
    } cases[] = {
        {prefix + gone + "." + gone, true},
        {prefix + gone + ".77", true},
        {prefix + gone + "." + gone + ".3", true},  // a later attempt
        {prefix + self + ".12345", false},          // this process: perhaps another thread writing now
        {prefix + parent + "." + parent, false},    // a running process
        {prefix + "1.1", false},                    // init, running (under another user, or root's)
        {prefix + gone, false},                     // not a name the writer makes
        {prefix + gone + "." + gone + ".0", false},
        {prefix + "0" + gone + "." + gone, false},
        {prefix + "+" + gone + "." + gone, false},
        {prefix + gone + "." + gone + ".1.2", false},
        {prefix + gone + "." + gone + "x", false},
        {prefix + gone + ".", false},
        {prefix + "99999999999999999999." + gone, false},
        {"Film.qvproj.tmp", false},
        {"Other.qvproj.tmp." + gone + "." + gone, false},  // another target
        {"xFilm.qvproj.tmp." + gone + "." + gone, false},
        {"Film.qvproj.lock", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteFile(root / c.name, "partial")) << c.name;
    }
    // Named like leftovers but no regular files: a folder and a link stay, and so does what the link names.
    ASSERT_EQ(mkdir((root / (prefix + gone + ".5")).c_str(), 0755), 0);
    ASSERT_EQ(symlink(target.c_str(), (root / (prefix + gone + ".6")).c_str()), 0);

    // Three rows are marked as removed. The folder and the link made above must not be counted.
    EXPECT_EQ(RemoveAbandonedTempFiles(target), 3);
    for (const auto& c : cases) {
        // symlink_status examines the name itself and does not follow it, so an entry counts as
        // present whatever it is.
        EXPECT_EQ(fs::exists(fs::symlink_status(root / c.name)), !c.removed) << c.name;
    }
    EXPECT_TRUE(IsFolder(root / (prefix + gone + ".5")));
    EXPECT_TRUE(fs::is_symlink(root / (prefix + gone + ".6")));
    EXPECT_EQ(ReadFile(target), "the project");
    // A second run finds nothing more to do, and a missing folder counts as nothing to remove, not
    // as an error.
    EXPECT_EQ(RemoveAbandonedTempFiles(target), 0);
    EXPECT_EQ(RemoveAbandonedTempFiles(root / "missing-folder/Film.qvproj"), 0);

    // A target name too long to keep whole in its temporary's name: the shortened leftover is found.
    const std::string longName = std::string(240, 'w') + ".qvproj";
    const std::string suffix = ".tmp." + gone + "." + gone;
    ASSERT_TRUE(WriteFile(root / (longName.substr(0, 255 - suffix.size()) + suffix), "partial"));
    EXPECT_EQ(RemoveAbandonedTempFiles(root / longName), 1);
}

TEST(AppFoldersTest, RemoveAbandonedTempFilesInAFolderAsksWhichTargetsCount) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string gone = std::to_string(GonePid());
    const std::string self = std::to_string(getpid());
    // The second name is a later attempt (2) of thread 8, the fourth belongs to this running
    // process, and the last is an ordinary file without a temporary suffix.
    const std::vector<std::string> names = {"boom.wav.tmp." + gone + "." + gone, "hit.wav.tmp." + gone + ".8.2",
                                            "notes.txt.tmp." + gone + "." + gone, "live.wav.tmp." + self + ".4",
                                            "boom.wav"};
    for (const std::string& name : names) {
        ASSERT_TRUE(WriteFile(root / name, "bytes")) << name;
    }
    // The predicate gets the target's name without the temporary suffix; with it, no leftover
    // would end in ".wav".
    const auto isWav = [](std::string_view name) { return name.size() > 4 && name.substr(name.size() - 4) == ".wav"; };
    // Two are removed, those of boom.wav and hit.wav. The notes.txt leftover is refused by the
    // predicate, and the live.wav one is kept because its process is running.
    EXPECT_EQ(RemoveAbandonedTempFilesIn(root, isWav), 2);
    EXPECT_EQ(ListFolder(root), (std::vector<std::string>{"boom.wav", "live.wav.tmp." + self + ".4",
                                                           "notes.txt.tmp." + gone + "." + gone}));
}

TEST(AppFoldersTest, CommitAndReplaceFile) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    const std::string target = root / "com.quorvane.prefs";
    const std::string temp = target + ".tmp";

    // Success: the temporary file becomes the target.
    ASSERT_TRUE(WriteFile(target, "old"));
    ASSERT_TRUE(WriteFile(temp, "new"));
    std::string error;
    EXPECT_TRUE(CommitAndReplaceFile(temp, target, &error)) << error;
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(ListFolder(root.path()), std::vector<std::string>{"com.quorvane.prefs"});

    // No target yet.
    ASSERT_TRUE(WriteFile(root / "fresh.tmp", "fresh"));
    EXPECT_TRUE(CommitAndReplaceFile(root / "fresh.tmp", root / "fresh"));
    EXPECT_EQ(ReadFile(root / "fresh"), "fresh");
    EXPECT_FALSE(fs::exists(root / "fresh.tmp"));

    // A missing temporary file: false, the target untouched.
    EXPECT_FALSE(CommitAndReplaceFile(temp, target, &error));
    EXPECT_EQ(error, ErrorText(ENOENT));
    EXPECT_EQ(ReadFile(target), "new");

    // The rename fails (the target is a folder): false, the temporary file removed, the folder intact.
    ASSERT_EQ(mkdir((root / "folder").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(root / "folder/inner", "inner"));
    ASSERT_TRUE(WriteFile(root / "folder.tmp", "bytes"));
    // The temporary file is used up even on failure, so a caller that wants to try again has to
    // write it anew.
    EXPECT_FALSE(CommitAndReplaceFile(root / "folder.tmp", root / "folder", &error));
    EXPECT_EQ(error, ErrorText(EISDIR));
    EXPECT_FALSE(fs::exists(root / "folder.tmp"));
    EXPECT_EQ(ReadFile(root / "folder/inner"), "inner");

    // A temporary path that is a link is not flushed or renamed; the link is removed.
    ASSERT_TRUE(WriteFile(root / "real", "real"));
    ASSERT_EQ(symlink((root / "real").c_str(), (root / "link.tmp").c_str()), 0);
    EXPECT_FALSE(CommitAndReplaceFile(root / "link.tmp", target));
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(ReadFile(root / "real"), "real");
    // exists follows links, but "real" is still there, so false means that the link itself is
    // gone.
    EXPECT_FALSE(fs::exists(root / "link.tmp"));

    // An empty path on either side is refused with false.
    EXPECT_FALSE(CommitAndReplaceFile("", target));
    EXPECT_FALSE(CommitAndReplaceFile(temp, ""));
}

}  // namespace

// Making folders keeps the error of the first level that could not be made: a read-only home is named
// as such, not as the "No such file or directory" that every open inside it meets afterwards.
TEST(AppFoldersTest, MakeFoldersNamesTheLevelThatCouldNotBeMade) {
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    ASSERT_TRUE(WriteFileAtomic(root / "file", "x"));
    // The rows build on each other: "a/b" exists because "a/b/c" was made before it, and "a//d/"
    // adds a folder beside it.
    const struct {
        const char* folder;  // below root
        int expected;
    } cases[] = {
        {"", 0},                 // the root itself exists
        {"a/b/c", 0},            // every missing level made
        {"a/b", 0},              // made before
        {"a//d/", 0},            // doubled and trailing slashes
        {"file", ENOTDIR},       // a file where the folder belongs
        {"file/below", ENOTDIR}, // and one above it
    };
    for (const auto& c : cases) {
        const std::string folder = root / c.folder;
        EXPECT_EQ(MakeFolders(folder), c.expected) << c.folder;
        // Ties the return value to the disk: 0 must mean that the folder is there, and an error
        // that it is not.
        EXPECT_EQ(IsFolder(folder), c.expected == 0) << c.folder;
    }
    // An empty path asks for nothing, so it succeeds.
    EXPECT_EQ(MakeFolders(""), 0);
    // Takes the path of a file and makes the folders above it, so a/new has to exist afterwards.
    EXPECT_EQ(FolderFailureOf(root / "a/new/x.txt"), 0);
    EXPECT_TRUE(IsFolder(root / "a/new"));

    const std::string home = root / "home";
    // The mount point has to be made now, while the disk below it is still writable.
    ASSERT_EQ(MakeFolders(home), 0);
    // The body makes no expectations itself but returns its results as text, which is compared
    // once the run is over.
    const SmallDiskRun run = RunOnReadOnlyDisk(home, [&] {
        std::string report = std::to_string(MakeFolders(home + "/.config/Quorvane")) + " ";
        report += std::to_string(FolderFailureOf(home + "/.local/share/Quorvane/Demo.qvlib")) + " ";
        report += std::to_string(MakeFolders(home));  // the mount point itself is a folder
        return report;
    });
    if (!run.mounted) GTEST_SKIP() << "no read-only tmpfs can be mounted here";
    // EROFS is 30 on Linux, so the report reads "30 30 0". The error comes from the first missing
    // level, .config or .local; going on to the deeper levels would end in ENOENT and hide the
    // cause.
    EXPECT_EQ(run.report, std::to_string(EROFS) + " " + std::to_string(EROFS) + " 0");
}
