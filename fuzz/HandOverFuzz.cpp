// The single-instance hand-over: the running window's parser of the message a second start sends. A
// message it takes must be exactly what the sender would have made of the path it returns.

#include <sanitizer/common_interface_defs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/SingleInstance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> message(data, data + size);
    const std::optional<std::string> path = DecodeHandOver(message);
    if (path && (!IsAcceptableHandOverPath(*path) || EncodeHandOver(*path) != message)) {
        // Where the sanitizers report: standard error is closed while scripts/fuzz runs a target.
        __sanitizer_report_error_summary("DecodeHandOver took a message that no sender makes of its path");
        std::abort();
    }
    return 0;
}
