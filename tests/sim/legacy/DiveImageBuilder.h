#pragma once

#include "SimFraming.h"

#include <cstdint>
#include <string>
#include <vector>

namespace legacysim {

// EEPROM images of CSP dive computers, written from the log area's byte layout: the area
// header at S (Last, Logs, Head, Tail and their check), the ring of linked logs from S + 10 to
// S + L (a log may wrap at its end), and the blocks of a log body. Anything can be spoiled
// before the image is taken, to build broken rings.
class DiveImageBuilder {
public:
    // The link of one log: where it is, the older log's link, the end of this log.
    struct Link {
        std::uint16_t offset;
        std::uint16_t prev;
        std::uint16_t next;
    };
    // The log header of the test model: the least a model's header holds. Bytes: record
    // count, sample interval (s), state, four alarm flag bytes, year (u16), month, day, hour,
    // minute, second, then the record configurations (3 bytes each).
    struct TestHeader {
        std::uint8_t recordCount = 0;
        std::uint8_t interval = 10;
        std::uint8_t state = 0;
        std::uint8_t alarmFlags[4] = {0, 0, 0, 0};
        std::uint16_t year = 2024;
        std::uint8_t month = 5;
        std::uint8_t day = 17;
        std::uint8_t hour = 9;
        std::uint8_t minute = 30;
        std::uint8_t second = 0;
        Bytes records;
    };
    static constexpr std::size_t kTestHeaderSize = 14;

    explicit DiveImageBuilder(std::uint32_t imageSize = 0x10000, std::uint16_t start = 400,
                              std::uint16_t size = 60000);

    std::uint16_t ringStart() const { return static_cast<std::uint16_t>(mStart + 10); }
    std::uint32_t ringEnd() const { return std::uint32_t{mStart} + mSize; }
    std::uint32_t capacity() const { return mSize - 10u; }

    // The next log starts here (ring offset) instead of right after the previous one.
    void placeNext(std::uint16_t offset);
    // Appends a log with this body after the previous one and links it; its index.
    std::size_t addLog(const Bytes& body);
    std::vector<Link>& links() { return mLinks; }
    // The header fields follow the links unless set here.
    void setLast(std::uint16_t value) { mLast = value; }
    void setLogs(std::uint16_t value) { mLogs = value; }
    void setTail(std::uint16_t value) { mTail = value; }
    // The check as a plain byte sum, without each byte's offset.
    void usePlainByteSum() { mPlainSum = true; }

    // The finished image.
    Bytes image() const;
    // Writes the image to a file.
    void writeFile(const std::string& path) const;
    static void writeFile(const std::string& path, const Bytes& bytes);

    // Blocks of a log body: the id, then the block's bytes.
    static Bytes testHeader(const TestHeader& header);
    // A record configuration: letter, rate, size code, divisor code, signed.
    static Bytes record(char letter, std::uint8_t rate, std::uint8_t sizeCode, std::uint8_t divisor,
                        bool isSigned);
    static Bytes samples(std::uint16_t first, std::uint16_t count, const Bytes& values);
    static Bytes state(std::uint8_t bits, std::uint8_t seconds);
    static Bytes alarm(std::uint8_t id, std::uint8_t seconds);
    static Bytes bookmark(std::uint8_t seconds, std::uint16_t heading);
    static Bytes o2Change(std::uint8_t seconds);
    static Bytes gasChange(std::uint8_t index, std::uint8_t seconds);
    static Bytes varSize(const Bytes& skipped, std::uint8_t seconds);
    static Bytes concat(std::initializer_list<Bytes> parts);

private:
    std::uint16_t advance(std::uint32_t offset, std::uint32_t count) const;

    std::uint32_t mImageSize;
    std::uint16_t mStart;
    std::uint16_t mSize;
    std::uint16_t mNext;
    std::vector<Link> mLinks;
    std::vector<Bytes> mBodies;
    int mLast = -1;
    int mLogs = -1;
    int mTail = -1;
    bool mPlainSum = false;
};

}  // namespace legacysim
