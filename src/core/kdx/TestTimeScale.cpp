/*
 * Shortens waits by a factor read from the settings on each call. Both scaling functions go
 * through testTimeScale(), which gives 1 when the setting cannot be read or used.
 */
#include "core/kdx/TestTimeScale.h"

#include "core/common/Settings.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cmath>

namespace KDX {

double testTimeScale() {
    double factor = 1;
    try {
        factor = Vellum::Settings::getSettings().get<double>("testTimeScale", 1.0);
    } catch (const std::exception&) {
        return 1;
    }
    // Only ever shortens: a stray value cannot stretch a wait the service relies on.
    if (!std::isfinite(factor) || factor <= 0 || factor > 1) return 1;
    return factor;
}

std::chrono::milliseconds scaledWait(std::chrono::milliseconds wait) {
    const double scaled = static_cast<double>(wait.count()) * testTimeScale();
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(scaled)));
}

std::chrono::seconds scaledWholeSeconds(std::chrono::seconds wait) {
    if (wait.count() <= 0) return wait;
    // Rounding up keeps at least one second: 10 s at a factor of 0.25 is 2500 ms and becomes 3 s.
    return std::chrono::ceil<std::chrono::seconds>(scaledWait(wait));
}

}  // namespace KDX
