#pragma once

#include <array>
#include <cstdint>

#include "legacy/dive/model/DiveParameter.h"
#include "legacy/dive/model/DiveRecords.h"
#include "legacy/dive/model/DiveTime.h"
#include "legacy/dive/model/RecordList.h"

namespace Kelvor {

// One decoded dive profile: its header, three sampled series (only the depth is filled) and
// the record lists.
class DiveProfile {
public:
    // One gas or diluent as the computer stores it.
    struct Mixture {
        std::int32_t state = 0;    // index into the model's mixture state names
        std::int32_t oxygen = 21;  // per cent
        std::int32_t helium = 0;   // per cent
        std::int32_t po2 = 14;     // tenths of a bar
        std::int32_t reserved = 0;
    };

    // Entries 0 to 7 the breathing gases, 8 to 10 a rebreather's diluents.
    struct MixtureSet {
        static constexpr unsigned kCount = 11;
        static constexpr unsigned kFirstDiluent = 8;
        std::array<Mixture, kCount> mixtures{};
    };

    struct ProfileHeader {
        std::int32_t profileDuration = 0;  // seconds
        std::int32_t maxDepth = 0;         // centimetres
        std::int32_t diveTime = 0;         // seconds
        DiveTime startTime;
        std::int32_t sampleInterval = 0;  // seconds
        std::int32_t diveMode = 0;
        std::int32_t diveNumber = 0;
        std::int64_t surfaceTime = 0;  // seconds
        std::int32_t conservatism = 0;
        std::int32_t altitude = 0;
        MixtureSet mixtures;
        std::int32_t startPressure = 0;  // bar
        std::int32_t oxygen = 0;         // per cent
        std::int32_t oxygen2 = 0;
        std::int32_t startTemperature = 0;  // degrees Celsius
        std::int32_t maxDepthTemperature = 0;
        std::int32_t endTemperature = 0;
        std::int32_t endPressure = 0;  // bar
        std::int32_t maxOlf = 0;       // per cent
    };

    struct StateRecord {
        std::int32_t state = 0;
        std::int32_t time = 0;  // seconds
    };

    struct AlarmRecord {
        std::int32_t type = 0;  // the driver's alarm code
        std::int32_t time = 0;  // seconds
    };

    using StateRecordList = RecordList<StateRecord>;
    using GasRecordList = RecordList<GasRecord>;
    using AlarmRecordList = RecordList<AlarmRecord>;
    using BookMarkList = RecordList<BookMarkRecord>;
    using DeviceDataList = RecordList<DeviceData>;

    DiveProfile(double depthFactor, double factor2, double factor3);

    ProfileHeader header;
    DiveParameter depth;
    DiveParameter parameter2;
    DiveParameter parameter3;
    StateRecordList stateRecords;
    GasRecordList gasRecords;
    AlarmRecordList alarmRecords;
    BookMarkList bookMarks;
    DeviceDataList deviceDataRecords;
};

}  // namespace Kelvor
