#pragma once

#include <cstddef>
#include <string>

namespace Vellum {

// What one watch model holds of sport modes. Names are counted in bytes of the text the watch
// stores: ISO-8859-1 on a watch without UTF-8, else UTF-8.
struct SportModeLimits {
    unsigned char nameBytes = 16;
    // Groups of two or more custom modes; 0 when the model has no multisports.
    unsigned char multisports = 2;
    // The most a document may hold when one is added.
    std::size_t customModes = 10;
    std::size_t groups = 10;
    std::size_t displays = 8;
    // Distinct apps the displays of one custom mode may show; 0 when apps are refused.
    unsigned char apps = 0;

    bool multisportsAllowed() const { return multisports != 0; }

    static SportModeLimits forModel(const std::string& model);
};

}  // namespace Vellum
