#pragma once
// Decoding image files (PNG and the other formats stb_image reads) into 8-bit RGBA pixels.

#include <cstdint>
#include <string>
#include <vector>

// Fills `rgba` with width × height × 4 bytes, rows top to bottom, and the size. Returns false, leaving the
// outputs empty, when the file cannot be read or decoded.
bool DecodeImageFile(const std::string& path, std::vector<uint8_t>* rgba, int* width, int* height);
