// A CSP dive computer's EEPROM image: the input fills it from the log area start (offset 400;
// the rest is erased memory). Both walks run over the ring in both log kinds with the test
// model's header parser, and with the header, gas-change and bookmark decoders of one
// QM-upgrade model: the input's byte sum picks it (a seed ends with a byte past its ring that
// picks its own), so that one input does not pay for every model's walks. They must end, read
// nothing outside the image, and decode the same logs whatever the kind.
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../tests/legacy/dive/base/TestDiveModel.h"
#include "../../tests/legacy/dive/headers/TestQmModels.h"
#include "VintageModels.h"
#include "core/common/DebugLog.h"
#include "legacy/model/containers/LogArray.h"

namespace {

constexpr std::size_t kAreaStart = 400;

void check(bool condition) {
    if (!condition) std::abort();
}

void walk(const std::unique_ptr<DiveAbs>& model, const std::vector<std::uint8_t>& image) {
    check(model->setExtFlash(image.data(), static_cast<std::uint32_t>(image.size())) == 0);
    check(model->loadEeprom() == 0);

    const auto json = model->ParseLogs(Vellum::LogContainer::JSON);
    const auto tree = model->ParseLogs(Vellum::LogContainer::PTREE);
    check((json == nullptr) == (tree == nullptr));
    if (json) check(json->size() == tree->size());
    boost::property_tree::ptree logs;
    check(model->ParseLogs(logs) == (json != nullptr));
    if (json) check(logs.size() == json->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
    std::vector<std::uint8_t> image(DiveAbs::kImageSize, 0xFF);
    if (size > 0)
        std::memcpy(image.data() + kAreaStart, data, std::min(size, image.size() - kAreaStart));
    walk(std::make_unique<divetest::TestDiveModel>(), image);
    unsigned sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += data[i];
    // The sum's quarter picks one of the older models, over the image's first 32 KiB.
    walk(makeVintageModel(sum / 4),
         std::vector<std::uint8_t>(image.begin(), image.begin() + kVintageMemory));
    switch (sum % 4) {
        case 0:
            walk(std::make_unique<divetest::TestQ26Model>(), image);
            break;
        case 1:
            walk(std::make_unique<divetest::TestQ22nModel>(), image);
            break;
        case 2:
            walk(std::make_unique<divetest::TestQ23nModel>(), image);
            break;
        default:
            walk(std::make_unique<divetest::TestQ24zModel>(), image);
    }
    return 0;
}
