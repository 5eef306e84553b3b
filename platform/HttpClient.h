#pragma once
// A small blocking HTTPS client on libcurl, for the update check's manifest. Every call makes its own
// transfer and writes only its `out`, so calls may run on any thread at once. Only https is spoken, also
// after a redirect; the peer's certificate and host name are always verified (against the system's
// certificate store, or against `caFile` when a caller names one).

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/HttpResponse.h"

inline constexpr const char* kHttpUserAgent = "Quorvane/1.0";
inline constexpr size_t kHttpMaxBodyBytes = 1024 * 1024;
inline constexpr size_t kHttpMaxUrlBytes = 1023;

struct HttpRequestOptions {
    std::string caFile;                          // empty: the system's certificate store
    const std::atomic<bool>* cancel = nullptr;  // when it becomes true the transfer ends soon after
};

// libcurl's process-wide set-up and clean-up: once at start-up before any thread, once at shutdown.
void InitHttpClient();
void ShutDownHttpClient();

// One GET of `url` (an absolute https address of at most 1,023 bytes). `out` is reset first. The connect
// time-out bounds name resolution, connecting and the TLS handshake; the receive time-out is the longest
// time without a byte arriving; the whole transfer is capped at their sum plus 5 s. The body is read
// whatever the status, at most 1 MiB.
void HttpRequest(HttpResponse& out, const char* url, uint32_t connectTimeoutMs, uint32_t receiveTimeoutMs,
                 const HttpRequestOptions& options = {});

// The GET hook start-up installs: HttpRequest with 5,000 ms and 10,000 ms.
void HttpGet(HttpResponse& out, const char* url, const std::atomic<bool>* cancel);
