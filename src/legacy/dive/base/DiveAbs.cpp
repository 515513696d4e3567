/*
 * Gives access to the dive log inside a CSP device's EEPROM image. loadEeprom must fill the image
 * first, from the cache or else from the device; setExtFlash can supply that cache instead.
 * GetFart then checks the header at the start of the log area, and ReadLog and readLink follow
 * offsets through the ring behind it, whose bounds come from the model's GetDeviceConfig. The walk
 * lock covers the cache and the filling of the image, while GetFart and ReadLog take no lock
 * themselves.
 */
#include "legacy/dive/base/DiveAbs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/common/DebugLog.h"
#include "legacy/parley/protocols/CspHost.h"

DiveAbs::DiveAbs(std::shared_ptr<Parley::CspHost> host)
    : CspEndDevice(std::move(host), false), mSerialNumber("xxxxxxxx") {}

DiveAbs::DiveAbs(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host)
    : CspEndDevice(info, std::move(host)) {}

DiveAbs::DiveAbs(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache)
    : CspEndDevice(std::move(host), cache) {}

DiveAbs::~DiveAbs() = default;

DiveAbs& DiveAbs::operator=(const DiveAbs& other) {
    if (this == &other) return *this;
    // Image bytes past the source's memorySize keep their old content. The EEPROM cache is not
    // copied, so a later loadEeprom here fills the image from this object's own cache or device.
    const std::uint32_t size = std::min(other.GetDeviceConfig()->memorySize, kImageSize);
    std::copy_n(other.mMemoryImage.begin(), size, mMemoryImage.begin());
    mParameterRecords = other.mParameterRecords;
    mSerialNumber = other.mSerialNumber;
    std::copy_n(other.mVersion, 3, mVersion);
    mRecordCount = other.mRecordCount;
    mSampleTime = other.mSampleTime;
    mSampleInterval = other.mSampleInterval;
    mLastState = other.mLastState;
    return *this;
}

DiveAbs& DiveAbs::operator=(const CspEndDevice& other) {
    return *this = dynamic_cast<const DiveAbs&>(other);
}

std::string DiveAbs::GetDeviceSerialNumber() const { return mSerialNumber; }

std::string DiveAbs::GetDeviceVersion() const {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d", mVersion[0], mVersion[1], mVersion[2]);
    return text;
}

std::uint8_t* DiveAbs::GetMemoryPointer() { return mMemoryImage.data(); }

void DiveAbs::SetVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    mVersion[0] = major;
    mVersion[1] = minor;
    mVersion[2] = patch;
}

// An XOR of all bytes, seeded with the low byte of the length. For the bytes 1, 2, 3 it runs
// 3^1=2, 2^2=0, 0^3=3 and returns 3.
std::uint8_t DiveAbs::CalcCRC(const std::uint8_t* data, int length) const {
    std::uint8_t crc = static_cast<std::uint8_t>(length);
    for (int i = 0; i < length; ++i) crc ^= data[i];
    return crc;
}

// The check byte directly follows the data, so length + 1 bytes must be readable. A negative
// length is compared with the first byte.
bool DiveAbs::IsCrcOk(const std::uint8_t* data, int length) const {
    return CalcCRC(data, length) == data[length < 0 ? 0 : length];
}

// The first ten bytes of the log area are the five header words GetFart reads; ring data begins
// after them.
std::uint16_t DiveAbs::ringStart() const {
    return static_cast<std::uint16_t>(GetDeviceConfig()->logAreaStart + 10);
}

// The end is exclusive and kept in 32 bits, because an area reaching the top of a 64 KB image ends
// at 65536, which 16 bits can't hold.
std::uint32_t DiveAbs::ringEnd() const {
    const configM* config = GetDeviceConfig();
    return std::uint32_t{config->logAreaStart} + config->logAreaSize;
}

// An offset outside the ring is left unchanged. With logAreaStart 100 and logAreaSize 50 the ring
// is 110 to 149, so 145 plus 10 gives 155 - 150 + 110 = 115. It wraps once, so count must not
// exceed the ring's length.
void DiveAbs::AddLogOffset(std::uint16_t& offset, std::uint16_t count) const {
    if (!IsValidLogOffset(offset)) return;
    const std::uint32_t next = std::uint32_t{offset} + count;
    if (next < ringEnd()) {
        offset = static_cast<std::uint16_t>(next);
        return;
    }
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Log end -> start");
    offset = static_cast<std::uint16_t>(next - ringEnd() + ringStart());
}

bool DiveAbs::IsValidLogOffset(std::uint16_t offset) const {
    if (offset >= ringStart() && offset < ringEnd()) return true;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Invalid log offset %d <= %d < %d",
                 static_cast<int>(ringStart()), static_cast<int>(offset),
                 static_cast<int>(ringEnd()));
    return false;
}

// Distance going forward from one offset to the other, across the wrap if needed. In a ring from
// 110 to 149, 145 to 115 is 115 - 145 + 40 = 10. Equal offsets give 0, so a full ring can't be
// told from an empty one.
std::uint16_t DiveAbs::CalculateLogSize(std::uint16_t from, std::uint16_t to) const {
    if (to >= from) return static_cast<std::uint16_t>(to - from);
    return static_cast<std::uint16_t>(to - from + (GetDeviceConfig()->logAreaSize - 10));
}

