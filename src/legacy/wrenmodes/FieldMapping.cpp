/*
 * Translates between the service's display field ids and the watch's field types through a
 * constant list loaded into a boost::bimap at construction. The two directions treat a missing
 * entry differently: towards the device it becomes 65534, towards the service it throws.
 */
#include "legacy/wrenmodes/FieldMapping.h"

#include <boost/bimap.hpp>

#include <utility>

namespace Parley {
namespace Wren {

struct FieldMapping::Map {
    boost::bimap<std::int32_t, std::int32_t> pairs;
};

namespace {

// In insertion order; the second (31, 48) is refused as a repeat, as every repeat would be.
constexpr std::pair<std::int32_t, std::int32_t> kPairs[] = {
    {0, 6},     {1, 33},   {2, 9},    {3, 12},   {4, 7},    {5, 23},   {6, 17},   {7, 5},
    {8, 10},    {9, 34},   {10, 27},  {11, 21},  {12, 45},  {13, 46},  {14, 47},  {15, 49},
    {31, 48},   {16, 28},  {17, 11},  {19, 13},  {20, 1},   {21, 31},  {22, 44},  {23, 65534},
    {25, 29},   {31, 48},  {32, 68},  {33, 70},  {34, 71},  {35, 72},  {36, 73},  {37, 83},
    {38, 88},   {39, 84},  {40, 87},  {41, 89},  {42, 82},  {48, 101}, {49, 100}, {50, 104},
    {51, 102},  {52, 103}, {53, 105}, {54, 90},  {56, 93},  {57, 91},  {58, 92},  {59, 94},
    {60, 67},   {61, 74},  {62, 75},  {63, 76},  {64, 77},  {65, 78},  {66, 79},  {67, 80},
    {68, 106},  {69, 86},  {70, 85},  {71, 173}, {100, 51}, {101, 52}, {102, 53}, {103, 107},
    {104, 108},
};

}  // namespace

FieldMapping::FieldMapping() : mpMap(std::make_unique<Map>()) {
    // Of the 65 rows 64 stay, as (31, 48) is listed twice.
    for (const auto& [serviceId, deviceType] : kPairs) mpMap->pairs.insert({serviceId, deviceType});
}

FieldMapping::~FieldMapping() = default;

std::int32_t FieldMapping::getDeviceType(std::int32_t serviceId) const {
    // An id without a pair, such as 24, gets the same answer as id 23. Going back, 65534 always
    // gives 23, so the original id is lost.
    const auto found = mpMap->pairs.left.find(serviceId);
    return found == mpMap->pairs.left.end() ? kUnknownDeviceType : found->second;
}

std::int32_t FieldMapping::getServiceId(std::int32_t deviceType) const {
    return mpMap->pairs.right.at(deviceType);
}

std::size_t FieldMapping::size() const { return mpMap->pairs.size(); }

}  // namespace Wren
}  // namespace Parley
