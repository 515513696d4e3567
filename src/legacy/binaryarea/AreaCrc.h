#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/crc.hpp>

namespace Vellum {

// CRC-16/CCITT-FALSE, the checksum of the waypoint and route tables. Ranges processed one
// after another are checked as one run.
class AreaCrc {
public:
    void process(const unsigned char* bytes, size_t length) { mCrc.process_bytes(bytes, length); }
    uint16_t checksum() const { return mCrc.checksum(); }

private:
    boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false> mCrc;
};

}  // namespace Vellum
