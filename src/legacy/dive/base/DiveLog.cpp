/*
 * Builds one dive log from samples and events in the order they arrive. Made samples go into
 * mSamples, while stretches of samples with only a time stay as number ranges in mRuns, each tied
 * to a position in mSamples. An event first turns the end of a trailing range into a made sample,
 * then joins that last sample or gets a new one. createLog and moveInto both weave the ranges back
 * in through samplesWithRuns; the first leaves this log as it was, the second empties it of
 * samples.
 */
#include "legacy/dive/base/DiveLog.h"

#include <boost/property_tree/ptree.hpp>

#include "legacy/device/base/EndDevice.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "platform/json/Value.h"
#include "legacy/model/containers/LogModelKinds.h"

using Vellum::LogArray;
using Vellum::LogContainer;

namespace {
const std::string kTime = "Time";
const std::string kEvents = "Events";
const std::string kSample = "Sample";
const std::string kSamples = "Samples";

// Multiplies in 64 bits, so the product can't overflow before the cast and a negative interval
// isn't turned into an unsigned number. Index 3 at interval 10 gives 30.
std::int32_t timeOf(std::uint32_t index, std::int32_t interval) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(index) * interval);
}

}  // namespace

DiveLog::DiveLog(EndDevice& device, LogContainer::ContainerType type)
    : mType(type), mDevice(Vellum::newLogContainer(type)), mSamples(Vellum::newLogArray(type)) {
    device.getDeviceInfoTree(mDevice);
}

void DiveLog::setHeader(const std::shared_ptr<LogContainer>& header) { mHeader = header; }

bool DiveLog::isValid() const { return mHeader != nullptr; }

void DiveLog::addSample(const std::shared_ptr<LogContainer>& sample) {
    mSamples->push_back(sample.get(), kSample);
}

void DiveLog::addTimeOnlySamples(std::uint32_t first, std::uint32_t count, std::int32_t interval) {
    if (count == 0) return;
    const std::size_t before = mSamples->size();
    if (!mRuns.empty()) {
        Run& last = mRuns.back();
        // The last run grows only when no made sample came between, the interval is the same and
        // the indexes go on without a gap: first 0, count 5, then first 5, count 3, becomes one
        // run of 8.
        if (last.before == before && last.interval == interval &&
            last.first + last.count == first) {
            last.count += count;
            return;
        }
    }
    mRuns.push_back(Run{before, first, count, interval});
}

void DiveLog::makeLastOfRun() {
    // A run ends the list only while its position equals the number of made samples; otherwise a
    // made sample follows it.
    if (mRuns.empty() || mRuns.back().before != mSamples->size()) return;
    Run& run = mRuns.back();
    const std::shared_ptr<LogContainer> sample = Vellum::newLogContainer(mType);
    // With first 10, count 4 and interval 2, the last index is 13 and its time 26; the run then
    // keeps indexes 10 to 12. The count must be read here, before it is lowered.
    sample->setInt(kTime, timeOf(run.first + run.count - 1, run.interval));
    // The rest of the run stays before it.
    if (--run.count == 0) mRuns.pop_back();
    mSamples->push_back(sample.get(), kSample);
}

std::shared_ptr<LogContainer> DiveLog::getLastSample() {
    makeLastOfRun();
    if (mSamples->empty()) return nullptr;
    // The tree kind's indexed access walks from the first child; every event asks for the
    // last sample, so it is taken from the end.
    if (mType == LogContainer::PTREE)
        return std::make_shared<Vellum::LogContainerPtreeImpl>(
            &static_cast<Vellum::LogArrayPtreeImpl&>(*mSamples).mpTree->back().second);
    return mSamples->getContainer(mSamples->size() - 1);
}

void DiveLog::addEvent(int time, EventTypes type, const std::shared_ptr<LogContainer>& event,
                       const SampleFn& fn) {
    // The upper bound is included because the table has a name for EVENT_TYPE_TYPES too; a value
    // outside, such as 9, takes index 0.
    const bool known = type >= EVENT_TYPE_UNKNOW && type <= EVENT_TYPE_TYPES;
    addEvent(time, DIVEEVENTTYPES[known ? type : EVENT_TYPE_UNKNOW], event, fn);
}

void DiveLog::addEvent(int time, const std::string& name,
                       const std::shared_ptr<LogContainer>& event, const SampleFn& fn) {
    // This may make the last sample of a run even when its time turns out to differ from the
    // event's; the sample then stays, with its place and time unchanged.
    std::shared_ptr<LogContainer> target = getLastSample();
    if (target && !(target->hasProperty(kTime) && target->getInt(kTime) == time &&
                    (mType != LogContainer::JSON || target->hasProperty(kEvents))))
        target.reset();
    const bool isNew = !target;
    if (isNew) {
        target = Vellum::newLogContainer(mType);
        target->setInt(kTime, time);
    }

    // An existing list is a view into the target, so appending to it changes the target.
    const bool hadEvents = !isNew && target->hasProperty(kEvents);
    std::shared_ptr<LogArray> events =
        hadEvents ? target->getArray(kEvents) : Vellum::newLogArray(mType);
    // A tree event goes in directly with its name as the key; otherwise each element is an object
    // that holds the event under its name.
    if (event->getContainerType() == LogContainer::PTREE) {
        events->push_back(event.get(), name);
    } else {
        const std::shared_ptr<LogContainer> wrapper = Vellum::newLogContainer(mType);
        wrapper->setContainer(name, event);
        events->push_back(wrapper.get(), "");
    }
    // Runs before a new sample is pushed, so what it sets is already on the sample that goes into
    // the list.
    if (fn) fn(target);
    if (!hadEvents) target->setArray(kEvents, events);
    if (isNew) mSamples->push_back(target.get(), kSample);
}

