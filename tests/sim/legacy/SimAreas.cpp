/*
 * Keeps a list of memory areas, turns it into KFL text, encodes that with the given descriptors
 * and serves the bytes in pieces. A reader starts with word 0 and repeats the word of each answer
 * to get the next piece. The finalize requests put new checksums into the matching areas and
 * encode again, so the next table read shows them. The non-static public methods take the one
 * mutex, and encode relies on its caller holding it.
 */
#include "SimAreas.h"

#include <algorithm>
#include <cstdio>

#include <boost/property_tree/ptree.hpp>
#include "SimBytes.h"

#include "kbem/KflParser.h"

namespace legacysim {

namespace {

// The watch's continuation words are its own: they need not be offsets.
constexpr std::uint32_t kWordBase = SimAreas::kFirstWord - 1;
constexpr std::uint8_t kErrorFailed = 0x01;
// Caps a piece whatever number of pieces was set: a 2500-byte table set with one piece still takes
// three answers.
constexpr std::size_t kMaxPiece = 1000;
// A four-byte address and a 32-byte digest.
constexpr std::size_t kFinalizeEntrySize = 36;
constexpr std::size_t kFinalizeEntries = 28;

NspMessage ackOf(const NspMessage& request, Bytes data = {}) {
    NspMessage answer = SimNspDevice::answerTo(request, request.subId);
    answer.data = std::move(data);
    return answer;
}

NspMessage refusalOf(const NspMessage& request) {
    NspMessage refusal = SimNspDevice::answerTo(request, request.subId);
    refusal.flags = 0x02;
    refusal.errorFlags = kErrorFailed;
    return refusal;
}

std::string hexText(const std::uint8_t* bytes, std::size_t n) {
    std::string text;
    // Two digits and the terminating zero that snprintf writes.
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        text += two;
    }
    return text;
}

}  // namespace

std::vector<SimArea> SimAreas::namedAreas(std::uint32_t base, std::uint32_t size) {
    std::vector<SimArea> areas;
    for (const char* name : {"Waypoints", "Routes", "CustomModes", "Apps", "Rules",
                             "TrainingProgram", "GpsSGEE", "GlonassSGEE", "EventLog"}) {
        SimArea area;
        area.name = name;
        // The number of areas so far gives the offset: with the default base and size the third
        // one starts at 0x140000.
        area.address = base + static_cast<std::uint32_t>(areas.size()) * size;
        area.size = size;
        area.checksum = std::string(64, '0');
        areas.push_back(area);
    }
    return areas;
}

std::vector<std::vector<std::string>> SimAreas::descriptorLines() {
    return {{"<PTH>kfl[BinaryDataArea"},
            {"<PTH>]"},
            {"<PTH>,"},
            {"<PTH>BinaryDataArea.Name", "<FRM>utf8"},
            {"<PTH>BinaryDataArea.Address", "<FRM>uint32"},
            {"<PTH>BinaryDataArea.Size", "<FRM>uint32"},
            {"<PTH>BinaryDataArea.Checksum", "<FRM>utf8"},
            {"<PTH>BinaryDataArea.ChecksumDevice", "<FRM>utf8"}};
}

std::string SimAreas::tableKfl(const std::vector<SimArea>& areas,
                               const std::map<std::string, std::string>& checksumDevices) {
    std::string kfl = "<kfl>";
    for (const SimArea& area : areas) {
        kfl += "<BinaryDataArea>";
        if (!area.name.empty()) kfl += "<Name>" + area.name + "</Name>";
        kfl += "<Address>" + std::to_string(area.address) + "</Address>";
        kfl += "<Size>" + std::to_string(area.size) + "</Size>";
        kfl += "<Checksum>" + area.checksum + "</Checksum>";
        const auto device = checksumDevices.find(area.name);
        if (device != checksumDevices.end())
            kfl += "<ChecksumDevice>" + device->second + "</ChecksumDevice>";
        kfl += "</BinaryDataArea>";
    }
    return kfl + "</kfl>";
}

void SimAreas::set(std::vector<SimArea> areas, Bytes descriptors, std::size_t pieces) {
    std::lock_guard<std::mutex> guard(mMutex);
    mAreas = std::move(areas);
    mDescriptors = std::move(descriptors);
    // At least 1, because tableRequest divides by it.
    mPieces = std::max<std::size_t>(1, pieces);
    encode();
}

void SimAreas::setTable(Bytes table, std::size_t pieces) {
    std::lock_guard<std::mutex> guard(mMutex);
    // Without descriptors encode returns at once, so a later finalize updates the areas but leaves
    // these bytes alone.
    mDescriptors.clear();
    mTable = std::move(table);
    mPieces = std::max<std::size_t>(1, pieces);
}

std::vector<SimArea> SimAreas::areas() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mAreas;
}

Bytes SimAreas::table() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mTable;
}

