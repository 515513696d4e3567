/*
 * Builds the data of one complete simulated watch and puts it on a SimWatch. The descriptors come
 * first, because the settings block is encoded over them and the area table is set with them. The
 * log slice is written into raw memory, and the logbook entry carries the addresses where it lies.
 * The area helpers change or read that same memory afterwards, and setArea needs the descriptors
 * that install stored as blob 18/2.
 */
#include "SimMoaWatch.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <algorithm>
#include <sstream>
#include <vector>

#include "SimAreas.h"
#include "SimBytes.h"
#include "SimMoaLogbook.h"
#include "SimWatch.h"
#include "kbem/KflParser.h"
#include "legacy/logs/ExerciseImage.h"

namespace legacysim {

namespace {

// A chunk is a zero byte, the payload's length and the payload: the id, low byte first, then each
// line with a newline. The first logbook descriptor has 2 + 23 + 10 bytes, so its length byte is
// 35.
Bytes descriptorChunk(std::uint16_t id, const std::vector<std::string>& lines) {
    Bytes payload{static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8)};
    for (const std::string& line : lines) {
        payload.insert(payload.end(), line.begin(), line.end());
        payload.push_back('\n');
    }
    Bytes chunk{0};
    // A length byte of 0xFF announces a 32-bit length, so a payload of exactly 255 bytes must take
    // the long form too.
    if (payload.size() >= 255) {
        chunk.push_back(0xFF);
        put32(chunk, static_cast<std::uint32_t>(payload.size()));
    } else {
        chunk.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    return chunk;
}

}  // namespace

// Fields not set here keep the defaults of SimIdentity, among them the extended query answer and
// the USB frames.
SimIdentity SimMoaWatch::identity(const std::string& serial) {
    SimIdentity id;
    id.name = "Moa";
    id.serial = serial;
    id.sw[0] = 2;
    id.sw[1] = 4;
    id.sw[2] = 12;
    id.hw[0] = 66;  // 8 MiB of external flash
    id.hw[1] = 0;
    id.hw[2] = 0;
    return id;
}

// Ids count up from 1 through all three groups, so a descriptor put in the middle shifts the ids
// of those behind it. Blocks encoded over an earlier table then no longer match and have to be
// encoded again.
Bytes SimMoaWatch::descriptors() {
    const std::vector<std::vector<std::string>> logbook = {
        {"<PTH>kfl.DeviceLogBook", "<FRM>none"},
        {"<PTH>kfl.DeviceLogBook.Summary.Count", "<FRM>uint16"},
        {"<PTH>kfl.DeviceLogBook.Summary.UnsyncedRvkLogCount", "<FRM>uint16"},
        {"<PTH>kfl.DeviceLogBook.Summary.Entries[Entry"},
        {"<PTH>]"},
        {"<PTH>,"},
        {"<PTH>Entry.Time", "<FRM>utf8"},
        {"<PTH>Entry.IsRvkSynced", "<FRM>bool"},
        {"<PTH>Entry.MemArea.StartAddress1", "<FRM>int32"},
        {"<PTH>Entry.MemArea.EndAddress1", "<FRM>int32"},
        {"<PTH>Entry.MemArea.StartAddress2", "<FRM>int32"},
        {"<PTH>Entry.MemArea.EndAddress2", "<FRM>int32"}};
    Bytes blob{'K', 'B', 'E', 'M', '0', '1', '1', '3'};
    std::uint16_t id = 1;
    for (const auto& lines : logbook) {
        const Bytes chunk = descriptorChunk(id++, lines);
        blob.insert(blob.end(), chunk.begin(), chunk.end());
    }
    // The area descriptors carry on the same run of ids, so no id is used twice in the blob.
    for (const auto& lines : SimAreas::descriptorLines()) {
        const Bytes chunk = descriptorChunk(id++, lines);
        blob.insert(blob.end(), chunk.begin(), chunk.end());
    }
    const std::vector<std::vector<std::string>> settingsAndPois = {
        {"<PTH>kfl.DeviceSettings.Units.Mode", "<FRM>uint8"},
        {"<PTH>kfl.DeviceSettings.Units.AirPressure", "<FRM>uint8"},
        {"<PTH>kfl.DeviceSettings.Units.Temperature", "<FRM>uint8"},
        {"<PTH>kfl.DeviceSettings.Personal.BirthDay", "<FRM>utf8"},
        {"<PTH>kfl.DeviceSettings.Personal.RavenmarkCredentials", "<FRM>utf8"},
        {"<PTH>kfl.DeviceSettings.Personal.Weight", "<FRM>uint16"},
        {"<PTH>kfl.DeviceSettings.Time.GPSTimeKeeping", "<FRM>uint8"},
        {"<PTH>kfl.DeviceSettings.Time.DualTimeActive", "<FRM>bool"},
        {"<PTH>kfl.DeviceSettings.AltiBaro.BlendedAltitude", "<FRM>uint8"},
        {"<PTH>kfl.DeviceSettings.Sports.Plans.Source", "<FRM>uint8"},
        {"<PTH>kfl.DeviceSettings.Status.IsRvkSynced", "<FRM>bool"},
        {"<PTH>kfl.DeviceSettings.Status.Timestamp", "<FRM>utf8"},
        {"<PTH>kfl.DeviceSettings.Rules.Id", "<FRM>uint32"},
        {"<PTH>kfl.DeviceSettings.Display.Contrast", "<FRM>uint8"},
        {"<PTH>kfl.DeviceSettings.Cuffs[Cuff"},
        {"<PTH>]"},
        {"<PTH>,"},
        {"<PTH>Cuff.Type", "<FRM>uint8"},
        {"<PTH>Cuff.Id", "<FRM>uint32"},
        {"<PTH>Cuff.Calib", "<FRM>float32"},
        {"<PTH>Cuff.AutoCalib", "<FRM>bool"},
        {"<PTH>kfl.Navigation.PointsOfInterest.Status.IsRvkSynced", "<FRM>bool"},
        {"<PTH>kfl.Navigation.PointsOfInterest.Status.Timestamp", "<FRM>utf8"},
        {"<PTH>kfl+WayPoint.Timestamp", "<FRM>utf8"},
        {"<PTH>kfl.WayPoint.Name", "<FRM>utf8"},
        {"<PTH>kfl.WayPoint.RouteName", "<FRM>utf8"},
        {"<PTH>kfl.WayPoint.RouteIndex", "<FRM>uint8"},
        {"<PTH>kfl.WayPoint.Type", "<FRM>uint8"},
        {"<PTH>kfl.WayPoint.SubType", "<FRM>uint8"},
        {"<PTH>kfl.WayPoint.TypeIndex", "<FRM>uint8"},
        {"<PTH>kfl.WayPoint.Flags", "<FRM>uint8"},
        {"<PTH>kfl.WayPoint.Location.Latitude", "<FRM>float32"},
        {"<PTH>kfl.WayPoint.Location.Longitude", "<FRM>float32"},
        {"<PTH>kfl.WayPoint.Altitude", "<FRM>int16"},
        {"<PTH>kfl.TimelinePart", "<FRM>none"},
        {"<PTH>kfl.TimelinePart.Version", "<FRM>uint8"},
        {"<PTH>kfl.DeviceHistory", "<FRM>none"},
        {"<PTH>kfl.DeviceHistory.Resets", "<FRM>uint16"}};
    for (const auto& lines : settingsAndPois) {
        const Bytes chunk = descriptorChunk(id++, lines);
        blob.insert(blob.end(), chunk.begin(), chunk.end());
    }
    return blob;
}

// Encoded over a fresh copy of the descriptors, so the ids in the block follow any change to the
// table. A setting added to the JSON needs its path and format in descriptors() as well.
Bytes SimMoaWatch::settingsBlock() {
    const Bytes blob = descriptors();
    BKFL::KflParser parser;
    parser.decode(blob.data(), blob.size());
    const std::size_t size = parser.encodeJson(R"({"kfl": {"DeviceSettings": {
        "Units": {"Mode": 1, "AirPressure": 2, "Temperature": 1},
        "Personal": {"BirthDay": "1984-06-30", "RavenmarkCredentials": "token", "Weight": 70},
        "Time": {"GPSTimeKeeping": 0, "DualTimeActive": true},
        "AltiBaro": {"BlendedAltitude": 0},
        "Sports": {"Plans": {"Source": 0}},
        "Status": {"IsRvkSynced": true, "Timestamp": "2016-05-01T08:00:00"},
        "Rules": {"Id": 7},
        "Display": {"Contrast": 5},
        "Cuffs": [{"Type": 1, "Id": 7, "Calib": 1.5, "AutoCalib": true},
                  {"Type": 2, "Id": 3, "Calib": 1, "AutoCalib": true},
                  {"Type": 1, "Id": 8, "Calib": 0.25, "AutoCalib": false},
                  {"Type": 5, "Id": 9, "Calib": 1, "AutoCalib": false}]}}})",
                                                0);
    return Bytes(parser.data().begin(), parser.data().begin() + size);
}

