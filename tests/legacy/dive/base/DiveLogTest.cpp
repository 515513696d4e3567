/*
 * Checks how DiveLog gathers a header, samples and events into one finished log, for the container
 * kinds that can hold it. The tests feed samples and events in time order or deliberately out of
 * it, then compare the finished log as text or look up single members. The central rule is that an
 * event looks at the last sample alone: with an equal time it joins, otherwise it gets a sample of
 * its own. Runs of samples that carry just a time have their own entry point and must give the
 * same log as samples added one by one.
 */
#include <gtest/gtest.h>

#include "DiveTestSupport.h"
#include "legacy/dive/base/DiveNames.h"

using namespace divetest;

namespace {

// The order of the two calls shows in the expected texts: the property tree writes Time before
// Depth, as set here, while JSON writes Depth first. The tree also turns the numbers into strings.
std::shared_ptr<LogContainer> sample(LogContainer::ContainerType type, int time, double depth) {
    auto s = Vellum::newLogContainer(type);
    s->setInt("Time", time);
    s->setDouble("Depth", depth);
    return s;
}

// Holds just the content of the event. The name it is filed under, such as Alarm, comes from the
// type given to addEvent.
std::shared_ptr<LogContainer> alarm(LogContainer::ContainerType type, const char* name) {
    auto e = Vellum::newLogContainer(type);
    e->setString("Type", name);
    return e;
}

// The samples of a log without header: the last member of the finished log.
std::string samplesText(DiveLog& log) {
    // Cuts from behind the key to just before the closing brace of the whole log, so
    // {"Device":{},"Samples":[1]} gives [1]. This works only while Samples is present and is the
    // last member.
    const std::string all = text(log.createLog());
    const std::string key = "\"Samples\":";
    const std::size_t at = all.find(key) + key.size();
    return all.substr(at, all.size() - at - 1);
}

TEST(DiveLog, EventsJoinTheSampleOfTheirTimeAsEachKindKeepsThem) {
    TestDiveModel device;
    {
        // In a property tree the events go into the sample that is already there, and the second
        // alarm becomes another child with the same key. Looking up Alarm by name would therefore
        // not give both.
        DiveLog log(device, LogContainer::PTREE);
        log.addSample(sample(LogContainer::PTREE, 10, 1.5));
        log.addEvent(10, EVENT_TYPE_ALARM, alarm(LogContainer::PTREE, "Ascent Speed"));
        log.addEvent(10, EVENT_TYPE_ALARM, alarm(LogContainer::PTREE, "PO2 High"));
        EXPECT_EQ(
            "{\"Sample\":{\"Time\":\"10\",\"Depth\":\"1.5\",\"Events\":{\"Alarm\":{\"Type\":"
            "\"Ascent Speed\"},\"Alarm\":{\"Type\":\"PO2 High\"}}}}",
            samplesText(log));
    }
    {
        // In JSON the sample stays as it was and a further element with the same time takes the
        // events. The second alarm joins the Events array of that element instead of adding a
        // third one.
        DiveLog log(device, LogContainer::JSON);
        log.addSample(sample(LogContainer::JSON, 10, 1.5));
        log.addEvent(10, EVENT_TYPE_ALARM, alarm(LogContainer::JSON, "Ascent Speed"));
        log.addEvent(10, EVENT_TYPE_ALARM, alarm(LogContainer::JSON, "PO2 High"));
        EXPECT_EQ(
            "[{\"Depth\":1.5,\"Time\":10},{\"Events\":[{\"Alarm\":{\"Type\":\"Ascent Speed\"}},"
            "{\"Alarm\":{\"Type\":\"PO2 High\"}}],\"Time\":10}]",
            samplesText(log));
    }
}

TEST(DiveLog, OnlyTheLastSampleIsACandidate) {
    TestDiveModel device;
    for (const auto type : kKinds) {
        SCOPED_TRACE(kindName(type));
        DiveLog log(device, type);
        log.addSample(sample(type, 0, 1));
        log.addSample(sample(type, 10, 2));
        // Counts the calls of the function passed with the first event, which gets the sample the
        // event went to and may add values to it.
        int called = 0;
        log.addEvent(20, "Bookmark", Vellum::newLogContainer(type),
                     [&](std::shared_ptr<LogContainer>& target) {
                         ++called;
                         target->setDouble("Heading", 0.5);
                     });
        // Time 0 equals that of the first sample, but the last sample is now the one at 20, so a
        // fourth sample is added. The empty function must be accepted as no function at all.
        log.addEvent(0, EVENT_TYPE_UNKNOW, alarm(type, "x"), DiveLog::SampleFn());
        const auto finished = log.createLog();
        const auto samples = finished->getArray("Samples");
        // The times are now 0, 10, 20 and 0. Samples are thus kept in the order they came, not
        // sorted by time.
        ASSERT_EQ(4u, samples->size());
        EXPECT_EQ(1, called);
        EXPECT_EQ(20, samples->getContainer(2)->getInt("Time"));
        EXPECT_DOUBLE_EQ(0.5, samples->getContainer(2)->getDouble("Heading"));
        EXPECT_EQ(0, samples->getContainer(3)->getInt("Time"));  // appended, not searched
        EXPECT_FALSE(samples->getContainer(0)->hasProperty("Events"));
        // The last sample is the one made for the second event, and it can still be asked for
        // after createLog().
        EXPECT_EQ(0, log.getLastSample()->getInt("Time"));
    }
}

TEST(DiveLog, TheFinishedLogHoldsDeviceHeaderAndSamples) {
    TestDiveModel device;
    device.setFriendlyName("Reef");
    for (const auto type : kKinds) {
        SCOPED_TRACE(kindName(type));
        DiveLog log(device, type);
        // A log becomes valid when it gets its header; samples are not needed for that. Before the
        // first sample there is no last one, so the result is null.
        EXPECT_FALSE(log.isValid());
        EXPECT_EQ(nullptr, log.getLastSample());
        auto header = Vellum::newLogContainer(type);
        header->setString("DateTime", "2024-05-17T09:30:00");
        log.setHeader(header);
        EXPECT_TRUE(log.isValid());
        const auto finished = log.createLog();
        EXPECT_EQ("Reef", finished->getString("Device.name"));
        EXPECT_EQ("0.0.0", finished->getString("Device.version.software"));
        EXPECT_EQ("2024-05-17T09:30:00", finished->getString("header.DateTime"));
        ASSERT_TRUE(finished->hasProperty("Samples"));
        // Samples is written even when nothing was added, so a reader finds an empty array and not
        // a missing member.
        EXPECT_TRUE(finished->getArray("Samples")->empty());
    }
}

// Runs of time-only samples, between made samples and with events at their last time, give
// the log that making each sample gives, whether the log is copied or moved into an array.
TEST(DiveLog, RunsOfTimeOnlySamplesReadAsEachSampleMade) {
    TestDiveModel device;
    for (const auto type : kKinds) {
        SCOPED_TRACE(kindName(type));
        DiveLog runs(device, type);
        DiveLog each(device, type);
        // Adds the same samples both ways: to runs in one call and to each as single containers.
        // first counts in samples, not in seconds, so the time is index times interval: first 4,
        // count 2 and interval 2 give the times 8 and 10.
        auto timeOnly = [&](std::uint32_t first, std::uint32_t count, std::int32_t interval) {
            runs.addTimeOnlySamples(first, count, interval);
            for (std::uint32_t i = first; i < first + count; ++i) {
                auto s = Vellum::newLogContainer(type);
                s->setInt("Time", static_cast<std::int32_t>(i) * interval);
                each.addSample(s);
            }
        };
        auto both = [&](auto step) {
            step(runs);
            step(each);
        };
        // The times are 0, 2 and 4, so the made sample at 6 follows the run directly.
        timeOnly(0, 3, 2);
        both([&](DiveLog& log) { log.addSample(sample(type, 6, 1.5)); });
        timeOnly(4, 2, 2);
        timeOnly(6, 2, 2);  // joins the run before
        // The joined runs cover 8, 10, 12 and 14, so both alarms meet the last time of a run that
        // was never added as a container. They must be filed just as if that sample had been made
        // singly.
        both([&](DiveLog& log) {
            log.addEvent(14, EVENT_TYPE_ALARM, alarm(type, "Ascent Speed"));
            log.addEvent(14, EVENT_TYPE_ALARM, alarm(type, "PO2 High"));
        });
        timeOnly(8, 4, 3);
        // The run before ends at 11 * 3 = 33, so an event at 40 matches no sample and gets its
        // own. The next run then starts behind a sample made by an event.
        both([&](DiveLog& log) { log.addEvent(40, "Bookmark", Vellum::newLogContainer(type)); });
        timeOnly(20, 1, 3);
        // A run of no samples must change nothing.
        timeOnly(30, 0, 3);
        const std::string expected = text(each.createLog());
        EXPECT_EQ(expected, text(runs.createLog()));
        const auto logs = Vellum::newLogArray(type);
        // createLog() came first on the same log, so it must leave the samples in place for
        // moveInto().
        runs.moveInto(*logs, "log");
        ASSERT_EQ(1u, logs->size());
        EXPECT_EQ(expected, text(logs->getContainer(0)));
    }
}

// The names end up in stored logs, as the last check shows with Unknow as the key of an event.
// Correcting a spelling or moving an entry in these tables would change the logs written, so the
// odd forms are pinned here.
TEST(DiveLog, NamesStandAsWritten) {
    EXPECT_STREQ("Unknow", DIVEEVENTTYPES[EVENT_TYPE_UNKNOW]);
    EXPECT_STREQ("Max.Depth", DIVEEVENTNAME[13]);
    EXPECT_STREQ("OLF80%", DIVEEVENTNAME[14]);
    EXPECT_STREQ("OLF100%", DIVEEVENTNAME[15]);
    EXPECT_STREQ("SetPoint", DIVEEVENTNAME[43]);
    EXPECT_STREQ("CCR Trimix", DiveModes[10]);
    EXPECT_STREQ("Below Wet Activation Depth", SNames[3]);

    TestDiveModel device;
    DiveLog log(device, LogContainer::JSON);
    // There is no sample yet, so the event makes the first one itself.
    log.addEvent(5, EVENT_TYPE_UNKNOW, alarm(LogContainer::JSON, "OLF80%"));
    EXPECT_EQ("[{\"Events\":[{\"Unknow\":{\"Type\":\"OLF80%\"}}],\"Time\":5}]", samplesText(log));
}

}  // namespace
