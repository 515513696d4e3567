#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Parley {
namespace Wren {

// The fixed two-way table between the service's display field ids and the watch's field types.
// Both sides are unique. Built in full by each user and dropped afterwards.
class FieldMapping {
public:
    // What getDeviceType answers for an id without a pair; also the pair of service id 23.
    static constexpr std::int32_t kUnknownDeviceType = 65534;

    FieldMapping();
    ~FieldMapping();
    FieldMapping(const FieldMapping&) = delete;
    FieldMapping& operator=(const FieldMapping&) = delete;

    // The field type paired with the service id, or kUnknownDeviceType.
    std::int32_t getDeviceType(std::int32_t serviceId) const;
    // The service id paired with the field type; throws std::out_of_range "bimap<>: invalid key"
    // when the type has no pair.
    std::int32_t getServiceId(std::int32_t deviceType) const;
    // The number of pairs held.
    std::size_t size() const;

private:
    struct Map;
    std::unique_ptr<Map> mpMap;
};

}  // namespace Wren
}  // namespace Parley
