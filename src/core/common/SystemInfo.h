#pragma once

#include <string>

namespace Vellum::detail {

// Where the system information is read from; tests point these at their own files.
struct SystemInfoSources {
    std::string osRelease = "/etc/os-release";
    std::string productName = "/sys/devices/virtual/dmi/id/product_name";
    std::string cpuInfo = "/proc/cpuinfo";
};

void getSystemInfo(std::string& model, std::string& osVersion, std::string& cpu,
                   const SystemInfoSources& sources);

}  // namespace Vellum::detail
