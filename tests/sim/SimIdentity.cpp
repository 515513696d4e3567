/*
 * Takes two words from a file and changes the caller's strings only when both words could be read.
 */
#include "SimIdentity.h"

#include <fstream>

namespace lattice::peer {

void readSimIdentity(const std::filesystem::path& root, std::string& variant, std::string& sw) {
    std::ifstream in((root / "sim-identity").string());
    std::string givenVariant;
    std::string givenSw;
    if (in >> givenVariant >> givenSw) {
        variant = givenVariant;
        sw = givenSw;
    }
}

}  // namespace lattice::peer
