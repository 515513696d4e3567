// The sport-mode writes of a legacy watch as clients send them: a group posted, changed or
// deleted, a custom mode's settings or displays put. Byte 0 picks the write (bits 0-2), the
// watch model (bits 3-5) and whether it takes UTF-8 names (bit 6); byte 1 is the path id (0
// stands for 1: the node never passes 0). The rest is the body's JSON text, then optionally a
// NUL and the watch's document as the store holds it. Whatever the body, the write answers
// 200 only after the watch took a document, refuses with a reason otherwise, and never hands
// the watch a document that is no object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "legacy/device/base/DeviceResult.h"
#include "resources/legacy/SportModeAccess.h"
#include "resources/legacy/SportModeGroupWrites.h"
#include "resources/legacy/SportModeSettingsWrites.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

const char* const kSerial = "S1";

// Modes 1 to 3; group 1 is mode 1, group 2 the multisport of modes 2 and 3.
const char* const kDocument = R"({
    "CustomModes": [
        {"CustomModeID": 1, "ActivityID": 3, "Name": "Run", "SettingsTimestamp": 11,
         "DisplaysTimestamp": 12, "Displays": [], "AutoLap": 1000},
        {"CustomModeID": 2, "ActivityID": 5, "Name": "Bike", "SettingsTimestamp": 21,
         "DisplaysTimestamp": null, "Displays": []},
        {"CustomModeID": 3, "ActivityID": 6, "Name": "Swim", "Displays": []}],
    "CustomModeGroups": [
        {"ID": 1, "ActivityID": 3, "Name": "Run", "CustomModeIDs": [1], "Timestamp": 10,
         "Sport": 7},
        {"ID": 2, "ActivityID": 80, "Name": "Duo", "CustomModeIDs": [2, 3], "Timestamp": 20}]
})";

class Watch : public Vellum::SportModeAccess {
public:
    bool findWatch(const std::string& serial, SportModeAccess::Watch& watch) override {
        if (serial != kSerial) return false;
        watch.limits = Vellum::SportModeLimits::forModel(model);
        watch.utf8 = utf8;
        return true;
    }
    int getModes(const std::string&, ltjson::Json& read) override {
        read = document;
        return DEVICE_RESULT_OK;
    }
    KDX::Response save(const std::string&, const ltjson::Json& written) override {
        check(written.type() == ltjson::Json::OBJECT);
        ++saves;
        return KDX::Response(KDX::OK, {}, {}, {});
    }
    std::uint32_t now() const override { return 1700000000; }

    std::string model;
    bool utf8 = false;
    ltjson::Json document;
    int saves = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    static const char* const kModels[] = {"Moa",     "Wren",   "Egret",   "Petrel",
                                          "Kestrel", "Avocet", "SkyCuff", "Bunting"};
    if (size < 2) return 0;
    Watch watch;
    watch.model = kModels[(data[0] >> 3) & 7];
    watch.utf8 = (data[0] & 0x40) != 0;
    const unsigned id = data[1] == 0 ? 1 : data[1];

    const char* text = reinterpret_cast<const char*>(data + 2);
    const std::size_t length = size - 2;
    const void* nul = std::memchr(text, 0, length);
    const std::size_t bodyLength =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : length;
    std::string error;
    const ltjson::Json body = ltjson::Json::parse(std::string(text, bodyLength), error);
    if (nul) {
        std::string documentError;
        watch.document = ltjson::Json::parse(
            std::string(text + bodyLength + 1, length - bodyLength - 1), documentError);
    } else {
        watch.document = ltjson::Json::parse(kDocument, error);
    }

    using namespace Vellum::SportModes;
    KDX::Response answer;
    switch (data[0] & 7) {
        case 0:
            answer = postGroup(watch, kSerial, id, body);
            break;
        case 1:
            answer = putGroup(watch, kSerial, id, body);
            break;
        case 2:
            answer = delGroup(watch, kSerial, id);
            break;
        case 3:
        case 4:
            answer = putSettings(watch, kSerial, id, body);
            break;
        default:
            answer = putDisplays(watch, kSerial, id, body);
            break;
    }
    if (answer.status() == KDX::OK) {
        check(watch.saves == 1);
    } else {
        check(!answer.errorText().empty());
    }
    return 0;
}