// Works on copies of the area list and the memory and writes both back, so a refused call leaves
// the watch as it was.
bool SimMoaWatch::setArea(SimWatch& watch, const std::string& name, const Bytes& bytes,
                          const std::string& checksum) {
    std::vector<SimArea> areas = watch.binaryAreas().areas();
    for (SimArea& area : areas) {
        if (area.name != name) continue;
        if (bytes.size() > area.size) return false;
        Bytes memory = watch.memory(11);
        // Memory that ends before the area does is extended with 0xFF, the erased state, which
        // also fills any gap in front of the area.
        if (memory.size() < std::size_t{area.address} + area.size)
            memory.resize(std::size_t{area.address} + area.size, 0xFF);
        // The whole area is erased before the copy, so a shorter content leaves no tail of the
        // previous one.
        std::fill(memory.begin() + area.address, memory.begin() + area.address + area.size, 0xFF);
        std::copy(bytes.begin(), bytes.end(), memory.begin() + area.address);
        watch.setMemory(11, std::move(memory));
        area.checksum = checksum;
        // `area` refers into the local list, so the new checksum reaches the watch only when the
        // list is set again.
        watch.binaryAreas().set(areas, watch.blob(18, 2));
        return true;
    }
    return false;
}

// A length beyond the area is cut to the area's size, so bytes of the next area are not returned.
// An unknown name, or memory too short for the bytes asked for, gives an empty result.
Bytes SimMoaWatch::area(const SimWatch& watch, const std::string& name, std::size_t length) {
    for (const SimArea& area : watch.binaryAreas().areas()) {
        if (area.name != name) continue;
        const Bytes memory = watch.memory(11);
        const std::size_t n = length ? std::min<std::size_t>(length, area.size) : area.size;
        if (memory.size() < std::size_t{area.address} + n) return Bytes();
        return Bytes(memory.begin() + area.address, memory.begin() + area.address + n);
    }
    return Bytes();
}

