// Device move logs through the formatter in both modes and the result through the move
// validator. In plain mode the conversion is all or nothing: the log comes out converted
// (no "Header", "Device" or "Samples" left beside "Data" and "Summary") or exactly as it went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/timeline/MoveFormatter.h"
#include "legacy/model/timeline/MoveValidator.h"
#include "platform/json/JsonText.h"
#include "platform/json/Value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        return true;
    }();
    (void)quiet;
    static const Vellum::MoveValidator validator;

    sjson::Value input;
    if (!sjson::read(std::string(reinterpret_cast<const char*>(data), size), input)) return 0;
    if (input.type() != sjson::Value::Type::Object) return 0;

    auto plain = std::make_shared<Vellum::LogContainerJsonImpl>();
    *plain->mpValue = input;
    Vellum::MoveFormatter(plain, false, "SN", "", "", "").format();
    const sjson::Object& out = plain->mpValue->getObject();
    const bool converted = out.count("Data") && out.count("Summary") && !out.count("Header") &&
                           !out.count("Device") && !out.count("Samples");
    if (!converted && *plain->mpValue != input) std::abort();

    auto windowed = std::make_shared<Vellum::LogContainerJsonImpl>();
    *windowed->mpValue = input;
    Vellum::MoveFormatter(windowed, true, "SN", "Watch", "HW", "SW").format();
    std::vector<Vellum::ValidatorBase::ValidationError> errors;
    validator.validate(*windowed->mpValue, errors);
    return 0;
}
