#pragma once

#include <string>

namespace Ravenmark {

// True when the web service accepts every byte of the UTF-8 name: ASCII letters, digits and
// a fixed set of punctuation, the Latin-1 letters and four other 0xC2 pairs (° among them). A
// second byte is judged by the byte just before it only; a lead byte needs no follower. The
// empty name is valid.
bool isValidPOIName(const std::string& name);

}  // namespace Ravenmark
