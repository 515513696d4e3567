#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ExerciseImage.h"
#include "legacy/logs/PMemToTimelineParser.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "platform/json/JsonText.h"
#include "support/LogCapture.h"

namespace testsupport {

// The kept text of data/<name>; KDX_WRITE_EXPECTED=1 writes it anew, for checking by hand.
inline void expectKeptText(const std::string& name, const std::string& actual) {
    const std::string path = std::string(KDX_TEST_SOURCE_DIR) + "/data/" + name;
    if (std::getenv("KDX_WRITE_EXPECTED")) std::ofstream(path, std::ios::binary) << actual;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.is_open()) << path;
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), actual) << name;
}

inline sjson::Value parsed(const std::string& text) {
    sjson::Value value;
    EXPECT_TRUE(sjson::read(text, value)) << text;
    return value;
}

// A slice as the log library stores it: four bytes of its own, then the records.
inline std::vector<std::uint8_t> storedSlice(const std::vector<Bytes>& records) {
    std::vector<std::uint8_t> slice{'S', 'L', 0, 0};
    for (const Bytes& record : records) {
        putLE(slice, record.size(), 2);
        slice.insert(slice.end(), record.begin(), record.end());
    }
    return slice;
}

// A timeline parser fed records by hand; the streams belong to the fixture.
class TimelineParserTest : public ::testing::Test {
protected:
    Logging::PMemToTimelineParser& makeParser(
        const boost::property_tree::ptree& definition = imageDefinition(), bool summary = false) {
        parser = std::make_unique<Logging::PMemToTimelineParser>(
            out, summary ? &summaryOut : nullptr, definition, "1234", "Wren", "62", "1.6.38");
        return *parser;
    }
    void feed(const Bytes& record) {
        parser->processDataBuffer(record.data(), static_cast<unsigned>(record.size()));
    }
    // The sample's JSON as text.
    std::string json(std::size_t index) const {
        return sjson::write(parser->getJson(parser->mSamples.at(index)));
    }
    // A stored sample of its own JSON.
    void store(double time, const std::string& text) {
        sjson::Value value = parsed(text);
        Vellum::LogContainerJsonImpl container(&value, false);
        parser->storeSample(time, container);
    }

    std::ostringstream out;
    std::ostringstream summaryOut;
    std::unique_ptr<Logging::PMemToTimelineParser> parser;
    LogCapture capture;
};

}  // namespace testsupport
