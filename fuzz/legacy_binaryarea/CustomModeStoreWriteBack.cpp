// A custom-mode store as a watch holds it, written back from the JSON its reader makes of it
// with the store itself as the store read, as a save of the modes just read does. Byte 0 picks
// the converters' model; the rest is the area from its start, read as a driver reads it (the
// header, then the body its header announces, the rest of the area erased). A store the
// reader takes, and whose modes show no app, comes back byte for byte, or the save is refused:
// it is never written changed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The models of the JSON road: "Wren" stores no mode ids and no groups, the others both.
const char* const kModels[] = {"Wren",    "Grebe",  "Siskin",  "Linnet", "Moa",
                               "Bunting", "Avocet", "Kestrel", "Egret",  "Petrel"};

constexpr std::size_t kArea = 10240;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Damaged stores are the point here; their log lines are not.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    if (size < 5) return 0;
    const char* model = kModels[data[0] % std::size(kModels)];
    ++data;
    --size;

    std::vector<unsigned char> area(kArea, 0xFF);
    std::copy(data, data + std::min(size, kArea), area.begin());
    unsigned int offset = 0;
    unsigned long length = 0;
    Vellum::CustomModesAreaConverter::getDataPosition(area, offset, length);
    // An erased header, or a body past the area: the driver reads nothing it could keep.
    if (length == 0 || offset + length > kArea) return 0;
    std::fill(area.begin() + static_cast<long>(offset + length), area.end(), 0xFF);

    // A store whose records do not give its bytes back is refused by the save; not worth a
    // parse here.
    if (!Vellum::CustomModesAreaConverter::keepsWhole(model, area)) return 0;
    const ltjson::Json read = Vellum::CustomModesAreaConverter::parse(model, area);
    // Modes that show apps go with the apps area, which a save writes anew from the apps shown,
    // their rules with it.
    if (read.type() != ltjson::Json::OBJECT || Vellum::CustomModesAreaConverter::containsApps(read))
        return 0;
    std::vector<unsigned char> image;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    if (!Vellum::CustomModesAreaConverter::createBinary(model, read, kArea, image, blocks, area))
        return 0;
    check(image == area);
    return 0;
}
