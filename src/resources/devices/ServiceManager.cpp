/*
 * Registers middleware services that clients describe in a metadata file, and decides which URIs
 * below the node a client may claim. A POST with MetadataPath loads the file, creates a service
 * and files it under the node's name plus a running number; a POST with only a Uri is a claim,
 * checked against the child nodes, the numbers given out, the live owners and the services
 * present. One lock covers the service table and the number, and is released before a service is
 * shut down or notified. The notification child forwards to its parent, which tries the services
 * one after another.
 */
#include "resources/devices/ServiceManager.h"

#include <cstring>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/common/StringConversions.h"
#include "core/kdx/Node.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Task.h"
#include "core/kdx/TaskManager.h"
#include "core/kdx/LatticeBase.h"
#include "lattice/glue/LtService.h"
#include "platform/file/RegularFile.h"

namespace KDX {

namespace {

std::string stringMember(const ltjson::Json& body, const char* name) {
    const ltjson::Json& value = body[name];
    return (value.type() == ltjson::Json::STRING) ? value.string_value() : std::string();
}

}  // namespace

ServiceManager::ServiceManager(const Server* server, std::weak_ptr<TaskManager> taskManager,
                               std::shared_ptr<LT::LatticeBase> lattice)
    : ServerNode("ServiceManager", server),
      mTaskManager(std::move(taskManager)),
      mLattice(std::move(lattice)) {}

ServiceManager::~ServiceManager() = default;

bool ServiceManager::readBinaryFile(const std::string& path, std::vector<std::uint32_t>& blob) {
    // Read once, bounded, and only from a regular file: a device node or FIFO in its place
    // could block or never end.
    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;
    auto outcome = RegularFile::read(path, kMaxMetadataFileSize, bytes, &size);
    if (outcome == RegularFile::Outcome::kMissing) {
        const std::string inData = (Vellum::getDataDirectory() / path).string();
        outcome = RegularFile::read(inData, kMaxMetadataFileSize, bytes, &size);
        if (outcome == RegularFile::Outcome::kMissing) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "metadata binary file %s not found",
                         path.c_str());
            return false;
        }
    }
    // Opened, then failed in the middle.
    if (outcome == RegularFile::Outcome::kUnreadable && size > 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Couldn't read metadata binary file %s",
                     path.c_str());
        return false;
    }
    // Takes in every other failure along with an empty file and a length that is no multiple of
    // four: 10 bytes are refused, 12 make three words.
    if (outcome != RegularFile::Outcome::kRead || bytes.empty() || bytes.size() % 4 != 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Malformed metadata binary file %s",
                     path.c_str());
        return false;
    }
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    blob = std::move(words);
    return true;
}

std::string ServiceManager::claimedLocation(const std::string& uri) {
    std::string text = uri;
    // A text without a scheme is completed before parsing: one that begins with a slash gets the
    // API root and then the protocol prefix, anything else just the prefix.
    if (text.find("://") == std::string::npos) {
        if (!text.empty() && text.front() == '/') text = Vellum::getApiRoot() + text;
        text = publicProtocolPrefix() + text;
    }
    const auto url = platform::Url::parse(text);
    // An unparsable URI becomes an empty location, which isClaimable refuses for being too short.
    if (!url) return {};
    std::string location = url->host() + url->path();
    pathClamp(location);
    return location;
}

bool ServiceManager::isOwnedByLiveOwner(const std::string& location) const {
    const auto taskManager = mTaskManager.lock();
    if (!taskManager) return false;
    const auto owner = taskManager->findTask(Util::tolower(location), true);
    return owner && !owner->getCallback().expired();
}

bool ServiceManager::isClaimable(const std::string& location) const {
    // Below this node only, and in none of its own children's places.
    const std::string base = Util::tolower(getFullName()) + "/";
    const std::string key = Util::tolower(location);
    if (key.size() <= base.size() || key.compare(0, base.size(), base) != 0) return false;
    // The first name below the node: "12" when "12/state" follows the base. Without a further
    // slash, find gives npos and the count left by the subtraction still reaches to the end.
    const std::string first = key.substr(base.size(), key.find('/', base.size()) - base.size());
    for (const auto& child : getChildren()) {
        if (Util::tolower(child.first) == first) return false;
    }
    // A service's place is its own only once it is given out.
    if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos) {
        // With mServiceId at 3, place 2 passes and 3 does not. Nine digits stay within unsigned
        // long on every platform, so stoul cannot throw.
        return first.size() <= 9 && std::stoul(first) < mServiceId;
    }
    return true;
}

bool ServiceManager::holdsService(const std::string& location) const {
    const std::string base = Util::tolower(getFullName()) + "/";
    const std::string key = Util::tolower(location);
    if (key.compare(0, base.size(), base) != 0) return false;
    const std::string first = key.substr(base.size(), key.find('/', base.size()) - base.size());
    // The keys of the table carry the node's name in its own case, so the lookup uses that and
    // only the compare above is in lower case.
    return mServices.count(getFullName() + "/" + first) != 0;
}

