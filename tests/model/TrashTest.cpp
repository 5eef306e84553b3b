// Moving files to the desktop's trash: the home trash's layout, links and files that are gone.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "model/Trash.h"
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
