/*
 * Brings the middleware up and takes it down again as a whole. initialize() starts the platform
 * layers, then the process-wide helpers and receiver, then the Lattice instance, and registers the
 * resource trees last. shutdown() begins with the instance and ends with the platform layers, so
 * the instance is taken down while what it was started on still exists.
 */
#include "lattice/middleware/Lifecycle.h"

#include "lattice/middleware/IpReceiver.h"
#include "lattice/middleware/KelvorSerial.h"
#include "lattice/middleware/Lattice.h"
#include "lattice/middleware/LtMetadata.h"
#include "lattice/middleware/MetadataStructureCodec.h"
#include "lattice/middleware/PointerWrapperHelper.h"
#include "lattice/middleware/Protocol.h"
#include "lattice/middleware/SerialAdapter.h"
#include "platform/ltport/LtPort.h"

namespace lattice {

Result initialize(const char* serial, const Config& config, const MetadataMap* metadata,
                  IContextFactory* contextSetup) {
    LtBspInit();
    LtPortInit();
    PointerWrapperHelper::create();
    IProtocol::getInstanceForInternalUse();
    protocol_v9::setMetadataStructureCodec(&protocol_v9::MetadataStructureCodec::processInstance());
    IpReceiver::createInstance(config);
    gSerialReceiverStackDepth = config.mSerialReceiverStackDepth;
    KelvorSerial::setOwnSerial(serial);
    Lattice& instance = Lattice::getInstance();
    instance.initialize(serial, config);
    Result result = kOk;
    // The built-in tree is registered here unless the caller passed that same tree, in which case
    // the block below does it, so it is registered just once. With null metadata only the built-in
    // tree is registered.
    if (metadata != &LtMetadata) {
        result = instance.registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), LtMetadata,
                                                  contextSetup);
    }
    if (metadata != nullptr) {
        result =
            instance.registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), *metadata, contextSetup);
    }
    return result;
}

void shutdown() {
    Lattice::getInstance().deinitialize();
    IpReceiver::deleteInstance();
    KelvorSerial::setOwnSerial(nullptr);
    PointerWrapperHelper::destroy();
    LtPortShutdown();
    LtBspShutdown();
    // Lets the next run of the middleware write a crash dump of its own.
    resetCrashDumpMark();
}

}  // namespace lattice
