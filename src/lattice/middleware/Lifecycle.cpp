#include "lattice/middleware/Lifecycle.h"

#include "lattice/middleware/KelvorSerial.h"
#include "lattice/middleware/PointerWrapperHelper.h"
#include "lattice/middleware/Protocol.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

namespace {
constexpr Result kResultOk = 200;
}  // namespace

std::uint16_t gSerialReceiverStackDepth = 384;

// The IP receiver, the instance and the metadata mounts join this
// sequence, in their documented places, as they are built.
Result initialize(const char* serial, const Config& config, const MetadataMap* metadata) {
    LtBspInit();
    LtPortInit();
    PointerWrapperHelper::create();
    IProtocol::getInstanceForInternalUse();
    gSerialReceiverStackDepth = config.mSerialReceiverStackDepth;
    KelvorSerial::setOwnSerial(serial);
    (void)metadata;
    return kResultOk;
}

void shutdown() {
    KelvorSerial::setOwnSerial(nullptr);
    PointerWrapperHelper::destroy();
    LtPortShutdown();
    LtBspShutdown();
}

}  // namespace lattice
