// The single-instance hand-over: the running window's parser of the message a second start sends. A
// message it takes must be exactly what the sender would have made of the path it returns.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/SingleInstance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> message(data, data + size);
    const std::optional<std::string> path = DecodeHandOver(message);
    if (path && (!IsAcceptableHandOverPath(*path) || EncodeHandOver(*path) != message)) {
        std::fprintf(stderr, "a message was taken that no sender makes of its path\n");
        std::abort();
    }
    return 0;
}
