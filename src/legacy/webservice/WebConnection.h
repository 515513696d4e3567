#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "legacy/webservice/DownloadCallback.h"
#include "legacy/webservice/OptionSet.h"
#include "platform/http/HttpExchange.h"

namespace Tether {

// The client's product token, the last word of the user agent.
extern const char* const tetherVersion;

// "Vellum/<version> (OSX=<OS version, blanks as _>) TeTHER/1.0", read afresh at every call.
std::string getUserAgent();

// The TLS settings of an https exchange.
using SSLSettings = platform::HttpExchange::SslSettings;
// New empty settings: the platform's default certificate checks (peer and host verified
// against the system's CA store). Every https exchange applies them.
SSLSettings makeSSLDict();

// One synchronous HTTP(S) exchange per call, with a fixed set of header fields and the product
// user agent. Text answers come back as strings, binary answers as arrays of exact size,
// streamed downloads chunk by chunk. Every failure is thrown as a TetherException. A connection
// holds no lock: it runs one exchange at a time.
class WebConnection {
public:
    // How long an exchange may take; the defaults are the service's, tests shorten them.
    struct Limits {
        // The default time-out: a text exchange ends when nothing arrives for this long; every
        // chunk restarts it.
        std::chrono::milliseconds textIdle{std::chrono::seconds(120)};
        // A binary exchange ends after this long in all. Streamed downloads have no limit.
        std::chrono::milliseconds binaryTotal{std::chrono::seconds(120)};
        // A text answer longer than this is refused (EFBIG): far above any real answer, so a
        // peer that keeps sending does not grow the service's memory without end.
        std::size_t textMaxBytes = 64 * 1024 * 1024;
    };

    // A local file sent as a request body.
    struct LocalFile {
        std::string path;
    };

    WebConnection();
    explicit WebConnection(std::string baseUrl);
    virtual ~WebConnection();
    WebConnection(const WebConnection&) = delete;
    WebConnection& operator=(const WebConnection&) = delete;

    // The text goes in front of the default user agent of every later request.
    void setAdditionalUserAgent(const std::string& text);
    // Sent as "Content-Type" with every later request that takes the connection's options.
    virtual void setContentType(const std::string& type);
    const std::string& getContentType() const { return mContentType; }

    // Relative paths are appended to it as they stand, without a separator.
    void setBaseUrl(const std::string& url) { mBaseUrl = url; }
    const std::string& getBaseUrl() const { return mBaseUrl; }
    static std::string combineURL(const std::string& a, const std::string& b) { return a + b; }

    void setLimits(const Limits& limits) { mLimits = limits; }
    const Limits& getLimits() const { return mLimits; }
    // Seconds used in place of the default time-out of text exchanges when not 0 (0 when made).
    // A negative value is a wait that is over at once.
    void setTimeoutOverride(std::int32_t seconds) { mTimeoutOverride = seconds; }
    std::int32_t getTimeoutOverride() const { return mTimeoutOverride; }

    using Fields = std::vector<std::pair<std::string, std::string>>;
    // Sets one header field of a request; a later value for a name replaces the earlier one
    // (names compared in any case).
    static void setOption(Fields& fields, const std::string& name, const std::string& value);

    // Text exchanges: the body of a 200 answer; anything else throws.
    std::string get(const std::string& path, const OptionSet& options);
    std::string requestWithPayload(const std::string& path, const std::string& payload,
                                   const std::string& contentType, const std::string& method);
    std::string post(const std::string& path, const std::string& body, const OptionSet& options);
    std::string update(const std::string& path, const std::string& body, const OptionSet& options);
    std::string del(const std::string& path, const OptionSet& options);
    // The file streamed as a POST body, with no header fields of the connection's.
    std::string post(const std::string& path, const LocalFile& file, const OptionSet& options);
    std::string upload(const LocalFile& file, const std::string& path);

    // Binary exchanges: the body of a 200 answer in a new array of exactly its length; an
    // empty body leaves the array null and the length 0.
    void getBinaryFullPath(const std::string& url, std::unique_ptr<unsigned char[]>& data,
                           std::uint32_t& length);
    void binaryRequestWithPayload(const std::string& path, std::unique_ptr<unsigned char[]>& data,
                                  std::uint32_t& length, const std::string& payload,
                                  const std::string& contentType, const std::string& method);

    // The URL as given, with only the global options and `options`; the body goes to the
    // callback chunk by chunk, then downloadFinished. Only a 200 answer's body is passed on.
    void downloadFile(const std::string& url, const OptionSet& options, DownloadCallback& callback);

    // Applied after every connection's own options; set before the first exchange, if at all.
    static OptionSet mGlobalOptions;

private:
    void setDefaults();
    // The options of one set as header fields and body.
    static void processOptions(Fields& fields, std::string& body, const OptionSet& options);
    // Connection, global and request options, then the fixed fields.
    void setRequestOptions(Fields& fields, std::string& body, const OptionSet& options,
                           const char* accept) const;
    std::string processRequest(const std::string& method, const std::string& url,
                               const Fields& fields, const std::string& body,
                               const std::string& bodyFile);
    void processBinaryRequest(const std::string& method, const std::string& url,
                              const Fields& fields, const std::string& body,
                              std::unique_ptr<unsigned char[]>& data, std::uint32_t& length);

    Limits mLimits;
    std::int32_t mTimeoutOverride = 0;
    OptionSet mOptions;
    std::string mBaseUrl;
    std::string mContentType;
};

}  // namespace Tether
