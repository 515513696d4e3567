#pragma once

#include <functional>
#include <memory>
#include <string>

#include "legacy/dive/base/DiveNames.h"
#include "legacy/model/containers/LogContainer.h"

class EndDevice;

namespace Vellum {
class LogArray;
}

// One dive log while its blocks are decoded: the device identity, the header and the samples,
// with every event merged into the sample of its time. All containers it makes are of the
// kind it was built with.
class DiveLog {
public:
    // Called once with the sample that received an event, for values that belong on the
    // sample itself.
    using SampleFn = std::function<void(std::shared_ptr<Vellum::LogContainer>&)>;

    DiveLog(EndDevice& device, Vellum::LogContainer::ContainerType type);

    Vellum::LogContainer::ContainerType getContainerType() const { return mType; }
    void setHeader(const std::shared_ptr<Vellum::LogContainer>& header);
    // The header set so far (shared, not copied); null before the header block.
    const std::shared_ptr<Vellum::LogContainer>& getHeader() const { return mHeader; }
    // A log is complete once its header is set.
    bool isValid() const;
    void addSample(const std::shared_ptr<Vellum::LogContainer>& sample);
    // A view of the last sample; null when there is none.
    std::shared_ptr<Vellum::LogContainer> getLastSample();
    void addEvent(int time, EventTypes type, const std::shared_ptr<Vellum::LogContainer>& event,
                  const SampleFn& fn = SampleFn());
    // Only the last sample is a candidate: samples are never searched or re-sorted. A JSON
    // log puts events beside a data sample of the same time, in a sample of their own.
    void addEvent(int time, const std::string& name,
                  const std::shared_ptr<Vellum::LogContainer>& event,
                  const SampleFn& fn = SampleFn());
    // {"Device", "header", "Samples"}, copied.
    std::shared_ptr<Vellum::LogContainer> createLog() const;

private:
    Vellum::LogContainer::ContainerType mType;
    std::shared_ptr<Vellum::LogContainer> mDevice;
    std::shared_ptr<Vellum::LogContainer> mHeader;
    std::shared_ptr<Vellum::LogArray> mSamples;
};
