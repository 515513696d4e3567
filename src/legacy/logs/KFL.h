#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Logging {

// Writes decoded logs (property trees) as KFL XML documents: root `kfl` with the fixed
// attributes, one `DeviceLog` with `Header`, `Device`, `Apps`, `Samples`, `R-R` and then any
// other children, the device block compiled from the device's identity and, when the device's
// settings are at hand, the user's personal data. Files are replaced whole (temporary file
// and rename). A write failure raises the XML writer's error.
class KFL {
public:
    using ptree = boost::property_tree::ptree;

    // `tree` holds `device`, `logs` (one child per log) and optionally `settings`. Writes one
    // document per log with a `header`, named serial-DateTime-count.kfl in `directory`.
    bool saveLogs(const ptree& tree, const boost::filesystem::path& directory);
    // One log: a raw log (no `kfl.DeviceLog`) goes through saveLogs under its generated name
    // and `fileName` is not used; a KFL log is completed in place and written as `fileName`.
    bool saveLog(const std::string& fileName, const ptree& tree, ptree& log,
                 const boost::filesystem::path& directory);

    // `Name`, `SerialNumber`, `Info.SW`, `Info.HW`, `Info.BSL`, `Info.SWBuildDateTime` as far
    // as present; the log's own `Device.Info.SW` wins over the device's.
    static ptree compileLogDeviceInfo(const ptree& device, const ptree& log);
    // Copies the text at `sourceKey` (empty: `targetKey`) to `targetKey` when the source has it.
    static void mergeValueNode(ptree& target, const ptree& source, const std::string& targetKey,
                               const std::string& sourceKey);
};

// The child order of a `DeviceLog`, for a stable sort: Header, Device, Apps, Samples, R-R,
// then everything else in its own order.
struct LogNodeOrder {
    bool operator()(const boost::property_tree::ptree::value_type& a,
                    const boost::property_tree::ptree::value_type& b) const;
};

}  // namespace Logging
