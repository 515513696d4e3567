#pragma once

#include "core/kdx/ServerNode.h"

#include <functional>
#include <memory>

namespace Vellum {
namespace MobileService {
class KelvorDeviceServiceImplementation;
}
}  // namespace Vellum

namespace KDX {

// The node "LegacyDevice" at the top of the tree: once registered it makes the nodes through
// which clients reach legacy devices (Access, Logbook, Routes and SportMode below it, LegacyPOI
// below the API root). It holds the service; the children hold it weakly.
class LegacyDeviceService : public ServerNode<JsonBody> {
public:
    using Service = Vellum::MobileService::KelvorDeviceServiceImplementation;
    // Makes one child for the server this node is bound to and the service.
    using ChildMaker =
        std::function<std::shared_ptr<Node>(const Server*, const std::shared_ptr<Service>&)>;
    // The children in the order they are made; one left empty is not made.
    struct Children {
        ChildMaker access;
        ChildMaker logbook;
        ChildMaker routes;
        ChildMaker sportMode;
        ChildMaker poi;
    };

    static const char* const kName;

    LegacyDeviceService(std::shared_ptr<Service> service, Children children);
    ~LegacyDeviceService() override;

protected:
    void registerFinished() override;

private:
    std::shared_ptr<Service> mDeviceService;
    Children mChildren;
};

}  // namespace KDX
