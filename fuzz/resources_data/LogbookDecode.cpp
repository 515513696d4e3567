// Feeds the bytes as a move read from a watch through the logbook decoder: as data and as a
// summary with the descriptors of a timeline watch (the bytes may bring descriptors of their
// own), and as the descriptors themselves. Bad input may only end in an error answer.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "resources/data/LogbookDecoder.h"

namespace {

void addDescriptor(std::vector<uint8_t>& message, uint16_t id, const std::string& lines) {
    std::string payload{char(id & 0xFF), char(id >> 8)};
    payload += lines;
    message.push_back(0);  // descriptor chunks have id 0
    message.push_back(static_cast<uint8_t>(payload.size()));
    message.insert(message.end(), payload.begin(), payload.end());
}

const std::vector<uint8_t>& watchDescriptors() {
    static const std::vector<uint8_t> message = [] {
        const std::string kfl = "Samples.TimelineSample.Attributes.kelvor/kfl.";
        std::vector<uint8_t> m{'K', 'B', 'E', 'M', '0', '1', '0', '2'};
        addDescriptor(m, 1, "<PTH>Samples+TimelineSample.TimeISO8601\n<FRM>utc64\n");
        addDescriptor(m, 2, "<PTH>Samples.TimelineSample.Source\n<FRM>utf8\n");
        addDescriptor(m, 3, "<PTH>" + kfl + "Sample.Altitude\n<FRM>float32\n");
        addDescriptor(m, 4, "<PTH>" + kfl + "Sample.SeaLevelPressure\n<FRM>uint32\n");
        addDescriptor(m, 5,
                      "<PTH>" + kfl + "Sample.Events+Event.Altitude.AltitudeOffset\n<FRM>int16\n");
        addDescriptor(
            m, 6, "<PTH>" + kfl + "Sample.Events.Event.Altitude.PressureOffset\n<FRM>float32\n");
        addDescriptor(m, 7, "<PTH>" + kfl + "Sample.Events+Event.Lap.Type\n<FRM>uint8\n");
        addDescriptor(m, 8, "<PTH>" + kfl + "Header.Activity\n<FRM>utf8\n");
        addDescriptor(m, 9, "<PTH>Header.Activity\n<FRM>utf8\n");
        return m;
    }();
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Refused input is logged; writing those lines would only slow the search.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    const std::vector<uint8_t> bytes(data, data + size);
    {
        KDX::LogbookDecoder decoder;
        decoder.setDescriptors(watchDescriptors());
        std::ostringstream out;
        KDX::Response answer = decoder.decodeData(bytes, &out);
        if (answer.status() == KDX::OK) answer.serialize();
    }
    {
        KDX::LogbookDecoder decoder;
        decoder.setDescriptors(watchDescriptors());
        // The body goes to the client as JSON: it must stay JSON whatever the device sent.
        decoder.decodeData(bytes).serialize();
    }
    {
        KDX::LogbookDecoder decoder;
        decoder.setDescriptors(watchDescriptors());
        decoder.decodeSummary(bytes).serialize();
    }
    {
        KDX::LogbookDecoder decoder;
        if (decoder.setDescriptors(bytes)) decoder.decodeData(bytes).serialize();
    }
    return 0;
}