Bytes SimMoaWatch::exerciseSlice(unsigned extraSamples) {
    std::vector<testsupport::Bytes> records = testsupport::exerciseRecords(2, 9, 1);
    // The extra samples go between the pause and the last sample (at 60 s), where no episodic
    // record counts its time from them.
    std::vector<testsupport::Bytes> extra;
    for (unsigned i = 0; i < extraSamples; ++i) {
        testsupport::Bytes fields;
        // Spreads the samples evenly between 46 s and 60 s without touching either end: three of
        // them fall at 49500, 53000 and 56500 ms. The 64-bit factor keeps the product from
        // wrapping, which 32 bits would do from about 306,000 samples on.
        const auto ms = static_cast<std::uint32_t>(46000 + 14000ull * (i + 1) / (extraSamples + 1));
        testsupport::putLE(fields, ms, 4);
        // The values cycle, 110 to 159 here and 130 to 149 below, so they fit their fields however
        // many samples are asked for.
        fields.push_back(static_cast<std::uint8_t>(110 + i % 50));
        testsupport::putLE(fields, static_cast<std::uint16_t>(130 + i % 20), 2);
        testsupport::putLE(fields, 10132, 2);
        extra.push_back(testsupport::periodicBlock(fields));
    }
    // Goes in front of the last record, which has to stay last; this relies on the list not being
    // empty.
    records.insert(records.end() - 1, extra.begin(), extra.end());
    // As the log library stores a slice: four bytes of its own, then each record behind its
    // length.
    Bytes slice{'S', 'L', 0, 0};
    for (const testsupport::Bytes& record : records) {
        // The length field has 16 bits, so a record must stay below 65536 bytes.
        put16(slice, static_cast<std::uint16_t>(record.size()));
        slice.insert(slice.end(), record.begin(), record.end());
    }
    return slice;
}

