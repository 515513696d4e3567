/*
 * Keeps the bypasses of one device as child nodes and takes them down together. A delete sends two
 * module commands to the device's launcher through the lattice, has the BypassedResource children
 * let go of the middleware, and then detaches this node. The lattice is held weakly and has to be
 * locked first; when it is gone, only the detaching is done.
 */
#include "lattice/glue/BypassTarget.h"

#include <utility>

#include "core/common/DebugLog.h"
#include "core/kdx/LatticeBase.h"
#include "lattice/glue/BypassedResource.h"

namespace KDX {
namespace LT {

namespace {
constexpr const char* kLauncherUri = "/Lattice/System/Launcher";
constexpr const char* kBypassModule = "BypassProvider";
constexpr std::uint64_t kDeviceTimeoutMs = 3000;
// Module commands of the device's launcher.
constexpr int kModuleStart = 1;
constexpr int kModuleDeinitialize = 3;
}  // namespace

BypassTarget::BypassTarget(const std::string& serial, const Server* server,
                           std::weak_ptr<TaskManager> taskManager,
                           std::weak_ptr<LatticeBase> lattice)
    : ServerNode(serial, server),
      mTaskManager(std::move(taskManager)),
      mLattice(std::move(lattice)) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "BypassTarget");
}

BypassTarget::~BypassTarget() { ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "~BypassTarget"); }

Response BypassTarget::post(const Header&, const ltjson::Json&) { return Response(OK, {}, {}, {}); }

Response BypassTarget::get() {
    return Response::makeError(NOT_IMPLEMENTED, "to be implemented, if needed");
}

// The node's name is the device's serial and so addresses the request. A status other than OK is
// logged and not passed on, so del() goes on with its next step either way.
void BypassTarget::launcherCommand(LatticeBase& lattice, int command) {
    const std::string body =
        ltjson::Json(ltjson::Json::object{{"name", kBypassModule}, {"command", command}}).dump();
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "launcher command for %s, contract=%s",
                 getName().c_str(), body.c_str());
    const Response answer =
        lattice.sync(LatticeBase::kPut, getName(), kLauncherUri, body, kDeviceTimeoutMs, true);
    if (answer.status() != OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[KDX bypass] sys launcher cmnd failed: %s", answer.errorText().c_str());
    }
    std::string serialized;
    // The serialized answer is wanted for the log alone, so an exception here must not break off
    // the delete between its two commands.
    try {
        serialized = answer.serialize();
    } catch (...) {
        serialized = "<not serializable>";
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "launcher response: %s", serialized.c_str());
}

Response BypassTarget::del() {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "delete bypasses -request: %s",
                 getFullName().c_str());
    if (const auto lattice = mLattice.lock()) {
        // The module is shut down before it is started again; the other order would leave it
        // deinitialized.
        launcherCommand(*lattice, kModuleDeinitialize);
        launcherCommand(*lattice, kModuleStart);
        for (const auto& node : listAll()) {
            if (const auto resource = std::dynamic_pointer_cast<BypassedResource>(node)) {
                resource->release();
            }
        }
    }
    detachMe();
    return Response(OK, {}, {}, {});
}

}  // namespace LT
}  // namespace KDX
