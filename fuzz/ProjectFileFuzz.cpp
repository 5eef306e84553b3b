// The project file reader: both passes a project open makes over the file, the document and the settings
// kept outside it, on the input written as a project file in the private folder.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzState.h"
#include "fuzz/FuzzSupport.h"
#include "model/Project.h"
#include "model/ProjectFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WriteFuzzInput("Fuzz.qvproj", data, size);
    {
        Project project;
        const ProjectLoadResult result = ReadProjectFile(path, project);
        // The second pass runs on every file: it reads apart from the first and defaults on any failure.
        const ProjectExportSettings settings = ReadProjectExportSettings(path);
        // What an open does with the scenes it installs.
        if (result.ok) {
            project.scenes = settings.scenes;
            RemapSceneLinks(project, settings.sceneIndexOfFileScene);
        }
    }
    ForgetFileIdentities();
    return 0;
}