void SimAreas::failFinalizeArray(std::optional<std::uint32_t> address) {
    std::lock_guard<std::mutex> guard(mMutex);
    mFailedAddress = address;
}

std::vector<SimAreas::FinalizeEntries> SimAreas::finalizeArrays() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mFinalizeArrays;
}

void SimAreas::setChecksumDevice(const std::string& name, const std::string& text) {
    std::lock_guard<std::mutex> guard(mMutex);
    // The text is kept by name, so it may be given before the area exists; a later set picks it
    // up.
    mChecksumDevices[name] = text;
    encode();
}

void SimAreas::encode() {
    if (mDescriptors.empty()) return;
    BKFL::KflParser parser;
    parser.decode(mDescriptors.data(), mDescriptors.size());
    // The returned size, not the length of the parser's buffer, decides how much becomes the
    // table.
    const std::size_t size = parser.encode(tableKfl(mAreas, mChecksumDevices), std::string(), 0);
    mTable.assign(parser.data().begin(), parser.data().begin() + size);
}

bool SimAreas::tableRequest(const NspMessage& request, std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    // Rounded up so that the pieces cover the table: 10 bytes in 3 pieces give portions of 4, sent
    // as 4, 4 and 2. The lower bound of 1 covers an empty table.
    const std::size_t portion =
        std::min(kMaxPiece, std::max<std::size_t>(1, (mTable.size() + mPieces - 1) / mPieces));
    // A request shorter than four bytes reads as 0 and so starts from the beginning.
    const std::uint32_t word = get32(request.data, 0);
    std::size_t piece = 0;
    if (word != 0) {
        // Only the word of the answer before goes on; any other is refused.
        if (word != mExpectedWord || word < kWordBase) {
            // mExpectedWord is left as it was, so the right word still works after a refusal.
            answers.push_back(refusalOf(request));
            return true;
        }
        piece = word - kWordBase;
    }
    // The word of the last answer is accepted too; the offset then stops at the table's end and
    // the answer is empty, again flagged as last.
    const std::size_t at = std::min(mTable.size(), piece * portion);
    const std::size_t n = std::min(portion, mTable.size() - at);
    const bool last = at + n >= mTable.size();
    mExpectedWord = kWordBase + static_cast<std::uint32_t>(piece + 1);
    Bytes data;
    put32(data, mExpectedWord);
    put16(data, last ? 1 : 0);
    data.insert(data.end(), mTable.begin() + at, mTable.begin() + at + n);
    answers.push_back(ackOf(request, data));
    return true;
}

bool SimAreas::finalize(const NspMessage& request, std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    // Four address bytes, four that are not read, then the checksum text. A shorter request, or an
    // address that no area has, changes no checksum but is acknowledged all the same.
    if (request.data.size() >= 8) {
        const std::uint32_t address = get32(request.data, 0);
        const std::string text(request.data.begin() + 8, request.data.end());
        for (SimArea& area : mAreas)
            if (area.address == address) area.checksum = text;
        encode();
    }
    answers.push_back(ackOf(request));
    return true;
}

bool SimAreas::finalizeArray(const NspMessage& request, std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    Bytes table = request.data;
    // Padded with zeros or cut to 4 + 28 * 36 = 1012 bytes, so the entry reads below stay inside.
    // Entry 1 starts at 40, its digest at 44.
    table.resize(4 + kFinalizeEntries * kFinalizeEntrySize, 0);
    FinalizeEntries announced;
    const std::uint32_t announcedCount = std::min<std::uint32_t>(get32(table, 0), kFinalizeEntries);
    for (std::uint32_t i = 0; i < announcedCount; ++i) {
        const std::size_t at = 4 + i * kFinalizeEntrySize;
        announced.emplace_back(get32(table, at), hexText(&table[at + 4], 32));
    }
    // Recorded ahead of the failure check, so a failed array shows up in finalizeArrays too.
    mFinalizeArrays.push_back(std::move(announced));
    if (mFailedAddress) {
        // The first eight bytes become a count of 1 and the failed address; the rest still echoes
        // the request, and no checksum changes.
        Bytes failed;
        put32(failed, 1);
        put32(failed, *mFailedAddress);
        std::copy(failed.begin(), failed.end(), table.begin());
    } else {
        const std::uint32_t count =
            std::min<std::uint32_t>(get32(request.data, 0), kFinalizeEntries);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = 4 + i * kFinalizeEntrySize;
            const std::uint32_t address = get32(table, at);
            for (SimArea& area : mAreas)
                if (area.address == address) area.checksum = hexText(&table[at + 4], 32);
        }
        encode();
        // A count of 0 tells that none failed; the entries after it go back as they came.
        std::fill(table.begin(), table.begin() + 4, 0);
    }
    answers.push_back(ackOf(request, table));
    return true;
}

}  // namespace legacysim
