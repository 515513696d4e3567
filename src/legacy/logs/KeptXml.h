#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace Vellum {

// The XML files the library keeps (its document, stored logs, the settings kept around a
// firmware update) hold what watches sent: names and texts the library never chose. They are
// read back through the bounded reader, so that none nests deep enough to overflow the stack
// of the recursive reader, nor of the walks over the tree it makes.
namespace KeptXml {

// A kept tree is as deep as a watch's descriptor path has components (the decoders cap paths
// at 1,024 bytes, 1,025 components), plus the few levels of the document around it.
constexpr unsigned kMaxDepth = 1100;
constexpr std::size_t kMaxSize = 256u << 20;

// read_xml of a kept file's text within those bounds; past them, or on text that is no XML,
// boost::property_tree::xml_parser_error.
void read(std::string_view text, boost::property_tree::ptree& out, int flags);
// The same of a kept file, read only if it is a regular file within kMaxSize: else
// xml_parser_error too.
void readFile(const std::string& path, boost::property_tree::ptree& out, int flags);

// The text of the settings copy kept for a firmware update: plain XML as the library has
// always written it where that reads back as the very tree, else one element per node with
// every name and text escaped, which reads back as the tree whatever its names and texts (the
// writer of the file reads it back all the same). Empty, with `why` set, for a tree that
// neither form can keep (deeper than kMaxDepth, or larger than kMaxSize).
std::string settingsCopyText(const boost::property_tree::ptree& settings, std::string& why);

// The tree a settings copy of either form holds, plain copies written by earlier versions
// included; false, with `why` set, for a copy that cannot be read.
bool readSettingsCopy(std::string_view text, boost::property_tree::ptree& settings,
                      std::string& why);

}  // namespace KeptXml
}  // namespace Vellum
