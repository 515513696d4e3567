/*
 * Keeps one series of raw integer samples behind a private implementation and scales them only
 * when they are read. A later change of the conversion factor therefore also applies to samples
 * already stored. atTime() turns seconds into an index with the sample rate and reads through
 * at(), so both answer in the same unit.
 */
#include "legacy/dive/model/DiveParameter.h"

#include <new>
#include <vector>

namespace Kelvor {

class DiveParameterImp {
public:
    explicit DiveParameterImp(double factor) : conversionFactor(factor) {}

    std::vector<std::int32_t> values;
    double conversionFactor;
    bool active = false;
    unsigned sampleRate = 1;
};

namespace {

std::unique_ptr<DiveParameterImp> copyOf(const std::unique_ptr<DiveParameterImp>& imp) {
    if (!imp) return nullptr;
    try {
        return std::make_unique<DiveParameterImp>(*imp);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

DiveParameter::DiveParameter(double factor) {
    try {
        mImp = std::make_unique<DiveParameterImp>(factor);
    } catch (const std::bad_alloc&) {
    }
}

DiveParameter::DiveParameter(const DiveParameter& other) : mImp(copyOf(other.mImp)) {}

DiveParameter& DiveParameter::operator=(const DiveParameter& other) {
    // Self-assignment is left out because a copy that fails to allocate would empty the series it
    // came from.
    if (this != &other) mImp = copyOf(other.mImp);
    return *this;
}

// Defaulted here, where DiveParameterImp is complete and can be deleted. A moved-from series has
// no implementation and reads as empty.
DiveParameter::DiveParameter(DiveParameter&&) noexcept = default;
DiveParameter& DiveParameter::operator=(DiveParameter&&) noexcept = default;
DiveParameter::~DiveParameter() = default;

void DiveParameter::setConversionFactor(double factor) {
    if (mImp) mImp->conversionFactor = factor;
}

void DiveParameter::setSampleRate(unsigned seconds) {
    if (mImp) mImp->sampleRate = seconds;
}

void DiveParameter::setActive() {
    if (mImp) mImp->active = true;
}

bool DiveParameter::isActive() const { return mImp && mImp->active; }

void DiveParameter::push_back(int raw) {
    if (!mImp) return;
    try {
        mImp->values.push_back(raw);
    } catch (const std::bad_alloc&) {
    }
}

unsigned DiveParameter::size() const {
    return mImp ? static_cast<unsigned>(mImp->values.size()) : 0u;
}

void DiveParameter::clear() {
    if (mImp) mImp->values.clear();
}

double DiveParameter::at(unsigned i) const {
    if (!mImp || i >= mImp->values.size()) return 0;
    return mImp->values[i] * mImp->conversionFactor;
}

double DiveParameter::atTime(unsigned t) const {
    if (!mImp || mImp->values.empty()) return 0;
    const unsigned rate = mImp->sampleRate == 0 ? 1 : mImp->sampleRate;
    const unsigned n = static_cast<unsigned>(mImp->values.size());
    unsigned i = t / rate;
    // Times past the last sample hold its value. With a rate of 10 and values 100 and 200, t = 25
    // gives 200, while t = 3 gives (3 * 200 + 100 * 7) / 10 = 130.
    if (i > n - 1) i = n - 1;
    const double v = at(i);
    const unsigned rest = t % rate;
    if (i < n - 1 && rest != 0) {
        const double w = at(i + 1);
        return (rest * w + v * (rate - rest)) / rate;
    }
    return v;
}

}  // namespace Kelvor
