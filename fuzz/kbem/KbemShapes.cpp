// Draws a descriptor set, data chunks between its descriptors and a client's values from the
// bytes (FuzzDraw.h), then runs the message through every decode road (JSON text, timeline
// check and samples, tree and KFL XML) and the client's values through both encoders with the
// set as registry, decoding what they build again. Bad input may only end in the codec's own
// exception or an empty result; an input slower than the campaign's limit is a finding, for
// the drawn message (and the client's text) is at most messageLimit of the input's bytes.
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzDraw.h"
#include "core/common/DebugLog.h"
#include "kbem/KflParser.h"

namespace {

void decodeRoads(const std::vector<uint8_t>& message, bool embed) {
    try {
        BKFL::KflParser parser;
        std::ostringstream json;
        parser.decodeToJson(message.data(), message.size(), json, embed);
    } catch (const KbemException&) {
    }
    try {
        BKFL::KflParser parser;
        if (parser.isTimeline(message)) {
            std::ostringstream samples;
            parser.decodeTimelineSamplesToJson(message, samples, embed);
        }
        size_t count = 0;
        parser.decodeTimelineSamplesToJson(message, [&](sjson::Object&) { ++count; });
    } catch (const KbemException&) {
    }
    try {
        BKFL::KflParser parser;
        parser.decode(message.data(), message.size());
    } catch (const KbemException&) {
    }
    try {
        BKFL::KflParser parser;
        std::ostringstream xml;
        parser.decodeToKfl(message.data(), message.size(), xml);
    } catch (const KbemException&) {
    }
}

void encodeRoads(const fuzzkbem::DrawnSet& set, fuzzkbem::Draw& draw) {
    fuzzkbem::ValueTree values = fuzzkbem::drawValues(draw, set);
    uint32_t copies = 1 + draw.count(4096);
    unsigned long maxChunk = draw.byte() >= 192 ? 16 + draw.byte() % 64 : 0;
    {
        BKFL::KflParser parser(fuzzkbem::registry(set));
        if (parser.encodeJson(fuzzkbem::clientJson(values, copies, set.limit), maxChunk) != 0) {
            try {
                std::ostringstream out;
                parser.decodeToJson(parser.data().data(), parser.data().size(), out, false);
            } catch (const KbemException&) {
            }
        }
    }
    {
        BKFL::KflParser parser(fuzzkbem::registry(set));
        if (parser.encode(fuzzkbem::clientXml(values, copies, set.limit), "", maxChunk) != 0) {
            try {
                std::ostringstream out;
                parser.decodeToKfl(parser.data().data(), parser.data().size(), out);
            } catch (const KbemException&) {
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    fuzzkbem::Draw draw(data, size);
    uint8_t roads = draw.byte();
    fuzzkbem::DrawnSet set = fuzzkbem::drawSet(draw, 64);
    std::vector<uint8_t> message = fuzzkbem::message(set);
    if (!(roads & 2)) decodeRoads(message, roads & 1);
    if (!(roads & 4)) encodeRoads(set, draw);
    return 0;
}
