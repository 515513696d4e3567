// Feeds the bytes as the decoded text of a watch's sleep history through the rewrite of its
// samples. Text that is not JSON is refused; what is accepted comes out as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/common/Json.h"
#include "resources/data/Sleep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string out;
    if (!KDX::Sleep::convertToKflSchema(text, out)) return 0;
    std::string error;
    ltjson::Json::parse(out, error);
    if (!error.empty()) std::abort();
    return 0;
}
