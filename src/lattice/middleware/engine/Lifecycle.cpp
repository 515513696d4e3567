/*
 * Sets up and tears down the process-wide objects that the Lattice instance depends on. The
 * platform layers come first, then the pointer wrappers, protocol, receiver and own serial, and
 * only then the instance and its metadata mounts. shutdown() begins with the instance, while the
 * things it was built on still exist.
 */
#include "lattice/middleware/engine/Lifecycle.h"

#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/metadata/LtMetadata.h"
#include "lattice/middleware/pool/PointerWrapperHelper.h"
#include "lattice/middleware/protocol/MetadataStructureCodec.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/transport/IpReceiver.h"
#include "lattice/middleware/transport/SerialAdapter.h"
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
    const MetadataMap& builtIn =
        config.mBuiltInMetadata != nullptr ? *config.mBuiltInMetadata : LtMetadata;
    Result result = kOk;
    // A caller may pass the built-in map itself as metadata; it is then mounted once, by the
    // second step. With metadata null, only this step runs.
    if (metadata != &builtIn) {
        result =
            instance.registerResourceSubtree(ResourceId(ID_ROOT_RESOURCE), builtIn, contextSetup);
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
    // Clears the once-per-run mark, so a later run in the same process can dump again.
    resetCrashDumpMark();
}

}  // namespace lattice
