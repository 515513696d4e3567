#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/DateTime.h"
#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/base/DiveLog.h"
#include "legacy/model/containers/LogModelKinds.h"

namespace divetest {

// A CSP dive computer model whose log header is the least the block parser relies on: record
// count, sample interval, state, four alarm flag bytes, date and time, then the record
// configurations. Its log area: start 400, 60000 bytes, in a 64 KiB EEPROM.
class TestDiveModel : public DiveAbs {
public:
    static constexpr std::uint16_t kFixedHeader = 14;

    explicit TestDiveModel(std::shared_ptr<Parley::CspHost> host = nullptr)
        : DiveAbs(std::move(host)) {}

    const configM* GetDeviceConfig() const override {
        static const configM config{"TestDive", 65536, 0, 400, 60000, 0, 0};
        return &config;
    }
    unsigned getEepromSize() override { return 65536; }
    std::string getDeviceFamily() override { return "test"; }
    std::string getClassName() override { return "TestDiveModel"; }

    std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                 DiveLog& log) override {
        if (remaining < kFixedHeader) return 0;
        std::uint8_t raw[kFixedHeader];
        ReadLog(raw, offset, kFixedHeader);
        Date date{static_cast<std::uint16_t>(raw[7] | raw[8] << 8), raw[9], raw[10]};
        TimeHMS time{raw[11], raw[12], raw[13]};
        validateDateTime(date, time);
        std::string text;
        Util::DateTimeToString(text, date, time);
        const std::shared_ptr<Vellum::LogContainer> header =
            Vellum::newLogContainer(log.getContainerType());
        header->setString("DateTime", text);
        header->setInt("SampleInterval", raw[1]);
        if (decorateHeader) decorateHeader(*header, raw[12]);
        log.setHeader(header);
        mRecordCount = raw[0];
        std::uint16_t records = offset;
        AddLogOffset(records, kFixedHeader);
        const std::uint16_t recordBytes =
            ParseRecordConfig(records, static_cast<std::uint16_t>(remaining - kFixedHeader));
        if (recordBytes == 0) return 0;
        mSampleInterval = raw[1];
        SetStartFlags(raw[2], raw + 3, 4, log);
        return static_cast<std::uint16_t>(kFixedHeader + recordBytes);
    }

    // Adds to each header what a test needs of a model's header; given the minute.
    std::function<void(Vellum::LogContainer&, std::uint8_t)> decorateHeader;

    int recordCount() const { return mRecordCount; }
    void setRecordCount(int count) { mRecordCount = count; }
    void setAlarmIds(std::vector<std::int32_t> ids) { mAlarmIds = std::move(ids); }
};

}  // namespace divetest
