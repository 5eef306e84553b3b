// The export's channel-mask rewrite of a finished WAV file, on the input written as that file. Besides the
// sanitizers' checks it holds the rewrite to its word: a failure leaves the file as it was and no
// temporary file; a success leaves a file that a second rewrite with the same mask takes as it is.

#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "export/BroadcastWav.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stops the run as a crash. The message goes where the sanitizers report (standard error is closed while
// scripts/fuzz runs a target).
[[noreturn]] void Fail(const char* what) {
    const std::string message = std::string("FinalizeWavExtensible: ") + what;
    __sanitizer_report_error_summary(message.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The masks of the layouts the export writes (5.1, 7.1, 7.1.4), and one no layout has.
    static constexpr uint32_t kMasks[] = {0x3F, 0x63F, 0x2D63F, 0x80000001u};
    const uint32_t mask = kMasks[size % 4];
    const std::string path = WriteFuzzInput("Fuzz.wav", data, size);
    const std::string temp = path + ".tmp";
    struct stat info;

    const bool done = FinalizeWavExtensible(path, mask);
    if (stat(temp.c_str(), &info) == 0) Fail("the temporary file was left behind");
    const std::string after = ReadAll(path);
    if (!done) {
        if (after != FuzzText(data, size)) Fail("a failed rewrite changed the file");
        return 0;
    }
    if (!FinalizeWavExtensible(path, mask)) Fail("a finished file failed a second rewrite");
    if (ReadAll(path) != after) Fail("a second rewrite with the same mask changed the file");
    if (stat(temp.c_str(), &info) == 0) Fail("the temporary file was left behind");
    return 0;
}
