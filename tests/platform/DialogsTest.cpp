#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/AppState.h"
#include "model/AppFolders.h"
#include "platform/Dialogs.h"
#include "support/TempDir.h"

namespace {

using Args = std::vector<std::string>;

// zenity is started directly: never through a shell, one option per element.
void ExpectNoShell(const Args& args) {
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], "zenity");
    for (const std::string& arg : args) {
        EXPECT_NE(arg, "sh");
        EXPECT_NE(arg, "bash");
        EXPECT_NE(arg, "-c");
    }
    EXPECT_NE(std::find(args.begin(), args.end(), "--file-selection"), args.end());
}

bool Has(const Args& args, const std::string& arg) { return std::find(args.begin(), args.end(), arg) != args.end(); }

}  // namespace

TEST(DialogArguments, FolderPicker) {
    const Args args = PickFolderArguments();
    ExpectNoShell(args);
    EXPECT_EQ(args, (Args{"zenity", "--file-selection", "--title=Select a folder containing audio files to scan",
                          "--directory"}));
}

TEST(DialogArguments, ExportProposesTheProjectStemOrUntitled) {
    const struct {
        std::string projectPath;
        std::string filename;
    } cases[] = {
        {"", "--filename=Untitled"},
        {"/home/ana/Work/Reel 3/Reel 3.qvproj", "--filename=Reel 3"},
        {"/home/ana/mix.v2.qvproj", "--filename=mix.v2"},
        {"relative/-dash.qvproj", "--filename=-dash"},
    };
    for (const auto& c : cases) {
        const Args args = SaveExportArguments(c.projectPath);
        ExpectNoShell(args);
        EXPECT_TRUE(Has(args, "--title=Export"));
        EXPECT_TRUE(Has(args, "--save"));
        EXPECT_TRUE(Has(args, "--confirm-overwrite"));
        EXPECT_TRUE(Has(args, c.filename)) << c.projectPath;
        // No file types for the export.
        EXPECT_TRUE(std::none_of(args.begin(), args.end(),
                                 [](const std::string& a) { return a.rfind("--file-filter", 0) == 0; }));
    }
}

TEST(DialogArguments, OpenFileWithOneSeveralOrNoExtensions) {
    const struct {
        std::string extension;
        std::string filter;  // empty: no filter element
    } cases[] = {
        {"qvproj", "--file-filter=Files | *.qvproj *.QVPROJ"},
        {"wav;*.aif;*.flac", "--file-filter=Files | *.wav *.WAV *.aif *.AIF *.flac *.FLAC"},
        {"*.mp4", "--file-filter=Files | *.mp4 *.MP4"},
        {".txt", "--file-filter=Files | *.txt *.TXT"},
        {"123", "--file-filter=Files | *.123"},
        {"", ""},
        {";", ""},
    };
    for (const auto& c : cases) {
        const Args args = OpenFileArguments("Open Project", c.extension);
        ExpectNoShell(args);
        EXPECT_FALSE(Has(args, "--save"));
        Args expected = {"zenity", "--file-selection", "--title=Open Project"};
        if (!c.filter.empty()) expected.push_back(c.filter);
        EXPECT_EQ(args, expected) << c.extension;
    }
}

TEST(DialogArguments, SaveFileAsksBeforeReplacing) {
    const Args args = SaveFileArguments("Save Quorvane Project", "qvproj");
    ExpectNoShell(args);
    EXPECT_EQ(args, (Args{"zenity", "--file-selection", "--title=Save Quorvane Project", "--save",
                          "--confirm-overwrite", "--file-filter=Files | *.qvproj *.QVPROJ"}));
}

TEST(DialogArguments, TitleIsOneElementCutAt255Characters) {
    const std::string tricky = "Open \"it\"; rm -rf ~ $(x) --save";
    const Args args = OpenFileArguments(tricky, "");
    EXPECT_TRUE(Has(args, "--title=" + tricky));
    EXPECT_FALSE(Has(args, "--save"));

    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";  // "é", two bytes each
    const Args cut = OpenFileArguments(accents, "");
    EXPECT_EQ(cut[2], "--title=" + accents.substr(0, 255 * 2));
}

