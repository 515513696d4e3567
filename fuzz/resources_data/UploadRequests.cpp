// Request URIs and bodies come from WebSocket clients: the points of interest, planned moves,
// ephemeris and plug-in nodes cut the URIs, and the ephemeris node checks the bodies, before
// anything reaches a watch. The input is a URI, a newline, then the JSON text of a body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "core/kdx/Header.h"
#include "resources/data/GNSS.h"
#include "resources/data/POI.h"
#include "resources/data/PlannedMoves.h"
#include "resources/data/Plugin.h"

namespace {

// Nodes without a server or tree: the full name is the node's own.
struct Nodes {
    KDX::POI poi{nullptr, {}, {}};
    KDX::PlannedMoves moves{nullptr, {}, {}};
    KDX::GNSS gnss{nullptr, {}, {}};
    KDX::Plugin plugin{nullptr, {}, {}, nullptr};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    static Nodes nodes;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    KDX::Header header;
    header.mUri = input.substr(0, newline);

    std::string serial;
    std::uint32_t date = 0;
    KDX::POI::PoiResource kind = KDX::POI::NONE;
    const KDX::Response parsed = nodes.poi.parsePath(header, serial, date, kind, false);
    // A path that passes names a serial, which is one segment.
    if (parsed.empty() && (serial.empty() || serial.find('/') != std::string::npos)) {
        __builtin_trap();
    }
    if (!parsed.empty() && parsed.status() != KDX::BAD_REQUEST) __builtin_trap();

    std::uint64_t externalId = 0;
    bool namesMove = false;
    nodes.moves.parsePath(header, serial, externalId, namesMove);
    if (serial.find('/') != std::string::npos) __builtin_trap();

    KDX::GNSS::GnssPathResource gnssResource = KDX::GNSS::NONE;
    nodes.gnss.parsePath(header, serial, gnssResource);
    KDX::Plugin::PluginPathResource pluginResource = KDX::Plugin::NONE;
    nodes.plugin.parsePath(header, serial, pluginResource);

    if (newline != std::string::npos) {
        std::string error;
        const ltjson::Json body = ltjson::Json::parse(input.substr(newline + 1), error);
        const KDX::Response checked = KDX::GNSS::validateParameters(body);
        if (checked.status() != KDX::OK && checked.status() != KDX::BAD_REQUEST) __builtin_trap();
    }
    return 0;
}
