#pragma once

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/scoped_array.hpp>

namespace Parley {

// Builds the image of one binary data area of a watch from a service tree. The area's size is
// given, or looked up by the area's name in a copy of the watch's area table. Writing the
// image to the watch is the caller's business. One converter serves one conversion.
class BinaryAreaConverter {
public:
    // The area table is copied from the tree's kfl.BinaryDataAreas; the size is looked up.
    BinaryAreaConverter(const boost::property_tree::ptree& tree, const std::string& name);
    BinaryAreaConverter(unsigned int size, const std::string& name);
    virtual ~BinaryAreaConverter();

    BinaryAreaConverter(const BinaryAreaConverter&) = delete;
    BinaryAreaConverter& operator=(const BinaryAreaConverter&) = delete;

    // Fills `buffer` (at least getAreaStoreSize() bytes) from the service tree and sets
    // `length` to the image's length. False, logged at ERROR, when the image cannot be built;
    // the buffer is then to be dropped.
    virtual bool convert(const boost::property_tree::ptree& tree,
                         boost::scoped_array<unsigned char>& buffer, unsigned int& length) = 0;
    virtual std::string getAreaName() const = 0;

    // The area size; 0 while neither given nor found in the table. The last matching table
    // entry gives it, and a size found is kept.
    unsigned int getAreaStoreSize();

    // The low byte of the length XOR every byte; 0 for no bytes.
    static unsigned char lrcChkSize32Sum(const unsigned char* data, unsigned int length);

protected:
    // The label that begins the converter's log lines.
    std::string mName;
    unsigned int mAreaSize;
    boost::property_tree::ptree mAreaTable;
};

}  // namespace Parley