TEST(DialogArguments, ParentWindowMakesTheDialogModal) {
    const Args args = OpenFileArguments("Open", "wav", 0x3a00007);
    EXPECT_TRUE(Has(args, "--modal"));
    EXPECT_TRUE(Has(args, "--attach=60817415"));
    EXPECT_FALSE(Has(PickFolderArguments(0), "--modal"));
}

TEST(DialogExtensions, DefaultExtensionIsAddedWhenTheNameLacksIt) {
    const struct {
        std::string path;
        std::string extension;
        std::string expected;
    } cases[] = {
        {"/home/ana/Reel 3", "qvproj", "/home/ana/Reel 3.qvproj"},
        {"/home/ana/Reel 3.qvproj", "qvproj", "/home/ana/Reel 3.qvproj"},
        {"/home/ana/Reel 3.QVPROJ", "qvproj", "/home/ana/Reel 3.QVPROJ"},
        {"/home/ana/Reel.v2", "qvproj", "/home/ana/Reel.v2.qvproj"},
        {"/home/ana/.qvproj", "qvproj", "/home/ana/.qvproj.qvproj"},
        {"/home/my.folder/take", "wav", "/home/my.folder/take.wav"},
        {"/a/take.aif", "wav;*.aif", "/a/take.aif"},
        {"/a/take", "wav;*.aif", "/a/take.wav"},
        {"/a/take", "", "/a/take"},
        {"", "qvproj", ""},  // cancelled stays cancelled
    };
    for (const auto& c : cases) EXPECT_EQ(WithDefaultExtension(c.path, c.extension), c.expected) << c.path;
}

TEST(DialogExtensions, SplitExtensions) {
    EXPECT_EQ(SplitExtensions("wav;*.aif;*.flac"), (Args{"wav", "aif", "flac"}));
    EXPECT_EQ(SplitExtensions("*.csv"), (Args{"csv"}));
    EXPECT_EQ(SplitExtensions(""), Args{});
    EXPECT_EQ(SplitExtensions(";;"), Args{});
}

TEST(DialogResult, ExitStatusAndTrailingNewline) {
    const struct {
        bool started;
        int exitCode;
        std::string output;
        std::string expected;
    } cases[] = {
        {true, 0, "/home/ana/Reel 3.qvproj\n", "/home/ana/Reel 3.qvproj"},
        {true, 0, "/home/ana/no newline", "/home/ana/no newline"},
        {true, 0, "/x/ends in space \n", "/x/ends in space "},
        {true, 1, "", ""},            // cancelled
        {true, 1, "/leftover\n", ""},  // cancelled, whatever was printed
        {true, 5, "/x\n", ""},        // timed out
        {true, -1, "/x\n", ""},       // killed
        {false, -1, "", ""},          // zenity missing
        {true, 0, "", ""},
    };
    for (const auto& c : cases) {
        ProcessOutput out;
        out.started = c.started;
        out.exitCode = c.exitCode;
        out.standardOutput = c.output;
        EXPECT_EQ(DialogResultPath(out), c.expected) << c.output << " / " << c.exitCode;
    }
}

namespace {

// Puts a stand-in "zenity" first on PATH. Run n (from 1) records its arguments, one per line, prints the
// n-th answer and exits with its status; runs past the last answer repeat the last one.
class FakeZenity {
public:
    struct Answer {
        std::string path;
        int status = 0;
    };

    FakeZenity(const std::string& answer, int status) : FakeZenity(std::vector<Answer>{{answer, status}}) {}
    explicit FakeZenity(const std::vector<Answer>& answers) {
        std::ostringstream script;
        script << "#!/bin/sh\n"
               << "runs='" << (folder_ / "runs") << "'\n"
               // PATH holds only this folder: shell built-ins only.
               << "n=0; [ -f \"$runs\" ] && read -r n < \"$runs\"\n"
               << "n=$((n + 1)); echo \"$n\" > \"$runs\"\n"
               << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << folder_.path() << "/args'\"$n\"'.txt'\n"
               << "case \"$n\" in\n";
        for (size_t i = 0; i < answers.size(); ++i) {
            const bool last = i + 1 == answers.size();
            script << (last ? std::string("*") : std::to_string(i + 1)) << ") printf '%s\\n' '" << answers[i].path
                   << "'; exit " << answers[i].status << " ;;\n";
        }
        script << "esac\n";
        folder_.Write("bin/zenity", script.str(), true);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        setenv("PATH", (folder_ / "bin").c_str(), 1);
    }
    ~FakeZenity() { setenv("PATH", savedPath_.c_str(), 1); }

