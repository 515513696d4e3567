/*
 * Keeps the current base value for each descriptor id, in separate maps for integers, floats and
 * strings, and turns numbers into differences from it. The write methods set a base directly, and
 * later differentials under the same id count from it. Callbacks have to be installed beforehand,
 * because a base stored without one is not reported afterwards.
 */
#include "kbem/EncoderState.h"

namespace BKFL {

namespace {

bool inRange(KflFormat format, long long diff) {
    switch (format) {
        case KFL_DUINT8:
            return diff >= 0 && diff <= 255;
        case KFL_DUINT16:
            return diff >= 0 && diff <= 65535;
        case KFL_DINT8:
            return diff >= -128 && diff <= 127;
        case KFL_DINT16:
            return diff >= -32768 && diff <= 32767;
        default:
            return false;
    }
}

}  // namespace

// With KFL_DUINT8 and base 100, 300 yields 200; under DELTA_REFERENCE the base moves to 300, so a
// following 290 gives -10, which does not fit, and 290 becomes the new base with result 0.
long long EncoderState::getIntDifferential(const PathDescriptor* d, long long value) {
    uint16_t base = d->reference ? d->reference->id : d->id;
    auto it = mIntBaseValues.find(base);
    if (it != mIntBaseValues.end()) {
        // Two's complement difference; a wrapped difference is out of range anyway.
        long long diff = static_cast<long long>(static_cast<unsigned long long>(value) -
                                                static_cast<unsigned long long>(it->second));
        if (inRange(d->format, diff)) {
            if (d->referenceType == PathDescriptor::DELTA_REFERENCE) it->second = value;
            return diff;
        }
        it->second = value;
    } else {
        mIntBaseValues.emplace(base, value);
    }
    // Reached only for a first or replaced base, so a difference that fits is never reported.
    if (mIntBaseValueCb) mIntBaseValueCb(base, value);
    return 0;
}

// Unlike the integer variant there is no range check: once a base exists, the plain difference is
// returned whatever its size.
double EncoderState::getFloatDifferential(const PathDescriptor* d, double value) {
    uint16_t base = d->reference ? d->reference->id : d->id;
    auto it = mFloatBaseValues.find(base);
    if (it != mFloatBaseValues.end()) {
        double diff = value - it->second;
        if (d->format == KFL_DFLOAT32 && d->referenceType == PathDescriptor::DELTA_REFERENCE)
            it->second = value;
        return diff;
    }
    mFloatBaseValues.emplace(base, value);
    if (mFloatBaseValueCb) mFloatBaseValueCb(base, value);
    return 0.0;
}

bool EncoderState::writeIntBaseValue(uint16_t id, long long value) {
    auto it = mIntBaseValues.find(id);
    if (it != mIntBaseValues.end() && it->second == value) return false;
    if (mIntBaseValueCb) mIntBaseValueCb(id, value);
    mIntBaseValues[id] = value;
    return true;
}

bool EncoderState::writeFloatBaseValue(uint16_t id, double value) {
    auto it = mFloatBaseValues.find(id);
    if (it != mFloatBaseValues.end() && it->second == value) return false;
    if (mFloatBaseValueCb) mFloatBaseValueCb(id, value);
    mFloatBaseValues[id] = value;
    return true;
}

// An empty string still counts as new when the id has no entry yet.
bool EncoderState::writeUtf8BaseValue(uint16_t id, const std::string& value) {
    auto it = mUtf8BaseValues.find(id);
    if (it != mUtf8BaseValues.end() && it->second == value) return false;
    if (mUtf8BaseValueCb) mUtf8BaseValueCb(id, value);
    mUtf8BaseValues[id] = value;
    return true;
}

}  // namespace BKFL
