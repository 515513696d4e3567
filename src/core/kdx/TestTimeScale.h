#pragma once

#include <chrono>

namespace KDX {

// The factor by which end-to-end tests shorten the long waits of firmware updates: the
// settings key "testTimeScale", 1 when absent, not a positive number or not below 1. Request
// time-outs are never scaled. The shipped configuration does not carry the key.
double testTimeScale();

// The wait multiplied by testTimeScale(), never below 1 ms.
std::chrono::milliseconds scaledWait(std::chrono::milliseconds wait);

// For waits counted in whole seconds: scaled and rounded up, so a shortened wait never becomes
// no wait at all; zero stays zero.
std::chrono::seconds scaledWholeSeconds(std::chrono::seconds wait);

}  // namespace KDX
