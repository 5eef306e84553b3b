/*
 * Checks how a target becomes the argument list of an outside program, and how a bad target is
 * turned down. OpenArguments, FileUri and ShowItemsArguments are compared with expected lists and
 * text. OpenPathOrUrl, which acts on its target, is given refused ones here. Files come from a
 * TempDir, and InFolder moves the working directory there for relative paths.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/Shell.h"
#include "support/TempDir.h"

namespace {

using Args = std::vector<std::string>;

// Runs the test with the working directory in `folder`, restoring it afterwards.
class InFolder {
public:
    explicit InFolder(const std::string& folder) {
        char buffer[4096];
        // Falls back to the root folder when getcwd fails, so the destructor has a path to return
        // to.
        saved_ = getcwd(buffer, sizeof(buffer)) ? buffer : "/";
        EXPECT_EQ(chdir(folder.c_str()), 0);
    }
    ~InFolder() { (void)!chdir(saved_.c_str()); }

private:
    std::string saved_;
};

}  // namespace

TEST(OpenArguments, AcceptsWebAddressesAndExistingPathsOnly) {
    TempDir folder;
    const std::string file = folder.Write("User Guide.pdf", "%PDF");
    const std::string spaced = folder.Write("with spaces/a b.txt", "x");
    folder.Write("-rf", "a file named like an option");
    const std::optional<Args> refused;
    const struct {
        std::string target;
        std::optional<Args> expected;
    } cases[] = {
        {"https://x", Args{"xdg-open", "https://x"}},
        {"http://x", Args{"xdg-open", "http://x"}},
        {"HTTPS://quorvane.example/download?v=2&os=linux", Args{"xdg-open", "HTTPS://quorvane.example/download?v=2&os=linux"}},
        {"https://", refused},
        {"ftp://x", refused},
        {"file:///etc/passwd", refused},
        {"javascript:alert(1)", refused},
        {"mailto:someone@example.com", refused},
        {"-rf", refused},
        {"--help", refused},
        {"-", refused},
        {"", refused},
        {"https://x\n--help", refused},
        {"https://x\tq", refused},
        {file, Args{"xdg-open", file}},
        {spaced, Args{"xdg-open", spaced}},
        {folder.path(), Args{"xdg-open", folder.path()}},
        {folder / "missing.pdf", refused},
        {folder / "with spaces/../User Guide.pdf", Args{"xdg-open", file}},
    };
    for (const auto& c : cases) EXPECT_EQ(OpenArguments(c.target), c.expected) << c.target;
}

TEST(OpenArguments, RelativePathsBecomeAbsoluteSoTheyCannotLookLikeOptions) {
    TempDir folder;
    folder.Write("-rf", "a file named like an option");
    folder.Write("notes.txt", "x");
    // Declared after the TempDir, so it is destroyed first and the process has left the folder
    // before the folder's own destructor runs.
    InFolder cwd(folder.path());
    // The file exists in the working directory, so it is the leading dash that gets this refused.
    // The same file written as "./-rf" is accepted on the next line.
    EXPECT_EQ(OpenArguments("-rf"), std::nullopt);
    EXPECT_EQ(OpenArguments("./-rf"), (Args{"xdg-open", folder / "-rf"}));
    EXPECT_EQ(OpenArguments("notes.txt"), (Args{"xdg-open", folder / "notes.txt"}));
    EXPECT_EQ(OpenArguments("nothing.txt"), std::nullopt);
}

TEST(OpenPathOrUrl, RefusedTargetsStartNothing) {
    EXPECT_FALSE(OpenPathOrUrl("--help"));
    EXPECT_FALSE(OpenPathOrUrl("ftp://x"));
}

TEST(OpenPathOrUrl, ARefusedTargetIsLoggedWithoutItsControlBytes) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(OpenPathOrUrl("https://x\n--help\x1B[2J\x7F\r"));
    const std::string log = testing::internal::GetCapturedStderr();
    // The doubled backslashes stand for literal text: the newline byte must appear in the log as
    // the four characters \x0A.
    EXPECT_NE(log.find("https://x\\x0A--help\\x1B[2J\\x7F\\x0D"), std::string::npos) << log;
    // Only the line's own newline ends it.
    const std::string line = log.substr(0, log.size() - 1);
    EXPECT_EQ(log.back(), '\n');
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
        // Without the cast, a byte of 0x80 or more would be negative where char is signed, and
        // would wrongly count as below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    })) << line;
}

TEST(FileUri, PercentEncodesEverythingButUnreservedCharactersAndSlashes) {
    // Encoding works on bytes, not characters: the two UTF-8 bytes C3 BA become %C3%BA. A percent
    // sign becomes %25, so it can't be read back as the start of an escape.
    const struct {
        std::string path;
        std::string uri;
    } cases[] = {
        {"/home/ana/Reel 3.qvproj", "file:///home/ana/Reel%203.qvproj"},
        {"/m\xC3\xBAsica/caf\xC3\xA9.wav", "file:///m%C3%BAsica/caf%C3%A9.wav"},
        {"/sfx/100%.wav", "file:///sfx/100%25.wav"},
        {"/sfx/take#2.wav", "file:///sfx/take%232.wav"},
        {"/sfx/a,b.wav", "file:///sfx/a%2Cb.wav"},  // a comma would split dbus-send's array
        {"/sfx/a?b&c=d;e'f\"g", "file:///sfx/a%3Fb%26c%3Dd%3Be%27f%22g"},
        {"/Aa-Zz_09.~x", "file:///Aa-Zz_09.~x"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileUri(c.path), c.uri) << c.path;
}

TEST(ShowItemsArguments, CallsTheFileManagerOverTheSessionBus) {
    const Args args = ShowItemsArguments("/home/ana/Reel 3/take, 1.wav");
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "dbus-send");
    for (const std::string& arg : args) {
        EXPECT_NE(arg, "sh");
        EXPECT_NE(arg, "-c");
    }
    auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    EXPECT_TRUE(has("--session"));
    EXPECT_TRUE(has("--dest=org.freedesktop.FileManager1"));
    EXPECT_TRUE(has("--type=method_call"));
    EXPECT_TRUE(has("--print-reply"));  // so a missing file manager shows in the exit status
    // Object path, method, the item list and the startup id, in this order at the end.
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args[args.size() - 4], "/org/freedesktop/FileManager1");
    EXPECT_EQ(args[args.size() - 3], "org.freedesktop.FileManager1.ShowItems");
    // The space becomes %20 and the comma %2C, while the slashes stay. The array therefore holds
    // one item, not two.
    EXPECT_EQ(args[args.size() - 2], "array:string:file:///home/ana/Reel%203/take%2C%201.wav");
    EXPECT_EQ(args[args.size() - 1], "string:");
}
