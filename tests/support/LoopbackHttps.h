#pragma once
// An HTTPS server on 127.0.0.1 for the client and update-check tests: python3's http.server behind ssl,
// started by the test with a throw-away certificate from openssl, so nothing leaves the loopback device.
// The proxy variables are cleared so libcurl connects directly. Paths it serves:
//   /ok /missing (404 page) /empty /big (2 MiB) /short (a body cut off before its Content-Length)
//   /hang (reads the request, never answers) /to-http (a redirect to an http address)
//   /files/<name> a file of the served folder; /slow/<name> the same after 2 s; /gone/<name> the same as 404
// Every request's path is appended to a log the test can count.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/TempDir.h"

extern char** environ;

inline constexpr const char* kLoopbackServerScript = R"PY(
import http.server, os, ssl, sys, time
cert, key, root, portfile, logfile = sys.argv[1:6]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def answer(self, status, body, kind="application/json", length=None, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True
    def do_GET(self):
        with open(logfile, "a") as log:
            log.write(self.path + "\n")
        p = self.path
        if p == "/ok":
            self.answer(200, b"hello over tls", "text/plain")
        elif p == "/missing":
            self.answer(404, b"<html><body>Not here</body></html>", "text/html")
        elif p == "/empty":
            self.answer(200, b"")
        elif p == "/big":
            self.answer(200, b"x" * (2 * 1024 * 1024), "text/plain")
        elif p == "/short":
            self.answer(200, b"0123456789", "text/plain", length=1000)
        elif p == "/hang":
            time.sleep(120)
        elif p == "/to-http":
            port = self.server.server_address[1]
            self.answer(302, b"", extra=[("Location", "http://127.0.0.1:%d/ok" % port)])
        else:
            kind, _, name = p[1:].partition("/")
            path = os.path.join(root, os.path.basename(name))
            if kind not in ("files", "slow", "gone") or not os.path.isfile(path):
                self.answer(404, b"no such file", "text/plain")
                return
            if kind == "slow":
                time.sleep(2)
            with open(path, "rb") as f:
                self.answer(404 if kind == "gone" else 200, f.read())

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + ".tmp", portfile)
server.serve_forever()
)PY";

class LoopbackHttps {
public:
    // `subjectAltName` names what the certificate is for (the client asks for 127.0.0.1).
    explicit LoopbackHttps(const std::string& subjectAltName = "IP:127.0.0.1") {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        setenv("no_proxy", "*", 1);
        const std::string script = dir_.Write("server.py", kLoopbackServerScript);
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                    " -subj /CN=quorvane-test -addext subjectAltName=" + subjectAltName +
                                    " -keyout " + dir_ / "key.pem" + " -out " + dir_ / "cert.pem" + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::filesystem::create_directories(dir_ / "www");
        const std::string args[] = {"python3", script, dir_ / "cert.pem", dir_ / "key.pem", dir_ / "www",
                                    dir_ / "port", dir_ / "requests.log"};
        char* argv[8] = {};
        for (int i = 0; i < 7; ++i) argv[i] = const_cast<char*>(args[i].c_str());
        EXPECT_EQ(posix_spawnp(&pid_, "python3", nullptr, nullptr, argv, environ), 0);
        // Waits for the port file; the bound only guards against a hang (Python starts slowly on a loaded
        // machine), and a server that ended is not waited for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(dir_ / "port");
            if (in >> port_) break;
            port_ = 0;
            int status = 0;
            if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(port_, 0) << "the loopback server did not start";
    }
    ~LoopbackHttps() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    LoopbackHttps(const LoopbackHttps&) = delete;
    LoopbackHttps& operator=(const LoopbackHttps&) = delete;

    int port() const { return port_; }
    std::string caFile() const { return dir_ / "cert.pem"; }
    std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    // Puts a file into the served folder.
    void Serve(const std::string& name, const std::string& contents) const { dir_.Write("www/" + name, contents); }
    // How many requests asked for `path` so far.
    int Requests(const std::string& path) const {
        std::ifstream in(dir_ / "requests.log");
        std::string line;
        int count = 0;
        while (std::getline(in, line)) count += line == path ? 1 : 0;
        return count;
    }

private:
    TempDir dir_;
    pid_t pid_ = 0;
    int port_ = 0;
};
