// The records of one exercise slice decoded by the exercise parser. Byte 0 picks the log kind
// (bit 0: JSON), timeline mode (bit 1), wrapping (bit 2) and the header layout (bits 3-4);
// then records follow, each a little-endian u16 length and that many bytes, as the slice
// holds them. The same bytes are then decoded as a stored slice, and written as timeline JSON,
// which must be one well-formed document.
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemToTimelineParser.h"

#include "core/common/DebugLog.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "platform/json/JsonText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using boost::property_tree::ptree;

ptree field(unsigned id, const char* name, const char* type,
            std::initializer_list<std::pair<const char*, const char*>> value) {
    ptree sample;
    sample.put("id", id);
    sample.put("name", name);
    sample.put("type", type);
    ptree valueTree;
    for (const auto& v : value) valueTree.put(v.first, v.second);
    sample.add_child("value", valueTree);
    return sample;
}

ptree definition(const char* version) {
    ptree d;
    if (version) d.put("<xmlattr>.version", version);
    ptree periodic;
    periodic.add_child("sample", field(1, "Time", "uint32", {{"unit", "ms"}}));
    periodic.add_child("sample",
                       field(2, "Speed", "uint16", {{"unit", "cm/s"}, {"ignoreif", "65535"}}));
    periodic.add_child("sample", field(3, "HR", "uint8", {{"unit", "bpm"}}));
    periodic.add_child(
        "sample",
        field(4, "Altitude", "int16",
              {{"limit.min", "-500"}, {"limit.max", "9000"}, {"savemax", "MaxAltitude"}}));
    periodic.add_child("sample", field(5, "Temperature", "float", {{"precision", "2"}}));
    periodic.add_child("sample", field(6, "RuleOutput1", "int32", {}));
    periodic.add_child("sample", field(7, "RuleOutput9", "int8", {}));
    periodic.add_child("sample",
                       field(8, "Energy", "double", {{"scale", "0.5"}, {"savemax", "E"}}));
    periodic.add_child("sample", field(9, "Blob", "buffer", {}));
    periodic.add_child("sample", field(10, "RuleOutput2", "uint16", {}));
    d.add_child("training.periodic", periodic);
    ptree episodic;
    ptree coordinate;
    coordinate.put("type", "int32");
    coordinate.put("value.scale", "0.0000001");
    coordinate.put("value.unit", "degrees");
    // Shot and catch marks carry a location too.
    for (unsigned id : {40u, 32u, 33u}) {
        ptree mark = field(id, "Mark", "buffer", {});
        mark.add_child("location.latitude", coordinate);
        mark.add_child("location.longitude", coordinate);
        episodic.add_child("sample", mark);
    }
    ptree source;
    source.put("id", 2);
    source.put("name", "Gps");
    d.add_child("distancesources.source", source);
    d.add_child("training.episodic", episodic);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    static const ptree definitions[] = {definition(nullptr), definition("1.0"), definition("2.0"),
                                        definition("2.1")};
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    std::shared_ptr<Vellum::LogContainer> log;
    if (flags & 1)
        log = std::make_shared<Vellum::LogContainerJsonImpl>();
    else
        log = std::make_shared<Vellum::LogContainerPtreeImpl>();
    Logging::PMemExerciseParser parser(definitions[(flags >> 3) & 3], log, flags & 4, flags & 2,
                                       "fuzz");
    // A UTC reference lets episodic sample times reach the UTC text too.
    parser.mHasUtcReference = flags & 0x20;
    parser.mUtcReference = boost::posix_time::ptime(boost::gregorian::date(2015, 3, 1));
    size_t pos = 1;
    std::vector<uint8_t> record;
    while (pos + 2 <= size) {
        const size_t length = data[pos] | data[pos + 1] << 8;
        pos += 2;
        if (length > size - pos) break;
        // A copy of exactly the record's size, so that reading past it is caught.
        record.assign(data + pos, data + pos + length);
        parser.processDataBuffer(record.empty() ? nullptr : record.data(),
                                 static_cast<unsigned>(length));
        pos += length;
        if (!record.empty() && record[0] == 3 && record.size() >= 13) {
            auto sample = std::make_shared<Vellum::LogContainerJsonImpl>();
            std::shared_ptr<Vellum::LogContainer> s = sample;
            if (flags & 1) {
                parser.parseEpisodicLocation(parser.getEpisodicSampleDescriptor(40),
                                             record.data() + 5, s);
                parser.newSample(0u, s, record.data(), static_cast<unsigned>(length));
            }
        }
    }
    if (auto header = parser.getHeaderBlock()) header->hasProperty("DateTime");
    parser.finalize();

    // A stored slice is the same records; a copy of exactly its size catches reads past it.
    const std::vector<uint8_t> slice(data + 1, data + size);
    std::shared_ptr<Vellum::LogContainer> stored;
    if (flags & 1)
        stored = std::make_shared<Vellum::LogContainerJsonImpl>();
    else
        stored = std::make_shared<Vellum::LogContainerPtreeImpl>();
    Logging::PMemExerciseParser::parseSlice(stored, slice.empty() ? nullptr : slice.data(),
                                            slice.size(), definitions[(flags >> 3) & 3], "fuzz",
                                            flags & 4, flags & 2);

    std::ostringstream out;
    std::ostringstream summary;
    const bool split = flags & 0x40;
    Logging::PMemToTimelineParser::parseSlice(out, split ? &summary : nullptr, slice,
                                              definitions[(flags >> 3) & 3], "fuzz", "name", "hw",
                                              "sw");
    // A slice too short to hold records writes nothing; any other gets a document per stream.
    if (slice.size() > 3) {
        sjson::Value value;
        if (!sjson::read(out.str(), value)) std::abort();
        if (split && !sjson::read(summary.str(), value)) std::abort();
    }
    return 0;
}
