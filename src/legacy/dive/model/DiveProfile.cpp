/*
 * Hands each of the three sampled series its own conversion factor.
 */
#include "legacy/dive/model/DiveProfile.h"

namespace Kelvor {

DiveProfile::DiveProfile(double depthFactor, double factor2, double factor3)
    : depth(depthFactor), parameter2(factor2), parameter3(factor3) {}

}  // namespace Kelvor
