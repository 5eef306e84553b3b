#pragma once
// The short list of project files the user worked with last (newest first), for the project launcher and
// the recent-projects menu, and the per-run cache of project descriptions the launcher shows.

#include <string>
#include <string_view>

struct AppState;

inline constexpr size_t kMaxRecentProjects = 10;

// A path the recent list accepts: not empty, with at least one "/" or "\", and no byte below 32 other
// than the tab. The preferences reader and writer use the same test.
bool IsValidRecentProjectPath(std::string_view path);

// Puts the path at the front of app.recentProjects (an equal entry elsewhere is removed) and keeps at
// most ten entries. An invalid path leaves the list unchanged.
void AddRecentProject(AppState& app, const std::string& path);

// The project's "projectDescription" text, read from the file on the first request for that path and
// kept for the whole run (also when empty: a file that cannot be read or holds none gives ""). Only the
// start of the file is read: the top-level members up to the description, never the event and layer
// arrays. The returned text stays valid for the run. UI thread only.
const std::string& ReadProjectDescriptionCached(const std::string& path);

// The description as ReadProjectDescriptionCached finds it in a file, without the cache; `bytesRead`
// (optional) gets how much of the file was read.
std::string ReadProjectDescriptionFromFile(const std::string& path, size_t* bytesRead = nullptr);
