#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>

namespace KDX {

// Conversions between JSON text and property trees; failures throw KDX::Exception (writing)
// or pass through what the reader throws (reading).
struct Message {
    static std::string toJsonString(const boost::property_tree::ptree& tree);
    static boost::property_tree::ptree jsonStringToTree(const std::string& text);
};

}  // namespace KDX
