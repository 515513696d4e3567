// Service paths from clients: a template and a concrete path split from one input, matched,
// read and filled.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lattice/glue/LtServiceUri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = text.find('\n');
    const std::string first = text.substr(0, cut);
    const std::string second = cut == std::string::npos ? first : text.substr(cut + 1);
    KDX::LtServiceUri templ(first, true);
    const KDX::LtServiceUri concrete(second, false);
    std::vector<int> values;
    if (templ.isMatch(concrete)) concrete.getPathParamValues(templ, values);
    // Also against a template it does not match: reading stays within both paths.
    concrete.getPathParamValues(templ, values);
    for (std::size_t i = 0; i <= templ.getSegments().size(); ++i) {
        templ.setSegment(i, std::to_string(i));
    }
    (void)templ.serialize();
    (void)concrete.serialize();
    return 0;
}
