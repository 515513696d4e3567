#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "legacy/webservice/WebConnection.h"

namespace Tether {

class TetherException;

// The web connection that speaks the web service's REST conventions: the application key
// parameter, the resource paths, the firmware queries and file downloads. Request failures
// never leave it as exceptions: every operation answers 200 or the failure's mapped code, and
// writes its out-arguments only on 200.
class RVKConn : public WebConnection {
public:
    using Bytes = std::unique_ptr<std::uint8_t[]>;

    RVKConn();
    ~RVKConn() override;

    void setAppKey(const std::string& appKey) { mAppKey = appKey; }
    const std::string& getAppKey() const { return mAppKey; }

    // A URI holding "http" as it is (no key); any other as a path on the base URL with the key.
    virtual int downloadFile(const std::string& uri, Bytes& data, std::uint32_t& length);
    virtual int getFirmwareInfo(const std::string& firmwareId, std::string& out);
    // An empty maximum version asks for "9.9.9".
    virtual int getFirmwareVersion(const std::string& model, const std::string& hwVersion,
                                   const std::string& maxVersion, bool kof, std::string& out);
    // A "SEARCH" with the JSON payload.
    virtual int getFirmwareService(const std::string& uri, const std::string& payload,
                                   std::string& out);
    virtual int getFirmwareService(const std::string& uri, const std::string& payload, Bytes& data,
                                   std::uint32_t& length);
    virtual int getStatus(const std::string& uri, std::string& out);
    // The URI as it is, on the base URL.
    virtual int getAcceptedRequestStatus(const std::string& uri, std::string& out);

    // "?appkey=" and the key, or "?" without a key.
    std::string buildParameters() const;
    // A path holding "http" as it is; else with a leading "/" and the parameters.
    std::string buildURI(const std::string& path) const;
    // Percent-encoding of one path segment: all but RFC 3986's unreserved characters.
    static std::string encodeParameter(const std::string& text);
    // The result code of a failure: HTTP statuses mostly as they are, time-outs 408, refused
    // connections and stream failures 503, the rest 500.
    static int makeReturnCode(const boost::system::error_code& error);
    static int handleException(const TetherException& exception);

private:
    std::string mAppKey;
};

}  // namespace Tether
