#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "legacy/webservice/WebService.h"

namespace Tether {

class RVKConn;

// The web service over one REST connection, its JSON answers translated by the adapter
// "Ravenmark" of the adapter file. The firmware and the ephemeris updates may share one
// service, so each request holds its lock for the whole exchange.
class RavenmarkService : public WebService {
public:
    // An empty `url` takes the type's base URL.
    RavenmarkService(const std::string& appKey, Ravenmark::ServiceType type,
                     const std::string& url);
    ~RavenmarkService() override;

    RavenmarkService(const RavenmarkService&) = delete;
    RavenmarkService& operator=(const RavenmarkService&) = delete;

    using WebService::getFirmwareVersion;

    Ravenmark::ServiceType getServiceType() override;
    // The type's base URL, or the connection's when the service was made for a URL.
    std::string getServerUrl() override;
    static std::string getServerUrl(Ravenmark::ServiceType type);
    std::string getServiceTypeStr() override;
    std::string getAppKey() override;
    void setAdditionalUserAgent(const std::string& text) override;
    ServiceCode downloadFile(const std::string& uri, Bytes& data, std::uint32_t& length) override;
    ServiceCode getFirmwareVersion(boost::property_tree::ptree& out, const std::string& maxVersion,
                                   bool kof, const boost::property_tree::ptree& device) override;
    ServiceCode getFirmwareInfo(boost::property_tree::ptree& out,
                                const std::string& firmwareId) override;

    virtual void setUrl(const std::string& url);
    virtual void setAppkey(const std::string& appKey);
    virtual std::string getUrl();
    // The base URL and the path, with "?appkey=" and the key when asked.
    virtual std::string createUrl(const std::string& path, bool withKey);

private:
    const Ravenmark::ServiceType mServiceType;
    const std::string mUrl;
    std::recursive_mutex mMutex;
    std::shared_ptr<RVKConn> mConnection;
};

}  // namespace Tether
