#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/DateTime.h"
#include "legacy/device/csp/CspEndDevice.h"
#include "legacy/model/containers/LogContainer.h"

class DiveLog;

namespace Vellum {
class LogArray;
}

// The base of the CSP dive computers: the EEPROM image (read once per object), the log ring in
// it, the walks that visit every log of the ring and the decoding of each log's blocks into a
// DiveLog. A model supplies its configuration, its log-header parser and its EEPROM access.
// Everything runs on the caller's thread. The memory read and the logbook operations of one
// device run one at a time (the walk state and the image are the object's), so a second
// caller waits for the image the first one reads.
class DiveAbs : public CspEndDevice {
public:
    static constexpr std::uint32_t kImageSize = 0x10000;

    // The per-model configuration; each model keeps one static record.
    struct configM {
        const char* name;
        std::uint32_t memorySize;  // what operator= copies of the image
        std::uint16_t third;
        std::uint16_t logAreaStart;  // S: the log area header
        std::uint16_t logAreaSize;   // L: header and ring
        std::uint16_t sixth;
        std::uint16_t seventh;
    };

    // The log area header ("Fart"), decoded from the image.
    struct Fart {
        std::uint16_t last;  // the newest log's link
        std::uint16_t logs;
        std::uint16_t head;
        std::uint16_t tail;  // the oldest log's link
        std::uint16_t check;
    };

    // How one sample value is stored: letter, rate, and flags (bits 0-1 size code, bits 2-6
    // divisor code, bit 7 signed).
    struct ParameterInfoRecord {
        std::uint8_t letter;
        std::uint8_t rate;
        std::uint8_t flags;
    };
    struct StateRecord {
        std::uint8_t state;
        std::uint8_t seconds;
    };
    struct AlarmRecord {
        std::uint8_t id;  // bits 0-6 the code, bit 7 the off flag
        std::uint8_t seconds;
    };

    explicit DiveAbs(std::shared_ptr<Parley::CspHost> host);
    DiveAbs(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host);
    DiveAbs(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache);
    ~DiveAbs() override;

    // Copies the image and the parse state, not the EEPROM cache or the alarm ids.
    virtual DiveAbs& operator=(const DiveAbs& other);
    // The same through the CSP device's slot; the other must be a driver of this family
    // (std::bad_cast otherwise).
    DiveAbs& operator=(const CspEndDevice& other) override;

