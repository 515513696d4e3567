/*
 * Compares, copies and releases USB device descriptions together with the platform reference they
 * carry. The reference travels with its own retain and release functions, so copying works without
 * knowing what it points to. For device paths those functions count owners in a shared heap
 * object.
 */
#include "legacy/parley/usb/UsbPortInfo.h"

#include "core/common/StringConversions.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <memory>

namespace Parley {

namespace {

// The path of a device, shared by every copy of its description: copies retain it, each
// description releases it, and the last release frees it.
struct PathReference {
    explicit PathReference(std::string devicePath) : path(std::move(devicePath)) {}
    std::atomic<int> owners{1};
    const std::string path;
};

void retainPath(void* reference, void*) {
    if (reference) static_cast<PathReference*>(reference)->owners.fetch_add(1);
}

void releasePath(void* reference, void*) {
    auto* path = static_cast<PathReference*>(reference);
    // fetch_sub gives the count before the subtraction: with two owners the first release sees 2
    // and leaves the path, the second sees 1 and frees it.
    if (path && path->owners.fetch_sub(1) == 1) std::unique_ptr<PathReference> last(path);
}

}  // namespace

UsbPortInfo::~UsbPortInfo() {
    if (mRelease) mRelease(mDeviceReference, mContext);
}

// With location 0 on both sides, differing paths make two devices; with the same nonzero location
// the paths are ignored.
bool UsbPortInfo::compare(const PortInfo* other) const {
    const auto* usb = dynamic_cast<const UsbPortInfo*>(other);
    return usb != nullptr && PortInfo::compare(other) && mVendorId == usb->mVendorId &&
           mProductId == usb->mProductId && mBus == usb->mBus &&
           mBusLocation == usb->mBusLocation &&
           (mBusLocation != 0 || devicePath() == usb->devicePath());
}

void UsbPortInfo::copyTo(PortInfo& target) const {
    PortInfo::copyTo(target);
    auto* usb = dynamic_cast<UsbPortInfo*>(&target);
    if (usb == nullptr) return;
    // The target's own reference would otherwise never be released.
    if (usb->mRelease) usb->mRelease(usb->mDeviceReference, usb->mContext);
    usb->mVendorId = mVendorId;
    usb->mProductId = mProductId;
    usb->mBus = mBus;
    usb->mBusLocation = mBusLocation;
    usb->mDeviceReference = mDeviceReference;
    usb->mRelease = mRelease;
    usb->mRetain = mRetain;
    usb->mContext = mContext;
    // Source and target now hold the same reference, and each will release it once.
    if (mRetain) mRetain(mDeviceReference, mContext);
}

void UsbPortInfo::createMatchTree(boost::property_tree::ptree& tree) const {
    tree.put("vid", Util::HexToString(mVendorId));
    tree.put("pid", Util::HexToString(mProductId));
}

std::string UsbPortInfo::devicePath() const {
    // The release function serves as the type tag: a reference with another one is not a
    // PathReference and must not be cast to it.
    if (mRelease != &releasePath || !mDeviceReference) return {};
    return static_cast<const PathReference*>(mDeviceReference)->path;
}

void UsbPortInfo::setDevicePath(const std::string& path) {
    if (mRelease) mRelease(mDeviceReference, mContext);
    // The count starts at 1 for this description, so nothing is retained here.
    mDeviceReference = std::make_unique<PathReference>(path).release();
    mRetain = &retainPath;
    mRelease = &releasePath;
    mContext = nullptr;
}

}  // namespace Parley
