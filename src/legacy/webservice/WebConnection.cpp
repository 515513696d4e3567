/*
 * Runs HTTP requests over platform::HttpExchange and hands back the answer as text, as an
 * exact-size array or chunk by chunk. Most public methods build header fields and a body from
 * option sets, later sets overriding earlier ones, and pass them to processRequest or
 * processBinaryRequest; downloadFile runs its own exchange. On every path a failure of the
 * exchange becomes a TetherException with a generic error code, and a status other than 200 one
 * with a code of the HTTP category, so a normal return means a 200 answer.
 */
#include "legacy/webservice/WebConnection.h"

#include "core/common/DebugLog.h"
#include "core/common/Version.h"
#include "legacy/webservice/HttpErrorCategory.h"
#include "legacy/webservice/TetherException.h"
#include "platform/http/HttpExchange.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

namespace Tether {

const char* const tetherVersion = "TeTHER/1.0";

// Read without a lock by setRequestOptions and downloadFile of every connection, so a write while
// another thread prepares a request would be a data race.
OptionSet WebConnection::mGlobalOptions;

namespace {

using platform::HttpExchange;

constexpr const char* kComplaint = "Tether: server complained: ";
// A peer's announced length is only trusted this far when making room for a binary answer.
constexpr std::int64_t kMaxReserve = 64 * 1024 * 1024;

// An option set to an empty string counts as not given, so a later option set can replace an
// earlier value but cannot clear it.
bool nonEmpty(const std::optional<std::string>& value) { return value && !value->empty(); }

// The number is read as an errno value of the generic category; a bad HTTP status uses
// httpErrorCategory() instead, which lets callers tell the two apart.
[[noreturn]] void throwGeneric(int error, std::string body = "") {
    throw TetherException(boost::system::error_code(error, boost::system::generic_category()),
                          std::move(body));
}

// A failure the exchange reported, as the service reports it; returns only when there was none.
void checkFailure(const HttpExchange::Result& result, const std::string& received) {
    if (result.error == 0) {
        return;
    }
    if (result.error == HttpExchange::kOther) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Error: %d (%s)", result.cause,
                     result.errorText.c_str());
    }
    if (!result.headerReceived && result.error == HttpExchange::kTimedOut) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "Tether: HTTP response header failure");
        throwGeneric(result.error, received);
    }
    throwGeneric(result.error, result.error == HttpExchange::kInvalidUrl ? "invalid url" : "");
}

// A binary answer. When the peer announces its length, the bytes go straight into an array of
// that size, handed out without a copy when the count matches; otherwise they gather in a
// vector that is copied once into an array of exact size.
class BinaryBody {
public:
    // Must come before the first chunk: once bytes are stored, a new array would drop them, hence
    // the mUsed test. A length that is zero, negative or above kMaxReserve reserves nothing, and
    // the answer then gathers in mSpill.
    void expect(std::int64_t announced) {
        if (announced > 0 && announced <= kMaxReserve && mUsed == 0) {
            mExact.reset(new unsigned char[static_cast<std::size_t>(announced)]);
            mCapacity = static_cast<std::size_t>(announced);
        }
    }

    // Fills mExact while chunks fit and moves to mSpill at the first that does not. With 10 bytes
    // announced and two chunks of 6, the second exceeds the 4 left, so the 6 stored bytes are
    // copied to mSpill, the new 6 follow, and mUsed ends at 12. False means the chunk was refused
    // and nothing changed.
    bool append(const unsigned char* chunk, std::size_t size) {
        // The length goes out as 32 bits: a longer answer is refused, not cut.
        if (size > std::numeric_limits<std::uint32_t>::max() - mUsed) {
            return false;
        }
        if (mExact && size <= mCapacity - mUsed) {
            std::memcpy(mExact.get() + mUsed, chunk, size);
        } else {
            if (mExact) {
                mSpill.assign(mExact.get(), mExact.get() + mUsed);
                mExact.reset();
            }
            mSpill.insert(mSpill.end(), chunk, chunk + size);
        }
        mUsed += size;
        return true;
    }

    std::size_t size() const { return mUsed; }

    // Null when empty.
    std::unique_ptr<unsigned char[]> take() {
        if (mUsed == 0) {
            return nullptr;
        }
        // Only a full array can be handed out as it is. After 6 of 10 announced bytes, those 6 are
        // copied into an array of their own size. Call take() once: mUsed keeps its value although
        // the array is gone.
        if (mExact && mUsed == mCapacity) {
            return std::move(mExact);
        }
        const unsigned char* from = mExact ? mExact.get() : mSpill.data();
        std::unique_ptr<unsigned char[]> copy(new unsigned char[mUsed]);
        std::memcpy(copy.get(), from, mUsed);
        return copy;
    }

private:
    std::unique_ptr<unsigned char[]> mExact;
    std::size_t mCapacity = 0;
    std::vector<unsigned char> mSpill;
    std::size_t mUsed = 0;
};

}  // namespace

