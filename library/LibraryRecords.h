#pragma once
// The in-memory records of the sound library: one LibraryIndex per indexed folder or saved palette, one
// LibraryFile per sound file in it.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Everything known about one sound file. Plain value type, copied and moved member by member. The
// fields from bandEnergy to attackSeconds are the descriptor block, in the column order of the index file.
struct LibraryFile {
    std::string path;             // full path (UTF-8); the record's key inside a library
    std::string stem;             // file name without folder and extension
    std::string description;      // broadcast-wave description, title, comment, iXML Description and Notes
    std::string keywords;         // words separated by spaces
    std::string fileId;           // 16 lower-case hex digits; empty until identified
    uint64_t contentHash = 0;     // quick content hash; 0 unknown
    uint64_t fileSize = 0;        // bytes, taken together with the hash
    int64_t mtime = 0;            // last write, whole seconds since 1970-01-01 UTC; 0 unknown
    float duration = 0.0f;        // seconds of the whole file
    float sampleRate = 0.0f;      // Hz
    int32_t channels = 0;
    int32_t bitDepth = 0;         // 8, 16, 24, 32 or 64
    uint64_t groupId = 0;         // multi-mono sibling group; 0 not grouped
    int32_t groupChannel = -1;    // 0..11 L, R, C, LFE, Ls, Rs, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr; -1 none
    int32_t layoutCode = -1;      // only from the file's own channel map: 0 discrete, 1 mono, 2 stereo,
                                  // 3..9 the layouts of 3, 4, 5, 6, 8, 10, 12 channels, 10 ambisonic; -1 unknown
    int32_t interpretOverride = 0;  // 0 Auto, 1 Surround, 2 Discrete (multi-mono), 3 Ambisonic
    std::array<float, 5> bandEnergy = {};  // 20-150, 150-750, 750-2000, 2000-6000, 6000-16000 Hz, over the largest
    float weight = 0.5f;          // log-scaled spectral centroid, 0 at 100 Hz and below, 1 at 8 kHz and above
    float highShare = 0.0f;       // share of spectral magnitude at or above 2 kHz
    float brightness = 0.5f;      // band-weighted, 0.1 (lowest band) to 0.9 (highest)
    float crestDb = 0.0f;         // 20 log10(peak / rms)
    float peakPosition = 0.0f;    // 0..1 in the analysed span
    float zeroCrossingRate = 0.0f;  // sign changes per sample times 4, 0..1
    float peakToRmsDb = 0.0f;     // the crest factor again; readers use both
    float rmsDb = -100.0f;        // -100 for silence
    float temporalCentroid = 0.5f;  // energy-weighted mean position, 0..1
    float spectralFlux = 0.0f;    // 0..1
    float pitchHz = 0.0f;         // 0 none
    int32_t midiNote = -1;        // -1 none
    float pitchCents = 0.0f;      // deviation of pitchHz from midiNote
    float pitchConfidence = 0.0f; // kept even when the pitch was rejected
    float flatness = 0.0f;        // spectral flatness 0..1
    float harmonicity = 0.0f;     // share on the first eight harmonics of the strongest partial, 0..1
    float onsetPosition = 0.0f;   // 0..1 among the analysis blocks
    float attackSeconds = 0.0f;   // onset block to loudest block
    // Frames of the whole file; 0 unknown. `duration` alone cannot tell long files one frame apart (a
    // float second has about three frames of resolution at ten minutes), so sibling grouping compares
    // this count when it is known. The index file carries it in the digits of its duration column.
    int64_t frameCount = 0;
};

// One library (a scanned folder) or palette. Handed between threads by moving.
struct LibraryIndex {
    std::string folder;                      // the folder that was scanned, as the user chose it
    std::string name;                        // the stem of its index file
    std::vector<LibraryFile> files;          // ascending by path after a scan
    uint8_t enabled = 1;                     // its files are offered to the builder
    int32_t trackGroup = -1;                 // track group 0..2 its files are restricted to; -1 every group
    std::string summary;                     // one line for the Library tab
    std::string summaryExtra;                // the most frequent words, joined with ", "
    std::string channelSummary;              // files per channel layout
    int64_t scanned = 0;                     // last complete scan, seconds since 1970-01-01 UTC; 0 unknown
    uint8_t folderOffline = 0;               // the folder is not reachable as a directory right now
    uint8_t savedPalette = 0;                // a palette, not a folder library
    int32_t paletteInterpret = 0;            // channel interpretation of all its files, 0..3
    uint8_t mmDisableGrouping = 0;           // multi-mono grouping switched off ("Treat as separate files")
    std::vector<std::string> previousNames;  // earlier names, newest last
};
