/*
 * Runs one blocking GET by driving a libcurl easy handle through a multi handle of its own. The
 * address is checked first, then the options are set, and a loop alternates transfer work with
 * short waits until curl reports the end or the cancel flag is seen. A Transfer on the caller's
 * stack links the loop to curl's callbacks: the body goes through it straight into the caller's
 * response, and it carries the cancel flag and the reason for a refused write. The curl result is
 * turned into the response's error text last.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr long kMaxRedirects = 5;
constexpr long kOverallSlackMs = 5000;
constexpr int kPollMs = 50;  // how often a waiting transfer looks at its cancel flag

struct Transfer {
    std::string* body = nullptr;
    // Tells a refused oversized body from other write failures, since curl reports both as
    // CURLE_WRITE_ERROR.
    bool tooLarge = false;
    const std::atomic<bool>* cancel = nullptr;
};

// Checks the size before appending, so the body never grows past the limit: exactly 1 MiB passes,
// and a chunk that would cross it is refused whole.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer->body->size() + bytes > kHttpMaxBodyBytes) {
        transfer->tooLarge = true;
        return 0;  // curl ends the transfer with a write error
    }
    transfer->body->append(data, bytes);
    return bytes;
}

// A non-zero return makes curl abort. Curl calls this while it works on the transfer, so a cancel
// also takes effect inside a long curl_multi_perform.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<const Transfer*>(user);
    return transfer->cancel && transfer->cancel->load() ? 1 : 0;
}

// A cancelled transfer has no case of its own: CURLE_ABORTED_BY_CALLBACK (42) falls to the default
// and reads "HTTP error 42".
std::string ErrorText(CURLcode code, const Transfer& transfer) {
    switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "Bad URL";
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return "Connection failed";
        case CURLE_OPERATION_TIMEDOUT:
            return "Request timed out";
        case CURLE_WRITE_ERROR:
            if (transfer.tooLarge) return "Response too large";
            return "Read failed";
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
            return "Read failed";
        default: {
            char text[48];
            std::snprintf(text, sizeof text, "HTTP error %d", static_cast<int>(code));
            return text;
        }
    }
}

// Only absolute https addresses with a host, at most 1,023 bytes, are asked for.
bool AcceptableUrl(const char* url) {
    if (url == nullptr || std::strlen(url) > kHttpMaxUrlBytes) return false;
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    bool ok = curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK;
    char* scheme = nullptr;
    char* host = nullptr;
    // The chain stops at the first failure, so strcmp and host[0] never see a null pointer;
    // curl_free accepts the strings left null.
    ok = ok && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
         curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && std::strcmp(scheme, "https") == 0 &&
         host[0] != '\0';
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parsed);
    return ok;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

void InitHttpClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }

void ShutDownHttpClient() { curl_global_cleanup(); }

void HttpRequest(HttpResponse& out, const char* url, uint32_t connectTimeoutMs, uint32_t receiveTimeoutMs,
                 const HttpRequestOptions& options) {
    out = HttpResponse();
    if (!AcceptableUrl(url)) {
        out.error = "Bad URL";
        return;
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        out.error = "HTTP client failed";
        return;
    }
    Transfer transfer;
    // Body bytes land directly in the response, so a failed transfer can leave a partial body
    // there until the end of this function clears it.
    transfer.body = &out.body;
    transfer.cancel = options.cancel;
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kHttpUserAgent);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps curl from using signals for its time-outs, which would be unsafe with requests on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs));
    // No byte for the receive time-out (in whole seconds, at least one) ends the transfer; so does the cap.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounds up to whole seconds: 10,000 ms gives 10 and 1,001 ms gives 2; 0 ms gives 0, which the
    // next line raises to 1.
    const long idleSeconds = (static_cast<long>(receiveTimeoutMs) + 999) / 1000;
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, idleSeconds > 0 ? idleSeconds : 1L);
    // With HttpGet's 5,000 and 10,000 ms the cap is 20,000 ms, even if bytes keep trickling in.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(connectTimeoutMs) + static_cast<long>(receiveTimeoutMs) + kOverallSlackMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Curl leaves the progress callback uncalled unless this is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // The proxy comes from https_proxy, all_proxy and no_proxy, as libcurl reads them by default.

    // The multi interface lets the wait wake every kPollMs to look at the cancel flag.
    curl_multi_add_handle(multi.get(), h);
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                // Copied out at once, because the message does not outlive the handle's removal
                // below.
                result = message->data.result;
                finished = true;
            }
        }
        // Tested before the cancel flag, so a transfer that completed in this round keeps its
        // result.
        if (finished) break;
        if (options.cancel && options.cancel->load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Returns early on socket activity; kPollMs only bounds the wait.
        curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    }
    long status = 0;
    // Read after failures too, so a status can stand beside an error. A 404 alone sets no error:
    // callers must check both.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(multi.get(), h);
    out.status = static_cast<int32_t>(status);
    if (result != CURLE_OK) {
        // A body cut short is no body: the caller would take it for the whole manifest.
        out.error = ErrorText(result, transfer);
        out.body.clear();
    }
}

void HttpGet(HttpResponse& out, const char* url, const std::atomic<bool>* cancel) {
    HttpRequestOptions options;
    options.cancel = cancel;
    HttpRequest(out, url, 5000, 10000, options);
}
