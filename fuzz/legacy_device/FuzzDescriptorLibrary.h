// What the NSP fuzz targets share to decode KFL without a descriptor read: a KBEM descriptor
// message built from path lines, and a log library in a folder of its own for the whole run
// that holds such a message for one device version.
#pragma once

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "legacy/logs/LogLibrary.h"

namespace fuzzsupport {

// One descriptor message: each line's id and text, in order.
inline std::vector<std::uint8_t> descriptorBlob(
    const std::vector<std::pair<std::uint16_t, std::string>>& lines) {
    std::vector<std::uint8_t> out = {'K', 'B', 'E', 'M', '0', '1', '1', '3'};
    for (const auto& [id, text] : lines) {
        out.push_back(0);
        const std::size_t length = text.size() + 2;
        if (length < 0xFF) {
            out.push_back(static_cast<std::uint8_t>(length));
        } else {
            out.push_back(0xFF);
            for (int shift = 0; shift < 32; shift += 8)
                out.push_back(static_cast<std::uint8_t>(length >> shift));
        }
        out.push_back(static_cast<std::uint8_t>(id));
        out.push_back(static_cast<std::uint8_t>(id >> 8));
        out.insert(out.end(), text.begin(), text.end());
    }
    return out;
}

class DescriptorLibrary {
public:
    DescriptorLibrary(const std::string& folderPrefix, const std::string& serial,
                      const std::string& software, const std::string& hardware,
                      const std::vector<std::uint8_t>& blob) {
        mDir = boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path(folderPrefix + "-%%%%%%%%");
        boost::filesystem::create_directories(mDir);
        Vellum::LogLibrary* library = Vellum::LogLibrary::appInstance();
        library->load(mDir);
        boost::property_tree::ptree info;
        info.put("serial", serial);
        info.put("version.software", software);
        info.put("version.hardware", hardware);
        library->updateDevice(info);
        library->setDeviceDescriptors(serial, software, blob.size(), blob.data());
    }
    ~DescriptorLibrary() {
        boost::system::error_code error;
        boost::filesystem::remove_all(mDir, error);
    }
    DescriptorLibrary(const DescriptorLibrary&) = delete;
    DescriptorLibrary& operator=(const DescriptorLibrary&) = delete;

private:
    boost::filesystem::path mDir;
};

}  // namespace fuzzsupport
