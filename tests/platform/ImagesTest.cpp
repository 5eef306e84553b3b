/*
 * Writes small PNG files, decodes them with DecodeImageFile and checks that the result is four
 * bytes a pixel, RGBA, row by row. A failed decode must empty the buffer and set both sizes to 0.
 */
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Images.h"
#include "support/TempDir.h"

TEST(DecodeImageFile, GivesThePixelsOfAGeneratedPng) {
    TempDir folder;
    const int width = 3;
    const int height = 2;
    // PNG is lossless, so the bytes must return exactly. The clear blue pixel keeps its 255 under
    // alpha 0, which would be lost if colours were multiplied by alpha.
    const std::vector<uint8_t> pixels = {
        255, 0,   0,   255, 0,  255, 0,  128, 0,   0,   255, 0,  // top row: red, half-transparent green, clear blue
        10,  20,  30,  40,  50, 60,  70, 80,  200, 210, 220, 230,
    };
    const std::string path = folder / "image.png";
    ASSERT_NE(stbi_write_png(path.c_str(), width, height, 4, pixels.data(), width * 4), 0);

    // Starts with wrong content and sizes, so the decoder has to replace them, not append.
    std::vector<uint8_t> rgba = {1, 2, 3};
    int w = -1;
    int h = -1;
    ASSERT_TRUE(DecodeImageFile(path, &rgba, &w, &h));
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    EXPECT_EQ(rgba, pixels);
}

TEST(DecodeImageFile, AddsOpaqueAlphaToAnRgbImage) {
    TempDir folder;
    const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6};
    const std::string path = folder / "rgb.png";
    ASSERT_NE(stbi_write_png(path.c_str(), 2, 1, 3, rgb.data(), 6), 0);
    std::vector<uint8_t> rgba;
    int w = 0;
    int h = 0;
    ASSERT_TRUE(DecodeImageFile(path, &rgba, &w, &h));
    // Two RGB pixels, six bytes, become eight: a 255 follows each triple.
    EXPECT_EQ(rgba, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST(DecodeImageFile, RefusesWhatIsNotAnImage) {
    TempDir folder;
    // The cut file holds 16 bytes: the 8-byte PNG signature, a 4-byte length and the name IHDR,
    // with no header data after it.
    const std::string cases[] = {
        folder.Write("notes.png", "this is text, not a picture"),
        folder.Write("empty.png", ""),
        folder.Write("cut.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)),
        folder / "missing.png",
        folder.path(),
    };
    for (const std::string& path : cases) {
        std::vector<uint8_t> rgba = {9, 9};
        int w = 7;
        int h = 7;
        EXPECT_FALSE(DecodeImageFile(path, &rgba, &w, &h)) << path;
        EXPECT_TRUE(rgba.empty());
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
}
