/*
 * Runs HttpRequest against HTTPS servers on the loopback address and checks status, body, error
 * text and time taken. The servers are started once for the suite, after InitHttpClient and before
 * the first request, and are stopped before ShutDownHttpClient. One table covers answers,
 * certificate failures, timeouts, size limits and refused addresses; a separate test cancels a
 * request from another thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/HttpClient.h"
#include "support/LoopbackHttps.h"

namespace {

// A port on 127.0.0.1 that nothing listens on: bound once by the kernel's choice, then closed.
int ClosedPort() {
    // The zeroed address leaves the port at 0, which asks the kernel for a free one; getsockname
    // then tells which it chose.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Holds the two servers the tests share. The second one's certificate is made out to
// other.invalid, so a request to it must fail even when its own CA file is given.
class HttpClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InitHttpClient();
        server_ = std::make_unique<LoopbackHttps>();
        otherName_ = std::make_unique<LoopbackHttps>("DNS:other.invalid");
    }
    static void TearDownTestSuite() {
        server_.reset();
        otherName_.reset();
        ShutDownHttpClient();
    }
    static std::unique_ptr<LoopbackHttps> server_;
    static std::unique_ptr<LoopbackHttps> otherName_;
};
std::unique_ptr<LoopbackHttps> HttpClient::server_;
std::unique_ptr<LoopbackHttps> HttpClient::otherName_;

// One request and its expected outcome. An empty caFile leaves the check to the system's store,
// receiveMs limits the wait for an answer, and maxSeconds is the bound on the whole call.
struct ClientCase {
    const char* name;
    std::string url;
    std::string caFile;
    uint32_t receiveMs;
    int32_t status;
    std::string body;
    std::string error;
    double maxSeconds;
};

TEST_F(HttpClient, AnswersEachCase) {
    const LoopbackHttps& s = *server_;
    const std::string ca = s.caFile();
    // The path alone is over 1,100 characters, so the address is too long whatever the port adds.
    const std::string longUrl = s.Url("/files/" + std::string(1100, 'a'));
    const ClientCase cases[] = {
        {"200 with a body", s.Url("/ok"), ca, 10000, 200, "hello over tls", "", 10},
        {"404 with a page", s.Url("/missing"), ca, 10000, 404, "<html><body>Not here</body></html>", "", 10},
        {"empty body", s.Url("/empty"), ca, 10000, 200, "", "", 10},
        {"no CA file: the system store does not know the certificate", s.Url("/ok"), "", 10000, 0, "", "Connection failed", 10},
        {"certificate for another name", otherName_->Url("/ok"), otherName_->caFile(), 10000, 0, "", "Connection failed", 10},
        {"server that never answers", s.Url("/hang"), ca, 1000, 0, "", "Request timed out", 3},
        {"closed port", "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/ok", ca, 10000, 0, "", "Connection failed", 10},
        {"2 MiB body", s.Url("/big"), ca, 10000, 200, "", "Response too large", 10},
        {"body short of its length", s.Url("/short"), ca, 10000, 200, "", "Read failed", 10},
        {"http address", "http://127.0.0.1:" + std::to_string(s.port()) + "/ok", ca, 10000, 0, "", "Bad URL", 10},
        {"redirect to http", s.Url("/to-http"), ca, 10000, 302, "", "Bad URL", 10},
        {"1,100-character address", longUrl, ca, 10000, 0, "", "Bad URL", 1},
        {"bare path", "/releases/changelog.json", ca, 10000, 0, "", "Bad URL", 1},
        {"file address", "file:///etc/passwd", ca, 10000, 0, "", "Bad URL", 1},
    };
    // Status and error are independent: status is 0 when no answer came, but an answer that fails
    // later keeps its own, such as 200 with "Response too large" or 302 with "Bad URL". The /hang
    // row waits 1000 ms and has to be back within 3 seconds.
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequestOptions options;
        options.caFile = c.caFile;
        HttpResponse out;
        // Leftover text from an earlier use; the rows that expect an empty body fail if the
        // request does not clear it.
        out.body = "stale";
        const auto start = std::chrono::steady_clock::now();
        HttpRequest(out, c.url.c_str(), 5000, c.receiveMs, options);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.body, c.body);
        EXPECT_LT(took.count(), c.maxSeconds);
    }
    // The refused addresses never reached the server.
    EXPECT_EQ(s.Requests("/files/" + std::string(1100, 'a')), 0);
    // One request shows that the first address was fetched and the refusal fell on the redirect's
    // target.
    EXPECT_EQ(s.Requests("/to-http"), 1);
}

TEST_F(HttpClient, CancelEndsATransferThatWaitsForTheServer) {
    std::atomic<bool> cancel{false};
    HttpRequestOptions options;
    options.caFile = server_->caFile();
    options.cancel = &cancel;
    HttpResponse out;
    std::chrono::duration<double> took{};
    // The thread writes out and took by reference, so they may be read here only after the join.
    std::thread client([&] {
        const auto start = std::chrono::steady_clock::now();
        HttpRequest(out, server_->Url("/hang").c_str(), 5000, 10000, options);
        took = std::chrono::steady_clock::now() - start;
    });
    // Gives the client time to connect and start waiting. The receive limit is 10 seconds, so an
    // end within half a second of the cancel comes from the flag and not from the timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelled = std::chrono::steady_clock::now();
    cancel.store(true);
    client.join();
    const std::chrono::duration<double> afterCancel = std::chrono::steady_clock::now() - cancelled;
    EXPECT_LT(afterCancel.count(), 0.5);
    EXPECT_FALSE(out.error.empty());
    EXPECT_TRUE(out.body.empty());
}

}  // namespace
