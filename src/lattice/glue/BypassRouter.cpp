/*
 * Serves requests to bypass a device's resources and keeps a tree of nodes for them: one target
 * per serial below the router, and resources below each target. A POST checks the device's free
 * memory, finds or creates both nodes, starts the bypass and redirects to the resource node. A GET
 * collects the contents of the resource nodes already in the tree. Since nodes stay between
 * requests, a repeated POST for the same serial and path reuses its node.
 */
#include "lattice/glue/BypassRouter.h"

#include <utility>

#include "core/common/DebugLog.h"
#include "core/kdx/LatticeBase.h"
#include "lattice/glue/BypassTarget.h"
#include "lattice/glue/BypassedResource.h"

namespace KDX {
namespace LT {

const char* const BypassRouter::bypassPathKey = "pathToBypass";
const char* const BypassRouter::remotePathKey = "remotePath";
const char* const BypassRouter::serialKey = "serial";

namespace {
constexpr const char* kFreeMemUri = "/Dev/System/Memory/Free";
constexpr std::uint64_t kDeviceTimeoutMs = 3000;
// The comparison is strict: a reading of 200 is refused and 201 passes.
constexpr std::int64_t kMinimumFreeMemory = 200;
}  // namespace

// The task manager and the lattice are held weakly, so the router does not keep them alive. The
// server is a plain pointer and must outlive the router.
BypassRouter::BypassRouter(const Server* server, std::weak_ptr<TaskManager> taskManager,
                           std::weak_ptr<LatticeBase> lattice)
    : ServerNode("BypassRouter", server),
      mServer(server),
      mTaskManager(std::move(taskManager)),
      mLattice(std::move(lattice)) {}

// Asks the device itself for its free memory and waits for the reply. OK means there is enough; a
// failed request is passed on with its own status, so callers can tell it from low memory.
Response BypassRouter::enoughFreeMemory(const std::string& serial) {
    const auto lattice = mLattice.lock();
    if (!lattice) return Response::makeError(SERVICE_UNAVAILABLE, "Lattice is not available");
    Response answer = lattice->sync(LatticeBase::kGet, serial, kFreeMemUri, "", kDeviceTimeoutMs,
                                    true);
    if (answer.status() != OK) return answer;
    std::string error;
    const ltjson::Json parsed = ltjson::Json::parse(answer.message(), error);
    // Anything but a readable number above the minimum counts as too little memory: {"Content":
    // 201} passes, while {"Content": "500"} is refused because it holds text.
    if (error.empty() && parsed["Content"].type() == ltjson::Json::NUMBER &&
        parsed["Content"].int_value() > kMinimumFreeMemory) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s: free mem = %lld", serial.c_str(),
                     static_cast<long long>(parsed["Content"].int_value()));
        return Response(OK, {}, {}, {});
    }
    return Response::makeError(INSUFFICIENT_STORAGE, "Bypass rejected due to low memory");
}

// Starts a bypass, or restarts one whose node already exists. Each step returns its own error, so
// a later step can rely on the earlier ones having succeeded.
Response BypassRouter::post(const Header&, const ltjson::Json& body) {
    const std::string bypassPath = body[bypassPathKey].string_value();
    const std::string serial = body[serialKey].string_value();
    if (bypassPath.empty() || serial.empty()) {
        return Response::makeError(FORBIDDEN, "Bypass-path or serial is missing");
    }
    // Checked before the tree is touched, so a refused request creates no nodes. It applies to a
    // restart as well.
    const Response memory = enoughFreeMemory(serial);
    if (memory.status() != OK) return memory;

    const std::string targetName = getFullName() + Node::kSeparator + serial;
    std::shared_ptr<Node> target = findChild(targetName, true);
    if (!target) {
        target = std::make_shared<BypassTarget>(serial, mServer, mTaskManager, mLattice);
        const Response created = createChild(target);
        // PARTIAL counts as success here, as it does for the resource node below.
        if (created.status() != OK && created.status() != PARTIAL) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[KDX bypass] dev-node creation failed: %s", created.errorText().c_str());
            return created;
        }
    }

    // With a separator, so that a path without a leading "/" is found again too.
    const std::string resourceName = targetName + Node::kSeparator + bypassPath;
    // The cast gives null both when there is no such node and when the node is of another type;
    // either way a new resource is created below.
    if (const auto existing =
            std::dynamic_pointer_cast<BypassedResource>(target->findChild(resourceName, true))) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s redo bypass", getName().c_str());
        const std::int64_t status = existing->doBypass();
        // Only ACCEPTED leads to a redirect; any other status becomes an internal server error,
        // still carrying the node's full name.
        return Response(status == ACCEPTED ? TEMPORARY_REDIRECT : INTERNAL_SERVER_ERROR, {},
                        existing->getFullName(), {});
    }

    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s create bypass", getName().c_str());
    const auto resource =
        std::make_shared<BypassedResource>(serial, bypassPath, mServer, mTaskManager, mLattice);
    const Response created = target->createChild(resource);
    if (created.status() != OK && created.status() != PARTIAL) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "[KDX bypass] node creation failed: %s",
                     created.errorText().c_str());
        return created;
    }
    const std::string location = resource->getFullName();
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s created", location.c_str());
    // Started only after the node is in the tree. This method does not take the node out again
    // when init fails, so while it remains, the next POST for the path goes through doBypass
    // instead.
    const std::int64_t status = resource->init();
    return Response(status == ACCEPTED ? TEMPORARY_REDIRECT : INTERNAL_SERVER_ERROR, {}, location,
                    {});
}

// Maps each bypassed resource's full name to its content. An empty serial selects all targets, a
// given one just the target with that name.
Response BypassRouter::get(const Header&, const ltjson::Json& body) {
    const std::string serial = body[serialKey].string_value();
    ltjson::Json::object result;
    for (const auto& target : getChildren()) {
        if (!serial.empty() && target.second->getName() != serial) continue;
        for (const auto& node : target.second->listAll()) {
            // The listing may contain nodes of other types, which the cast filters out.
            const auto resource = std::dynamic_pointer_cast<BypassedResource>(node);
            if (resource) result.emplace_back(resource->getFullName(), resource->getContent());
        }
    }
    // An unknown serial and a tree without resources give this same answer.
    if (result.empty()) return Response(NO_CONTENT, "{}", {}, {});
    return Response(OK, ltjson::Json(std::move(result)).dump(), {}, {});
}

// A delete addressed to the router itself names no device, so it is refused.
Response BypassRouter::del() { return Response::makeError(FORBIDDEN, "serial missing from uri"); }

}  // namespace LT
}  // namespace KDX
