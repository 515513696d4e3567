/*
 * Converts between a list of apps in JSON and one binary area: a checked header, a table of
 * offsets, then the app records. The model name selects one of two layouts. In the short one a
 * record is the binary followed by a check byte; in the other a 32-byte item header with activity,
 * check and name precedes the binary. The table has one entry more than there are apps, so each
 * record ends where the next entry points.
 */
#include "legacy/binaryarea/AppsAreaConverter.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "core/common/DebugLog.h"
#include "legacy/binaryarea/BinaryAreaKeys.h"
#include "legacy/binaryarea/LittleEndian.h"
#include "legacy/model/base/Utf8Text.h"

namespace Vellum {

namespace {

constexpr unsigned long kHeaderSize = 3;
// What two 0xFF bytes read as; this also caps the count at 65,534.
constexpr uint16_t kErasedCount = 0xFFFF;
// One in-use byte, the activity, the check, and 29 bytes of name.
constexpr unsigned long kItemHeaderSize = 32;
constexpr size_t kNameOffset = 3;
constexpr size_t kNameSize = 29;

bool isShortHeaderModel(const std::string& model) {
    return model == "Wren" || model == "Grebe" || model == "Siskin" || model == "Linnet";
}

// The longer header has a fourth byte that the writer leaves at its zero fill.
unsigned long tableOffset(bool shortHeader) { return shortHeader ? 3 : 4; }

// Header and offset table together: N + 1 entries after the header.
unsigned long dataOffset(bool shortHeader, uint16_t count) {
    return tableOffset(shortHeader) + 4ul * count + 4;
}

// Folds both count bytes with a constant: 0x0102 gives 2 ^ 1 ^ 2 = 1, and a count of 0 gives 2, so
// a zeroed header does not pass.
uint8_t headerCheck(uint16_t count) {
    return static_cast<uint8_t>((count & 0xFF) ^ (count >> 8) ^ 2);
}

uint16_t readCount(const std::vector<unsigned char>& bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The count of a header that is long enough, not erased and passes its check.
bool validHeader(const std::vector<unsigned char>& bytes, uint16_t& count) {
    if (bytes.size() < kHeaderSize) return false;
    count = readCount(bytes);
    return count != kErasedCount && bytes[2] == headerCheck(count);
}

// Mixes the running seed into every step, so the result depends on the order of the values.
uint64_t combine(uint64_t seed, uint64_t value) {
    return seed ^ (value + 0x9e3779b9ull + (seed << 6) + (seed >> 2));
}

// Starts from the low byte of the length: the bytes 1 and 2 give 2 ^ 1 ^ 2 = 1.
uint8_t appCheck(const unsigned char* binary, size_t length) {
    uint8_t check = static_cast<uint8_t>(length);
    for (size_t i = 0; i < length; ++i) check ^= binary[i];
    return check;
}

// Offsets from the start of the image; end is exclusive.
struct Record {
    uint32_t start;
    uint32_t end;
};

// An erased, invalid or zero-count header yields an empty list, whereas a truncated image or bad
// offsets throw. All records are checked before any is read, so the second loop can index the
// image freely.
ltjson::Json::array parseRecords(const std::string& model, const std::vector<unsigned char>& image,
                                 bool unique) {
    const bool shortHeader = isShortHeaderModel(model);
    const size_t size = image.size();
    if (size < kHeaderSize) throw std::runtime_error("binary < header size");
    uint16_t count = 0;
    if (!validHeader(image, count) || count == 0) return {};

    const unsigned long data = dataOffset(shortHeader, count);
    if (size < data) throw std::runtime_error("binary < header and offsets area size");

    const size_t table = tableOffset(shortHeader);
    std::vector<Record> records;
    records.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t end = readU32(image, table + 4 * (i + 1));
        if (shortHeader) end -= 1;  // the check byte is not part of the binary
        records.push_back({readU32(image, table + 4 * i), end});
    }
    // The closing table entry is the end of the last record and bounds all the others.
    const uint32_t endOffset = readU32(image, table + 4ul * count);
    if (endOffset > size) throw std::runtime_error("binary < end offset");

    // Starting at the data offset keeps records out of the table; moving it along enforces
    // ascending records without overlap. The other layout also needs room for the item header,
    // which is read below.
    unsigned long previous = data;
    for (const Record& record : records) {
        if (record.end <= record.start || record.start < previous || record.end > endOffset ||
            (!shortHeader && record.end - record.start < kItemHeaderSize))
            throw std::runtime_error("invalid offset/size");
        previous = record.end;
    }

    ltjson::Json::array apps;
    // An area may list 65,535 apps: one set, not a search over those seen per app.
    std::unordered_set<uint64_t> hashes;
    for (const Record& record : records) {
        ltjson::Json::object app;
        size_t binaryStart = record.start;
        if (!shortHeader) {
            if (image[record.start] != 0) continue;  // a record not in use
            app.emplace_back(kActivityIDKey, static_cast<int>(image[record.start + 1]));
            const auto name = image.begin() + record.start + kNameOffset;
            // A name that fills all 29 bytes has no terminator, so the search stops at the field's
            // end.
            app.emplace_back(kNameKey, std::string(name, std::find(name, name + kNameSize, 0)));
            binaryStart += kItemHeaderSize;
        }
        ltjson::Json::array binary;
        binary.reserve(record.end - binaryStart);
        for (size_t i = binaryStart; i < record.end; ++i)
            binary.emplace_back(static_cast<int>(image[i]));
        app.emplace_back(kBinaryKey, std::move(binary));

        if (unique) {
            // Equality is judged by hash alone, and the first of equal apps is kept. The hash
            // covers activity, name and binary, whichever are present.
            const uint64_t hash = AppsAreaConverter::calcAppHash(ltjson::Json(app).map_items());
            if (!hashes.insert(hash).second) continue;
        } else {
            // The position in the output, not in the table: skipped records leave no gap.
            app.emplace_back(kIndexKey, static_cast<int>(apps.size()));
        }
        apps.emplace_back(std::move(app));
    }
    return apps;
}

}  // namespace

void AppsAreaConverter::getHeaderPosition(unsigned int& offset, unsigned long& size) {
    offset = 0;
    size = kHeaderSize;
}

uint16_t AppsAreaConverter::getAppsCount(const std::vector<unsigned char>& bytes) {
    uint16_t count = 0;
    return validHeader(bytes, count) ? count : 0;
}

// A valid header with a count of 0 still has the closing entry, so the size is then 4.
void AppsAreaConverter::getAppsOffsetsPosition(const std::string& model,
                                               const std::vector<unsigned char>& bytes,
                                               unsigned int& offset, unsigned long& size) {
    offset = 0;
    size = 0;
    uint16_t count = 0;
    if (!validHeader(bytes, count)) return;
    offset = tableOffset(isShortHeaderModel(model));
    size = 4ul * count + 4;
}

void AppsAreaConverter::getDataPosition(const std::string& model,
                                        const std::vector<unsigned char>& bytes,
                                        unsigned int& offset, unsigned long& size) {
    offset = 0;
    size = 0;
    uint16_t count = 0;
    if (!validHeader(bytes, count) || count == 0) return;
    offset = dataOffset(isShortHeaderModel(model), count);
    if (bytes.size() < offset) return;
    // The closing table entry sits directly before the data. With two apps and the longer header,
    // the data start at 16 and the entry is at 12.
    size = static_cast<uint32_t>(readU32(bytes, offset - 4) - offset);
}

// A missing key adds nothing, but one present with value 0 still changes the seed. Name and binary
// are hashed on their own first, then mixed in.
uint64_t AppsAreaConverter::calcAppHash(const std::unordered_map<std::string, ltjson::Json>& app) {
    uint64_t seed = 0;
    const auto activity = app.find(kActivityIDKey);
    if (activity != app.end())
        seed = combine(seed, static_cast<uint64_t>(activity->second.int_value()));
    const auto name = app.find(kNameKey);
    if (name != app.end()) {
        uint64_t h = 0;
        // Characters are sign-extended: 0xE9 enters as 0xFFFFFFFFFFFFFFE9. Reading them as
        // unsigned would change the hash of names outside ASCII.
        for (const char c : name->second.string_value())
            h = combine(h,
                        static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c))));
        seed = combine(seed, h);
    }
    const auto binary = app.find(kBinaryKey);
    if (binary != app.end()) {
        uint64_t h = 0;
        for (const auto& byte : binary->second.array_items())
            h = combine(h, static_cast<uint8_t>(byte.int_value()));
        seed = combine(seed, h);
    }
    return seed;
}

