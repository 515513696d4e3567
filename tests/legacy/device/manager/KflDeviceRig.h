#pragma once

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kbem/KbemTestUtil.h"
#include "kbem/KflParser.h"
#include "legacy/device/manager/NspEndDeviceRig.h"
#include "legacy/logs/LogLibrary.h"

namespace kfltest {

namespace fs = boost::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The log library in a fresh temporary folder while it lives, so descriptor blobs are cached
// there and nowhere else.
class LibraryFolder {
public:
    LibraryFolder() {
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-kfl-device-%%%%%%%%");
        fs::create_directories(mDir);
        Vellum::LogLibrary::appInstance()->load(mDir);
    }
    ~LibraryFolder() {
        boost::system::error_code error;
        fs::remove_all(mDir, error);
    }
    const fs::path& dir() const { return mDir; }

private:
    fs::path mDir;
};

// A small descriptor set of a watch: two settings, the logbook query and its entries.
inline Bytes descriptorBlob() {
    return MessageBuilder("0113")
        .descriptor(1, {"<PTH>kfl.DeviceSettings.Volume", "<FRM>uint8"})
        .descriptor(2, {"<PTH>kfl.DeviceSettings.Name", "<FRM>utf8"})
        .descriptor(3, {"<PTH>kfl.DeviceLogBook", "<FRM>none"})
        .descriptor(4, {"<PTH>kfl.DeviceLogBook.Summary.Count", "<FRM>uint16"})
        .descriptor(5, {"<PTH>kfl.DeviceLogBook.Summary.Entries[Entry"})
        .descriptor(6, {"<PTH>]"})
        .descriptor(7, {"<PTH>,"})
        .descriptor(8, {"<PTH>Entry.LogId", "<FRM>utf8"})
        .descriptor(9, {"<PTH>Entry.Time", "<FRM>utf8"})
        .descriptor(10, {"<PTH>Entry.Header.Duration", "<FRM>uint32"})
        .descriptor(11, {"<PTH>Entry.MemArea.StartAddress1", "<FRM>uint32"})
        .descriptor(12, {"<PTH>Entry.MemArea.EndAddress1", "<FRM>uint32"})
        .bytes();
}

// KBEM of a KFL text, encoded by our encoder over the descriptor set.
inline Bytes encoded(const std::string& kfl, unsigned long maxChunk = 0) {
    BKFL::KflParser parser;
    const Bytes blob = descriptorBlob();
    parser.decode(blob.data(), blob.size());
    const std::size_t size = parser.encode(kfl, std::string(), maxChunk);
    return Bytes(parser.data().begin(), parser.data().begin() + size);
}

// How many times the computer read the chain of (id, sub-id) from its start.
inline unsigned reads(const legacysim::SimWatch& watch, std::uint8_t id, std::uint8_t subId) {
    unsigned n = 0;
    std::uint16_t last = 0xFFFF;
    for (const legacysim::NspMessage& request : watch.requests()) {
        if (request.id != id || request.subId != subId || request.data.size() < 4) continue;
        const bool start = request.data[0] == 0 && request.data[1] == 0 && request.data[2] == 0 &&
                           request.data[3] == 0;
        // A request sent again keeps its number.
        if (start && request.packetNumber != last) ++n;
        last = request.packetNumber;
    }
    return n;
}

inline boost::property_tree::ptree parsedXml(const std::string& xml) {
    std::istringstream in(xml);
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(in, tree);
    return tree;
}

// An NSP end device whose writes must fit one packet when told.
class KflTestDevice : public NspEndDevice {
public:
    static constexpr const char* kClassName = "KflTestDevice";
    using NspEndDevice::NspEndDevice;
    std::string getDeviceFamily() override { return "test"; }
    bool binKflChunkMustFitIntoOneNspPacket() override { return mustFit; }
    bool mustFit = false;
};

using Found = enddevicetest::FoundDevice<KflTestDevice>;

inline legacysim::SimIdentity identity(std::uint8_t major = 1, std::uint32_t maxDataSize = 1024) {
    return enddevicetest::simIdentity("Siskin", major, 6, 10, true, maxDataSize);
}

}  // namespace kfltest
