/*
 * Turns a structure parameter into a flat list of numbers and texts that a caller takes back one
 * at a time. read() has UnknownStructure walk the data with this object as visitor, and the
 * callbacks append a field for each presence flag, item count and value. The next methods consume
 * that list from the front through one cursor, so a caller must ask in the order the properties
 * were visited. Structure, enumeration and array item boundaries leave no field.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SimMetadata.h"
#include "SimResources.h"
#include "lattice/middleware/value/StructureDataVisitor.h"
#include "lattice/middleware/value/UnknownStructure.h"

namespace lattice::peer {

// A structure parameter taken apart in document order: every property's presence (1 or 0),
// then its value; every array's item count, then its items.
class Flattened final : public IStructureDataVisitor {
public:
    // False when the parameter is absent or not a structure of the metadata.
    bool read(const ParameterList& parameters, std::size_t index) {
        // Fields are added behind those already held and the cursor is not moved back, so each
        // parameter takes an object of its own.
        const Value* value = givenParameter(parameters, index);
        if (value == nullptr || !value->isStructure()) return false;
        // A serialized value is read with the protocol version it carries, any other storage with
        // the constant 9.
        const bool serialized = value->getStorage() == Value::STORAGE_SERIALIZED;
        const UnknownStructure structure(value->getType(),
                                         serialized ? value->getProtocolVersion() : 9, !serialized,
                                         false, value->getData());
        return structure.deserialize(false, SimMetadata, *this);
    }
    bool nextNumber(std::int64_t& value) {
        // At the end of the list, or before a text, the cursor and value stay as they are, so
        // nextText can still take the field.
        if (mRead >= mFields.size() || mFields[mRead].isText) return false;
        value = mFields[mRead++].number;
        return true;
    }
    bool nextText(std::string& value) {
        if (mRead >= mFields.size() || !mFields[mRead].isText) return false;
        value = mFields[mRead++].text;
        return true;
    }
    // A required property: its presence, then its number.
    bool nextProperty(std::int64_t& value) {
        std::int64_t present = 0;
        // A property holding 300 lies in the list as 1, 300 and both are consumed. With presence 0
        // the reading stops behind the flag and value is untouched.
        return nextNumber(present) && present == 1 && nextNumber(value);
    }
    bool nextPresent() {
        std::int64_t present = 0;
        return nextNumber(present) && present == 1;
    }

    void onScalarValue(bool value) override { number(value ? 1 : 0); }
    void onScalarValue(signed char value) override { number(value); }
    void onScalarValue(short value) override { number(value); }
    void onScalarValue(int value) override { number(value); }
    void onScalarValue(long long value) override { number(value); }
    void onScalarValue(unsigned char value) override { number(value); }
    void onScalarValue(unsigned short value) override { number(value); }
    void onScalarValue(unsigned int value) override { number(value); }
    void onScalarValue(unsigned long long value) override {
        number(static_cast<std::int64_t>(value));
    }
    // The fraction is dropped: 2.9 is kept as 2.
    void onScalarValue(float value) override { number(static_cast<std::int64_t>(value)); }
    void onScalarValue(double value) override { number(static_cast<std::int64_t>(value)); }
    void onScalarValue(const char* value) override {
        // A null text still takes up a field, as an empty one, so the fields behind it keep their
        // places.
        mFields.push_back({true, 0, value != nullptr ? value : ""});
    }
    void enterEnumeration(std::uint16_t) override {}
    void exitEnumeration(std::uint16_t) override {}
    void onEnumerationValue(signed char value, std::uint16_t) override { number(value); }
    void onEnumerationValue(short value, std::uint16_t) override { number(value); }
    void onEnumerationValue(int value, std::uint16_t) override { number(value); }
    void onEnumerationValue(unsigned char value, std::uint16_t) override { number(value); }
    void onEnumerationValue(unsigned short value, std::uint16_t) override { number(value); }
    void onEnumerationValue(unsigned int value, std::uint16_t) override { number(value); }
    void enterStructure(std::uint16_t) override {}
    void exitStructure(std::uint16_t) override {}
    void enterProperty(std::uint16_t, bool hasValue) override { number(hasValue ? 1 : 0); }
    void exitProperty(std::uint16_t) override {}
    void enterArray(std::uint16_t, unsigned long itemCount) override {
        number(static_cast<std::int64_t>(itemCount));
    }
    void exitArray(std::uint16_t) override {}
    void enterArrayItem() override {}
    void exitArrayItem() override {}

private:
    struct Field {
        // Tells which of the two others counts; a text has number 0, a number has an empty text.
        bool isText;
        std::int64_t number;
        std::string text;
    };
    void number(std::int64_t value) { mFields.push_back({false, value, {}}); }

    std::vector<Field> mFields;
    // Index of the next field to hand out; it only moves forward.
    std::size_t mRead = 0;
};

}  // namespace lattice::peer
