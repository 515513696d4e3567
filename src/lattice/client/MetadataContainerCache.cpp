// The cache file form of a metadata container.

#include <cstring>
#include <exception>
#include <memory>

#include "core/common/DebugLog.h"
#include "lattice/client/MetadataContainer.h"
#include "lattice/middleware/metadata/LtMetadata.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/services/RecordFields.h"
#include "lattice/middleware/value/AlienStructure.h"
#include "lattice/middleware/value/UnknownStructure.h"
#include "lattice/middleware/value/Value.h"

namespace ltclient {

namespace {

constexpr char kLogSource[] = "MetadataContainerCache.cpp";

// One record's value is written into this much room; a record that needs more is left out.
constexpr std::uint32_t kRecordRoom = 512;
// Two bytes of record type and eight bytes of data length, as serializeRecord and the string loop
// in serialize write them; deserializeRecords steps over the same ten bytes.
constexpr std::size_t kRecordHeadSize = 10;
// Strings bypass the value serializer: their data is a two-byte id followed by the raw text, so
// kRecordRoom does not limit them.
constexpr std::uint16_t kStringRecord = LT_RES::STRING_METADATA;

// The body is scrambled so that a cache file is not plain to read; writing and reading share
// these two constants.
constexpr std::uint32_t kScrambleMultiplier = 0x9E3779B1u;
constexpr std::uint32_t kScrambleModulus = 251u;

// XORs each byte with a stream that depends only on the length and the index, so a second call
// over the same bytes restores them. The whole body must go through in one call, since a part
// would start from another length and index. For four bytes, the first is XORed with 4 and the
// second with 57, which is (4 - 0x9E3779B1) modulo 2^32, then modulo 251.
void scramble(std::uint8_t* data, std::size_t length) {
    auto running = static_cast<std::uint32_t>(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The low index byte is taken as signed: index 127 counts as 127, but 128 counts as -128,
        // so the subtraction below then adds. The unsigned arithmetic wraps by definition, and
        // existing cache files depend on these exact steps.
        const auto low = static_cast<std::int8_t>(static_cast<std::uint8_t>(i & 0xFF));
        running -= kScrambleMultiplier * static_cast<std::uint32_t>(static_cast<std::int32_t>(low));
        data[i] ^= static_cast<std::uint8_t>(running % kScrambleModulus);
    }
}

void putU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void putU64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// The counterpart of putU16, putU32 and putU64. It starts at the last byte and shifts upward, so
// 34 12 becomes 0x12 and then 0x1234, whatever the byte order of the machine. The caller makes
// sure that size bytes are there; size is at most 8.
std::uint64_t readLittleEndian(const std::uint8_t* data, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = size; i > 0; --i) {
        value = (value << 8) | data[i - 1];
    }
    return value;
}

void putText(std::vector<std::uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// A NUL-terminated text at offset that ends before end; offset moves past the NUL.
bool takeText(const std::vector<std::uint8_t>& file, std::size_t& offset, std::size_t end,
              std::string& text) {
    const std::size_t start = offset;
    while (offset < end && file[offset] != 0) {
        ++offset;
    }
    // The end was reached without a NUL, so the text is cut off; the caller's text is left as it
    // was.
    if (offset >= end) {
        return false;
    }
    text.assign(reinterpret_cast<const char*>(file.data()) + start, offset - start);
    ++offset;
    return true;
}

}  // namespace

template <typename Record>
void MetadataContainer::serializeRecord(std::uint16_t type, const Record& record,
                                        std::vector<std::uint8_t>& out,
                                        lattice::services::RecordFields& fields) {
    // Value bytes are written at an aligned address and read back from one: structure padding
    // follows the address.
    alignas(16) std::uint8_t buffer[kRecordRoom];
    // The scratch fields are shared by all records of one serialize call, so what the previous
    // record left must go first.
    fields.clear();
    record.toFields(fields);
    if (fields.overflowed()) {
        return;
    }
    const lattice::AlienStructure structure(lattice::LtMetadata, fields.accessor(), type);
    const std::uint32_t written =
        lattice::IProtocol::getInstanceForInternalUse().getValueSerializer().serializeValue(
            lattice::Value(structure), buffer, kRecordRoom, true);
    // Nothing has been appended to out yet, so a record that could not be written leaves no head
    // without data behind it.
    if (written == 0) {
        return;
    }
    putU16(out, type);
    putU64(out, written);
    out.insert(out.end(), buffer, buffer + written);
}

// Works in three steps: copy everything under the map lock, write the copies into a local body,
// then scramble that body and append it. The local body matters because out may already hold
// bytes, and the scramble has to start at the body's own first byte for deserialize to undo it.
void MetadataContainer::serialize(std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> body;
    auto fields = std::make_unique<lattice::services::RecordFields>();
    // Records are copied out first so that the writing happens without the lock.
    std::vector<LT_RES::ExecutionContextMetadata> contexts;
    // Runs parallel to contexts, index by index; resourceNames does the same for resources.
    std::vector<std::string> contextNames;
    std::vector<LT_RES::ResourceMetadata> resources;
    std::vector<std::string> resourceNames;
    std::vector<LT_RES::OperationMetadata> operations;
    std::vector<LT_RES::ResponseMetadata> responses;
    std::vector<LT_RES::ParameterMetadata> parameters;
    std::vector<LT_RES::DataTypeMetadata> dataTypes;
    std::vector<LT_RES::SecurityTagMetadata> securityTags;
    std::map<std::uint16_t, Text> strings;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        for (const auto& entry : mExecutionContexts) {
            contexts.push_back(entry.second.record);
            contextNames.push_back(entry.second.name);
        }
        for (const auto& entry : mResources) {
            resources.push_back(entry.second.record);
            resourceNames.push_back(entry.second.name);
        }
        for (const auto& entry : mOperations) operations.push_back(entry.second);
        for (const auto& entry : mResponses) responses.push_back(entry.second);
        for (const auto& entry : mParameters) parameters.push_back(entry.second);
        for (const auto& entry : mDataTypes) dataTypes.push_back(entry.second);
        for (const auto& entry : mSecurityTags) securityTags.push_back(entry.second);
        // This copies ids and shared pointers, not the text bytes. Each Text keeps its shared copy
        // alive, so the bytes can be read after the lock is released even if the entry is removed
        // meanwhile.
        strings = mStrings;
    }
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        // The record holds its name as a bare pointer. Pointing it at the local copy keeps it
        // valid now that the lock is gone and the container's entry may change.
        contexts[i].name = contextNames[i].c_str();
        serializeRecord(LT_RES::EXECUTION_CONTEXT_METADATA, contexts[i], body, *fields);
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        resources[i].name = resourceNames[i].c_str();
        serializeRecord(LT_RES::RESOURCE_METADATA, resources[i], body, *fields);
    }
    for (const auto& record : operations)
        serializeRecord(LT_RES::OPERATION_METADATA, record, body, *fields);
    for (const auto& record : responses)
        serializeRecord(LT_RES::RESPONSE_METADATA, record, body, *fields);
    for (const auto& record : parameters)
        serializeRecord(LT_RES::PARAMETER_METADATA, record, body, *fields);
    for (const auto& record : dataTypes)
        serializeRecord(LT_RES::DATA_TYPE_METADATA, record, body, *fields);
    for (const auto& record : securityTags) {
        serializeRecord(LT_RES::SECURITY_TAG_METADATA, record, body, *fields);
    }
    for (const auto& entry : strings) {
        putU16(body, kStringRecord);
        // The length covers the two id bytes as well: id 7 with the text abc gives a length of 5,
        // and 15 bytes in all with the head.
        putU64(body, entry.second.size + 2);
        putU16(body, entry.first);
        body.insert(body.end(), entry.second.begin(), entry.second.end());
    }
    scramble(body.data(), body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// Lays the file out as format version, header length, three NUL-terminated texts, pair count, body
// length, the not-available pairs and the scrambled body. loadFrom reads exactly this order, so
// both must change together, along with kCacheFormatVersion. The file lock is taken before the map
// lock, which is held only for short copies.
std::vector<std::uint8_t> MetadataContainer::saveTo(const std::string& version) {
    std::lock_guard<std::mutex> fileLock(mFileMutex);
    std::vector<std::uint8_t> file;
    if (mSerial.empty() || mHash.empty()) {
        return file;
    }
    std::vector<std::uint8_t> body;
    serialize(body);
    if (body.empty()) {
        return file;
    }
    std::map<std::uint16_t, std::vector<std::uint8_t>> notAvailable;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        notAvailable = mNotAvailable;
    }
    // Counts pairs rather than resources: one resource with two unavailable operation types adds
    // 2, and takes two three-byte entries below.
    std::size_t pairCount = 0;
    for (const auto& entry : notAvailable) {
        pairCount += entry.second.size();
    }
    file.push_back(mCacheFormatVersion);
    // The header's length past its first two bytes, in one byte: long texts make it wrap, and
    // such a file is refused when read.
    file.push_back(static_cast<std::uint8_t>(version.size() + mSerial.size() + mHash.size() + 9));
    putText(file, version);
    putText(file, mSerial);
    putText(file, mHash);
    putU16(file, static_cast<std::uint16_t>(pairCount));
    putU32(file, static_cast<std::uint32_t>(body.size()));
    for (const auto& entry : notAvailable) {
        for (const std::uint8_t type : entry.second) {
            putU16(file, entry.first);
            file.push_back(type);
        }
    }
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// Checks run from cheap to costly, and each one makes the next read stay inside the file. Pairs
// are noted before the body is examined, so they remain in the container even when the answer is
// then false.
bool MetadataContainer::loadFrom(const std::vector<std::uint8_t>& file,
                                 const std::string& version) {
    std::lock_guard<std::mutex> fileLock(mFileMutex);
    try {
        if (mSerial.empty() || mHash.empty() || file.size() < 2 || file[0] != mCacheFormatVersion) {
            return false;
        }
        // The sum is cut back to one byte, so a header can be at most 255 bytes long. A stored 254
        // gives an end of 0, and the first takeText then refuses the file.
        const auto end = static_cast<std::uint8_t>(file[1] + 2);
        if (file.size() < end) {
            return false;
        }
        std::size_t offset = 2;
        std::string fileVersion;
        std::string serial;
        std::string hash;
        // The order counts: each takeText moves offset on to the next text, and the last test
        // makes sure that the six bytes of pair count and body length still lie within the header.
        if (!takeText(file, offset, end, fileVersion) || !takeText(file, offset, end, serial) ||
            !takeText(file, offset, end, hash) || fileVersion != version || serial != mSerial ||
            hash != mHash || offset + 6 > end) {
            return false;
        }
        const auto pairCount = static_cast<std::uint16_t>(readLittleEndian(&file[offset], 2));
        const auto bodyLength = static_cast<std::uint32_t>(readLittleEndian(&file[offset + 2], 4));
        // Continues at the declared end of the header, not where the last read stopped.
        offset = end;
        for (std::uint32_t read = 0; read < pairCount && file.size() - offset >= 3; ++read) {
            setOperationNotAvailable(static_cast<std::uint16_t>(readLittleEndian(&file[offset], 2)),
                                     file[offset + 2]);
            offset += 3;
        }
        // The body must fill the rest of the file exactly, which catches both cut-off and extended
        // files. With a 27-byte header, two pairs and a body of 100, offset is 33 and the file
        // must have 133 bytes.
        if (bodyLength == 0 || offset >= file.size() || file.size() - offset != bodyLength) {
            return false;
        }
        // The file is const and deserialize unscrambles in place, so it gets its own copy.
        std::vector<std::uint8_t> body(file.begin() + static_cast<std::ptrdiff_t>(offset),
                                       file.end());
        return deserialize(body);
    } catch (const std::exception&) {
        return false;
    }
}

// Reverses serializeRecord: bytes to value, value to fields, fields to record, and then the
// matching set stores it. False can mean unreadable data or a set that refused; deserializeRecords
// ignores the difference.
template <typename Record>
bool MetadataContainer::deserializeRecord(std::uint16_t type, const std::uint8_t* data,
                                          std::size_t length,
                                          lattice::services::RecordFields& fields) {
    alignas(16) std::uint8_t buffer[kRecordRoom];
    // The same limit as on writing, tested before the copy so that a longer record cannot run over
    // the buffer.
    if (length > kRecordRoom) {
        return false;
    }
    // A record can start at any offset in the body, so its bytes are moved to the alignment they
    // were written at.
    std::memcpy(buffer, data, length);
    lattice::Value value;
    std::uint32_t consumed = 0;
    if (!lattice::IProtocol::getInstanceForInternalUse().getValueDeserializer().deserializeValue(
            value, buffer, static_cast<std::uint32_t>(length), consumed) ||
        value.getType() != type) {
        return false;
    }
    fields.clear();
    const lattice::UnknownStructure structure(value.getType(), value.getProtocolVersion(), false,
                                              false, value.getData());
    Record record;
    if (!structure.deserialize(false, lattice::LtMetadata, fields.visitor()) ||
        fields.overflowed()) {
        return false;
    }
    // The visitor has just filled the fields from the front; reading them back has to start at the
    // front again.
    fields.rewind();
    return record.fromFields(fields) && set(record);
}

// Expects the body already unscrambled. Ten or fewer bytes left over at the end cannot hold a head
// with data and are ignored. False comes only from a length that runs past the body, after which
// no later record could be located; records before it stay stored.
bool MetadataContainer::deserializeRecords(const std::uint8_t* body, std::size_t length) {
    // One scratch record for all: it is large.
    auto fields = std::make_unique<lattice::services::RecordFields>();
    std::size_t offset = 0;
    while (length - offset > kRecordHeadSize) {
        const auto type = static_cast<std::uint16_t>(readLittleEndian(body + offset, 2));
        const std::uint64_t dataLength = readLittleEndian(body + offset + 2, 8);
        offset += kRecordHeadSize;
        // Compared in 64 bits before the length is narrowed, and against the bytes left instead of
        // as a sum that could overflow. It also keeps offset from passing length, so the
        // subtraction in the loop condition cannot wrap.
        if (dataLength > length - offset) {
            return false;
        }
        const std::uint8_t* data = body + offset;
        const auto size = static_cast<std::size_t>(dataLength);
        offset += size;
        // A record that cannot be read is passed over, as one of a kind this client does not
        // know: the rest of the body still counts.
        switch (type) {
            case LT_RES::EXECUTION_CONTEXT_METADATA:
                deserializeRecord<LT_RES::ExecutionContextMetadata>(type, data, size, *fields);
                break;
            case LT_RES::RESOURCE_METADATA:
                deserializeRecord<LT_RES::ResourceMetadata>(type, data, size, *fields);
                break;
            case LT_RES::OPERATION_METADATA:
                deserializeRecord<LT_RES::OperationMetadata>(type, data, size, *fields);
                break;
            case LT_RES::RESPONSE_METADATA:
                deserializeRecord<LT_RES::ResponseMetadata>(type, data, size, *fields);
                break;
            case LT_RES::PARAMETER_METADATA:
                deserializeRecord<LT_RES::ParameterMetadata>(type, data, size, *fields);
                break;
            case LT_RES::DATA_TYPE_METADATA:
                deserializeRecord<LT_RES::DataTypeMetadata>(type, data, size, *fields);
                break;
            case LT_RES::SECURITY_TAG_METADATA:
                deserializeRecord<LT_RES::SecurityTagMetadata>(type, data, size, *fields);
                break;
            case kStringRecord:
                // A size of 2 is an id with empty text. It is not stored, and getString answers
                // the same empty text for an absent id.
                if (size > 2) {
                    const auto id = static_cast<std::uint16_t>(readLittleEndian(data, 2));
                    std::lock_guard<std::mutex> lock(mMapMutex);
                    // A string the container already holds wins over the one from the file.
                    if (mStrings.count(id) == 0) {
                        mStrings[id] =
                            textOf(std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
                    }
                }
                break;
            default:
                break;
        }
    }
    return true;
}

// A body can be passed in only once: the scramble is its own inverse, so a second call on the same
// bytes would scramble them again. When a damaged record stops the reading, layouts are not
// computed and the modified flag is not reset.
bool MetadataContainer::deserialize(std::vector<std::uint8_t>& body) {
    if (body.empty()) {
        return false;
    }
    scramble(body.data(), body.size());
    if (!deserializeRecords(body.data(), body.size())) {
        return false;
    }
    ____debugOut(LOG_LEVEL_DEBUG, kLogSource, __LINE__,
                 "ltclient::MetadataContainer: Number of stored datatypes: %u",
                 static_cast<unsigned>(getCompiledDataTypeCount()));
    // Layouts wait until every record is read, because data types are written in id order and a
    // structure may come before the types of its members.
    doDataTypeCalculations();
    std::lock_guard<std::mutex> lock(mMapMutex);
    // The records just stored came from the cache, so they do not count as changes. The flag is
    // cleared last, after all storing is done, and this also drops a mark set before the load.
    mModified = false;
    return true;
}

}  // namespace ltclient
