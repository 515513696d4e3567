/*
 * An interface for pushing a structure's content at a receiver: the walker calls it and gets no
 * answer back, so a visitor cannot stop the walk through a return value. Nested parts arrive as
 * enter and exit pairs around the values inside them.
 */
#pragma once

#include <cstdint>

namespace lattice {

// Receives the content of a structure walked in document order. An absent optional property
// is reported as enterProperty(id, false) directly followed by exitProperty(id).
class IStructureDataVisitor {
public:
    virtual ~IStructureDataVisitor() = default;

    // The overload is picked from the argument's static type: a plain char promotes to int, a long
    // is ambiguous, and a pointer other than a char pointer would turn into bool.
    virtual void onScalarValue(bool value) = 0;
    virtual void onScalarValue(signed char value) = 0;
    virtual void onScalarValue(short value) = 0;
    virtual void onScalarValue(int value) = 0;
    virtual void onScalarValue(long long value) = 0;
    virtual void onScalarValue(unsigned char value) = 0;
    virtual void onScalarValue(unsigned short value) = 0;
    virtual void onScalarValue(unsigned int value) = 0;
    virtual void onScalarValue(unsigned long long value) = 0;
    virtual void onScalarValue(float value) = 0;
    virtual void onScalarValue(double value) = 0;
    virtual void onScalarValue(const char* value) = 0;
    virtual void enterEnumeration(uint16_t nameId) = 0;
    virtual void exitEnumeration(uint16_t nameId) = 0;
    // There is no 64-bit overload here, unlike for scalars.
    virtual void onEnumerationValue(signed char value, uint16_t itemNameId) = 0;
    virtual void onEnumerationValue(short value, uint16_t itemNameId) = 0;
    virtual void onEnumerationValue(int value, uint16_t itemNameId) = 0;
    virtual void onEnumerationValue(unsigned char value, uint16_t itemNameId) = 0;
    virtual void onEnumerationValue(unsigned short value, uint16_t itemNameId) = 0;
    virtual void onEnumerationValue(unsigned int value, uint16_t itemNameId) = 0;
    virtual void enterStructure(uint16_t nameId) = 0;
    virtual void exitStructure(uint16_t nameId) = 0;
    virtual void enterProperty(uint16_t propertyNameId, bool hasValue) = 0;
    virtual void exitProperty(uint16_t propertyNameId) = 0;
    virtual void enterArray(uint16_t nameId, unsigned long itemCount) = 0;
    virtual void exitArray(uint16_t nameId) = 0;
    // No index is passed, so a visitor that needs the position must count the items itself.
    virtual void enterArrayItem() = 0;
    virtual void exitArrayItem() = 0;
};

}  // namespace lattice
