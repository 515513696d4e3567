// A peer's metadata stream through the stream parser, in chunks: whatever the bytes, the parser
// answers true or false and hands over only whole records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lattice/middleware/metadata/LtMetadata.h"
#include "lattice/middleware/services/MetadataStreamParser.h"

namespace {

using namespace lattice;

class Receiver final : public services::IMetadataReceiver {
public:
    void onMetadataValue(const LT_RES::ExecutionContextMetadata& v) override { touch(v.name); }
    void onMetadataValue(const LT_RES::ResourceMetadata& v) override {
        touch(v.name);
        check(v.operationCount <= LT_RES::ResourceMetadata::kMaxOperations);
    }
    void onMetadataValue(const LT_RES::OperationMetadata& v) override {
        check(v.parameterCount <= LT_RES::OperationMetadata::kMaxParameters &&
              v.responseCount <= LT_RES::OperationMetadata::kMaxResponses);
    }
    void onMetadataValue(const LT_RES::ResponseMetadata&) override {}
    void onMetadataValue(const LT_RES::ParameterMetadata&) override {}
    void onMetadataValue(const LT_RES::DataTypeMetadata& v) override {
        check(v.propertyCount <= LT_RES::DataTypeMetadata::kMaxEntries &&
              v.itemCount <= LT_RES::DataTypeMetadata::kMaxEntries);
    }
    void onMetadataValue(const LT_RES::SecurityTagMetadata&) override {}
    void onMetadataValue(const LT_RES::StringMetadata& v) override { touch(v.name); }

private:
    static void check(bool ok) {
        if (!ok) {
            std::abort();
        }
    }
    // Texts must be readable to their end.
    static void touch(const char* text) {
        std::size_t n = 0;
        while (text[n] != '\0') {
            ++n;
        }
    }
};

}  // namespace

// The first byte splits the rest into chunks of that many bytes (0: one chunk).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t step = data[0] == 0 ? size : data[0];
    Receiver receiver;
    services::MetadataStreamParser parser(nullptr, LtMetadata);
    for (std::size_t at = 1; at < size; at += step) {
        const std::size_t length = size - at < step ? size - at : step;
        const std::uint8_t* chunk = data + at;
        std::size_t left = length;
        if (!parser.deserializeFromBuffer(receiver, chunk, left)) {
            break;
        }
    }
    return 0;
}