std::shared_ptr<LogArray> DiveLog::samplesWithRuns(bool take) const {
    if (mRuns.empty() && !take) return mSamples;
    const std::shared_ptr<LogArray> merged = Vellum::newLogArray(mType);
    std::size_t index = 0;
    auto run = mRuns.begin();
    // Each time-only sample as the container would hold it, given to `add`.
    auto runsBefore = [&](auto add) {
        // `run` is captured by reference and moves on across calls, so each run is made once.
        // Several runs can share one position, as when their intervals differ, hence a loop and
        // not a single test.
        for (; run != mRuns.end() && run->before == index; ++run)
            for (std::uint32_t k = 0; k < run->count; ++k) {
                const std::shared_ptr<LogContainer> sample = Vellum::newLogContainer(mType);
                sample->setInt(kTime, timeOf(run->first + k, run->interval));
                add(*sample);
            }
    };
    if (mType == LogContainer::PTREE) {
        using boost::property_tree::ptree;
        ptree& from = *static_cast<Vellum::LogArrayPtreeImpl&>(*mSamples).mpTree;
        ptree& to = *static_cast<Vellum::LogArrayPtreeImpl&>(*merged).mpTree;
        auto add = [&to](LogContainer& sample) {
            to.push_back(ptree::value_type(kSample, ptree()))
                ->second.swap(*static_cast<Vellum::LogContainerPtreeImpl&>(sample).mpTree);
        };
        for (ptree::value_type& child : from) {
            runsBefore(add);
            if (take)
                to.push_back(ptree::value_type(child.first, ptree()))->second.swap(child.second);
            else
                to.push_back(child);
            ++index;
        }
        // Here index equals the number of made samples, which picks the runs that follow the last
        // of them.
        runsBefore(add);
    } else {
        sjson::Array& from = *static_cast<Vellum::LogArrayJsonImpl&>(*mSamples).mpArray;
        sjson::Array& to = *static_cast<Vellum::LogArrayJsonImpl&>(*merged).mpArray;
        auto add = [&to](LogContainer& sample) {
            to.push_back(std::move(*static_cast<Vellum::LogContainerJsonImpl&>(sample).mpValue));
        };
        for (std::size_t i = 0; i < from.size(); ++i) {
            runsBefore(add);
            if (take)
                to.push_back(std::move(from[i]));
            else
                to.push_back(from[i]);
            ++index;
        }
        runsBefore(add);
    }
    return merged;
}

std::shared_ptr<LogContainer> DiveLog::createLog() const {
    std::shared_ptr<LogContainer> log = Vellum::newLogContainer(mType);
    log->setContainer("Device", mDevice);
    if (mHeader) log->setContainer("header", mHeader);
    log->setArray(kSamples, samplesWithRuns(false));
    return log;
}

void DiveLog::moveInto(LogArray& logs, const std::string& name) {
    // Must come before the next two steps: it reads mRuns, and it empties the elements of
    // mSamples, which is why a new array then replaces it.
    const std::shared_ptr<LogArray> samples = samplesWithRuns(true);
    mRuns.clear();
    mSamples = Vellum::newLogArray(mType);
    std::shared_ptr<LogContainer> log = Vellum::newLogContainer(mType);
    log->setContainer("Device", mDevice);
    if (mHeader) log->setContainer("header", mHeader);
    if (mType == LogContainer::PTREE) {
        using boost::property_tree::ptree;
        auto* target = dynamic_cast<Vellum::LogArrayPtreeImpl*>(&logs);
        ptree& tree = *static_cast<Vellum::LogContainerPtreeImpl&>(*log).mpTree;
        tree.push_back(ptree::value_type(kSamples, ptree()))
            ->second.swap(*static_cast<Vellum::LogArrayPtreeImpl&>(*samples).mpTree);
        // An array of another kind has no tree to swap into, so the log goes in through the
        // general push_back.
        if (!target) return logs.push_back(log.get(), name);
        target->mpTree->push_back(ptree::value_type(name, ptree()))->second.swap(tree);
        return;
    }
    auto* target = dynamic_cast<Vellum::LogArrayJsonImpl*>(&logs);
    sjson::Value& value = *static_cast<Vellum::LogContainerJsonImpl&>(*log).mpValue;
    value.getObject()[kSamples] =
        sjson::Value(std::move(*static_cast<Vellum::LogArrayJsonImpl&>(*samples).mpArray));
    if (!target) return logs.push_back(log.get(), name);
    target->mpArray->push_back(std::move(value));
}