// `log` refers into `row`, so the type set on it is written out as an attribute of the element.
std::string SimMoaWatch::logOptionsXml() {
    boost::property_tree::ptree row;
    boost::property_tree::ptree& log = row.add_child("log", testsupport::imageDefinition());
    log.put("<xmlattr>.type", "PMEM");
    std::ostringstream out;
    boost::property_tree::write_xml(out, row);
    std::string text = out.str();
    // The element alone, on one line.
    const std::size_t start = text.find("<log");
    // Cuts off the XML declaration that write_xml puts in front of the element.
    text = start == std::string::npos ? std::string() : text.substr(start);
    std::string line;
    for (char c : text)
        if (c != '\n' && c != '\r') line += c;
    return line;
}

// Sets the starting state of the watch, replacing its raw memory, logbook entries and POIs. More
// extra samples make a longer slice and move the entry's end address with it.
void SimMoaWatch::install(SimWatch& watch, const std::string& realSerial, unsigned extraSamples) {
    const Bytes blob = descriptors();
    watch.setBlob(18, 2, blob);
    watch.setRealSerial(realSerial);
    std::vector<SimArea> areas = SimAreas::namedAreas(kAreaBase, kAreaSize);
    watch.binaryAreas().set(areas, blob);

    const Bytes slice = exerciseSlice(extraSamples);
    // Sized from the list of areas: nine of them end at 0x340000. All of it starts erased.
    Bytes memory(kAreaBase + static_cast<std::size_t>(areas.size()) * kAreaSize, 0xFF);
    // The slice has 0xFF000 bytes before it would run into the first area at kAreaBase, which
    // limits how many extra samples can be asked for.
    std::copy(slice.begin(), slice.end(), memory.begin() + kLogStart);
    watch.setMemory(11, std::move(memory));

    SimMoaLogbook::Entry entry;
    entry.time = kLogTime;
    entry.synced = false;
    entry.start1 = kLogStart;
    // The end is the address just behind the slice: 300 bytes from 0x1000 end at 0x112C. The
    // second segment stays unset and is left out of the encoded logbook.
    entry.end1 = kLogStart + static_cast<std::int64_t>(slice.size());
    watch.logbook().setEntries({entry});

    watch.setBlob(17, 0, settingsBlock());
    watch.keepWrittenSettings();
    // Setting an empty block still makes the POIs active, so that a count gets 0 and a read an
    // empty piece instead of a refusal.
    watch.pois().set(Bytes(), 0);
    watch.kflPaths().set("kfl.TimelinePart.Version", "3");
    watch.kflPaths().set("kfl.DeviceHistory.Resets", "2");
}

}  // namespace legacysim
