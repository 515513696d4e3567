#include "legacy/parley/usb/UsbPortInfo.h"

#include "core/common/StringConversions.h"

#include <boost/property_tree/ptree.hpp>

namespace Parley {

UsbPortInfo::~UsbPortInfo() {
    if (mRelease) mRelease(mDeviceReference, mContext);
}

bool UsbPortInfo::compare(const PortInfo* other) const {
    const auto* usb = dynamic_cast<const UsbPortInfo*>(other);
    return usb != nullptr && PortInfo::compare(other) && mVendorId == usb->mVendorId &&
           mProductId == usb->mProductId && mBus == usb->mBus && mBusLocation == usb->mBusLocation;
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
    if (mRetain) mRetain(mDeviceReference, mContext);
}

void UsbPortInfo::createMatchTree(boost::property_tree::ptree& tree) const {
    tree.put("vid", Util::HexToString(mVendorId));
    tree.put("pid", Util::HexToString(mProductId));
}

}  // namespace Parley
