#pragma once
// A test suite base for the update check against the test's own HTTPS server (support/LoopbackHttps.h):
// one server and the HTTP client for the whole suite, the real GET hook trusting the server's throw-away
// certificate, and the update-check state of AppState put back before and after every test.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/AppState.h"
#include "app/UpdateCheck.h"
#include "platform/HttpClient.h"
#include "support/LoopbackHttps.h"

class UpdateCheckServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InitHttpClient();
        server_ = std::make_unique<LoopbackHttps>();
        CaFile() = server_->caFile();
    }
    static void TearDownTestSuite() {
        server_.reset();
        ShutDownHttpClient();
    }
    void SetUp() override { ResetUpdateCheckState(); }
    void TearDown() override {
        ResetUpdateCheckState();
        SetUpdateCheckSource(nullptr, std::string());
    }

    // The real client against the test's own certificate.
    static void LoopbackGet(HttpResponse& out, const char* url, const std::atomic<bool>* cancel) {
        HttpRequestOptions options;
        options.caFile = CaFile();
        options.cancel = cancel;
        HttpRequest(out, url, 5000, 10000, options);
    }

    // Stops any check and clears what earlier checks, dismissals and hooks left in AppState.
    static void ResetUpdateCheckState() {
        StopUpdateChecks();
        AppState& app = GetAppState();
        ApplyUpdateCheckResult(app);
        app.updateInfo.reset();
        app.updateAvailable.store(false);
        app.updateCheckRunning.store(false);
        app.lastUpdateCheck.store(0);
        app.savePrefsRequested.store(false);
        app.dismissedUpdateVersion.clear();
        app.updateCheckEnabled = true;
        app.openUrlHook = nullptr;
    }

    static std::string& CaFile() {
        static std::string file;
        return file;
    }

    static inline std::unique_ptr<LoopbackHttps> server_;
};
