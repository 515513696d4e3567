#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "core/common/Json.h"
#include "lattice/middleware/value/StructureDataAccessor.h"

namespace ltclient {

class MetadataContainer;

// Lets the middleware read a structure parameter straight from the request's JSON: properties
// by their names in the device's metadata, enumerations by item name or number. Members the
// data type does not name are ignored; numbers outside a field's type are refused.
class JsonDataAccessor final : public lattice::IStructureDataAccessor {
public:
    JsonDataAccessor(const ltjson::Json& json, std::weak_ptr<MetadataContainer> container);

    bool getScalarValue(bool& value) override;
    bool getScalarValue(signed char& value) override;
    bool getScalarValue(unsigned char& value) override;
    bool getScalarValue(short& value) override;
    bool getScalarValue(unsigned short& value) override;
    bool getScalarValue(int& value) override;
    bool getScalarValue(unsigned int& value) override;
    bool getScalarValue(long long& value) override;
    bool getScalarValue(unsigned long long& value) override;
    bool getScalarValue(float& value) override;
    bool getScalarValue(double& value) override;
    // Points into the JSON's own text, valid while the accessor lives.
    bool getScalarValue(const char*& value) override;
    bool enterEnumeration(std::uint16_t nameId,
                          const lattice::EnumerationItemNameToValueMapper& mapper) override;
    bool exitEnumeration(std::uint16_t nameId) override;
    bool enterStructure(std::uint16_t nameId) override;
    bool exitStructure(std::uint16_t nameId) override;
    bool enterProperty(std::uint16_t propertyNameId, bool required, bool& present) override;
    bool exitProperty(std::uint16_t propertyNameId) override;
    bool enterArray(std::uint16_t nameId, std::uint16_t& count) override;
    bool exitArray(std::uint16_t nameId) override;
    bool enterArrayItem(unsigned long index) override;
    bool exitArrayItem() override;

private:
    template <typename T>
    bool getInteger(T& value);
    // An item name of the current enumeration, as its value.
    template <typename T>
    bool namedEnumValue(const ltjson::Json& json, T& value);

    std::deque<ltjson::Json> mStack;
    std::weak_ptr<MetadataContainer> mContainer;
    std::uint16_t mCurrentEnumeration = 0xFFFF;
};

}  // namespace ltclient