std::string getUserAgent() {
    std::string model;
    std::string osVersion;
    std::string cpu;
    Vellum::getSystemInfo(model, osVersion, cpu);
    std::replace(osVersion.begin(), osVersion.end(), ' ', '_');
    return "Vellum/" + Vellum::getVersionString() + " (OSX=" + osVersion + ") " + tetherVersion;
}

WebConnection::WebConnection() : mContentType("application/json") { setDefaults(); }

WebConnection::WebConnection(std::string baseUrl)
    : mBaseUrl(std::move(baseUrl)), mContentType("application/json") {
    setDefaults();
}

WebConnection::~WebConnection() = default;

SSLSettings makeSSLDict() { return SSLSettings{}; }

void WebConnection::setDefaults() {
    mLimits = Limits{};
    mTimeoutOverride = 0;
    mOptions.userAgent = getUserAgent();
}

void WebConnection::setAdditionalUserAgent(const std::string& text) { mOptions.userAgent = text; }

// mContentType is what getContentType() reports, while the option is what goes into the header, so
// both must change together.
void WebConnection::setContentType(const std::string& type) {
    mContentType = type;
    mOptions.requestContentType = type;
}

// A replaced field keeps its place and spelling: setting "accept" after "Accept" changes only the
// value, so no name is added twice.
void WebConnection::setOption(Fields& fields, const std::string& name, const std::string& value) {
    for (auto& field : fields) {
        if (boost::iequals(field.first, name)) {
            field.second = value;
            return;
        }
    }
    fields.emplace_back(name, value);
}

void WebConnection::processOptions(Fields& fields, std::string& body, const OptionSet& options) {
    if (nonEmpty(options.userAgent)) {
        setOption(fields, "User-Agent", *options.userAgent + " " + getUserAgent());
    }
    if (nonEmpty(options.requestContentType)) {
        setOption(fields, "Content-Type", *options.requestContentType);
    }
    if (nonEmpty(options.requestContent)) {
        body = *options.requestContent;
    }
}

void WebConnection::setRequestOptions(Fields& fields, std::string& body, const OptionSet& options,
                                      const char* accept) const {
    // The order decides who wins: a global option overrides the connection's, and the request's
    // overrides both. With the content type "application/json" on the connection and "text/plain"
    // in the request, a single Content-Type field with "text/plain" is sent.
    processOptions(fields, body, mOptions);
    processOptions(fields, body, mGlobalOptions);
    processOptions(fields, body, options);
    setOption(fields, "Cache-Control", "no-cache");
    setOption(fields, "Pragma", "no-cache");
    setOption(fields, "Accept", accept != nullptr ? accept : "*/*");
    setOption(fields, "Connection", "close");
}

std::string WebConnection::processRequest(const std::string& method, const std::string& url,
                                          const Fields& fields, const std::string& body,
                                          const std::string& bodyFile) {
    HttpExchange::Request request;
    request.method = method;
    request.url = url;
    request.headers = fields;
    request.body = body;
    request.bodyFile = bodyFile;
    // An override of 30 allows 30 seconds of silence, 0 falls back to mLimits.textIdle, and a
    // negative one leaves a single millisecond.
    if (mTimeoutOverride > 0) {
        request.idleTimeout = std::chrono::seconds(mTimeoutOverride);
    } else if (mTimeoutOverride < 0) {
        request.idleTimeout = std::chrono::milliseconds(1);  // over before anything can arrive
    } else {
        request.idleTimeout = mLimits.textIdle;
    }
    request.ssl = makeSSLDict();

    std::string received;
    bool tooLong = false;
    const std::size_t bound = mLimits.textMaxBytes;
    const HttpExchange::Result result = HttpExchange::perform(
        request, [&received, &tooLong, bound](const unsigned char* data, std::size_t size) {
            // The text held never grows past the bound, so the subtraction cannot wrap. With a
            // bound of 100 and 90 bytes held, a chunk of 10 is taken and one of 11 is refused.
            if (size > bound - received.size()) {
                tooLong = true;
                return false;
            }
            received.append(reinterpret_cast<const char*>(data), size);
            return true;
        });
    // Tested before checkFailure so that a refused answer is reported as EFBIG, whatever error the
    // refusal left in the result.
    if (tooLong) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Tether: answer longer than %u bytes, refused", static_cast<unsigned>(bound));
        throwGeneric(EFBIG);
    }
    checkFailure(result, received);

    std::string answer = std::move(received);
    // A 404 with the body "no such id" is logged and thrown as "Tether: server complained: no such
    // id"; a 204 is thrown below as well, but unlogged and with its body unprefixed.
    if (result.status < 200 || result.status > 299) {
        answer = kComplaint + answer;
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", answer.c_str());
    }
    if (result.status != 200) {
        throw TetherException(
            boost::system::error_code(static_cast<int>(result.status), httpErrorCategory()),
            std::move(answer));
    }
    return answer;
}

