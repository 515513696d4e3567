#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A store the drivers cannot convert is kept in a settings tree as its bytes, written as text
// (two hexadecimal digits a byte) so that every copy of the tree, XML ones too, carries them.
namespace KeptBytes {

// Where the third-generation watch's POIs that do not decode, or that their list does not
// carry whole, are kept in its settings tree.
constexpr const char* kPoisKey = "pois_image";
// Set in a settings tree that lacks a part of the device that could be neither converted nor
// kept as its bytes: names the part; a save of such a tree loses it.
constexpr const char* kUnkeptKey = "unkept";

std::string toText(const std::uint8_t* data, std::size_t length);
// False, with `bytes` empty, unless the text is a whole number of bytes, at most `limit`.
bool fromText(const std::string& text, std::size_t limit, std::vector<std::uint8_t>& bytes);

}  // namespace KeptBytes
