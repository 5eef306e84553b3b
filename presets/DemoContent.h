#pragma once
// The preset folders of older versions (under $HOME/Library/...) moved into the documents folder, and the
// demo recipes, chains, projects and libraries that ship in "DemoContent" beside the executable,
// copied into the user's documents folder without ever overwriting anything there. A marker file
// ("<documents>/.demo_version") makes the automatic install happen once; the Settings tab's "Restore
// Demo Content" forces it again. UI thread only (it appends to the library's add-folder queue).

#include <string>
#include <system_error>

// Copies each entry of `source` that `target` lacks (folders whole, recursively); existing entries,
// files or folders, are left untouched. Errors go to `error` and the rest goes on.
void CopyTreeNoOverwrite(const std::string& source, const std::string& target, std::error_code& error);

// Installs the demo content: with `force` false only while the marker is missing. Queues the demo
// libraries for scanning, registers the demo projects while the recent list is empty, writes the marker
// and saves the preferences. Nothing happens without an executable folder, a "DemoContent" folder or a
// documents folder. Returns why the content could not be copied (the first failure, as the system says
// it: "Read-only file system"; also logged), empty when it was or nothing was to be done.
std::string InstallDemoContent(bool force);

// Moves each entry of `source` that `target` lacks (folders with their contents), then removes `source`
// when it is left empty. Entries that would replace something stay where they are. Errors go to `error`.
void MoveFolderContents(const std::string& source, const std::string& target, std::error_code& error);

// Moves the recipes, chains and recipe previews of the older layout ($HOME/Library/Preferences/
// QuorvanePresets, .../QuorvaneGroupPresets, $HOME/Library/Application Support/Quorvane/RecipePreviews)
// into <documents>/Recipes and <documents>/Chains; each preview "X.wav" becomes "X_preview.wav". Nothing
// happens without HOME or a documents folder, or when the old folders are absent.
void MigratePresetFolders();
