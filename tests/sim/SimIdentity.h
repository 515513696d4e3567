#pragma once

#include <filesystem>
#include <string>

namespace lattice::peer {

// A test makes the watch another variant or software version with the file "sim-identity" in
// the simulator's file-system root: the variant and the version, separated by blanks. Read
// at every /Info request; without the file both are left as they are.
void readSimIdentity(const std::filesystem::path& root, std::string& variant, std::string& sw);

}  // namespace lattice::peer
