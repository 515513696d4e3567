/*
 * Builds DATA nodes for a property tree, with one running index shared by the numeric adders,
 * which attach their node at once, and doStringNode, which hands its node back for the caller to
 * attach.
 */
#include "legacy/binaryarea/SettingNode.h"

namespace Vellum {

void SettingNode::add32(const std::string& name, uint32_t value) { add(name, "uint32", value); }

void SettingNode::add16(const std::string& name, uint16_t value) { add(name, "uint16", value); }

// A byte is written as a number, never as a character.
void SettingNode::add8(const std::string& name, uint8_t value) { add(name, "uint8", value); }

SettingNode::ptree SettingNode::doStringNode(const std::string& name, const std::string& value,
                                             const std::string& type) {
    // The index is used up here even if the caller drops the node, so attach it before the next
    // add call to keep indexes and positions in step.
    return doNode(mIndex++, name, type, value);
}

SettingNode::ptree SettingNode::doNode(int index, const std::string& name, const std::string& type,
                                       const std::string& value) {
    ptree node;
    node.push_back(ptree::value_type("INDEX", ptree(std::to_string(index))));
    node.push_back(ptree::value_type("NAME", ptree(name)));
    node.push_back(ptree::value_type("TYPE", ptree(type)));
    node.push_back(ptree::value_type("VALUE", ptree(value)));
    return node;
}

void SettingNode::add(const std::string& name, const std::string& type, uint32_t value) {
    mList.add_child("DATA", doNode(mIndex++, name, type, std::to_string(value)));
}

}  // namespace Vellum
