// The marker import on the input written as a session text export, with a scene list and a recipe the
// markers may name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "picture/SessionTextImport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> kRecipeNames = {"Door Slam", "whoosh"};
    const std::string path = WriteFuzzInput("Fuzz.txt", data, size);
    std::vector<ImportedMarker> markers;
    std::vector<ImportedScene> scenes;
    ImportProToolsSessionText(path, 25.0f, markers, &scenes, kRecipeNames);
    // Without a scene list, scene rows are read as markers.
    ImportProToolsSessionText(path, 23.976f, markers, nullptr, {});
    return 0;
}