Response ServiceManager::post(const Header&, const ltjson::Json& body) {
    const std::string metadataPath = stringMember(body, "MetadataPath");
    // The client's file is read before the lock: it uses no state of the node, and a slow
    // file holds no other registration.
    std::vector<std::uint32_t> blob;
    bool read = false;
    if (!metadataPath.empty()) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "Registering a new lattice resource from %s", metadataPath.c_str());
        read = readBinaryFile(metadataPath, blob);
    }
    std::lock_guard<std::mutex> lock(mServiceLock);
    if (metadataPath.empty()) {
        const std::string uri = stringMember(body, "Uri");
        if (uri.empty()) return Response(BAD_REQUEST, "Uri field is missing.", {}, {});
        // A claim stays among the services' places, below this node.
        const std::string location = claimedLocation(uri);
        if (!isClaimable(location)) {
            return Response::makeError(FORBIDDEN, "Uri is not a place below ServiceManager.");
        }
        // Another live connection's URI is never taken over; one nobody answers any more is.
        // A service's place is its creator's while the service lives, also before the creator
        // is recorded as its owner: decided here, under the lock that numbers the services.
        if (isOwnedByLiveOwner(location) || holdsService(location)) {
            return Response::makeError(FORBIDDEN, "Uri is owned by another connection.");
        }
        // Nothing is stored in this node for a claim; the URI goes back as the client wrote it,
        // not in the form used for the checks.
        return Response(OK, {}, uri, {});
    }

    if (!read) return Response::makeError(BAD_REQUEST, "Invalid MetadataPath.");
    // The number moves on only after the service exists, so a failed create leaves it to the next
    // request. The lock is held throughout, which keeps two registrations from using the same one.
    const std::string key = getFullName() + "/" + std::to_string(mServiceId);
    const std::string uri = publicProtocolPrefix() + key;
    auto service = LtService::create(getServer(), uri, mLattice, std::move(blob));
    if (!service) {
        return Response::makeError(INTERNAL_SERVER_ERROR,
                                   "Error while creating the lattice service.");
    }
    mServices.emplace(key, std::move(service));
    const std::uint32_t serviceId = mServiceId++;
    return Response(OK, ltjson::Json(ltjson::Json::object{{"ServiceId", static_cast<double>(serviceId)}}).dump(), uri, {});
}

Response ServiceManager::del(const Header&, const ltjson::Json&) {
    return Response::makeError(NOT_IMPLEMENTED, "Not allowed to delete ServiceManager.");
}

bool ServiceManager::delService(const std::string& location, const std::string& body) {
    std::shared_ptr<LtService> service;
    {
        std::lock_guard<std::mutex> lock(mServiceLock);
        const auto found = mServices.find(location);
        // An unknown location counts as already deleted, so true comes back without a look at the
        // body.
        if (found == mServices.end()) return true;
        if (!body.empty()) {
            std::string error;
            const ltjson::Json parsed = ltjson::Json::parse(body, error);
            // An empty body or "{}" lets the deletion go on; broken JSON or an object with members
            // leaves the service in the table.
            if (!error.empty() || ((parsed.type() == ltjson::Json::OBJECT) && !parsed.object_items().empty())) {
                return false;
            }
        }
        service = std::move(found->second);
        mServices.erase(found);
    }
    // Outside the lock, so that a long shutdown holds up no other request. A notification under
    // way may still hold its own reference, and the object lives until that ends.
    service->shutdown();
    return true;
}

Response ServiceManager::sendNotification(const std::string& path, const ltjson::Json& content) {
    std::vector<std::shared_ptr<LtService>> services;
    {
        std::lock_guard<std::mutex> lock(mServiceLock);
        for (const auto& entry : mServices) services.push_back(entry.second);
    }
    const Response notFound(NOT_FOUND, {}, {}, {});
    Response result = notFound;
    for (const auto& service : services) {
        result = service->sendNotification(path, content);
        // The first answer other than a plain not-found ends the search, errors included; the map
        // sets no order among the services. With none registered the result is not-found.
        if (!(result == notFound)) break;
    }
    return result;
}

void ServiceManager::registerFinished() {
    createChild(std::make_shared<ServiceNotificationManager>(getServer()));
    if (const auto taskManager = mTaskManager.lock()) {
        // shared_from_this needs the node to be held by a shared_ptr already, so this cannot move
        // into the constructor.
        taskManager->setServiceManager(
            std::static_pointer_cast<ServiceManager>(shared_from_this()));
    }
}

ServiceNotificationManager::ServiceNotificationManager(const Server* server)
    : ServerNode("Notification", server) {}

Response ServiceNotificationManager::put(const Header&, const ltjson::Json& body) {
    const std::string uri = stringMember(body, "Uri");
    if (uri.empty()) return Response(BAD_REQUEST, {}, {}, {});
    const auto manager = std::dynamic_pointer_cast<ServiceManager>(getParent());
    if (!manager) return Response(NOT_FOUND, {}, {}, {});
    // Only the status of the services' answer is passed on to the client.
    return Response(manager->sendNotification(uri, body["Content"]).status(), {}, {}, {});
}

}  // namespace KDX
