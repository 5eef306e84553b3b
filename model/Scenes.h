#pragma once
// Background events of scenes: an empty Fill the builder fills from the scene's keywords, or a Bed whose
// files the user supplies. Both span their scene, sit in a folder named after it and follow it. Callers
// push the undo snapshot first and start any build after.

#include <cstdint>
#include <string_view>

struct Project;

// Appends an empty, locked Bed spanning the scene; its index, or -1 for a scene index out of range.
int32_t AddSceneBedEvent(Project& project, int32_t scene);
// Appends an unlocked Fill spanning the scene with the scene's keywords; its index, or -1 for a scene
// index out of range.
int32_t AddSceneFillEvent(Project& project, int32_t scene);
// Renames the scene and the folder of each of its background events (both cut to 63 characters).
// Nothing happens for a scene index out of range or no text.
void RenameScene(Project& project, int32_t scene, const char* name);
