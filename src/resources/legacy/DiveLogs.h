#pragma once

#include "core/common/Json.h"
#include "core/kdx/Response.h"
#include "resources/data/LegacySupport.h"

#include <memory>
#include <string>

class EndDevice;
class TamarDevice;

namespace Vellum {
namespace MobileService {
class KelvorDeviceServiceImplementation;
}
}  // namespace Vellum

namespace KDX {

// The node KDX/DiveLogs: GET with {"Serial": <serial>} has a connected dive computer transfer
// its dive logs into the log library; the NSP dive computer also its event logs and its error
// file, kept as "error-<serial>.log" beside the library. The answer only says whether all
// went well; logs stored before a failing step stay stored. The device is reserved for the
// transfer, as the logbook and settings nodes reserve it: a second request meanwhile gets
// their busy answer.
class DiveLogs : public LegacySupport {
public:
    static const char* const kName;       // "DiveLogs"
    static const char* const kErrorFile;  // "0://ERROR.TXT" on the device

    DiveLogs(const Server* server,
             std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> service);
    ~DiveLogs() override;

protected:
    using LegacySupport::get;
    Response get(const ltjson::Json& body) override;

private:
    Response downloadErrorLog(TamarDevice& device);

    std::shared_ptr<Vellum::MobileService::KelvorDeviceServiceImplementation> mDeviceService;
};

}  // namespace KDX