// The words are stored low byte first. The fields are logged before the check, so the log also
// shows the values of a rejected header; callers must handle the empty result.
std::optional<DiveAbs::Fart> DiveAbs::GetFart() const {
    const std::uint32_t start = GetDeviceConfig()->logAreaStart;
    auto word = [this, start](std::uint32_t at) {
        return static_cast<std::uint16_t>(mMemoryImage[(start + at) % kImageSize] |
                                          mMemoryImage[(start + at + 1) % kImageSize] << 8);
    };
    const Fart fart{word(0), word(2), word(4), word(6), word(8)};
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Fart Last: %u", unsigned{fart.last});
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Fart Logs: %u", unsigned{fart.logs});
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Fart Head: %u", unsigned{fart.head});
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Fart Tail: %u", unsigned{fart.tail});
    // Each byte counts with its own image offset, so a header moved elsewhere does not match.
    std::uint32_t sum = 0;
    // With logAreaStart 100, eight zero bytes sum to 8 * 100 + 28 = 828, so a header of nothing
    // but zeros does not pass. The low 16 bits are compared.
    for (std::uint32_t i = 0; i < 8; ++i) sum += mMemoryImage[(start + i) % kImageSize] + start + i;
    const auto check = static_cast<std::uint16_t>(sum);
    if (check == fart.check) return fart;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Fart CRC failed %04x/%04x", unsigned{check},
                 unsigned{fart.check});
    return std::nullopt;
}

// Copies byte by byte so that a read can cross the ring's end, going on at ringStart and skipping
// the header. In a ring from 110 to 149, four bytes from 148 come from 148, 149, 110 and 111. dst
// must have room for count bytes.
void DiveAbs::ReadLog(void* dst, int offset, int count) const {
    auto* out = static_cast<std::uint8_t*>(dst);
    const std::uint32_t end = ringEnd();
    // The image index is taken as 16 bits, so no offset reads outside the image.
    auto at = static_cast<std::uint32_t>(offset) & 0xFFFF;
    for (int i = 0; i < count; ++i) {
        out[i] = mMemoryImage[at & 0xFFFF];
        at = at + 1 >= end ? ringStart() : at + 1;
    }
}

void DiveAbs::readLink(std::uint16_t offset, std::uint16_t& prev, std::uint16_t& next) const {
    std::uint8_t link[4];
    // Read through ReadLog because the four link bytes may themselves straddle the end of the
    // ring.
    ReadLog(link, offset, 4);
    prev = static_cast<std::uint16_t>(link[0] | link[1] << 8);
    next = static_cast<std::uint16_t>(link[2] | link[3] << 8);
}

// Later loadEeprom calls take these bytes instead of reading the device; the image itself doesn't
// change until then. Whatever the data doesn't cover is filled with 0xFF.
DeviceResult DiveAbs::setExtFlash(const std::uint8_t* data, std::uint32_t length) {
    const std::uint32_t size = getEepromSize();
    if (length > size) return DEVICE_RESULT_ERROR;
    // Held through the device read as well, so a second caller waits and then finds the cache
    // filled.
    const std::lock_guard<std::recursive_mutex> walk(mWalkLock);
    mEepromCache.assign(size, 0xFF);
    if (length > 0) std::memcpy(mEepromCache.data(), data, length);
    return DEVICE_RESULT_OK;
}

DeviceResult DiveAbs::loadEeprom() {
    const std::uint32_t size = std::min(getEepromSize(), kImageSize);
    const std::lock_guard<std::recursive_mutex> walk(mWalkLock);
    // A filled cache is used as it is, so later changes on the device don't show up here.
    if (!mEepromCache.empty()) {
        std::copy_n(mEepromCache.begin(), std::min<std::size_t>(size, mEepromCache.size()),
                    mMemoryImage.begin());
        return DEVICE_RESULT_OK;
    }
    const auto started = std::chrono::steady_clock::now();
    // Read beside the cache: it is either empty or whole, never the 0xFF of a read under way.
    std::vector<std::uint8_t> read(size, 0xFF);
    const DeviceResult result = readEeprom(0, read.data(), size);
    // A failed read leaves both cache and image untouched, and the next call tries the device
    // again.
    if (result != DEVICE_RESULT_OK) return result;
    mEepromCache = std::move(read);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "%s EEPROM loaded in %.1f s",
                 getName().c_str(), static_cast<double>(elapsed.count()) / 1e9);
    std::copy_n(mEepromCache.begin(), size, mMemoryImage.begin());
    return DEVICE_RESULT_OK;
}

// The device's number for an alarm is its position in mAlarmIds; the first match counts, and an
// unknown id gives -1.
int DiveAbs::toDeviceAlarm(int id) const {
    const auto found = std::find(mAlarmIds.begin(), mAlarmIds.end(), id);
    return found == mAlarmIds.end() ? -1 : static_cast<int>(found - mAlarmIds.begin());
}

// Date and time are judged separately, so a bad time doesn't discard a good date. The bad one is
// replaced as a whole: hour 24 turns 24:10:05 into 01:00:00.
void DiveAbs::validateDateTime(Date& date, TimeHMS& time) {
    if (date.year < 1980 || date.year > 2100 || date.month < 1 || date.month > 12 || date.day < 1 ||
        date.day > 31) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DiveAbs: invalid date %04d-%02d-%02d",
                     date.year, date.month, date.day);
        date = Date{1980, 1, 1};
    }
    if (time.hour > 23 || time.minute > 59 || time.second > 59) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "DiveAbs: invalid time %02d:%02d:%02d",
                     time.hour, time.minute, time.second);
        time = TimeHMS{1, 0, 0};
    }
}

// Returns null when the host is of another protocol, so the caller must check before building a
// device. className serves the log message alone.
std::shared_ptr<Parley::CspHost> DiveAbs::cspHostFor(
    const std::shared_ptr<Parley::ProtocolHost>& host, const char* className) {
    auto csp = std::dynamic_pointer_cast<Parley::CspHost>(host);
    if (!csp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "%s::create: Invalid protocol, expected CspHost", className);
    }
    return csp;
}
