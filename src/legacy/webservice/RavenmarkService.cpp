/*
 * Forwards requests to the connection, reduces the results to the known service codes and turns
 * JSON answers into property trees. A firmware query runs in three steps: the exchange under the
 * lock, the check for ServiceOk, then the translation through the tree "hardware" or "firmware"
 * after the lock is released. The translation runs in reverse, reading the answer at the nodes'
 * target paths and writing at their keys. It needs the adapter factory to be filled beforehand;
 * without the adapter or the tree, a successful exchange still ends as ServiceFailed.
 */
#include "legacy/webservice/RavenmarkService.h"

#include <boost/property_tree/ptree.hpp>

#include "legacy/webservice/JSONAdapter.h"
#include "legacy/webservice/RVKConn.h"
#include "legacy/webservice/ServiceAdapterFactory.h"

namespace Tether {

namespace {

// The returned pointer is not owned by the caller. It outlives the local shared pointer because
// the factory's map keeps the adapter, so it stays valid until an adapter of the same name is
// loaded again.
const TreeAdapter* ravenmarkTree(const std::string& name) {
    const auto adapter = ServiceAdapterFactory::appInstance()->getAdapter("Ravenmark");
    return adapter ? adapter->getAdapter(name) : nullptr;
}

}  // namespace

RavenmarkService::RavenmarkService(const std::string& appKey, Ravenmark::ServiceType type,
                                   const std::string& url)
    : mServiceType(type), mUrl(url), mConnection(std::make_shared<RVKConn>()) {
    setAppkey(appKey);
    // The order matters: getServerUrl() may read the connection's own base URL, so mConnection has
    // to exist by now. That happens for UNKNOWN with an empty url, where the connection simply
    // keeps the base URL it already had.
    setUrl(!url.empty() ? url : getServerUrl());
    mConnection->setContentType("application/json");
}

RavenmarkService::~RavenmarkService() = default;

Ravenmark::ServiceType RavenmarkService::getServiceType() { return mServiceType; }

std::string RavenmarkService::getServerUrl() {
    // Reads only constant members, so no lock is taken here; the fallback locks inside getUrl().
    if (mServiceType != Ravenmark::UNKNOWN && mUrl.empty()) return getServerUrl(mServiceType);
    return getUrl();
}

std::string RavenmarkService::getServerUrl(Ravenmark::ServiceType type) {
    return Ravenmark::getServerUrl(type);
}

std::string RavenmarkService::getServiceTypeStr() {
    return Ravenmark::getServiceTypeStr(mServiceType);
}

std::string RavenmarkService::getAppKey() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mConnection->getAppKey();
}

void RavenmarkService::setAdditionalUserAgent(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mConnection->setAdditionalUserAgent(text);
}

void RavenmarkService::setUrl(const std::string& url) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mConnection->setBaseUrl(url);
}

void RavenmarkService::setAppkey(const std::string& appKey) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    mConnection->setAppKey(appKey);
}

std::string RavenmarkService::getUrl() {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mConnection->getBaseUrl();
}

std::string RavenmarkService::createUrl(const std::string& path, bool withKey) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    // getUrl() locks again on the same thread, which works only because the mutex is recursive. No
    // slash is put between base and path, and the path must carry no query of its own when the key
    // is wanted: "/a" with key K gives the base followed by "/a?appkey=K".
    std::string url = getUrl() + path;
    if (withKey) url += "?appkey=" + mConnection->getAppKey();
    return url;
}

ServiceCode RavenmarkService::downloadFile(const std::string& uri, Bytes& data,
                                           std::uint32_t& length) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return filterServiceCode(mConnection->downloadFile(uri, data, length));
}

ServiceCode RavenmarkService::getFirmwareVersion(boost::property_tree::ptree& out,
                                                 const std::string& maxVersion, bool kof,
                                                 const boost::property_tree::ptree& device) {
    // Both reads throw the property tree's bad-path error when the device description lacks them,
    // before a request is sent.
    const std::string model = device.get<std::string>("device.model");
    const std::string hwVersion = device.get<std::string>("device.version.hardware");
    std::string answer;
    ServiceCode code;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        code = filterServiceCode(
            mConnection->getFirmwareVersion(model, hwVersion, maxVersion, kof, answer));
    }
    // Codes such as ServiceAccepted also return here, with `out` untouched.
    if (code != ServiceOk) return code;
    const TreeAdapter* tree = ravenmarkTree("hardware");
    if (!tree) return ServiceFailed;
    tree->convert(out, JSONAdapter::deserializeToPtree(answer, false), true, "");
    return ServiceOk;
}

ServiceCode RavenmarkService::getFirmwareInfo(boost::property_tree::ptree& out,
                                              const std::string& firmwareId) {
    std::string answer;
    ServiceCode code;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        code = filterServiceCode(mConnection->getFirmwareInfo(firmwareId, answer));
    }
    if (code != ServiceOk) return code;
    const boost::property_tree::ptree tree =
        JSONAdapter::convert(JSONAdapter::deserialize(answer), false);
    const TreeAdapter* adapter = ravenmarkTree("firmware");
    // The caller cannot tell this from a failed exchange, as filterServiceCode gives the same code
    // for an unlisted result.
    if (!adapter) return ServiceFailed;
    adapter->convert(out, tree, true, "");
    return ServiceOk;
}

}  // namespace Tether
