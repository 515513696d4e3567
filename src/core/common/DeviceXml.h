#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstddef>
#include <string>

namespace Util {

// Text a device sent nests no deeper than this (levels of the tree read) and is no longer than
// this: its answers to the queries read as trees are a few levels deep and a few kB long.
constexpr unsigned kMaxDeviceXmlDepth = 64;
constexpr std::size_t kMaxDeviceXmlSize = 4u << 20;

// Parses XML text that came from a device, as read_xml with the flags does, through the bounded
// reader: text past the bounds throws boost::property_tree::xml_parser_error, as read_xml does
// for bad text, before any of it is parsed.
void readDeviceXml(const std::string& text, boost::property_tree::ptree& out, int flags = 0);

}  // namespace Util