// The limit here covers the whole exchange, and mTimeoutOverride does not apply. The two output
// arguments are written only after both checks have passed, so they keep their old values when a
// check throws.
void WebConnection::processBinaryRequest(const std::string& method, const std::string& url,
                                         const Fields& fields, const std::string& body,
                                         std::unique_ptr<unsigned char[]>& data,
                                         std::uint32_t& length) {
    HttpExchange::Request request;
    request.method = method;
    request.url = url;
    request.headers = fields;
    request.body = body;
    request.totalTimeout = mLimits.binaryTotal;
    request.ssl = makeSSLDict();

    BinaryBody received;
    const HttpExchange::Result result = HttpExchange::perform(
        request,
        [&received](const unsigned char* chunk, std::size_t size) {
            return received.append(chunk, size);
        },
        [&received](long status, std::int64_t announced) {
            if (status == 200) received.expect(announced);
        });
    checkFailure(result, "");
    if (result.status != 200) {
        throw TetherException(
            boost::system::error_code(static_cast<int>(result.status), httpErrorCategory()), "");
    }
    length = static_cast<std::uint32_t>(received.size());
    data = received.take();
}

std::string WebConnection::get(const std::string& path, const OptionSet& options) {
    Fields fields;
    std::string body;
    setRequestOptions(fields, body, options, "application/json");
    return processRequest("GET", mBaseUrl + path, fields, body, "");
}

// The content type is set on the connection, so it stays for later requests too, and a global
// content type still overrides it. An empty payload leaves the body to the connection's or the
// global options.
std::string WebConnection::requestWithPayload(const std::string& path, const std::string& payload,
                                              const std::string& contentType,
                                              const std::string& method) {
    setContentType(contentType);
    OptionSet options;
    options.requestContent = payload;
    Fields fields;
    std::string body;
    setRequestOptions(fields, body, options, nullptr);
    return processRequest(method, mBaseUrl + path, fields, body, "");
}

std::string WebConnection::post(const std::string& path, const std::string& content,
                                const OptionSet& options) {
    OptionSet withContent = options;
    withContent.requestContent = content;
    Fields fields;
    std::string body;
    setRequestOptions(fields, body, withContent, nullptr);
    return processRequest("POST", mBaseUrl + path, fields, body, "");
}

std::string WebConnection::update(const std::string& path, const std::string& content,
                                  const OptionSet& options) {
    OptionSet withContent = options;
    withContent.requestContent = content;
    Fields fields;
    std::string body;
    setRequestOptions(fields, body, withContent, nullptr);
    return processRequest("PUT", mBaseUrl + path, fields, body, "");
}

std::string WebConnection::del(const std::string& path, const OptionSet& options) {
    Fields fields;
    std::string body;
    setRequestOptions(fields, body, options, nullptr);
    return processRequest("DELETE", mBaseUrl + path, fields, body, "");
}

// Bypasses setRequestOptions: no user agent, content type or Accept field is set here, and the
// options argument is not read. The exchange receives the file's path, not its contents.
std::string WebConnection::post(const std::string& path, const LocalFile& file, const OptionSet&) {
    return processRequest("POST", mBaseUrl + path, {}, "", file.path);
}

std::string WebConnection::upload(const LocalFile& file, const std::string& path) {
    return post(path, file, OptionSet{});
}

void WebConnection::getBinaryFullPath(const std::string& url,
                                      std::unique_ptr<unsigned char[]>& data,
                                      std::uint32_t& length) {
    Fields fields;
    std::string body;
    setRequestOptions(fields, body, OptionSet{}, "*/*");
    processBinaryRequest("GET", url, fields, body, data, length);
}

void WebConnection::binaryRequestWithPayload(const std::string& path,
                                             std::unique_ptr<unsigned char[]>& data,
                                             std::uint32_t& length, const std::string& payload,
                                             const std::string& contentType,
                                             const std::string& method) {
    setContentType(contentType);
    OptionSet options;
    options.requestContent = payload;
    Fields fields;
    std::string body;
    setRequestOptions(fields, body, options, nullptr);
    processBinaryRequest(method, mBaseUrl + path, fields, body, data, length);
}

// A failure midway can leave the callback with some chunks already received; only downloadFinished
// tells it that they make up a whole 200 answer.
void WebConnection::downloadFile(const std::string& url, const OptionSet& options,
                                 DownloadCallback& callback) {
    Fields fields;
    std::string body;
    processOptions(fields, body, mGlobalOptions);
    processOptions(fields, body, options);

    HttpExchange::Request request;
    request.url = url;
    request.headers = fields;
    request.body = body;
    request.ssl = makeSSLDict();

    bool passOn = false;
    const HttpExchange::Result result = HttpExchange::perform(
        request,
        [&](const unsigned char* chunk, std::size_t size) {
            // The flag is set by the header callback below. The body of another status is dropped,
            // yet true is still returned so that the exchange runs on and the status can be thrown
            // afterwards.
            if (passOn) {
                callback.dataReceived(chunk, size);
            }
            return true;
        },
        [&passOn](long status, std::int64_t) { passOn = status == 200; });
    checkFailure(result, "");
    if (result.status != 200) {
        throw TetherException(
            boost::system::error_code(static_cast<int>(result.status), httpErrorCategory()), "");
    }
    callback.downloadFinished();
}

}  // namespace Tether
