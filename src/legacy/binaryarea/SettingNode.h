#pragma once

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Vellum {

// Appends numbered DATA nodes to one list of a custom mode's device tree. The BXml writer keeps
// only their values, in order, so the order of the calls is the binary layout.
class SettingNode {
public:
    using ptree = boost::property_tree::ptree;

    explicit SettingNode(ptree& list) : mList(list) {}

    void add32(const std::string& name, uint32_t value);
    void add16(const std::string& name, uint16_t value);
    void add8(const std::string& name, uint8_t value);
    // A string DATA node taking the next index, not attached: the caller adds it as "DATA".
    ptree doStringNode(const std::string& name, const std::string& value, const std::string& type);

    // A DATA node {INDEX, NAME, TYPE, VALUE}; numbers are written in decimal.
    static ptree doNode(int index, const std::string& name, const std::string& type,
                        const std::string& value);

private:
    void add(const std::string& name, const std::string& type, uint32_t value);

    ptree& mList;
    int mIndex = 0;
};

// A node whose only child is the DATA node {0, name, type, value}: one record of a sport-mode
// group.
template <typename T>
boost::property_tree::ptree doDataNode(const std::string& name, const std::string& type, T value) {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4, "a 16-bit or 32-bit record");
    boost::property_tree::ptree node;
    node.add_child("DATA", SettingNode::doNode(0, name, type, std::to_string(value)));
    return node;
}

}  // namespace Vellum
