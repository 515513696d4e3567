#pragma once

#include <cstdint>
#include <string>

namespace Vellum {

std::string getVersionString();
std::string getBuildDate();
std::string getRevision();
int getBuildNumber();
// The numbers of the version text; boost::bad_lexical_cast when a piece is missing.
uint8_t getVersionMajor();
uint8_t getVersionMinor();
uint16_t getVersionPatch();

}  // namespace Vellum
