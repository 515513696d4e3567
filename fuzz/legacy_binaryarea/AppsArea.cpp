// Apps-area images as a watch returns them, through the position getters and the parser in
// both layouts. Whatever parses from a valid header must build back into an area of the same
// size and parse again to the same apps (names only ever shortened at a cut-off character).
// The same bytes as a custom modes area: through its position getter and parser for the
// layouts of the models, and what parses builds again into an area of the image's size
// within the bounds of the area, or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/binaryarea/AppsAreaConverter.h"
#include "legacy/binaryarea/CustomModesAreaConverter.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void roundTrip(const std::string& model, const std::vector<unsigned char>& image,
               const ltjson::Json& apps) {
    std::vector<unsigned char> rebuilt;
    std::vector<Vellum::BinaryBlockInfo> blocks;
    check(Vellum::AppsAreaConverter::createBinary(model, apps.array_items(), image.size(), rebuilt,
                                                  blocks));
    check(rebuilt.size() == image.size() && blocks.size() == 1 && blocks[0].offset == 0 &&
          blocks[0].size <= image.size());

    ltjson::Json again;
    check(Vellum::AppsAreaConverter::parse(model, rebuilt, false, again));
    const auto& before = apps.array_items();
    const auto& after = again.array_items();
    check(before.size() == after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        check(before[i]["Binary"] == after[i]["Binary"]);
        check(before[i]["ActivityID"] == after[i]["ActivityID"]);
        check(before[i]["Index"] == after[i]["Index"]);
        const std::string& name = before[i]["Name"].string_value();
        const std::string& kept = after[i]["Name"].string_value();
        check(name.compare(0, kept.size(), kept) == 0);
    }
}

void customModes(const std::vector<unsigned char>& image) {
    unsigned int offset = 0;
    unsigned long length = 0;
    Vellum::CustomModesAreaConverter::getDataPosition(image, offset, length);
    check(offset == 0 ? length == 0 : offset == 4 && length <= 0xFFFF);
    for (const std::string model : {"Wren", "SkyCuff", "Grebe", "Moa"}) {
        const ltjson::Json modes = Vellum::CustomModesAreaConverter::parse(model, image);
        if (modes.type() == ltjson::Json::NUL) continue;
        check(modes.type() == ltjson::Json::OBJECT);
        std::vector<unsigned char> rebuilt;
        std::vector<Vellum::BinaryBlockInfo> blocks;
        if (!Vellum::CustomModesAreaConverter::createBinary(model, modes, image.size(), rebuilt,
                                                            blocks))
            continue;
        check(rebuilt.size() == image.size() && blocks.size() == 1 && blocks[0].offset == 0 &&
              blocks[0].size < image.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Damaged images are the point here; their log lines are not.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    const std::vector<unsigned char> image(data, data + size);
    for (const std::string model : {"Wren", "Moa"}) {
        unsigned int offset = 0;
        unsigned long length = 0;
        Vellum::AppsAreaConverter::getAppsCount(image);
        Vellum::AppsAreaConverter::getAppsOffsetsPosition(model, image, offset, length);
        Vellum::AppsAreaConverter::getDataPosition(model, image, offset, length);

        ltjson::Json unique;
        Vellum::AppsAreaConverter::parse(model, image, true, unique);
        ltjson::Json all;
        // An erased or damaged header parses as no apps whatever the image's size, so only
        // an image with apps has room for the rebuilt one.
        if (Vellum::AppsAreaConverter::parse(model, image, false, all) &&
            Vellum::AppsAreaConverter::getAppsCount(image) != 0)
            roundTrip(model, image, all);
    }
    customModes(image);
    return 0;
}
