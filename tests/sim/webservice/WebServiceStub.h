#pragma once

// Runs the local web-service stand-in (webservice_stub.py beside this file) for a test: one
// process per object, its routes scripted and its request log read over its stdin and stdout.
// The process ends when the object goes (or with the test: it ends when its stdin closes).
//
//   webstub::WebServiceStub stub(R"([{"path": "/devices/Q25/B", "fixture":
//   "firmware-version.json"}])"); connection.setBaseUrl(stub.httpUrl());
//   ... stub.requests().at(0).query ...
//
// Link the target to webservice_stub (tests/sim/webservice/CMakeLists.txt): it names the
// script (KDX_WEBSERVICE_STUB) and brings Boost.JSON.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/FreePort.h"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace webstub {

// A request as the stub saw it arrive.
struct LoggedRequest {
    std::string listener;  // "http" or "https"
    std::string method;
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first field of that name (any case), "" when absent.
    std::string header(const std::string& name) const {
        for (const auto& field : headers) {
            if (strcasecmp(field.first.c_str(), name.c_str()) == 0) return field.second;
        }
        return "";
    }
    // How many fields of that name came.
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& field : headers) {
            if (strcasecmp(field.first.c_str(), name.c_str()) == 0) ++n;
        }
        return n;
    }
};

// Bytes as a route's "base64" body.
inline std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= bytes[i + 2];
        for (std::size_t k = 0; k < 4; ++k) {
            text += i + k <= bytes.size() ? kDigits[(group >> (18 - 6 * k)) & 0x3f] : '=';
        }
    }
    return text;
}

// A loopback port nobody listens on: a connection to it is refused.
inline std::uint16_t refusedPort() { return testsupport::freePort(); }

class WebServiceStub {
public:
    // Starts the stub with these routes (a JSON array, see the script); throws when it does not
    // come up within a generous deadline.
    explicit WebServiceStub(const std::string& routes = "[]") {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0) throw std::runtime_error("pipe failed");
        if (::pipe(fromChild) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            throw std::runtime_error("pipe failed");
        }
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::close(toChild[0]);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::close(fromChild[1]);
            ::execl("/usr/bin/python3", "python3", KDX_WEBSERVICE_STUB,
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        mToStub = toChild[1];
        mFromStub = fromChild[0];
        if (mPid < 0) {
            stop();
            throw std::runtime_error("fork failed");
        }
        const boost::json::object ports = boost::json::parse(readLine()).as_object();
        mHttpPort = static_cast<std::uint16_t>(ports.at("http").to_number<int>());
        mHttpsPort = static_cast<std::uint16_t>(ports.at("https").to_number<int>());
        mSilentPort = static_cast<std::uint16_t>(ports.at("silent").to_number<int>());
        mCertificate = std::string(ports.at("certificate").as_string());
        setRoutes(routes);
    }

    WebServiceStub(const WebServiceStub&) = delete;
    WebServiceStub& operator=(const WebServiceStub&) = delete;
    ~WebServiceStub() { stop(); }

    std::uint16_t httpPort() const { return mHttpPort; }
    std::uint16_t httpsPort() const { return mHttpsPort; }
    std::uint16_t silentPort() const { return mSilentPort; }
    std::string httpUrl() const { return "http://127.0.0.1:" + std::to_string(mHttpPort); }
    std::string httpsUrl() const { return "https://127.0.0.1:" + std::to_string(mHttpsPort); }
    std::string silentUrl() const { return "http://127.0.0.1:" + std::to_string(mSilentPort); }
    // The https listener's self-signed certificate (PEM): trusting it trusts the listener.
    // The file goes with the stub.
    const std::string& certificateFile() const { return mCertificate; }

    // Replaces the routes (a JSON array).
    void setRoutes(const std::string& routes) {
        boost::json::object command;
        command["cmd"] = "routes";
        command["routes"] = boost::json::parse(routes);
        call(command);
    }

    // Every request so far, in the order they arrived.
    std::vector<LoggedRequest> requests() {
        boost::json::object command;
        command["cmd"] = "log";
        const boost::json::object answer = call(command);
        std::vector<LoggedRequest> out;
        for (const auto& entry : answer.at("log").as_array()) {
            const auto& e = entry.as_object();
            LoggedRequest r;
            r.listener = std::string(e.at("listener").as_string());
            r.method = std::string(e.at("method").as_string());
            r.path = std::string(e.at("path").as_string());
            r.query = std::string(e.at("query").as_string());
            r.body = std::string(e.at("body").as_string());
            for (const auto& pair : e.at("headers").as_array()) {
                r.headers.emplace_back(std::string(pair.as_array().at(0).as_string()),
                                       std::string(pair.as_array().at(1).as_string()));
            }
            out.push_back(std::move(r));
        }
        return out;
    }

    void clearLog() {
        boost::json::object command;
        command["cmd"] = "clear";
        call(command);
    }

private:
    boost::json::object call(const boost::json::object& command) {
        const std::string line = boost::json::serialize(command) + "\n";
        std::size_t sent = 0;
        while (sent < line.size()) {
            const ssize_t n = ::write(mToStub, line.data() + sent, line.size() - sent);
            if (n <= 0) throw std::runtime_error("the web-service stub is gone");
            sent += static_cast<std::size_t>(n);
        }
        boost::json::object answer = boost::json::parse(readLine()).as_object();
        if (!answer.at("ok").as_bool()) {
            throw std::runtime_error("web-service stub: " + boost::json::serialize(answer));
        }
        return answer;
    }

    std::string readLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const std::size_t end = mPending.find('\n');
            if (end != std::string::npos) {
                std::string line = mPending.substr(0, end);
                mPending.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("the web-service stub is silent");
            pollfd p{mFromStub, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(mFromStub, buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("the web-service stub ended");
            mPending.append(buffer, static_cast<std::size_t>(n));
        }
    }

    void stop() {
        if (mToStub >= 0) ::close(mToStub);
        mToStub = -1;
        if (mPid > 0) {
            // Closing stdin ends it; a stub that hangs anyway is killed by its id.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status = 0;
            while (::waitpid(mPid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(mPid, SIGKILL);
                    ::waitpid(mPid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        mPid = -1;
        if (mFromStub >= 0) ::close(mFromStub);
        mFromStub = -1;
    }

    pid_t mPid = -1;
    int mToStub = -1;
    int mFromStub = -1;
    std::string mPending;
    std::uint16_t mHttpPort = 0;
    std::uint16_t mHttpsPort = 0;
    std::uint16_t mSilentPort = 0;
    std::string mCertificate;
};

}  // namespace webstub
