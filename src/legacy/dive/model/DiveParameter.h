#pragma once

#include <cstdint>
#include <memory>

namespace Kelvor {

class DiveParameterImp;

// One sampled series of a dive profile: raw device values, the factor to the reported unit
// and the seconds between samples. Without its implementation (a failed allocation) every
// operation does nothing and answers 0 or false.
class DiveParameter {
public:
    explicit DiveParameter(double factor);
    DiveParameter(const DiveParameter& other);
    DiveParameter& operator=(const DiveParameter& other);
    DiveParameter(DiveParameter&&) noexcept;
    DiveParameter& operator=(DiveParameter&&) noexcept;
    ~DiveParameter();

    void setConversionFactor(double factor);
    void setSampleRate(unsigned seconds);
    void setActive();
    bool isActive() const;
    // A value that cannot be stored is dropped.
    void push_back(int raw);
    unsigned size() const;
    void clear();
    // Value i in the reported unit; 0 past the end.
    double at(unsigned i) const;
    // The value at t seconds, interpolated between two samples.
    double atTime(unsigned t) const;

private:
    std::unique_ptr<DiveParameterImp> mImp;
};

}  // namespace Kelvor
