/*
 * Pins the values that a fresh LibraryFile and LibraryIndex start with, and that moving a library
 * hands over its records without copying them. A changed default has to be changed here as well.
 */
#include "library/LibraryRecords.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace {

TEST(LibraryFile, StartsWithItsDefaults) {
    const LibraryFile file;
    EXPECT_TRUE(file.path.empty());
    EXPECT_TRUE(file.stem.empty());
    EXPECT_TRUE(file.description.empty());
    EXPECT_TRUE(file.keywords.empty());
    EXPECT_TRUE(file.fileId.empty());
    EXPECT_EQ(file.contentHash, 0u);
    EXPECT_EQ(file.fileSize, 0u);
    EXPECT_EQ(file.mtime, 0);
    EXPECT_EQ(file.duration, 0.0f);
    EXPECT_EQ(file.sampleRate, 0.0f);
    EXPECT_EQ(file.channels, 0);
    EXPECT_EQ(file.bitDepth, 0);
    EXPECT_EQ(file.groupId, 0u);
    EXPECT_EQ(file.groupChannel, -1);
    EXPECT_EQ(file.layoutCode, -1);
    EXPECT_EQ(file.interpretOverride, 0);
    for (float band : file.bandEnergy) {
        EXPECT_EQ(band, 0.0f);
    }
    // Not every measure starts at zero: weight, brightness and temporal centroid start in the
    // middle at 0.5, the RMS level at -100 dB, and the MIDI note at -1, since 0 is a valid note
    // number.
    EXPECT_EQ(file.weight, 0.5f);
    EXPECT_EQ(file.highShare, 0.0f);
    EXPECT_EQ(file.brightness, 0.5f);
    EXPECT_EQ(file.crestDb, 0.0f);
    EXPECT_EQ(file.peakPosition, 0.0f);
    EXPECT_EQ(file.zeroCrossingRate, 0.0f);
    EXPECT_EQ(file.peakToRmsDb, 0.0f);
    EXPECT_EQ(file.rmsDb, -100.0f);
    EXPECT_EQ(file.temporalCentroid, 0.5f);
    EXPECT_EQ(file.spectralFlux, 0.0f);
    EXPECT_EQ(file.pitchHz, 0.0f);
    EXPECT_EQ(file.midiNote, -1);
    EXPECT_EQ(file.pitchCents, 0.0f);
    EXPECT_EQ(file.pitchConfidence, 0.0f);
    EXPECT_EQ(file.flatness, 0.0f);
    EXPECT_EQ(file.harmonicity, 0.0f);
    EXPECT_EQ(file.onsetPosition, 0.0f);
    EXPECT_EQ(file.attackSeconds, 0.0f);
    EXPECT_EQ(file.frameCount, 0);
}

TEST(LibraryIndex, StartsWithItsDefaultsAndMovesItsFiles) {
    LibraryIndex library;
    EXPECT_TRUE(library.folder.empty());
    EXPECT_TRUE(library.name.empty());
    EXPECT_TRUE(library.files.empty());
    // Enabled and the track group are the two defaults here that are neither zero nor empty.
    EXPECT_EQ(library.enabled, 1);
    EXPECT_EQ(library.trackGroup, -1);
    EXPECT_TRUE(library.summary.empty());
    EXPECT_TRUE(library.summaryExtra.empty());
    EXPECT_TRUE(library.channelSummary.empty());
    EXPECT_EQ(library.scanned, 0);
    EXPECT_EQ(library.folderOffline, 0);
    EXPECT_EQ(library.savedPalette, 0);
    EXPECT_EQ(library.paletteInterpret, 0);
    EXPECT_EQ(library.mmDisableGrouping, 0);
    EXPECT_TRUE(library.previousNames.empty());

    library.files.resize(3);
    library.files[2].path = "/s/c.wav";
    // The address is taken before the move. Move construction of a vector takes over its buffer,
    // so an equal address afterwards proves that no record was copied.
    const LibraryFile* records = library.files.data();
    LibraryIndex moved = std::move(library);
    EXPECT_EQ(moved.files.data(), records);  // handed between threads without copying the records
    EXPECT_EQ(moved.files[2].path, "/s/c.wav");
    // A growing std::vector moves its elements only if their move constructor cannot throw;
    // otherwise it copies copyable ones. A new member with a throwing move would bring those
    // copies back, and this stops the build instead.
    static_assert(std::is_nothrow_move_constructible_v<LibraryIndex>);
    static_assert(std::is_nothrow_move_constructible_v<LibraryFile>);
}

}  // namespace
