/*
 * Builds the child nodes once this node is registered, calling each maker that is set with the
 * node's server and the shared device service.
 */
#include "resources/legacy/LegacyDeviceService.h"

#include "core/common/Paths.h"

namespace KDX {

const char* const LegacyDeviceService::kName = "LegacyDevice";

LegacyDeviceService::LegacyDeviceService(std::shared_ptr<Service> service, Children children)
    : ServerNode<JsonBody>(kName, nullptr, false),
      mDeviceService(std::move(service)),
      mChildren(std::move(children)) {}

LegacyDeviceService::~LegacyDeviceService() = default;

void LegacyDeviceService::registerFinished() {
    for (const ChildMaker* make :
         {&mChildren.access, &mChildren.logbook, &mChildren.routes, &mChildren.sportMode}) {
        // Calling an empty std::function throws, hence the test.
        if (*make) createChild((*make)(getServer(), mDeviceService));
    }
    const auto apiRoot = find(Vellum::getApiRoot(), true);
    // The POI node is left out without an error when the API root is not found.
    if (apiRoot && mChildren.poi) apiRoot->createChild(mChildren.poi(getServer(), mDeviceService));
}

}  // namespace KDX
