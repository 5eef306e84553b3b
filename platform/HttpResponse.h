#pragma once
// What one HTTP request brought back, and the process-wide GET hook that the update check calls. Plain
// records only: the client itself is platform/HttpClient.h.

#include <atomic>
#include <cstdint>
#include <string>

struct HttpResponse {
    int32_t status = 0;  // the answer's status code; 0 when no answer arrived
    std::string body;    // the answer's bytes as received, whatever the status
    // Empty when the transfer worked; otherwise "Bad URL", "Connection failed", "Request timed out",
    // "Response too large", "Read failed", "HTTP client failed" or "HTTP error %d" (curl's code).
    std::string error;
};

// The GET hook: fills `out` for one GET of `url`. A transfer in flight ends soon after `*cancel` (when
// given) becomes true.
using HttpGetHook = void (*)(HttpResponse& out, const char* url, const std::atomic<bool>* cancel);
