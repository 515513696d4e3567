#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

// A store the drivers cannot convert is kept in a settings tree as its bytes, written as text
// (two hexadecimal digits a byte) so that every copy of the tree, XML ones too, carries them.
namespace KeptBytes {

// Where the custom-mode store of the older Wrens and of the SkyCuff is kept when it does not
// convert.
constexpr const char* kCustomModesKey = "custom_modes_image";
// Where the third-generation watch's POIs that do not decode, or that their list does not
// carry whole, are kept in its settings tree.
constexpr const char* kPoisKey = "pois_image";

// The parts a settings tree keeps as bytes, with the name a message gives each. Such bytes are
// laid out by the firmware they were read under: they go back only onto that firmware.
struct Part {
    const char* key;
    const char* name;
};
constexpr Part kParts[] = {{kCustomModesKey, "custom modes"}, {kPoisKey, "points of interest"}};
// Set in a settings tree that lacks a part of the device that could be neither converted nor
// kept as its bytes: names the part; a save of such a tree loses it.
constexpr const char* kUnkeptKey = "unkept";

std::string toText(const std::uint8_t* data, std::size_t length);
// False, with `bytes` empty, unless the text is a whole number of bytes, at most `limit`.
bool fromText(const std::string& text, std::size_t limit, std::vector<std::uint8_t>& bytes);

// The name of the first part `tree` keeps as bytes whose key is not among `saved` (the parts a
// driver's save writes), logged at ERROR for the driver `driver`; null when there is none. A
// save refuses such a tree rather than answer that it wrote what it left out.
const char* unsavedPart(const boost::property_tree::ptree& tree, const std::string& driver,
                        std::initializer_list<const char*> saved);

}  // namespace KeptBytes
