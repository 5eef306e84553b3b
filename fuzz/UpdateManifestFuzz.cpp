// The release manifest reader on the input as the server's answer, through the decision the update check
// makes from it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/UpdateCheck.h"
#include "platform/HttpResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    HttpResponse answer;
    answer.status = 200;
    answer.body.assign(reinterpret_cast<const char*>(data), size);
    const UpdateDecision decision = DecideUpdate(answer);
    (void)decision;
    return 0;
}
