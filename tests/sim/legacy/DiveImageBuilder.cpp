/*
 * Assembles a memory image in which dive logs form a linked ring behind a ten-byte area header.
 * addLog only stores a body and computes its link; image() lays out the bytes afterwards, so links
 * and header values changed in between show up in the result. The static functions need no builder
 * object: they make the blocks that a test joins with concat and passes to addLog.
 */
#include "DiveImageBuilder.h"

#include <fstream>
#include <stdexcept>

namespace legacysim {

namespace {

// Overwrites in place, low byte first, without a bounds check: at + 1 must lie inside the bytes.
void putWord(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void appendWord(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Leading bytes, then the rest; sized once.
Bytes block(std::initializer_list<std::uint8_t> head, const Bytes& tail = Bytes()) {
    Bytes bytes;
    bytes.reserve(head.size() + tail.size() + 2);
    for (std::uint8_t b : head) bytes.push_back(b);
    for (std::uint8_t b : tail) bytes.push_back(b);
    return bytes;
}

}  // namespace

// ringStart() reads mStart while mNext is being initialised, so mStart must stay declared before
// mNext. A size of 10 would leave an empty ring, on which the loop in advance could not end.
DiveImageBuilder::DiveImageBuilder(std::uint32_t imageSize, std::uint16_t start, std::uint16_t size)
    : mImageSize(imageSize), mStart(start), mSize(size), mNext(ringStart()) {
    if (size <= 10 || std::uint32_t{start} + size > imageSize)
        throw std::invalid_argument("log area outside the image");
}

std::uint16_t DiveImageBuilder::advance(std::uint32_t offset, std::uint32_t count) const {
    // With the default area the ring runs from 410 up to, not including, 60400, so 5 bytes on from
    // 60398 is 60403 - 60400 + 410 = 413. The loop also handles counts longer than the ring.
    std::uint32_t at = offset + count;
    while (at >= ringEnd()) at = at - ringEnd() + ringStart();
    return static_cast<std::uint16_t>(at);
}

void DiveImageBuilder::placeNext(std::uint16_t offset) { mNext = offset; }

std::size_t DiveImageBuilder::addLog(const Bytes& body) {
    const std::uint16_t prev = mLinks.empty() ? 0 : mLinks.back().offset;
    // The 4 stands for the two link words before the body: a 20-byte body placed at 410 gives next
    // = 434. Both links are fixed here, so later edits through links() do not carry over to the
    // neighbours.
    const std::uint16_t next = advance(mNext, 4 + static_cast<std::uint32_t>(body.size()));
    mLinks.push_back(Link{mNext, prev, next});
    mBodies.push_back(body);
    mNext = next;
    return mLinks.size() - 1;
}

Bytes DiveImageBuilder::image() const {
    Bytes bytes(mImageSize, 0xFF);
    for (std::size_t i = 0; i < mLinks.size(); ++i) {
        Bytes log;
        appendWord(log, mLinks[i].prev);
        appendWord(log, mLinks[i].next);
        log.insert(log.end(), mBodies[i].begin(), mBodies[i].end());
        std::uint32_t at = mLinks[i].offset;
        // Wrapping after each byte lets a log split anywhere at the ring's end, even inside its
        // link words. Where logs overlap, the later one wins.
        for (std::uint8_t b : log) {
            bytes[at] = b;
            at = advance(at, 1);
        }
    }
    // -1 means not set, which keeps 0 usable as a forced value. Head has no setter; it follows the
    // next link of the newest log.
    const std::uint16_t last = mLast >= 0 ? static_cast<std::uint16_t>(mLast)
                                          : (mLinks.empty() ? 0 : mLinks.back().offset);
    const std::uint16_t head = mLinks.empty() ? ringStart() : mLinks.back().next;
    const std::uint16_t tail = mTail >= 0 ? static_cast<std::uint16_t>(mTail)
                                          : (mLinks.empty() ? 0 : mLinks.front().offset);
    const std::uint16_t logs =
        mLogs >= 0 ? static_cast<std::uint16_t>(mLogs) : static_cast<std::uint16_t>(mLinks.size());
    putWord(bytes, mStart, last);
    putWord(bytes, mStart + 2u, logs);
    putWord(bytes, mStart + 4u, head);
    putWord(bytes, mStart + 6u, tail);
    // The check adds each header byte and its own image offset.
    std::uint32_t check = 0;
    // Must come after the four header words are in place. With the area at 400 the offsets alone
    // add 400 + ... + 407 = 3228, and only the low 16 bits are stored.
    for (std::uint32_t i = 0; i < 8; ++i) check += bytes[mStart + i] + (mPlainSum ? 0 : mStart + i);
    putWord(bytes, mStart + 8u, static_cast<std::uint16_t>(check));
    return bytes;
}

void DiveImageBuilder::writeFile(const std::string& path) const { writeFile(path, image()); }

void DiveImageBuilder::writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // One test covers a failed open too, since a stream that did not open fails the write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes DiveImageBuilder::testHeader(const TestHeader& header) {
    // The leading 0 is the block id, which kTestHeaderSize does not count. The record count is
    // written as given, even when it differs from the records.
    Bytes bytes = {0, header.recordCount, header.interval, header.state};
    bytes.insert(bytes.end(), header.alarmFlags, header.alarmFlags + 4);
    appendWord(bytes, header.year);
    bytes.insert(bytes.end(),
                 {header.month, header.day, header.hour, header.minute, header.second});
    bytes.insert(bytes.end(), header.records.begin(), header.records.end());
    return bytes;
}

Bytes DiveImageBuilder::record(char letter, std::uint8_t rate, std::uint8_t sizeCode,
                               std::uint8_t divisor, bool isSigned) {
    // Size code in bits 0 and 1, divisor in bits 2 to 6, sign in bit 7: size code 1, divisor 3,
    // signed gives 0x8D.
    const auto flags =
        static_cast<std::uint8_t>((sizeCode & 3) | (divisor & 0x1F) << 2 | (isSigned ? 0x80 : 0));
    return {static_cast<std::uint8_t>(letter), rate, flags};
}

Bytes DiveImageBuilder::samples(std::uint16_t first, std::uint16_t count, const Bytes& values) {
    // The count is not checked against the values, so a test can announce more samples than
    // follow.
    return block({1, static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(first >> 8),
                  static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)},
                 values);
}

Bytes DiveImageBuilder::state(std::uint8_t bits, std::uint8_t seconds) {
    return {2, bits, seconds};
}

Bytes DiveImageBuilder::alarm(std::uint8_t id, std::uint8_t seconds) { return {3, id, seconds}; }

Bytes DiveImageBuilder::bookmark(std::uint8_t seconds, std::uint16_t heading) {
    return block({4, 0, seconds, static_cast<std::uint8_t>(heading),
                  static_cast<std::uint8_t>(heading >> 8)});
}

Bytes DiveImageBuilder::o2Change(std::uint8_t seconds) { return {5, 0, seconds}; }

Bytes DiveImageBuilder::gasChange(std::uint8_t index, std::uint8_t seconds) {
    return {6, index, 0, 0, seconds};
}

Bytes DiveImageBuilder::varSize(const Bytes& skipped, std::uint8_t seconds) {
    // The length byte covers the skipped bytes but not the seconds, and is right only up to 255 of
    // them.
    return block({7, static_cast<std::uint8_t>(skipped.size()), seconds}, skipped);
}

Bytes DiveImageBuilder::concat(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

}  // namespace legacysim
