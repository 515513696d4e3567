/*
 * An interface for pulling a structure apart: the caller asks for the next scalar in the C++ type
 * it wants and brackets nested parts with matching enter and exit calls. Results come back through
 * reference parameters, since the return value is taken up by success or failure.
 */
#pragma once

#include <cstdint>

namespace lattice {

class EnumerationItemNameToValueMapper;

// Reads an alien structure field by field, in the order its data type describes. Every
// operation answers whether it succeeded.
class IStructureDataAccessor {
public:
    virtual ~IStructureDataAccessor() = default;

    // A non-const reference binds to its exact type, so the caller's variable must have one of
    // these types; a plain long matches none.
    virtual bool getScalarValue(bool& value) = 0;
    virtual bool getScalarValue(signed char& value) = 0;
    virtual bool getScalarValue(unsigned char& value) = 0;
    virtual bool getScalarValue(short& value) = 0;
    virtual bool getScalarValue(unsigned short& value) = 0;
    virtual bool getScalarValue(int& value) = 0;
    virtual bool getScalarValue(unsigned int& value) = 0;
    virtual bool getScalarValue(long long& value) = 0;
    virtual bool getScalarValue(unsigned long long& value) = 0;
    virtual bool getScalarValue(float& value) = 0;
    virtual bool getScalarValue(double& value) = 0;
    virtual bool getScalarValue(const char*& value) = 0;
    virtual bool enterEnumeration(uint16_t nameId,
                                  const EnumerationItemNameToValueMapper& mapper) = 0;
    virtual bool exitEnumeration(uint16_t nameId) = 0;
    virtual bool enterStructure(uint16_t nameId) = 0;
    virtual bool exitStructure(uint16_t nameId) = 0;
    // The return value and present are separate answers, so absence need not be reported as
    // failure.
    virtual bool enterProperty(uint16_t propertyNameId, bool required, bool& present) = 0;
    virtual bool exitProperty(uint16_t propertyNameId) = 0;
    virtual bool enterArray(uint16_t nameId, uint16_t& count) = 0;
    virtual bool exitArray(uint16_t nameId) = 0;
    virtual bool enterArrayItem(unsigned long index) = 0;
    virtual bool exitArrayItem() = 0;
};

}  // namespace lattice
