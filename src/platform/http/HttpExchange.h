#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// One synchronous HTTP(S) exchange over libcurl. Every exchange opens its own connection and
// asks the server to close it; proxies come from the usual environment variables; redirects
// are followed; only http and https are spoken, on redirects too; every https peer is verified
// (certificate and host name) against the system's CA store, whatever case the scheme is
// written in. The system's store is the one OpenSSL programs share: the file named by
// SSL_CERT_FILE and the folder named by SSL_CERT_DIR when they are set, else the system bundle.
class HttpExchange {
public:
    // The TLS settings of an exchange. There are none to make: the empty settings keep the
    // platform's default certificate checks, which nothing turns off.
    struct SslSettings {};

    // Failure numbers, the same on every system so that callers map them alike.
    static constexpr int kInvalidUrl = 22;  // unparsable URL or a scheme other than http(s)
    static constexpr int kNoHandle = 99;    // no transfer handle, or the body file won't open
    static constexpr int kTimedOut = 60;    // a time limit ran out, or no response header came
    static constexpr int kRefused = 61;     // the peer refused the connection
    static constexpr int kOther = 100;      // any other failure without an OS error number

    struct Request {
        std::string method = "GET";
        std::string url;
        // Only these fields go out, in this order (besides Host, and Content-Length with a
        // body): the library's own defaults (Accept, Expect, a form Content-Type) are held back.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // When not empty, this local file is streamed as a POST body in place of `body`.
        std::string bodyFile;
        // 0 means no limit. The idle limit restarts with every byte moved; the total limit
        // bounds the whole exchange.
        std::chrono::milliseconds idleTimeout{0};
        std::chrono::milliseconds totalTimeout{0};
        long maxRedirects = 10;
        // Applied to https URLs.
        SslSettings ssl;
    };

    struct Result {
        // 0, one of the numbers above, or the OS error number of a failed connection.
        int error = 0;
        // The library's own code and text of a failure, for the log.
        int cause = 0;
        std::string errorText;
        bool headerReceived = false;
        // Of the last response header (after redirects); 0 without one.
        long status = 0;
    };

    // Takes each chunk of the final answer's body; returning false ends the exchange.
    using Receiver = std::function<bool(const unsigned char* data, std::size_t size)>;
    // Told, before the first chunk of the final answer's body, its status and the body length
    // it announces (-1 when none). The length is only a hint: the peer may send fewer or more.
    using BodyStart = std::function<void(long status, std::int64_t length)>;

    static Result perform(const Request& request, const Receiver& receiver,
                          const BodyStart& bodyStart = {});
};

}  // namespace platform
