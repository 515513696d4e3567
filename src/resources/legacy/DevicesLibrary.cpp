#include "resources/legacy/DevicesLibrary.h"

#include "core/kdx/Message.h"
#include "legacy/logs/LogLibrary.h"
#include "resources/legacy/SplitPath.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace KDX {
namespace {

using boost::property_tree::ptree;

Response ok() { return Response(OK, {}, {}, {}); }

// The record as compact JSON; throws when it has no JSON form.
ltjson::Json recordJson(const ptree& record) {
    std::string error;
    ltjson::Json json;
    try {
        json = ltjson::Json::parse(Message::toJsonString(record), error);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) throw std::runtime_error(error);
    return json;
}

bool nameStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool nameChar(unsigned char c) {
    return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Whether every key of the tree, at any depth, is an element name.
bool allXmlNames(const ptree& tree) {
    for (const auto& child : tree) {
        if (!DevicesLibrary::isXmlName(child.first) || !allXmlNames(child.second)) return false;
    }
    return true;
}

// Whether the text is UTF-8 made only of characters an XML 1.0 document may hold: no NUL and
// no other control character but tab, line feed and carriage return, no surrogate and
// neither U+FFFE nor U+FFFF.
bool xmlText(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead < 0x80) {
            if (lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r') return false;
            ++at;
            continue;
        }
        const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
        if (length == 0 || lead > 0xf4 || at + length > text.size()) return false;
        std::uint32_t code = lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[at + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
            code == 0xfffe || code == 0xffff) {
            return false;
        }
        at += length;
    }
    return true;
}

// Whether every value of the tree, at any depth, is XML text.
bool allXmlValues(const ptree& tree) {
    if (!xmlText(tree.data())) return false;
    for (const auto& child : tree) {
        if (!allXmlValues(child.second)) return false;
    }
    return true;
}

// What a client must not set: files the library reads later and what only it records.
void dropLibraryFields(ptree& record) {
    for (const char* key : {"FirmwareUpdateSavings", "Logs", "Firmwares"}) record.erase(key);
    for (auto& child : record) {
        if (child.first == "Descriptors") child.second.erase("DescriptorsFilename");
    }
}

}  // namespace

const char* const DevicesLibrary::kName = "DevicesLibrary";

DevicesLibrary::DevicesLibrary(const Server* server)
    : ServerNode<JsonPTreeBody>(kName, server, true) {}

DevicesLibrary::~DevicesLibrary() = default;

bool DevicesLibrary::isXmlName(const std::string& name) {
    if (name.empty() || !nameStart(static_cast<unsigned char>(name[0]))) return false;
    for (const char c : name) {
        if (!nameChar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

Response DevicesLibrary::get(const Header& header, const ptree& body) {
    std::string serial;
    std::string rest;
    splitPath(header, getFullName(), serial, rest);
    if (!rest.empty()) return Response::makeError(NOT_FOUND, "specified path not available");
    if (serial.empty()) serial = body.get("Serial", std::string());
    auto* library = Vellum::LogLibrary::appInstance();

    if (!serial.empty()) {
        const ptree record = library->getDeviceData(serial);
        if (record.empty()) return Response::makeError(NOT_FOUND, "Serial not found");
        try {
            return Response(OK, recordJson(record).dump(), {}, {});
        } catch (const std::exception& e) {
            return Response::makeError(INTERNAL_SERVER_ERROR,
                                       std::string("Unexpected parsing error: ") + e.what());
        }
    }

    ltjson::Json::array records;
    ptree devices = library->getDevicesTree();
    for (auto& device : devices) {
        if (device.first != "Device") continue;
        device.second.erase("Logs");
        try {
            records.push_back(recordJson(device.second));
        } catch (const std::exception&) {
            // A record without a JSON form is left out of the list.
        }
    }
    return Response(OK, ltjson::Json(std::move(records)).dump(), {}, {});
}

Response DevicesLibrary::put(const Header& header, const ptree& body) {
    std::string serial;
    std::string rest;
    splitPath(header, getFullName(), serial, rest);
    if (!rest.empty()) return Response::makeError(NOT_FOUND, "specified path not available");
    ptree record = body;
    const std::string given = body.get("Serial", std::string());
    if (!serial.empty()) {
        if (!given.empty() && given != serial) {
            return Response::makeError(BAD_REQUEST, "Not matching serials");
        }
        if (given.empty()) record.put("Serial", serial);
    } else if (given.empty()) {
        return Response::makeError(BAD_REQUEST, "missing serial");
    }
    dropLibraryFields(record);
    // Each key becomes an element of library.xml: one that is no element name would leave a
    // file that no longer loads.
    if (!allXmlNames(record)) {
        return Response::makeError(BAD_REQUEST, "Field names must be XML element names");
    }
    if (!allXmlValues(record)) {
        return Response::makeError(BAD_REQUEST, "Field values must be XML characters");
    }
    if (!Vellum::LogLibrary::appInstance()->updateOrAddDevice(record)) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Failed to update loglibrary");
    }
    return ok();
}

Response DevicesLibrary::del(const Header& header, const ptree&) {
    std::string serial;
    std::string rest;
    splitPath(header, getFullName(), serial, rest);
    if (!rest.empty()) return Response::makeError(NOT_FOUND, "specified path not available");
    if (serial.empty()) return Response::makeError(BAD_REQUEST, "missing serial");
    auto* library = Vellum::LogLibrary::appInstance();
    if (!library->hasDevice(serial)) return Response::makeError(NOT_FOUND, "serial not found");
    library->removeDevice(serial);
    return ok();
}

}  // namespace KDX
