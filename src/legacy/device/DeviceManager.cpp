/*
 * Maps a host type name to a newly created protocol host, returned through a pointer to the common
 * base type.
 */
#include "legacy/device/DeviceManager.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/AcwHost.h"
#include "legacy/parley/CspHost.h"
#include "legacy/parley/NspHost.h"

std::shared_ptr<Parley::ProtocolHost> DeviceManager::createProtocolHost(const std::string& type) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "DeviceManager: createProtocolHost(): %s",
                 type.c_str());
    if (type == "NspHost") return std::make_shared<Parley::NspHost>();
    if (type == "CspHost") return std::make_shared<Parley::CspHost>();
    if (type == "AcwHost") return std::make_shared<Parley::AcwHost>();
    if (type == "ProtocolHost") return std::make_shared<Parley::ProtocolHost>();
    // An empty name ends here too, so a caller must test the pointer before using it.
    return nullptr;
}
