/*
 * Names the kept ephemeris files and their download addresses, and loads a file into the buffer
 * form the watch code uses: a 4-byte length, then the file's bytes. getSgeeDate expects that
 * prefixed form, not the raw file.
 */
#include "legacy/service/SgeeFiles.h"

#include "core/common/Paths.h"
#include "platform/file/RegularFile.h"

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <vector>

namespace Util {
namespace {

std::string inDataDirectory(const char* name) {
    return boost::filesystem::absolute(Vellum::getDataDirectory() / name).string();
}

}  // namespace

bool readSGEEFile(const std::string& fileName, boost::scoped_array<std::uint8_t>& data,
                  std::uint32_t& length) {
    length = 0;
    data.reset();
    // Only a regular file, within the bound: a pipe or a device node would block or never end.
    std::vector<std::uint8_t> bytes;
    if (RegularFile::read(fileName, kMaxSgeeFileSize, bytes) != RegularFile::Outcome::kRead) {
        return false;
    }
    const std::size_t size = bytes.size();
    const auto prefix = static_cast<std::uint32_t>(size);
    data.reset(new std::uint8_t[size + 4]);
    // Lowest byte first: a 300-byte file gets 2C 01 00 00, and `length` becomes 304.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(prefix >> (8 * i));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size > 0) std::memcpy(data.get() + 4, bytes.data(), size);
    length = prefix + 4;
    return true;
}

boost::gregorian::date getSgeeDate(const std::uint8_t* buffer) {
    // The year is high byte first, at file bytes 6 and 7 behind the prefix: 07 E8 gives 2024. The
    // caller must ensure the buffer reaches index 13.
    const auto year = static_cast<unsigned short>((buffer[10] << 8) | buffer[11]);
    return boost::gregorian::date(year, buffer[12], buffer[13]);
}

std::string getGpsSgeeFilename() { return inDataDirectory("sgee.7d"); }

std::string getGlonassSgeeFilename() { return inDataDirectory("glonass.7d"); }

std::string getSgeeUrl(Ravenmark::ServiceType serviceType, const std::string& appKey) {
    return Ravenmark::getServerUrl(serviceType) + kGpsSgeeDownloadPath + "?appkey=" + appKey;
}

std::string getGlonassUrl(Ravenmark::ServiceType serviceType, const std::string& appKey) {
    return Ravenmark::getServerUrl(serviceType) + kGlonassSgeeDownloadPath + "?appkey=" + appKey;
}

}  // namespace Util
