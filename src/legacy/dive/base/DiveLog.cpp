#include "legacy/dive/base/DiveLog.h"

#include <boost/property_tree/ptree.hpp>

#include "legacy/device/base/EndDevice.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "legacy/model/containers/LogModelKinds.h"

using Vellum::LogArray;
using Vellum::LogContainer;

namespace {
const std::string kTime = "Time";
const std::string kEvents = "Events";
const std::string kSample = "Sample";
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

std::shared_ptr<LogContainer> DiveLog::getLastSample() {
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
    const bool known = type >= EVENT_TYPE_UNKNOW && type <= EVENT_TYPE_TYPES;
    addEvent(time, DIVEEVENTTYPES[known ? type : EVENT_TYPE_UNKNOW], event, fn);
}

void DiveLog::addEvent(int time, const std::string& name,
                       const std::shared_ptr<LogContainer>& event, const SampleFn& fn) {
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
    if (event->getContainerType() == LogContainer::PTREE) {
        events->push_back(event.get(), name);
    } else {
        const std::shared_ptr<LogContainer> wrapper = Vellum::newLogContainer(mType);
        wrapper->setContainer(name, event);
        events->push_back(wrapper.get(), "");
    }
    if (fn) fn(target);
    if (!hadEvents) target->setArray(kEvents, events);
    if (isNew) mSamples->push_back(target.get(), kSample);
}

std::shared_ptr<LogContainer> DiveLog::createLog() const {
    std::shared_ptr<LogContainer> log = Vellum::newLogContainer(mType);
    log->setContainer("Device", mDevice);
    if (mHeader) log->setContainer("header", mHeader);
    log->setArray("Samples", mSamples);
    return log;
}
