#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    // `count` samples that hold only their time, index * interval, from index `first` on. A
    // block may claim tens of thousands of them in four bytes: they are kept as a run and made
    // only when the finished log is taken, so a log dropped later never pays for them.
    void addTimeOnlySamples(std::uint32_t first, std::uint32_t count, std::int32_t interval);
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
    // The same log appended to `logs` under `name`; the samples are moved, not copied, and
    // this log is left without them.
    void moveInto(Vellum::LogArray& logs, const std::string& name);

private:
    // Time-only samples that come before the made sample at index `before`.
    struct Run {
        std::size_t before;
        std::uint32_t first;
        std::uint32_t count;
        std::int32_t interval;
    };
    // The samples with their runs made, in order; the made samples are moved when `take`.
    std::shared_ptr<Vellum::LogArray> samplesWithRuns(bool take) const;
    // Makes the last sample of a run that ends the list, so that it can take an event.
    void makeLastOfRun();

    Vellum::LogContainer::ContainerType mType;
    std::shared_ptr<Vellum::LogContainer> mDevice;
    std::shared_ptr<Vellum::LogContainer> mHeader;
    std::shared_ptr<Vellum::LogArray> mSamples;
    std::vector<Run> mRuns;
};
