/*
 * Decodes through stb_image, asking for four channels whatever the file holds, and copies the
 * pixels so that stb_image's buffer can be freed here.
 */
#include "platform/Images.h"

#include <stb_image.h>

bool DecodeImageFile(const std::string& path, std::vector<uint8_t>* rgba, int* width, int* height) {
    rgba->clear();
    *width = 0;
    *height = 0;
    int w = 0;
    int h = 0;
    int channels = 0;
    stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &channels, 4);
    if (!pixels) return false;
    if (w <= 0 || h <= 0) {
        stbi_image_free(pixels);
        return false;
    }
    // Widened before multiplying, so large sizes don't overflow int.
    rgba->assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    stbi_image_free(pixels);
    *width = w;
    *height = h;
    return true;
}
