#include "model/ProjectFile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The program's release version is compiled in from the build; project files record it as "savedBy".
TEST(VersionText, IsTheReleaseVersion) {
    EXPECT_STREQ(ProjectSavedByText(), "2026.8.2");
}

TEST(VersionText, EverySavedProjectRecordsIt) {
    Project project;
    ProjectSaveContext context;
    context.project = &project;
    const std::string text = BuildProjectFileText("/work/Film/Film.qvproj", context, {});
    EXPECT_NE(text.find("\n  \"savedBy\": \"2026.8.2\",\n"), std::string::npos) << text.substr(0, 200);
}

}  // namespace
