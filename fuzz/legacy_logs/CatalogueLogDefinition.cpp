// A log definition as the device catalogue (Devices.xml, edited by hand or damaged) gives it
// under options.log, driving the decoding of an exercise slice from a watch. The input is the
// definition's XML text, a NUL, then a flags byte (bit 0: JSON log, bit 1: timeline mode,
// bit 2: wrapping, bit 6: summary apart) and the slice's records, each a little-endian u16
// length and that many bytes. Whatever the definition, decoding ends with a result or the
// parsers' own failure, reads nothing outside a record, and timeline output is JSON.
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/logs/PMemExerciseParser.h"
#include "legacy/logs/PMemToTimelineParser.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "platform/json/JsonText.h"

namespace {

using boost::property_tree::ptree;

std::shared_ptr<Vellum::LogContainer> container(bool json) {
    if (json) return std::make_shared<Vellum::LogContainerJsonImpl>();
    return std::make_shared<Vellum::LogContainerPtreeImpl>();
}

void decode(const ptree& definition, const std::uint8_t* data, std::size_t size) {
    const std::uint8_t flags = data[0];
    Logging::PMemExerciseParser parser(definition, container(flags & 1), flags & 4, flags & 2,
                                       "fuzz");
    std::size_t pos = 1;
    std::vector<std::uint8_t> record;
    while (pos + 2 <= size) {
        const std::size_t length = data[pos] | data[pos + 1] << 8;
        pos += 2;
        if (length > size - pos) break;
        // A copy of exactly the record's size, so that reading past it is caught.
        record.assign(data + pos, data + pos + length);
        parser.processDataBuffer(record.empty() ? nullptr : record.data(),
                                 static_cast<unsigned>(length));
        pos += length;
    }
    parser.finalize();

    const std::vector<std::uint8_t> slice(data + 1, data + size);
    Logging::PMemExerciseParser::parseSlice(container(flags & 1),
                                            slice.empty() ? nullptr : slice.data(), slice.size(),
                                            definition, "fuzz", flags & 4, flags & 2);
    std::ostringstream out;
    std::ostringstream summary;
    const bool split = flags & 0x40;
    Logging::PMemToTimelineParser::parseSlice(out, split ? &summary : nullptr, slice, definition,
                                              "fuzz", "name", "hw", "sw");
    sjson::Value value;
    if (!out.str().empty() && !sjson::read(out.str(), value)) std::abort();
    if (split && !summary.str().empty() && !sjson::read(summary.str(), value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    const void* nul = std::memchr(data, 0, size);
    if (nul == nullptr) return 0;
    const auto textLength = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data);
    if (textLength + 1 >= size) return 0;
    ptree document;
    try {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), textLength));
        boost::property_tree::read_xml(in, document,
                                       boost::property_tree::xml_parser::trim_whitespace);
    } catch (const boost::property_tree::xml_parser_error&) {
        return 0;  // the catalogue reader's own refusal
    }
    const auto log = document.get_child_optional("log");
    const ptree& definition = log ? *log : document;
    try {
        decode(definition, data + textLength + 1, size - textLength - 1);
    } catch (const std::exception&) {
        // The callers take a failed decode as a log that could not be read.
    }
    return 0;
}
