#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "kbem/PathDescriptor.h"

namespace BKFL {

// Base values of one encoding, per base descriptor id, against which differential values are
// formed; a new base value is written into the message through the installed callbacks.
class EncoderState {
public:
    using IntCallback = std::function<void(uint16_t, long long)>;
    using FloatCallback = std::function<void(uint16_t, double)>;
    using Utf8Callback = std::function<void(uint16_t, const std::string&)>;

    void setIntBaseValueCb(IntCallback cb) { mIntBaseValueCb = std::move(cb); }
    void setFloatBaseValueCb(FloatCallback cb) { mFloatBaseValueCb = std::move(cb); }
    void setUtf8BaseValueCb(Utf8Callback cb) { mUtf8BaseValueCb = std::move(cb); }

    // `d` must have a reference: its id keys the base value.
    long long getIntDifferential(const PathDescriptor* d, long long value);
    double getFloatDifferential(const PathDescriptor* d, double value);

    // True when the base value was new or changed (and was then written).
    bool writeIntBaseValue(uint16_t id, long long value);
    bool writeFloatBaseValue(uint16_t id, double value);
    bool writeUtf8BaseValue(uint16_t id, const std::string& value);

private:
    std::map<uint16_t, long long> mIntBaseValues;
    std::map<uint16_t, double> mFloatBaseValues;
    std::map<uint16_t, std::string> mUtf8BaseValues;
    IntCallback mIntBaseValueCb;
    FloatCallback mFloatBaseValueCb;
    Utf8Callback mUtf8BaseValueCb;
};

}  // namespace BKFL
