/*
 * Declares a visitor that collects a single structure walk into a JSON value. The middleware
 * drives it through the callbacks, while two stacks hold the containers still open and one member
 * holds the value finished last. The result is read by reference from the converter, so it must be
 * copied if it is to outlive it.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/Json.h"
#include "lattice/middleware/value/StructureDataVisitor.h"

namespace ltclient {

class MetadataContainer;

// Rebuilds a structure walked by the middleware as JSON: structures become objects (property
// names from the device's metadata), arrays arrays, enumerations their numbers.
class StructureJsonConverter final : public lattice::IStructureDataVisitor {
public:
    // Keeps only a weak reference, so the caller has to hold the metadata alive until the walk is
    // over for property names to be found.
    explicit StructureJsonConverter(const std::shared_ptr<MetadataContainer>& container);

    void onScalarValue(bool value) override;
    void onScalarValue(signed char value) override;
    void onScalarValue(short value) override;
    void onScalarValue(int value) override;
    void onScalarValue(long long value) override;
    void onScalarValue(unsigned char value) override;
    void onScalarValue(unsigned short value) override;
    void onScalarValue(unsigned int value) override;
    void onScalarValue(unsigned long long value) override;
    void onScalarValue(float value) override;
    void onScalarValue(double value) override;
    void onScalarValue(const char* value) override;
    // The name ids of enumerations and their items are accepted but not used.
    void enterEnumeration(std::uint16_t nameId) override;
    void exitEnumeration(std::uint16_t nameId) override;
    void onEnumerationValue(signed char value, std::uint16_t itemNameId) override;
    void onEnumerationValue(short value, std::uint16_t itemNameId) override;
    void onEnumerationValue(int value, std::uint16_t itemNameId) override;
    void onEnumerationValue(unsigned char value, std::uint16_t itemNameId) override;
    void onEnumerationValue(unsigned short value, std::uint16_t itemNameId) override;
    void onEnumerationValue(unsigned int value, std::uint16_t itemNameId) override;
    void enterStructure(std::uint16_t nameId) override;
    void exitStructure(std::uint16_t nameId) override;
    // When hasValue is false, the property is set to JSON null.
    void enterProperty(std::uint16_t propertyNameId, bool hasValue) override;
    void exitProperty(std::uint16_t propertyNameId) override;
    void enterArray(std::uint16_t nameId, unsigned long itemCount) override;
    void exitArray(std::uint16_t nameId) override;
    void enterArrayItem() override;
    void exitArrayItem() override;

    // After a walk: the whole structure.
    const ltjson::Json& getCurrentValue() const { return mCurrentValue; }

private:
    // The value finished last; it passes from an inner level to the one enclosing it.
    ltjson::Json mCurrentValue;
    // Arrays still open, the innermost at the back.
    std::deque<std::vector<ltjson::Json>> mArrays;
    // Objects still open, the innermost at the back. Pairs in a vector keep the properties in the
    // order of the walk.
    std::deque<std::vector<std::pair<std::string, ltjson::Json>>> mObjects;
    // Weak, so that a converter does not prolong the metadata's life.
    std::weak_ptr<MetadataContainer> mContainer;
};

}  // namespace ltclient