    virtual const configM* GetDeviceConfig() const = 0;
    virtual std::string GetDeviceSerialNumber() const;
    virtual std::string GetDeviceVersion() const;
    virtual std::uint8_t* GetMemoryPointer();
    virtual void SetVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);
    virtual bool IsCrcOk(const std::uint8_t* data, int length) const;
    virtual std::uint8_t CalcCRC(const std::uint8_t* data, int length) const;
    // Advances a ring offset, wrapping at the ring's end; an offset outside the ring is logged
    // and left as it is.
    virtual void AddLogOffset(std::uint16_t& offset, std::uint16_t count) const;
    virtual bool IsValidLogOffset(std::uint16_t offset) const;
    virtual std::uint16_t CalculateLogSize(std::uint16_t from, std::uint16_t to) const;
    // The log area header when its check value matches.
    virtual std::optional<Fart> GetFart() const;
    // Copies `count` ring bytes from `offset`, wrapping at the ring's end.
    virtual void ReadLog(void* dst, int offset, int count) const;

    // Block 0; returns the bytes it consumed (fixed header and record configurations) or 0.
    // It must set the header, recordCount and sampleInterval, and call ParseRecordConfig and
    // SetStartFlags.
    virtual std::uint16_t ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                         DiveLog& log) = 0;
    virtual void SetStartFlags(std::uint8_t state, const std::uint8_t* alarmFlags, int count,
                               DiveLog& log);
    virtual std::uint16_t ParseRecordConfig(std::uint16_t offset, std::uint16_t remaining);
    virtual std::uint16_t ParseParam(std::uint16_t offset, std::uint16_t remaining, DiveLog& log);
    virtual bool ParseRecord(std::uint16_t offset, const ParameterInfoRecord& record,
                             const std::shared_ptr<Vellum::LogContainer>& sample);
    virtual std::uint16_t ParseState(std::uint16_t offset, std::uint16_t remaining, DiveLog& log);
    virtual void ConvertState(const StateRecord& record, DiveLog& log);
    virtual std::uint16_t ParseAlarm(std::uint16_t offset, std::uint16_t remaining,
                                     DiveLog& log) const;
    virtual void ConvertAlarm(const AlarmRecord& record, DiveLog& log) const;
    virtual std::uint16_t ParseBookmark(std::uint16_t offset, std::uint16_t remaining,
                                        DiveLog& log) const;
    virtual std::uint16_t ParseO2Change(std::uint16_t number, std::uint16_t offset,
                                        std::uint16_t remaining, DiveLog& log) const;
    virtual std::uint16_t ParseGasChange(std::uint16_t offset, std::uint16_t remaining,
                                         DiveLog& log) const;
    virtual std::uint16_t ParseVarSizeBlock(std::uint16_t offset, std::uint16_t remaining) const;
    virtual void SetOldTissuePressures(const std::uint16_t* raw,
                                       const std::shared_ptr<Vellum::LogContainer>& target);

    // Every log of the ring, oldest first, then (after a break in the chain) the ones the
    // reverse walk reaches, newest first. Null when the log area header is bad or the kind
    // does not exist.
    std::shared_ptr<Vellum::LogArray> ParseLogs(Vellum::LogContainer::ContainerType type);
    // Appends up to `count` logs walking back from the link at `offset`.
    void ReverseParseLogs(int count, std::uint16_t offset,
                          const std::shared_ptr<Vellum::LogArray>& logs,
                          Vellum::LogContainer::ContainerType type);
    // The logs as children "log" of `tree`; false when the header is bad.
    bool ParseLogs(boost::property_tree::ptree& tree);
    // Decodes one log body; false drops the log.
    bool ParseLog(std::uint16_t offset, std::uint16_t length, DiveLog& log);

    // A date outside 1980..2100 becomes 1980-01-01, a time past 23:59:59 01:00:00.
    static void validateDateTime(Date& date, TimeHMS& time);

    const std::vector<std::uint8_t>& getEeprom() const { return mEepromCache; }
    // The logbook: a raw dump of the memory, the list of logs newer than an id, one log as a
    // timeline move, and the store of logs not yet in the log library. Each reads the
    // memory at most once per object and decodes all logs again.
    bool initLogbook() override;
    DeviceResult loadLogbook(std::string& out, const ltjson::Json& request) override;
    DeviceResult loadLogEntryToStreams(unsigned id, std::ostream& out,
                                       std::ostream* summaryOut) override;
    // Throws what the file writing throws, after saving the library index.
    DeviceResult loadDevice() override;

    // Replaces the device read: the dump padded with 0xFF to getEepromSize().
    DeviceResult setExtFlash(const std::uint8_t* data, std::uint32_t length) override;
    // Fills the image from the cache, reading the device the first time only.
    DeviceResult loadEeprom();
    // The position of the model's alarm id, or -1.
    int toDeviceAlarm(int id) const;

    // The walk state that a model's log-header decoder sets up for the sample blocks after
    // the header, and the time of the last sample that block decoders place events after.
    void setRecordCount(std::int32_t count) { mRecordCount = count; }
    void setSampleInterval(std::int32_t interval) { mSampleInterval = interval; }
    std::int32_t getSampleTime() const { return mSampleTime; }

protected:
    // The host of a model's catalogue factory: none, with "<className>::create: Invalid
    // protocol, expected CspHost", when it is no CSP host.
    static std::shared_ptr<Parley::CspHost> cspHostFor(
        const std::shared_ptr<Parley::ProtocolHost>& host, const char* className);

    std::uint16_t ringStart() const;  // S + 10
    std::uint32_t ringEnd() const;    // S + L
    // A link {prev, next} of the ring at `offset`.
    void readLink(std::uint16_t offset, std::uint16_t& prev, std::uint16_t& next) const;
    // Decodes the log whose link is at `offset` and appends it when it decodes.
    void appendLog(std::uint16_t offset, std::uint16_t size,
                   const std::shared_ptr<Vellum::LogArray>& logs,
                   Vellum::LogContainer::ContainerType type);

    std::array<std::uint8_t, kImageSize> mMemoryImage{};
    std::array<ParameterInfoRecord, 32> mParameterRecords{};
    std::string mSerialNumber;
    std::uint8_t mVersion[3] = {0, 0, 0};
    std::int32_t mRecordCount = 0;
    std::int32_t mSampleTime = 0;
    std::int32_t mSampleInterval = 0;
    std::int32_t mLastState = 0;
    std::vector<std::int32_t> mAlarmIds;
    std::vector<std::uint8_t> mEepromCache;
    // Samples a walk may still decode; -1 outside a walk.
    std::int64_t mSampleBudget = -1;
    // Held by the memory read, the walks' callers and the dump replacement.
    mutable std::recursive_mutex mWalkLock;
};
