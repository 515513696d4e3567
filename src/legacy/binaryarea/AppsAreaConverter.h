#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/Json.h"
#include "legacy/binaryarea/BinaryBlockInfo.h"

namespace Vellum {

// The apps area of a watch: a header with the app count, a table of record offsets and the app
// records. The short-header models ("Wren", "Grebe", "Siskin", "Linnet") keep bare binaries
// with a check byte; every other model keeps a 32-byte item header (status, activity id,
// check byte, name) before each binary.
class AppsAreaConverter {
public:
    static void getHeaderPosition(unsigned int& offset, unsigned long& size);
    // 0 for a short, erased or damaged header.
    static uint16_t getAppsCount(const std::vector<unsigned char>& bytes);
    static void getAppsOffsetsPosition(const std::string& model,
                                       const std::vector<unsigned char>& bytes,
                                       unsigned int& offset, unsigned long& size);
    // The size is the table's end offset minus the records' start, in 32-bit arithmetic: a
    // damaged table gives a huge size, which the drivers test against the area.
    static void getDataPosition(const std::string& model, const std::vector<unsigned char>& bytes,
                                unsigned int& offset, unsigned long& size);

    // Tells apps apart everywhere in the service: by "ActivityID", "Name" and "Binary".
    static uint64_t calcAppHash(const std::unordered_map<std::string, ltjson::Json>& app);

    // With `unique` the apps with equal hashes appear once; without it every app carries its
    // position in the result as "Index". On failure `out` keeps its value.
    static bool parse(const std::string& model, const std::vector<unsigned char>& image,
                      bool unique, ltjson::Json& out);
    static bool createBinary(const std::string& model, const std::vector<ltjson::Json>& apps,
                             unsigned long areaSize, std::vector<unsigned char>& image,
                             std::vector<BinaryBlockInfo>& blocks);
};

// How many apps a watch model holds; 0 for a model without apps.
unsigned char maxKelvorAppCount(const std::string& model);

}  // namespace Vellum
