#pragma once

#include <array>
#include <vector>

#include "core/common/Json.h"
#include "legacy/binaryarea/BinaryBlockInfo.h"

namespace Vellum {

// The training program area of a watch: a 12-byte header (program start date, four heart-rate
// zone limits, item count) and 40-byte training items, each on a day counted from the start.
// The zone limits travel beside the JSON, so that a program read, changed and written keeps
// the limits the watch had.
class TrainingProgramAreaConverter {
public:
    // Moderate, hard, very hard, maximal; a stored 0xFF stands for its default.
    static constexpr std::array<unsigned char, 4> defaultHrZones{60, 70, 80, 90};

    static void getHeaderPosition(unsigned int& offset, unsigned long& size);
    // 0, 0 for an image shorter than the header or with an erased start.
    static void getDataPosition(const std::vector<unsigned char>& bytes, unsigned int& offset,
                                unsigned long& size);

    // Appends the four zone limits once the header is read; on failure `out` keeps its value.
    static bool parse(const std::vector<unsigned char>& image, std::vector<unsigned char>& hrZones,
                      ltjson::Json& out);
    // Takes the limits from the first four bytes of `hrZones` (defaults when it is shorter).
    static bool createBinary(const std::vector<unsigned char>& hrZones, const ltjson::Json& items,
                             unsigned long areaSize, std::vector<unsigned char>& image,
                             std::vector<BinaryBlockInfo>& blocks);
};

}  // namespace Vellum
