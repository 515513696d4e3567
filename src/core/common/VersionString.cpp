/*
 * Turns a loosely written version text into exactly three dotted numbers and hands the remainder
 * back through the reference parameter. For example, "v1.2-rc1" gives "1.2.0" and "-rc1".
 */
#include "core/common/VersionString.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace Util {

std::string rescueVellumVersionString(std::string version, std::string& revision) {
    version.erase(std::remove(version.begin(), version.end(), ' '), version.end());
    const size_t firstDigit = version.find_first_of("0123456789");
    if (firstDigit == std::string::npos) {
        throw std::out_of_range("rescueVellumVersionString: no digit in version text");
    }
    version.erase(0, firstDigit);

    // A text without digits has thrown by now, leaving the caller's revision untouched.
    revision.clear();
    const size_t rest = version.find_first_not_of("0123456789.");
    if (rest != std::string::npos) {
        // Copied before the erase below cuts it off.
        revision = version.substr(rest);
        version.erase(rest);
    }

    std::vector<std::string> pieces;
    boost::split(pieces, version, boost::is_any_of("."), boost::token_compress_on);
    pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
    unsigned numbers[3] = {0, 0, 0};
    for (size_t i = 0; i < 3 && i < pieces.size(); ++i) {
        // Missing pieces stay 0, pieces after the third are ignored, and one above 65535 throws
        // bad_lexical_cast.
        numbers[i] = boost::lexical_cast<uint16_t>(pieces[i]);
    }
    char buffer[32];
    // Major and minor wrap to eight bits: 300.1.2 becomes "44.1.2".
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u", numbers[0] % 256, numbers[1] % 256,
                  numbers[2] % 65536);
    return buffer;
}

}  // namespace Util
