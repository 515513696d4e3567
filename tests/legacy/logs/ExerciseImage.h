#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "ExerciseRecords.h"
#include "PMemTestSupport.h"

namespace testsupport {

// A watch's exercise memory as the watch base reads it: 3,750,000 bytes, the logger header at
// 1,000,000, a 2,750,000-byte region.
constexpr std::uint32_t kImageSize = 3750000;
constexpr std::uint32_t kHeaderAddress = 1000000;
constexpr std::uint32_t kRegionSize = 2750000;

// The log definition of the image's exercises: header layout 2.1, periodic Time, HR,
// Altitude, SeaLevelPressure; shot and catch marks with their locations; distance sources.
inline boost::property_tree::ptree imageDefinition() {
    boost::property_tree::ptree d;
    d.put("<xmlattr>.version", "2.1");
    boost::property_tree::ptree periodic;
    periodic.add_child("sample", sampleDefinition(1, "Time", "uint32", {{"unit", "ms"}}));
    periodic.add_child("sample", sampleDefinition(2, "HR", "uint8", {{"unit", "bpm"}}));
    periodic.add_child("sample", sampleDefinition(3, "Altitude", "int16", {{"unit", "m"}}));
    periodic.add_child("sample", sampleDefinition(4, "SeaLevelPressure", "uint16",
                                                  {{"unit", "hpa"}, {"scale", "0.1"}}));
    d.add_child("training.periodic", periodic);
    boost::property_tree::ptree episodic;
    boost::property_tree::ptree coordinate;
    coordinate.put("type", "int32");
    coordinate.put("value.scale", "0.0000001");
    coordinate.put("value.unit", "degrees");
    for (unsigned id : {32u, 33u}) {
        boost::property_tree::ptree mark =
            sampleDefinition(id, id == 32 ? "Shot" : "Catch", "buffer");
        mark.add_child("location.latitude", coordinate);
        mark.add_child("location.longitude", coordinate);
        episodic.add_child("sample", mark);
    }
    d.add_child("training.episodic", episodic);
    const char* sources[] = {"Bikecuff", "Footcuff", "Gps", "Wrist"};
    for (unsigned id = 0; id < 4; ++id) {
        boost::property_tree::ptree source;
        source.put("id", id);
        source.put("name", sources[id]);
        d.add_child("distancesources.source", source);
    }
    return d;
}

// The records of one exercise starting at hh:mm on 2016-05-`day`; `variant` 0..2 picks
// which record kinds it holds, so that the three exercises together hold them all.
inline std::vector<Bytes> exerciseRecords(std::uint8_t day, std::uint8_t hour, int variant) {
    std::vector<Bytes> out;
    out.push_back(descriptorBlock({{1, 0, 4}, {2, 4, 1}, {3, 5, 2}, {4, 7, 2}}));
    Bytes header(180, 0);
    putAt(header, 0, 2016, 2);
    header[2] = 5;
    header[3] = day;
    header[4] = hour;
    header[5] = 30;
    putAt(header, 12, 6000, 4);                           // Duration, tenths
    putAt(header, 32, 350, 2);                            // Speed.Max
    header[39] = 171;                                     // HR.Max
    header[38] = 140;                                     // HR.Avg
    header[106] = 90;                                     // HR.Min
    putAt(header, 140, 45000, 4);                         // HR.MaxTime
    putAt(header, 144, 3000, 4);                          // HR.MinTime
    putAt(header, 128, 22500, 4);                         // Speed.MaxTime
    putAt(header, 34, 140, 2);                            // Altitude.Max
    putAt(header, 132, 45000, 4);                         // Altitude.MaxTime
    putAt(header, 36, 120, 2);                            // Altitude.Min
    putAt(header, 136, 0, 4);                             // Altitude.MinTime
    putAt(header, 108, 250, 2);                           // Temperature.Max, tenths
    putAt(header, 148, 20000, 4);                         // Temperature.MaxTime
    putAt(header, 110, 200, 2);                           // Temperature.Min
    putAt(header, 152, 60000, 4);                         // Temperature.MinTime
    header[122] = 90;                                     // Cadence.Max
    putAt(header, 156, 10000, 4);                         // Cadence.MaxTime
    header[41] = static_cast<std::uint8_t>(3 + variant);  // ActivityType
    header[170] = 95;                                     // BatteryChargeAtStart
    header[171] = 80;                                     // BatteryCharge
    out.push_back(headerBlock(header));
    const auto periodicAt = [&](std::uint32_t ms, std::uint8_t hr, std::int16_t altitude) {
        Bytes fields;
        putLE(fields, ms, 4);
        fields.push_back(hr);
        putLE(fields, static_cast<std::uint16_t>(altitude), 2);
        putLE(fields, 10132, 2);
        out.push_back(periodicBlock(fields));
    };
    periodicAt(0, 100, 120);
    // The watch's clock was 5 s ahead of GPS time; UTC two hours behind local time.
    {
        Bytes reference;
        putLE(reference, 2016, 2);
        reference.insert(reference.end(), {5, day, hour, 30, 5});
        putLE(reference, 2016, 2);
        reference.insert(reference.end(), {5, day, static_cast<std::uint8_t>(hour - 2), 30, 0});
        out.push_back(episodicBlock(0, 12, reference));
    }
    out.push_back(episodicBlock(0, 28, {1, 6, 38, 0, 0xE0, 7, 12, 31, 23, 59, 0, 0}));
    out.push_back(episodicBlock(500, 26, {static_cast<std::uint8_t>(variant == 0 ? 16 : 64)}));
    out.push_back(episodicBlock(600, 8, {static_cast<std::uint8_t>(variant)}));
    Bytes ibi;
    for (std::uint16_t v : {1000, 1000, 999, 1000, 1000, 1001}) putLE(ibi, v, 2);
    out.push_back(episodicBlock(800, 6, ibi));
    periodicAt(10000, 120, 125);
    out.push_back(episodicBlock(200, 13, {1, 0x0A, 0x00, 0xF6, 0xFF}));
    periodicAt(20000, 150, 130);
    Bytes lap(26, 0);
    lap[0] = 1;  // manual
    putAt(lap, 1, 2016, 2);
    lap[3] = 5;
    lap[4] = day;
    lap[5] = hour;
    lap[6] = 30;
    lap[7] = 21;
    out.push_back(episodicBlock(500, 9, lap));
    if (variant == 0) {
        Bytes interval;
        putFloat(interval, 120.0f);
        putFloat(interval, 150.0f);
        putLE(interval, 0, 4);
        putLE(interval, 0, 2);   // duration value type
        putLE(interval, 1, 2);   // interval
        putLE(interval, 0, 2);   // target HR
        putLE(interval, 11, 2);  // duration time
        putLE(interval, 0, 2);
        const std::string text = "Tempo";
        interval.insert(interval.end(), text.begin(), text.end());
        interval.resize(82, 0);
        out.push_back(episodicBlock(700, 30, interval));
    } else if (variant == 1) {
        Bytes performance(16, 0);
        putAt(performance, 0, 65536 * 12, 4);
        performance[13] = 5;
        out.push_back(episodicBlock(700, 31, performance));
        Bytes activity;
        putLE(activity, 5, 2);
        putLE(activity, 0, 4);
        out.push_back(episodicBlock(900, 24, activity));
    } else {
        Bytes shot;
        putLE(shot, static_cast<std::uint32_t>(605000000), 4);
        putLE(shot, static_cast<std::uint32_t>(242500000), 4);
        out.push_back(episodicBlock(700, 32, shot));
        Bytes catchMark;
        putLE(catchMark, 3, 2);
        putLE(catchMark, 2, 2);
        putLE(catchMark, 0, 4);
        catchMark.insert(catchMark.end(), shot.begin(), shot.end());
        out.push_back(episodicBlock(900, 33, catchMark));
    }
    periodicAt(45000, 171, 140);
    // A lap pressed with the stop: the lap filter drops it.
    out.push_back(episodicBlock(0, 9, lap));
    Bytes stop(26, 0);
    stop[0] = 30;
    putAt(stop, 8, 100, 4);  // 10 s pause
    out.push_back(episodicBlock(1000, 9, stop));
    periodicAt(60000, 110, 135);
    return out;
}

// An image of three exercises written by the logger over an older one that filled the
// region, so that the ring has wrapped once and the first exercise crosses the ring's end.
// `exercises` more than 3 writes further ones after them (20 for the benchmark).
inline std::vector<std::uint8_t> exerciseImage(int exercises = 3, bool closeLast = true) {
    WritableMemory memory(kImageSize);
    LoggerRegion region(kHeaderAddress, kRegionSize - PMEM_LOGGER_HEADER_SIZE);
    PMemLogger& logger = region.logger;
    PMemLogger_Reset(&logger);
    // The older exercise: large records up to a little before the ring's end.
    PMemLogger_OpenNewSlice(&logger);
    const std::uint32_t areaEnd = logger.areaStart + logger.areaSize;
    const Bytes filler(60000, 0xEE);
    while (areaEnd - PMemLogger_WriteAddress(&logger) > 60000 + 400)
        PMemLogger_PushFront(&logger, filler.data(), 60000);
    const std::uint32_t rest = areaEnd - PMemLogger_WriteAddress(&logger) - 400;
    if (rest > 0) PMemLogger_PushFront(&logger, filler.data(), static_cast<std::uint16_t>(rest));
    PMemLogger_CloseNewSlice(&logger);
    for (int i = 0; i < exercises; ++i) {
        PMemLogger_OpenNewSlice(&logger);
        for (const Bytes& record : exerciseRecords(static_cast<std::uint8_t>(1 + i % 28),
                                                   static_cast<std::uint8_t>(8 + i % 12), i % 3))
            PMemLogger_PushFront(&logger, record.data(), static_cast<std::uint16_t>(record.size()));
        if (closeLast || i + 1 < exercises)
            PMemLogger_CloseNewSlice(&logger);
        else
            PMemLogger_Flush(&logger);
    }
    return memory.bytes;
}

}  // namespace testsupport
