#pragma once
// The trace dumps written after every finished picture read: a JSON dump of the whole result with its
// source and parameters (base + ".qvtrace") and a CSV annotation form listing the suggestions with empty
// columns for a reviewer (base + ".qvtrace.csv"). Internal review files: the program never reads them back.
// Lines end in LF; numbers are printed in the C locale whatever the process locale is. Each file is
// written whole through the atomic writer (model/AppFolders.h): a link at a dump's name is replaced, never
// followed, and a failed write leaves the file that was there.

#include <cstdio>
#include <string>

#include "picture/TraceRecords.h"

// The read's source as the dumps describe it.
struct TraceDumpMeta {
    std::string videoPath;
    std::string appVersion;
    float sourceFps = 0.0f;   // timecode rate; below 1 counts 30
    float tcStartSec = 0.0f;  // timecode of video time 0, seconds
    int32_t width = 0;
    int32_t height = 0;
};

// Writes the JSON, then the CSV; true only when both were written (a failed JSON does not stop the CSV).
// The temporaries a write of either dump left when its process was killed go first.
bool WriteTraceDumps(const std::string& base, const TraceResult& result, const TraceReadParams& params,
                     const TraceDumpMeta& meta);
// False when the file cannot be written (the folder is missing or not writable, the disk is full).
bool WriteTraceJson(const std::string& path, const TraceResult& result, const TraceReadParams& params,
                    const TraceDumpMeta& meta);
bool WriteTraceAnnotationForm(const std::string& path, const TraceResult& result, const TraceDumpMeta& meta);
// A JSON string in double quotes with the escapes of the project file's writer.
void WriteTraceJsonString(std::FILE* file, const char* text);

// Removes the temporary files that writes of the dumps at `base` left when their process was killed (a
// running process's stay); returns how many went and says so in the log.
int SweepTraceDumpTemporaries(const std::string& base);

// The part of the path before its last "/" or "\"; "." when it has neither (or is empty).
std::string TraceDumpFolder(const std::string& path);
// The file name without the part from its last dot on (the whole name without a dot).
std::string TraceDumpStem(const std::string& path);
// The "HH:MM:SS:FF" of a suggestion at video time t, as both dumps print it.
std::string TraceDumpTimecode(float t, const TraceDumpMeta& meta);
