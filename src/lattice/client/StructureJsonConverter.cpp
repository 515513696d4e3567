/*
 * Builds JSON from the inside out, using mCurrentValue to pass each finished value to the level
 * above. Scalars and enumeration items write it, leaving a property or array item stores it in the
 * innermost open container, and leaving a structure or array replaces it with that whole
 * container. Enter and exit calls therefore have to nest properly.
 */
#include "lattice/client/StructureJsonConverter.h"

#include "lattice/client/MetadataContainer.h"

namespace ltclient {

StructureJsonConverter::StructureJsonConverter(const std::shared_ptr<MetadataContainer>& container)
    : mContainer(container) {}

void StructureJsonConverter::onScalarValue(bool value) { mCurrentValue = ltjson::Json(value); }
void StructureJsonConverter::onScalarValue(signed char value) {
    mCurrentValue = ltjson::Json(static_cast<int>(value));
}
void StructureJsonConverter::onScalarValue(short value) {
    mCurrentValue = ltjson::Json(static_cast<int>(value));
}
void StructureJsonConverter::onScalarValue(int value) { mCurrentValue = ltjson::Json(value); }
void StructureJsonConverter::onScalarValue(long long value) { mCurrentValue = ltjson::Json(value); }
void StructureJsonConverter::onScalarValue(unsigned char value) {
    mCurrentValue = ltjson::Json(static_cast<int>(value));
}
void StructureJsonConverter::onScalarValue(unsigned short value) {
    mCurrentValue = ltjson::Json(static_cast<int>(value));
}
void StructureJsonConverter::onScalarValue(unsigned int value) {
    mCurrentValue = ltjson::Json(value);
}
void StructureJsonConverter::onScalarValue(unsigned long long value) {
    mCurrentValue = ltjson::Json(value);
}
// Widening keeps the float's exact value, so 0.1f becomes about 0.1000000015 rather than 0.1.
void StructureJsonConverter::onScalarValue(float value) {
    mCurrentValue = ltjson::Json(static_cast<double>(value));
}
void StructureJsonConverter::onScalarValue(double value) { mCurrentValue = ltjson::Json(value); }
// Null text becomes an empty string, unlike a property without a value, which becomes JSON null.
void StructureJsonConverter::onScalarValue(const char* value) {
    mCurrentValue = ltjson::Json(std::string(value != nullptr ? value : ""));
}

// Enumerations appear by number, never by name.
void StructureJsonConverter::enterEnumeration(std::uint16_t) {}
void StructureJsonConverter::exitEnumeration(std::uint16_t) {}
void StructureJsonConverter::onEnumerationValue(signed char value, std::uint16_t) {
    onScalarValue(value);
}
void StructureJsonConverter::onEnumerationValue(short value, std::uint16_t) {
    onScalarValue(value);
}
void StructureJsonConverter::onEnumerationValue(int value, std::uint16_t) { onScalarValue(value); }
void StructureJsonConverter::onEnumerationValue(unsigned char value, std::uint16_t) {
    onScalarValue(value);
}
void StructureJsonConverter::onEnumerationValue(unsigned short value, std::uint16_t) {
    onScalarValue(value);
}
void StructureJsonConverter::onEnumerationValue(unsigned int value, std::uint16_t) {
    onScalarValue(value);
}

void StructureJsonConverter::enterStructure(std::uint16_t) { mObjects.emplace_back(); }

// Closes the innermost object and makes it the current value, ready for the enclosing property or
// array item. An exit with no open structure changes nothing.
void StructureJsonConverter::exitStructure(std::uint16_t) {
    if (mObjects.empty()) {
        return;
    }
    // The contents must be moved out before pop_back destroys the element.
    mCurrentValue = ltjson::Json(std::move(mObjects.back()));
    mObjects.pop_back();
}

// Without the reset, a property that has no value would be stored with the one left by its
// predecessor: after a property holding 5, the next would show 5 as well.
void StructureJsonConverter::enterProperty(std::uint16_t, bool hasValue) {
    if (!hasValue) {
        mCurrentValue = ltjson::Json(nullptr);
    }
}

void StructureJsonConverter::exitProperty(std::uint16_t propertyNameId) {
    // Locking keeps the metadata alive during the lookup. Once it has been released, every
    // property is left out as if it had no name.
    const std::shared_ptr<MetadataContainer> container = mContainer.lock();
    std::string name;
    // A property without a name in the metadata is left out of its object.
    if (container == nullptr || !container->get(propertyNameId, name) || mObjects.empty()) {
        return;
    }
    mObjects.back().emplace_back(std::move(name), mCurrentValue);
}

// The announced item count is ignored; the array grows with the items actually visited.
void StructureJsonConverter::enterArray(std::uint16_t, unsigned long) { mArrays.emplace_back(); }

// For the items 1 and 2, exitArrayItem has appended each in turn, and this turns the finished
// [1,2] into the current value for the enclosing exitProperty to store.
void StructureJsonConverter::exitArray(std::uint16_t) {
    if (mArrays.empty()) {
        return;
    }
    mCurrentValue = ltjson::Json(std::move(mArrays.back()));
    mArrays.pop_back();
}

void StructureJsonConverter::enterArrayItem() {}

// Appends the value to the innermost open array; an item outside an array is dropped.
void StructureJsonConverter::exitArrayItem() {
    if (!mArrays.empty()) {
        mArrays.back().push_back(mCurrentValue);
    }
}

}  // namespace ltclient
