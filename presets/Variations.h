#pragma once
// Numbered variation takes of the selected events: the request the editor makes (the events, the take
// count and the output folder derived from the take name) and the job that renders them.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

// A short name for the takes of the selected events: the lower-cased words their events share (every
// word of a single event), at most two, separated by a space; written into `buffer` (cut to size - 1).
// Empty when the events suggest nothing.
void SuggestGroupName(const std::set<int32_t>& selection, char* buffer, int32_t bufferSize);

// A take name made safe to be a folder name: the characters / \ : * ? " < > | removed, surrounding spaces
// and dots cut (so that "." and ".." never name a folder outside Variations), "variation" when nothing is
// left.
std::string CleanVariationName(std::string_view name);

// The folder the takes of `name` go to: "<project folder>/Variations/<clean name>", or under the
// documents folder while the project is unsaved.
std::string VariationOutputFolder(const std::string& projectPath, const std::string& documentsDir, std::string_view name);

// Copies the selection into the pending request, stores its output folder, raises the request flag (the
// main window then runs the variations job) and saves the preferences.
void RequestExportVariations();

// The body of the variations job on the busy-job worker: clears the variations result, renders and
// writes the requested takes, leaves the output folder and the number of takes written in the
// variations result, reports progress, stops early on cancel and raises the slot's done flag last.
void ExportVariationsJob();