bool AppsAreaConverter::parse(const std::string& model, const std::vector<unsigned char>& image,
                              bool unique, ltjson::Json& out) {
    try {
        // Parsing finishes before the assignment, so out keeps its old content on failure.
        out = ltjson::Json(parseRecords(model, image, unique));
        return true;
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "AppsAreaConverter::parse: invalid binary (%s)", e.what());
        return false;
    }
}

// On failure the image may be partly filled, while blocks is left alone. Space after the last
// record keeps the fill byte, 0xFF or 0x00 by layout.
bool AppsAreaConverter::createBinary(const std::string& model,
                                     const std::vector<ltjson::Json>& apps, unsigned long areaSize,
                                     std::vector<unsigned char>& image,
                                     std::vector<BinaryBlockInfo>& blocks) {
    const bool shortHeader = isShortHeaderModel(model);
    image.assign(areaSize, shortHeader ? 0xFF : 0x00);
    if (areaSize < kHeaderSize) return false;
    // A count that does not fit the header, or one that reads as erased, would make the
    // table overrun the space reserved for it.
    if (apps.size() >= kErasedCount) return false;

    const uint16_t count = static_cast<uint16_t>(apps.size());
    image[0] = static_cast<unsigned char>(count & 0xFF);
    image[1] = static_cast<unsigned char>(count >> 8);
    image[2] = headerCheck(count);

    const size_t table = tableOffset(shortHeader);
    unsigned long pos = dataOffset(shortHeader, count);
    // Ensures that the whole table fits before any entry is written.
    if (pos > areaSize) return false;

    for (size_t i = 0; i < apps.size(); ++i) {
        const ltjson::Json& app = apps[i];
        writeLE(image, table + 4 * i, pos, 4);
        const ltjson::Json::array& binary = app[kBinaryKey].array_items();
        const unsigned long n = binary.size();
        const unsigned long p = shortHeader ? pos : pos + kItemHeaderSize;
        // The short layout needs one byte more than the binary, for the check that follows it.
        if (shortHeader ? p + n + 1 > areaSize : p + n > areaSize) return false;
        for (unsigned long k = 0; k < n; ++k)
            image[p + k] = static_cast<unsigned char>(binary[k].int_value());
        const uint8_t check = appCheck(image.data() + p, n);
        if (shortHeader) {
            image[p + n] = check;
            pos = p + n + 1;
            continue;
        }
        // Zeroed so that byte 0 marks the record as in use for the parser and a short name is
        // padded with terminators.
        unsigned char header[kItemHeaderSize] = {};
        const ltjson::Json& activity = app[kActivityIDKey];
        // An app without an activity gets 1, while an explicit 0 is kept.
        header[1] = activity.type() == ltjson::Json::NUL
                        ? 1
                        : static_cast<unsigned char>(activity.int_value());
        header[2] = check;
        const std::string name = truncateUtf8(app[kNameKey].string_value(), kNameSize);
        // Stops at an embedded zero, where the parser would end the name too. The header has room
        // for at most kNameSize bytes here.
        std::copy(name.begin(), std::find(name.begin(), name.end(), '\0'), header + kNameOffset);
        std::copy(header, header + kItemHeaderSize, image.begin() + pos);
        pos = p + n;
    }
    // For one 10-byte app in the short layout, the binary starts at 11, its check is at 21, and
    // this entry is 22; the parser subtracts 1 to get the end of the binary.
    writeLE(image, table + 4ul * count, pos, 4);
    blocks.emplace_back(0, pos);
    return true;
}

// Models not listed get 0.
unsigned char maxKelvorAppCount(const std::string& model) {
    if (model == "Wren") return 1;
    if (model == "Grebe" || model == "Siskin" || model == "Linnet" || model == "Moa" ||
        model == "Bunting" || model == "Avocet" || model == "Kestrel")
        return 5;
    if (model == "Egret" || model == "Petrel") return 4;
    return 0;
}

}  // namespace Vellum
