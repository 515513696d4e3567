#pragma once

#include "ExerciseImage.h"
#include "LibraryTestSupport.h"
#include "core/common/Paths.h"

#include <boost/property_tree/xml_parser.hpp>

#include <string>
#include <vector>

namespace librarytest {

// A library with its own device catalogue in a "config" folder beside it.
class StoredLogsTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        fs::create_directories(mDir / "config");
        Vellum::setConfigDirectory(mDir / "config");
    }

    // A catalogue `device` element: model attribute (none when empty), the host's device
    // match, version tests as (op, text) pairs (op empty: no attribute), the log options.
    static ptree catalogueDevice(const std::string& model, const std::string& matched,
                                 const std::vector<std::pair<std::string, std::string>>& tests,
                                 const ptree* log) {
        ptree device;
        if (!model.empty()) device.put("<xmlattr>.model", model);
        ptree& match = device.put_child("host.match", ptree());
        match.put("device", matched);
        for (const auto& test : tests) {
            ptree& version = match.add("swVersion", test.second);
            if (!test.first.empty()) version.put("<xmlattr>.op", test.first);
        }
        if (log) device.put_child("options.log", *log);
        return device;
    }
    void writeCatalogue(const std::vector<ptree>& devices) {
        ptree catalogue;
        ptree& root = catalogue.put_child("devices", ptree());
        for (const auto& device : devices) root.add_child("device", device);
        boost::property_tree::write_xml((mDir / "config" / "Devices.xml").string(), catalogue);
    }

    // An exercise as the watch stores it: optionally the slice header, then length-prefixed
    // records and a zero length.
    static testsupport::Bytes storedExercise(const char* magic) {
        testsupport::Bytes bytes;
        if (magic) {
            bytes.insert(bytes.end(), magic, magic + 4);
            testsupport::putLE(bytes, 0x11111111, 4);
            testsupport::putLE(bytes, 0x22222222, 4);
        }
        for (const auto& record : testsupport::exerciseRecords(3, 10, 0)) {
            testsupport::putLE(bytes, record.size(), 2);
            bytes.insert(bytes.end(), record.begin(), record.end());
        }
        testsupport::putLE(bytes, 0, 2);
        return bytes;
    }
    void writeBytes(const std::string& name, const testsupport::Bytes& bytes) {
        writeText(mDir / name, std::string(bytes.begin(), bytes.end()));
    }
};

}  // namespace librarytest
