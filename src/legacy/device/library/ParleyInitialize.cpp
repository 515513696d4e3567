/*
 * Fills the device factory with class names and their creators, and registers the protocol layers
 * and USB drivers, in one fixed order. Classes known here are registered directly; those of higher
 * libraries come from a map of slots, which callers fill beforehand through
 * parleySetDeviceClassSlot. A flag set at the end of parleyInitialize closes the slots and turns
 * later calls into no-ops. Neither the flag nor the map has a lock, so the slots are to be filled
 * and the registrations run one after the other, not from several threads at once.
 */
#include "legacy/device/library/ParleyInitialize.h"

#include "core/common/DebugLog.h"
#include "legacy/device/bridge/DummyBridgeDevice.h"
#include "legacy/device/fap/FactoryProgrammer.h"
#include "legacy/device/nspdevice/CorvidDevice.h"
#include "legacy/device/nspdevice/TamarDevice.h"
#include "legacy/parley/base/ProtocolFactory.h"
#include "legacy/parley/frames/BleFrameProtocol.h"
#include "legacy/parley/frames/CRC32Protocol.h"
#include "legacy/parley/frames/FixedFrameProtocol.h"
#include "legacy/parley/frames/SerialFrameProtocol.h"
#include "legacy/parley/frames/UsbFrameProtocol.h"
#include "legacy/parley/protocols/AcwProtocol.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "legacy/parley/protocols/NspProtocol.h"
#include "legacy/parley/usb/GenericHID.h"
#include "legacy/parley/usb/UsbDriverFactory.h"
#include "legacy/parley/usb/WrenDriver.h"

#include <algorithm>
#include <map>

namespace {

bool parleyInitialized = false;

// The classes whose drivers live above this library, in the places the table gives them.
const char* const kSlotClasses[] = {
    "Q26Device",
    "Q24zDevice",
    "Q23nDevice",
    "Q22nDevice",
    "Q22rDevice",
    "Q22",
    "Q23",
    "Q24",
    "Nereid",
    "Mamba3",
    "ACWDevice",
    "Moa",
    "Wren",
    "WrenDevice_Legacy_2_0",
    "WrenDevice_Legacy_1_0",
    "WrenDevice_Legacy_1_5",
    "WrenDevice_Legacy_1_8",
    "SkyCuff",
};

// A function-local static is built on first use, so a slot can be filled at any point of start-up
// without depending on the order of static initialization.
std::map<std::string, DeviceFactory::Creator>& slots() {
    static std::map<std::string, DeviceFactory::Creator> filled;
    return filled;
}

// Registers `className` with the creator of the slot `slot` when that slot is filled.
void addSlot(const char* className, const char* slot) {
    // Looked up with find, because operator[] would insert an empty creator for a slot nobody
    // filled.
    const auto found = slots().find(slot);
    // The setter stores an empty function too, and calling one would throw, so it counts as
    // unfilled. The creator is copied, not moved, since one slot can serve several names:
    // Q22nDevice also feeds QmProd, PlinkVantaRental and PlinkVanta.
    if (found != slots().end() && found->second)
        DeviceFactory::appInstance()->addDeviceClass(className, found->second);
}

void addSlot(const char* className) { addSlot(className, className); }

void addClass(const char* className, DeviceFactory::Creator creator) {
    DeviceFactory::appInstance()->addDeviceClass(className, std::move(creator));
}

std::unique_ptr<EndDevice> createCorvid(const std::shared_ptr<Parley::ProtocolHost>& host,
                                        DeviceInfoCache& cache) {
    return CorvidDevice::create(host, cache);
}

}  // namespace

bool parleySetDeviceClassSlot(const std::string& className, DeviceFactory::Creator creator) {
    if (parleyInitialized) return false;
    // Compares whole names, case included. Aliases such as QmProd are not in the table and are
    // refused; they follow the slot they borrow from.
    if (std::find(std::begin(kSlotClasses), std::end(kSlotClasses), className) ==
        std::end(kSlotClasses)) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "parleySetDeviceClassSlot: no slot for class %s", className.c_str());
        return false;
    }
    // Filling a slot twice keeps the last creator.
    slots()[className] = std::move(creator);
    return true;
}

bool parleyIsInitialized() { return parleyInitialized; }

extern "C" void parleyInitialize() {
    if (parleyInitialized) return;
    using namespace Parley;

    { ProtocolAdder<BleFrameProtocol> add; }
    // The order of these calls is visible outside: getClassNames and listDrivers follow it, so a
    // new class belongs at a deliberate place.
    addClass("Dunlin", &createCorvid);
    addClass("Plover", &createCorvid);
    { ProtocolAdder<NspProtocol> add; }
    { ProtocolAdder<CspProtocol> add; }
    { ProtocolAdder<AcwProtocol> add; }
    { ProtocolAdder<FixedFrameProtocol> add; }
    { ProtocolAdder<SerialFrameProtocol> add; }
    { ProtocolAdder<UsbFrameProtocol> add; }
    { ProtocolAdder<CRC32Protocol> add; }
    UsbDriverFactory::appInstance()->addDriver(&WrenDriver::create, WrenDriver::kName);
    UsbDriverFactory::appInstance()->addDriver(&GenericHID::create, GenericHID::kName);
    addSlot("Q26Device");
    addSlot("Q24zDevice");
    addSlot("Q23nDevice");
    addSlot("Q22nDevice");
    // Other catalogue names of the same two models.
    addSlot("QmProd", "Q22nDevice");
    addSlot("PlinkVantaRental", "Q22nDevice");
    addSlot("PlinkVanta", "Q22nDevice");
    addSlot("Q22rDevice");
    addSlot("KraitVanta", "Q23nDevice");
    for (const char* className : {"Q22", "Q23", "Q24", "Nereid", "Mamba3", "ACWDevice", "Moa"})
        addSlot(className);
    addClass("Corvid", &createCorvid);
    for (const char* className : {"Wren", "WrenDevice_Legacy_2_0", "WrenDevice_Legacy_1_0",
                                  "WrenDevice_Legacy_1_5", "WrenDevice_Legacy_1_8", "SkyCuff"})
        addSlot(className);
    addClass("DummyBridge", [](const std::shared_ptr<ProtocolHost>& host, DeviceInfoCache& cache) {
        return DummyBridgeDevice::create(host, cache);
    });
    addClass("Tamar", [](const std::shared_ptr<ProtocolHost>& host, DeviceInfoCache& cache) {
        return TamarDevice::create(host, cache);
    });
    addClass("FAP", [](const std::shared_ptr<ProtocolHost>& host, DeviceInfoCache& cache) {
        return FactoryProgrammer::create(host, cache);
    });

    // Set last, so parleyIsInitialized turns true only when the registrations are complete.
    parleyInitialized = true;
}
