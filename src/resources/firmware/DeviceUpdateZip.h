#pragma once

#include "core/kdx/Response.h"
#include "platform/zip/ZipArchive.h"
#include "resources/firmware/FirmwareSequencerZip.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace KDX {

// A firmware package: a zip archive whose "manifest.json" names the images for one kind of
// hardware. Processing checks the manifest against the device and maps each image's role to
// its archive entry; the archive stays open for as long as this object lives, because the
// flash steps stream the images out of it.
class DeviceUpdateZip {
public:
    using StepMap = std::unordered_map<std::string, LT::FirmwareSequencer::Zip>;

    explicit DeviceUpdateZip(std::string path);
    virtual ~DeviceUpdateZip();

    // Bytes of every accepted image, the images of roles that are never flashed included.
    virtual std::uint64_t getTotalSize() const;
    // Empty until a package has been processed successfully.
    virtual std::shared_ptr<StepMap> getStepMap() const;
    // 200 with an empty body when the package fits the device of this hardware id.
    virtual Response process(const std::string& hwCompatibilityId);
    virtual void reset(const std::string& path);

private:
    Response checkManifest(std::string hwCompatibilityId);

    std::string mPath;
    platform::ZipArchive::Ptr mArchive;
    std::shared_ptr<StepMap> mStepMap;
    std::uint64_t mTotalSize = 0;
};

}  // namespace KDX
