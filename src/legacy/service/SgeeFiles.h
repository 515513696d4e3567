#pragma once

#include <boost/date_time/gregorian/greg_date.hpp>
#include <boost/smart_ptr/scoped_array.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "legacy/webservice/ServiceType.h"

// The kept ephemeris files and the buffers the watch drivers take.
namespace Util {

// The largest ephemeris file read, kept or named by a client. The files hold a week of
// orbits, a few hundred KiB; a watch's ephemeris area is smaller still.
constexpr std::uint64_t kMaxSgeeFileSize = 4u * 1024 * 1024;

// A kept file shorter than this holds no publication date.
constexpr std::size_t kSgeeDateEnd = 10;

// Where the web service publishes the two kinds.
constexpr const char* kGpsSgeeDownloadPath = "/devices/gpsorbit/binary";
constexpr const char* kGlonassSgeeDownloadPath = "/devices/glonassorbit/binary";

// The file as the watches take it: its size (32 bits, little-endian), then its bytes. False
// with length 0 when it is no regular file, cannot be read or is larger than
// kMaxSgeeFileSize.
bool readSGEEFile(const std::string& fileName, boost::scoped_array<std::uint8_t>& data,
                  std::uint32_t& length);

// The publication date at buffer offsets 10 to 13 (file offsets 6 to 9): big-endian year,
// month, day. The buffer must hold at least 14 bytes. Throws the date library's range errors
// (std::out_of_range) for an invalid year, month or day.
boost::gregorian::date getSgeeDate(const std::uint8_t* buffer);

// Absolute paths of "sgee.7d" and "glonass.7d" in the data directory.
std::string getGpsSgeeFilename();
std::string getGlonassSgeeFilename();

// Full download URLs of the two kinds on that environment, with the application key.
std::string getSgeeUrl(Ravenmark::ServiceType serviceType, const std::string& appKey);
std::string getGlonassUrl(Ravenmark::ServiceType serviceType, const std::string& appKey);

}  // namespace Util