    int Runs() const {
        int runs = 0;
        std::ifstream(folder_ / "runs") >> runs;
        return runs;
    }

    // The arguments of run `run` (from 1); of the last run without one.
    Args ReceivedArguments(int run = 0) const {
        if (run == 0) run = Runs();
        Args args = {"zenity"};
        std::ifstream in(folder_ / ("args" + std::to_string(run) + ".txt"));
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }

private:
    TempDir folder_;
    std::string savedPath_;
};

// An open project in a folder of its own: the open and save dialogs start there.
class ProjectFolder {
public:
    ProjectFolder() { GetAppState().projectPath = folder_ / "Film.qvproj"; }
    ~ProjectFolder() { GetAppState().projectPath.clear(); }
    const std::string& path() const { return folder_.path(); }

private:
    TempDir folder_;
};

// HOME pointed at a folder of the test's for as long as it lives.
class HomeFolder {
public:
    HomeFolder() {
        const char* home = std::getenv("HOME");
        const char* config = std::getenv("XDG_CONFIG_HOME");
        savedHome_ = home ? home : "";
        savedConfig_ = config ? std::optional<std::string>(config) : std::nullopt;
        setenv("HOME", folder_.path().c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    ~HomeFolder() {
        setenv("HOME", savedHome_.c_str(), 1);
        if (savedConfig_) setenv("XDG_CONFIG_HOME", savedConfig_->c_str(), 1);
    }
    const std::string& path() const { return folder_.path(); }

private:
    TempDir folder_;
    std::string savedHome_;
    std::optional<std::string> savedConfig_;
};

}  // namespace

TEST(Dialogs, OpenAndSaveStartInTheProjectFolderElseTheLastFolderOfTheirKindElseTheDocuments) {
    HomeFolder home;
    const std::string kind = "Start Test|stx";
    const auto startOf = [](const Args& args) {
        for (const std::string& arg : args) {
            if (arg.rfind("--filename=", 0) == 0) return arg.substr(11);
        }
        return std::string();
    };
    FakeZenity cancel("", 1);
    // No project, nothing chosen yet, no documents folder: the dialog picks its own.
    OpenFileDialog("Open", kind);
    EXPECT_EQ(startOf(cancel.ReceivedArguments()), "");
    // The folder the documents folder would be made in, then the documents folder itself.
    std::filesystem::create_directories(home.path() + "/Documents");
    OpenFileDialog("Open", kind);
    EXPECT_EQ(startOf(cancel.ReceivedArguments()), home.path() + "/Documents/");
    std::filesystem::create_directories(home.path() + "/Documents/Quorvane");
    SaveFileDialog("Save", kind);
    EXPECT_EQ(startOf(cancel.ReceivedArguments()), home.path() + "/Documents/Quorvane/");

    // A file chosen: the next dialog of that kind starts in its folder, another kind does not.
    TempDir sounds;
    {
        FakeZenity chosen(sounds / "take.stx", 0);
        EXPECT_EQ(OpenFileDialog("Open", kind), sounds / "take.stx");
    }
    FakeZenity again("", 1);
    OpenFileDialog("Open", kind);
    EXPECT_EQ(startOf(again.ReceivedArguments()), sounds.path() + "/");
    OpenFileDialog("Open", "Other Kind|otk");
    EXPECT_EQ(startOf(again.ReceivedArguments()), home.path() + "/Documents/Quorvane/");

    // An open project's folder comes first.
    {
        const ProjectFolder project;
        SaveFileDialog("Save", kind);
        EXPECT_EQ(startOf(again.ReceivedArguments()), project.path() + "/");
        OpenFileDialog("Open", kind);
        EXPECT_EQ(startOf(again.ReceivedArguments()), project.path() + "/");
    }
    // A remembered folder that is gone is passed over.
    std::filesystem::remove_all(sounds.path());
    OpenFileDialog("Open", kind);
    EXPECT_EQ(startOf(again.ReceivedArguments()), home.path() + "/Documents/Quorvane/");
}

TEST(Dialogs, OpenFileReturnsTheChosenPath) {
    const ProjectFolder project;
    FakeZenity zenity("/home/ana/My Reel.qvproj", 0);
    EXPECT_EQ(OpenFileDialog("Open Project", "qvproj"), "/home/ana/My Reel.qvproj");
    EXPECT_EQ(zenity.ReceivedArguments(), OpenFileArguments("Open Project", "qvproj", 0, project.path()));
}

TEST(Dialogs, CancelGivesAnEmptyPath) {
    FakeZenity zenity("", 1);
    EXPECT_EQ(OpenFileDialog("Open", "wav"), "");
    EXPECT_EQ(PickFolderDialog(), "");
    EXPECT_EQ(SaveFileDialog("Save", "qvproj"), "");  // no extension added to nothing
}

TEST(Dialogs, SaveFileAddsTheDefaultExtension) {
    const ProjectFolder project;
    FakeZenity zenity("/home/ana/Reel 3", 0);
    EXPECT_EQ(SaveFileDialog("Save Quorvane Project", "qvproj"), "/home/ana/Reel 3.qvproj");
    EXPECT_EQ(zenity.ReceivedArguments(),
              SaveFileArguments("Save Quorvane Project", "qvproj", 0, project.path() + "/Film.qvproj", project.path()));
}

// Save As proposes the open project's name in the folder the dialog starts in, as the export dialog
// proposes it; a project never saved, or a dialog for another kind of file, proposes no name.
TEST(Dialogs, SaveAsProposesTheProjectsName) {
    FakeZenity zenity("", 1);
    const auto filename = [&zenity] {
        std::vector<std::string> names;
        for (const std::string& arg : zenity.ReceivedArguments()) {
            if (arg.rfind("--filename=", 0) == 0) names.push_back(arg.substr(11));
        }
        return names;
    };
    {
        const ProjectFolder project;
        SaveFileDialog("Save Quorvane Project As", "qvproj");
        EXPECT_EQ(filename(), std::vector<std::string>{project.path() + "/Film.qvproj"});
        // The export dialog names the same project.
        EXPECT_TRUE(Has(SaveExportArguments(GetAppState().projectPath, 0, project.path()),
                        "--filename=" + project.path() + "/Film"));
        SaveFileDialog("Save Palette", "wav");
        EXPECT_EQ(filename(), std::vector<std::string>{project.path() + "/"}) << "another kind: only the folder";
    }
    GetAppState().projectPath.clear();
    SaveFileDialog("Save Quorvane Project", "qvproj");
    for (const std::string& name : filename()) {
        EXPECT_EQ(name.back(), '/') << "a project never saved proposes no name: " << name;
    }
}

TEST(DialogArguments, TheProposedSaveFileIsTheProjectsFileInTheStartFolder) {
    const struct {
        std::string projectPath;
        std::string extension;
        std::string startFolder;
        std::string proposed;
    } cases[] = {
        {"/w/Reel 3/Reel 3.qvproj", "qvproj", "/w/Reel 3", "/w/Reel 3/Reel 3.qvproj"},
        {"/w/Reel 3/Reel 3.qvproj", "qvproj", "/w/Reel 3/", "/w/Reel 3/Reel 3.qvproj"},
        {"/w/Reel 3/Reel 3.qvproj", "qvproj", "", "Reel 3.qvproj"},
        {"/w/Старт/Фильм.QVPROJ", "qvproj", "/d", "/d/Фильм.QVPROJ"},
        {"/w/Reel 3/Reel 3.qvproj", "wav;*.aif", "/w/Reel 3", ""},
        {"", "qvproj", "/w", ""},
        {"/w/.qvproj", "qvproj", "/w", ""},
        {"/w/-dash.qvproj", "qvproj", "", "-dash.qvproj"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProposedSaveFile(c.projectPath, c.extension, c.startFolder), c.proposed) << c.projectPath;
    }
    // An argument vector carries the proposal as one element: a name starting with "-" is no option.
    const Args args = SaveFileArguments("Save Quorvane Project As", "qvproj", 0, "-dash.qvproj");
    ExpectNoShell(args);
    EXPECT_TRUE(Has(args, "--filename=-dash.qvproj"));
}

TEST(DialogArguments, SaveFileCanProposeTheFile) {
    const Args args = SaveFileArguments("Save Quorvane Project", "qvproj", 0, "/home/ana/Reel 3.qvproj");
    ExpectNoShell(args);
    EXPECT_EQ(args, (Args{"zenity", "--file-selection", "--title=Save Quorvane Project", "--save",
                          "--confirm-overwrite", "--file-filter=Files | *.qvproj *.QVPROJ",
                          "--filename=/home/ana/Reel 3.qvproj"}));
}

TEST(Dialogs, SaveFileAsksAgainWhenTheExtensionNamesAnExistingFile) {
    TempDir work;
    const std::string existing = work.Write("Reel 3.qvproj", "{}");
    // The user types "Reel 3"; shown again on "Reel 3.qvproj", zenity asks about replacing it and the user
    // accepts.
    const ProjectFolder project;
    FakeZenity zenity({{work / "Reel 3", 0}, {existing, 0}});
    EXPECT_EQ(SaveFileDialog("Save Quorvane Project", "qvproj"), existing);
    ASSERT_EQ(zenity.Runs(), 2);
    EXPECT_EQ(zenity.ReceivedArguments(1),
              SaveFileArguments("Save Quorvane Project", "qvproj", 0, project.path() + "/Film.qvproj", project.path()));
    const Args second = zenity.ReceivedArguments(2);
    EXPECT_EQ(second, SaveFileArguments("Save Quorvane Project", "qvproj", 0, existing));
    EXPECT_TRUE(Has(second, "--confirm-overwrite"));
    EXPECT_TRUE(Has(second, "--filename=" + existing));
}

TEST(Dialogs, SaveFileAsksOnceWhenNothingWouldBeReplaced) {
    TempDir work;
    work.Write("Reel 3", "not a project");  // zenity asked about this one itself
    FakeZenity zenity(work / "Reel 3", 0);
    EXPECT_EQ(SaveFileDialog("Save Quorvane Project", "qvproj"), work / "Reel 3.qvproj");
    EXPECT_EQ(zenity.Runs(), 1);

    // The returned name already has the extension: zenity has asked about that very file.
    const std::string existing = work.Write("Reel 4.qvproj", "{}");
    FakeZenity again(existing, 0);
    EXPECT_EQ(SaveFileDialog("Save Quorvane Project", "qvproj"), existing);
    EXPECT_EQ(again.Runs(), 1);
}

TEST(Dialogs, CancelOnTheSecondSaveDialogGivesAnEmptyPath) {
    TempDir work;
    const std::string existing = work.Write("Reel 3.qvproj", "{}");
    FakeZenity zenity({{work / "Reel 3", 0}, {"", 1}});
    EXPECT_EQ(SaveFileDialog("Save Quorvane Project", "qvproj"), "");
    EXPECT_EQ(zenity.Runs(), 2);
    EXPECT_EQ(zenity.ReceivedArguments(2), SaveFileArguments("Save Quorvane Project", "qvproj", 0, existing));
}

TEST(Dialogs, SaveFileGivesUpAfterABoundedNumberOfDialogs) {
    TempDir work;
    work.Write("Reel 3.qvproj", "{}");
    // Every run answers a name without the extension whose extended name exists.
    FakeZenity zenity(work / "Reel 3", 0);
    EXPECT_EQ(SaveFileDialog("Save Quorvane Project", "qvproj"), "");
    EXPECT_EQ(zenity.Runs(), kSaveDialogRuns);
}

TEST(Dialogs, ExportReadsTheProjectPathOfTheApplication) {
    FakeZenity zenity("/out/Reel 3", 0);
    TempDir projects;
    AppState& app = GetAppState();
    app.projectPath = projects / "Reel 3.qvproj";
    app.lastExportFolder.clear();
    EXPECT_EQ(SaveExportDialog(), "/out/Reel 3");  // no default extension for the export
    // The dialog opens in the project's folder (no export of this project yet), not the working folder.
    EXPECT_TRUE(Has(zenity.ReceivedArguments(), "--filename=" + projects.path() + "/Reel 3"));
    // After an export it opens where that export went.
    const std::string exports = projects / "Exports";
    std::filesystem::create_directory(exports);
    app.lastExportFolder = exports;
    app.lastExportProjectPath = app.projectPath;
    SaveExportDialog();
    EXPECT_TRUE(Has(zenity.ReceivedArguments(), "--filename=" + exports + "/Reel 3"));
    app.projectPath.clear();
    app.lastExportFolder.clear();
    app.lastExportProjectPath.clear();
    EXPECT_EQ(SaveExportArguments("", 0, ""), SaveExportArguments(""));
    EXPECT_TRUE(Has(SaveExportArguments("", 0, "/m/"), "--filename=/m/Untitled"));
}

// The folder picker returns the folder and starts where a sound folder is likely: in the documents folder
// at first, then in the folder chosen last (a cancel keeps it), never in the open project's folder.
TEST(Dialogs, FolderPickerReturnsTheFolderAndStartsInTheLastOneChosen) {
    const std::string documents = GetDocumentsDir();
    ASSERT_FALSE(documents.empty());
    std::filesystem::create_directories(documents);
    TempDir sounds;
    ProjectFolder project;
    const std::string rain = sounds / "Rain";
    const std::string wind = sounds / "Wind";
    std::filesystem::create_directories(rain);
    std::filesystem::create_directories(wind);
    FakeZenity zenity({{rain, 0}, {"", 1}, {wind, 0}, {"", 0}});
    EXPECT_EQ(PickFolderDialog(), rain);
    const Args first = zenity.ReceivedArguments(1);
    // A picker of an earlier test in this process may have been answered with a folder that is gone.
    EXPECT_TRUE(Has(first, "--filename=" + documents + "/") || Has(first, "--filename=" + rain + "/"))
        << first.back();
    EXPECT_EQ(PickFolderDialog(), "") << "cancelled";
    EXPECT_EQ(zenity.ReceivedArguments(2), PickFolderArguments(0, rain));
    EXPECT_EQ(PickFolderDialog(), wind);
    EXPECT_EQ(zenity.ReceivedArguments(3), PickFolderArguments(0, rain)) << "a cancel keeps the start folder";
    PickFolderDialog();
    EXPECT_EQ(zenity.ReceivedArguments(4), PickFolderArguments(0, wind));
    std::filesystem::remove_all(wind);
    EXPECT_TRUE(Has(PickFolderArguments(0, "/m"), "--filename=/m/"));
}

TEST(Dialogs, WithoutZenityTheDialogsReturnNothing) {
    TempDir empty;
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", empty.path().c_str(), 1);
    EXPECT_EQ(OpenFileDialog("Open", "wav"), "");
    EXPECT_EQ(SaveFileDialog("Save", "qvproj"), "");
    setenv("PATH", saved.c_str(), 1);
}

// Without zenity no dialog shows: the result is empty, as for cancel, and the toast says why.
TEST(Dialogs, WithoutZenityTheToastSaysNoDialogCouldBeShown) {
    TempDir empty;
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    setenv("PATH", empty.path().c_str(), 1);
    AppState& app = GetAppState();
    app.toastText.clear();
    EXPECT_EQ(OpenFileDialog("Open Project", "qvproj"), "");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(app.toastText, "Couldn't show the file dialog \xE2\x80\x94 zenity could not be started.");
    EXPECT_EQ(app.toastKind, ToastKind::Error);
    app.toastText.clear();
    FakeZenity zenity("", 1);
    EXPECT_EQ(OpenFileDialog("Open", "wav"), "");
    EXPECT_TRUE(app.toastText.empty()) << "a cancelled dialog says nothing";
}
