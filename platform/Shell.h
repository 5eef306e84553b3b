#pragma once
// Handing paths and web addresses to the desktop: xdg-open, and the file manager's ShowItems call over
// D-Bus. Programs are started with argument vectors, never through a shell.

#include <optional>
#include <string>
#include <vector>

// The xdg-open argument vector for `target`, or nothing when it is refused. Accepted: "https://" and
// "http://" addresses (scheme in any case) and existing local paths, which are passed as absolute paths.
// Refused: empty text, text beginning with "-", control characters, any other scheme, missing paths.
std::optional<std::vector<std::string>> OpenArguments(const std::string& target);

// Opens `target` with the program the desktop associates with it. Returns false when it was refused or
// xdg-open could not be started; whatever happens after the start is not reported.
bool OpenPathOrUrl(const std::string& target);

// "file://" and the absolute path with every byte outside A-Z a-z 0-9 - . _ ~ / percent-encoded
// (upper-case hex). Commas are encoded too, which dbus-send's array syntax needs.
std::string FileUri(const std::string& absolutePath);

// The dbus-send argument vector of org.freedesktop.FileManager1.ShowItems for one absolute path.
std::vector<std::string> ShowItemsArguments(const std::string& absolutePath);

// Opens the file manager on the folder of `path` with the item selected; when the file manager does not
// answer the D-Bus call, opens the containing folder with xdg-open. Runs in the background and reports
// nothing.
void ShowInExplorer(const std::string& path);

// Waits until every Show-in-folder started so far has finished (its programs have ended). For a caller
// about to change what they read, such as the environment.
void WaitForShowInFolder();
