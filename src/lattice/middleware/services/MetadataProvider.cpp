/*
 * Answers GET requests that describe the node's own metadata, either one entry at a time or as a
 * stream of chunks. onGetRequest takes the instance lock and has prepareAnswer leave the outcome
 * in mReply, with its data in mFields, mReplyText or mChunk; after the unlock, sendReply sends it.
 * These members hold one answer, so a reply must be sent before the next request is prepared. The
 * stream's position also stays in the object between requests, so one stream is open at a time,
 * bound to an owner id and dropped after too long a silence.
 */
#include "lattice/middleware/services/MetadataProvider.h"

#include <cstdio>
#include <cstring>

#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "lattice/middleware/protocol/ByteStream.h"
#include "lattice/middleware/protocol/ValueSerializer.h"
#include "lattice/middleware/resources/ResourceMetadata.h"
#include "lattice/middleware/resources/ResourceTree.h"
#include "lattice/middleware/services/MetadataHelpers.h"
#include "lattice/middleware/value/AlienStructure.h"
#include "platform/ltport/LtPort.h"

namespace lattice::services {

namespace {

enum MetaResource : std::uint16_t {
    META_EXECUTION_CONTEXT = 0x0001,
    META_RESOURCE_ID = 0x0002,
    META_RESOURCE = 0x0003,
    META_RESOURCE_OPERATION = 0x0004,
    META_RESOURCE_RESPONSE = 0x0005,
    META_OPERATION = 0x0006,
    META_OPERATION_PARAMETER = 0x0007,
    META_PARAMETER = 0x0008,
    META_RESPONSE = 0x0009,
    META_SECURITY_TAG = 0x000A,
    META_DATA_TYPE = 0x000B,
    META_STRING = 0x000C,
    META_METADATA_STREAM = 0x000D,
    META_HASH = 0x000E,
    META_DATA_TYPE_ID = 0x000F,
};

// Only ids in this array are registered. A new resource needs an entry here and a case in
// prepareAnswer, without which its requests end in kBadRequest, and a case in mapSelectorIndex if
// it accepts a map selector.
constexpr std::uint16_t kResourceIds[] = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005,
                                          0x0006, 0x0007, 0x0008, 0x0009, 0x000A,
                                          0x000B, 0x000C, 0x000D, 0x000E, 0x000F};
constexpr std::uint16_t kResourceCount = sizeof kResourceIds / sizeof kResourceIds[0];

// A single /Meta/DataType answer fits 58 properties or 64 items in a frame.
constexpr std::uint32_t kAnswerPropertyRoom = 58;
constexpr std::uint32_t kAnswerItemRoom = 64;
// Both stream rooms derive from the chunk size, so they follow when it changes. The fillers still
// cap either one at 64 entries.
constexpr std::uint32_t kStreamValueRoom =
    MetadataProvider::kChunkSize - MetadataProvider::kChunkHeaderSize;
constexpr std::uint32_t kStreamPropertyRoom = (kStreamValueRoom - 50) / 6;
constexpr std::uint32_t kStreamItemRoom = (kStreamValueRoom - 50) / 4;

// A position past the end, a NONE value and a value without data all count as absent, so callers
// have a single null to test.
const Value* parameter(const ParameterList& parameters, std::size_t index) {
    if (index >= parameters.getCount()) {
        return nullptr;
    }
    const Value* value = parameters.getValue(index);
    return value != nullptr && value->getType() != NONE && value->getData() != nullptr ? value
                                                                                       : nullptr;
}

template <typename T>
T number(const ParameterList& parameters, std::size_t index, T fallback = 0) {
    // An absent number reads as 0 unless the caller gives another fallback, so a request without
    // an id asks for entry 0 and is not rejected here.
    const Value* value = parameter(parameters, index);
    return value != nullptr ? value->castTo<T>() : fallback;
}

const char* text(const ParameterList& parameters, std::size_t index) {
    const Value* value = parameter(parameters, index);
    // The type is checked before the cast because the data of other types is not text; such a
    // parameter is treated like a missing one.
    return value != nullptr && value->getType() == STRING
               ? static_cast<const char*>(value->getData())
               : nullptr;
}

// Position of the optional resourceId parameter that selects another metadata map.
int mapSelectorIndex(std::uint16_t resource) {
    // The selector comes after the resource's own parameters. One id or name puts it at 1;
    // META_OPERATION_PARAMETER takes an operation id and a position first, which puts it at 2.
    // With -1, parameters are not searched for a selector.
    switch (resource) {
        case META_EXECUTION_CONTEXT:
        case META_OPERATION:
        case META_PARAMETER:
        case META_RESPONSE:
        case META_SECURITY_TAG:
        case META_DATA_TYPE:
        case META_STRING:
        case META_METADATA_STREAM:
        case META_DATA_TYPE_ID:
            return 1;
        case META_OPERATION_PARAMETER:
            return 2;
        default:
            return -1;
    }
}

bool fillExecutionContext(Lattice& instance, std::uint8_t id,
                          LT_RES::ExecutionContextMetadata& out) {
    LocalExecutionContext* context = instance.tryToFindExecutionContextById(id);
    // Returns before the record is touched, so the stream can still send it with its default
    // contents.
    if (context == nullptr) {
        return false;
    }
    const metadata::ExecutionContext& metadata = context->getMetadata();
    out.id = id;
    out.name = context->getName();
    out.numberOfDpcs = metadata.numberOfDpcs;
    out.numberOfRequests = metadata.numberOfRequests;
    out.numberOfResponses = metadata.numberOfResponses;
    out.stackSize = metadata.stackSize;
    out.priority = metadata.getPriority();
    return true;
}

bool fillResourceMetadata(internal::ResourceTree& tree, std::uint16_t id,
                          LT_RES::ResourceMetadata& out) {
    ResourceMetadata resource;
    internal::ResourceSubscriptionData data;
    // The descriptor is required as well, since the path parameter id is read through it further
    // down.
    if (tree.getResourceById(id, resource, data) != kOk ||
        resource.getMetadataDescriptor() == nullptr) {
        return false;
    }
    out = LT_RES::ResourceMetadata{};
    out.id = id;
    out.name = resource.getName();
    out.executionContextId = resource.getExecutionContextId();
    if (const metadata::OperationList* list = resource.getOperationList()) {
        // Empty slots are skipped and the rest move up, so a position in operationIds does not
        // tell the operation's type: slots {5, kNone, 7} become {5, 7} with a count of 2.
        for (std::uint16_t operation : list->operations) {
            if (operation != metadata::kNone) {
                out.operationIds[out.operationCount++] = operation;
            }
        }
    }
    out.pathParameterId = resource.isPathParameter()
                              ? resource.getMetadataDescriptor()->pathParameterId
                              : metadata::kNone;
    out.parentId = resource.getParentId();
    out.nextSiblingId = resource.getNextSiblingId();
    out.firstChildId = resource.getFirstChildId();
    return true;
}

// The operation of that type of the resource, with its id and the map that holds it.
const metadata::Operation* findOperation(internal::ResourceTree& tree, std::uint16_t resourceId,
                                         std::uint8_t type, std::uint16_t& operationId,
                                         const MetadataMap*& map) {
    ResourceMetadata resource;
    internal::ResourceSubscriptionData data;
    // The type comes from the request and indexes the operations array below, so its range is
    // tested first.
    if (type >= metadata::OPERATION_COUNT ||
        tree.getResourceById(resourceId, resource, data) != kOk ||
        resource.getOperationList() == nullptr || resource.getMetadataMap() == nullptr) {
        return nullptr;
    }
    // Both outputs are written even when the resource lacks this operation, so callers must go by
    // the returned pointer and not by operationId or map.
    operationId = resource.getOperationList()->operations[type];
    map = resource.getMetadataMap();
    return operationId != metadata::kNone ? map->getOperationById(operationId) : nullptr;
}

// The n-th entry of a list that ends at 0xFFFF.
bool listEntry(const std::uint16_t* list, std::uint32_t index, std::uint16_t& entry) {
    // Walking from the start keeps a large index from reading past the terminator. With {7, 9,
    // 0xFFFF}, index 1 gives 9 and index 2 returns false, leaving entry as it was.
    for (std::uint32_t i = 0; list != nullptr && list[i] != metadata::kNone; ++i) {
        if (i == index) {
            entry = list[i];
            return true;
        }
    }
    return false;
}

// Positions count from the chunk's first value byte: a reader aligns each chunk's values the
// same way, wherever it keeps the chunk.
std::uint32_t writeValue(const Value& value, std::uint8_t* chunk, std::uint32_t used) {
    // used counts from the start of the chunk, the serializer's position from the first value
    // byte. If used is 7 past the header, writing starts at position 7; ending at 12, the call
    // returns 5, any alignment padding included. A return of 0 means that the value was not
    // written and used must stay as it is.
    constexpr std::uint32_t start = MetadataProvider::kChunkHeaderSize;
    protocol_v9::Serializer serializer(chunk + start, MetadataProvider::kChunkSize - start,
                                       used - start);
    return serializer.serializeValue(value, false) ? serializer.getPosition() - (used - start) : 0;
}

}  // namespace

// A null clock selects LtTimestampGet. The clock serves only to measure the silence between stream
// requests against streamExpiryMs, both in milliseconds.
MetadataProvider::MetadataProvider(Clock clock, std::uint32_t streamExpiryMs)
    : ResourceProvider("Meta", 0),
      mClock(clock != nullptr ? clock : &LtTimestampGet),
      mStreamExpiryMs(streamExpiryMs) {}

Result MetadataProvider::initSubmodule() {
    return registerProviderResources(kResourceCount, kResourceIds);
}

Result MetadataProvider::deinitSubmodule() {
    return unregisterProviderResources(kResourceCount, kResourceIds);
}

// Flattens the record into mFields and notes the map and type that sendReply needs to wrap it.
// Nothing is sent here, so mFields must not be refilled before the reply is out.
template <typename Record>
void MetadataProvider::answer(const MetadataMap& records, std::uint16_t typeId,
                              const Record& record) {
    mFields.clear();
    record.toFields(mFields);
    mReply = Reply{REPLY_RECORD, kOk};
    mReply.records = &records;
    mReply.typeId = typeId;
}

void MetadataProvider::fail(Result code) { mReply = Reply{REPLY_CODE, code}; }

void MetadataProvider::onGetRequest(Request& request, const ParameterList& parameters) {
    // The counter stays exact under concurrent increments, but the relaxed order makes no promise
    // about other data seen alongside it.
    mRequestCount.fetch_add(1, std::memory_order_relaxed);
    Lattice& instance = Lattice::getInstance();
    // The answer is worked out under the lock, so metadata cannot change meanwhile, and sent
    // after it: sending to a remote lattice takes the communication lock, which route changes
    // hold while they take this one.
    instance.lock();
    // Replaces the previous request's reply before anything can fail, so an old answer cannot go
    // out a second time.
    mReply = Reply{REPLY_CODE, kInternalError};
    prepareAnswer(request, parameters);
    instance.unlock();
    sendReply(request);
}

void MetadataProvider::sendReply(Request& request) {
    // Works from mReply and the buffers alone, since the lock is already released. The number,
    // text and byte cases pass addresses of members, which outlive the call, where a local in
    // prepareAnswer would be gone by now.
    switch (mReply.kind) {
        case REPLY_RECORD: {
            const AlienStructure structure(*mReply.records, mFields.accessor(), mReply.typeId);
            returnResultInternal(request, mReply.code, Value(structure));
            return;
        }
        case REPLY_UINT16:
            returnResultInternal(request, mReply.code,
                                 Value(UINT16, Value::kLocalFlags, 0, &mReply.number));
            return;
        case REPLY_TEXT:
            returnResultInternal(request, mReply.code,
                                 Value(STRING, Value::kLocalFlags, 0, mReplyText));
            return;
        case REPLY_BYTES:
            returnResultInternal(request, mReply.code,
                                 Value(LIST_OF_BYTES, Value::kLocalFlags, 0, mChunk));
            return;
        case REPLY_CODE:
            returnResult(request, mReply.code);
            return;
    }
}

void MetadataProvider::prepareAnswer(Request& request, const ParameterList& parameters) {
    Lattice& instance = Lattice::getInstance();
    internal::ResourceTree* tree = instance.getResourceTree();
    // The first subtree supplies the map that types the records, so without it no request can be
    // answered, not even one that returns a plain number or text.
    internal::ResourceSubtree* first = tree != nullptr ? tree->getFirstResourceSubtree() : nullptr;
    if (first == nullptr) {
        fail(kInternalError);
        return;
    }
    // The record types are the middleware's own, whichever map the ids refer to.
    const MetadataMap& records = first->getMetadataMap();
    const MetadataMap* map = &records;
    const std::uint16_t resource = request.getResourceId().getLocalResourceId();
    const int selector = mapSelectorIndex(resource);
    // An absent selector leaves the first subtree's map in place. A failed lookup passes its own
    // code on, and a lookup that succeeds without giving a map becomes kNotFound.
    if (selector >= 0 && parameter(parameters, static_cast<std::size_t>(selector)) != nullptr) {
        const Result selected = tree->getMetadataMap(
            number<std::uint16_t>(parameters, static_cast<std::size_t>(selector)), map);
        if (selected != kOk || map == nullptr) {
            fail(selected != kOk ? selected : kNotFound);
            return;
        }
    }

    // Each case either stores a reply and returns, or breaks out to the shared kNotFound at the
    // end. A new case must return after a successful answer, or that answer is overwritten.
    switch (resource) {
        case META_EXECUTION_CONTEXT: {
            LT_RES::ExecutionContextMetadata record;
            if (!fillExecutionContext(instance, number<std::uint8_t>(parameters, 0), record)) {
                break;
            }
            answer(records, LT_RES::EXECUTION_CONTEXT_METADATA, record);
            return;
        }
        case META_RESOURCE_ID: {
            const char* path = text(parameters, 0);
            ResourceId id;
            // A missing or non-text path is kBadRequest, and a failed lookup keeps its own code,
            // so this case does not use the shared kNotFound.
            const Result found =
                path != nullptr ? instance.getLocalResource(path, id, request.getClientId(), false)
                                : kBadRequest;
            if (found != kOk) {
                fail(found);
                return;
            }
            mReply = Reply{REPLY_UINT16, kOk};
            mReply.number = id.getLocalResourceId();
            return;
        }
        case META_RESOURCE: {
            LT_RES::ResourceMetadata record;
            if (!fillResourceMetadata(*tree, number<std::uint16_t>(parameters, 0), record)) {
                break;
            }
            answer(records, LT_RES::RESOURCE_METADATA, record);
            return;
        }
        case META_RESOURCE_OPERATION:
        case META_RESOURCE_RESPONSE: {
            // Both resources begin with a resource id and an operation type. Ids found from here
            // on are looked up in owner, the resource's own map, because the same id can mean
            // something else in another map.
            std::uint16_t operationId = metadata::kNone;
            const MetadataMap* owner = nullptr;
            const metadata::Operation* operation =
                findOperation(*tree, number<std::uint16_t>(parameters, 0),
                              number<std::uint8_t>(parameters, 1), operationId, owner);
            if (operation == nullptr) {
                break;
            }
            if (resource == META_RESOURCE_OPERATION) {
                LT_RES::OperationMetadata record;
                if (!MetadataHelpers::fillOperationMetadata(*owner, operationId, *operation,
                                                            record)) {
                    break;
                }
                answer(records, LT_RES::OPERATION_METADATA, record);
                return;
            }
            std::uint16_t responseId = metadata::kNone;
            const metadata::Response* response = nullptr;
            // Parameter 2 is a position in the operation's response list and not a response id.
            // With {4, 9, kNone}, position 1 selects response 9 and position 2 ends in kNotFound.
            if (listEntry(owner->getResponseListById(operation->responseListId),
                          number<std::uint8_t>(parameters, 2), responseId)) {
                response = owner->getResponseById(responseId);
            }
            if (response == nullptr) {
                break;
            }
            LT_RES::ResponseMetadata record;
            MetadataHelpers::fillResponseMetadata(responseId, *response, record);
            answer(records, LT_RES::RESPONSE_METADATA, record);
            return;
        }
        case META_OPERATION: {
            const std::uint16_t id = number<std::uint16_t>(parameters, 0);
            const metadata::Operation* operation = map->getOperationById(id);
            LT_RES::OperationMetadata record;
            // kNotFound also covers an operation that exists but has more parameters or responses
            // than the record holds.
            if (operation == nullptr ||
                !MetadataHelpers::fillOperationMetadata(*map, id, *operation, record)) {
                break;
            }
            answer(records, LT_RES::OPERATION_METADATA, record);
            return;
        }
        case META_OPERATION_PARAMETER:
        case META_PARAMETER: {
            // For META_OPERATION_PARAMETER this starts as an operation id, and listEntry
            // overwrites it with the id of the parameter at the requested position. For
            // META_PARAMETER it is the parameter id from the outset, so both can share the lookup
            // below.
            std::uint16_t id = number<std::uint16_t>(parameters, 0);
            if (resource == META_OPERATION_PARAMETER) {
                const metadata::Operation* operation = map->getOperationById(id);
                if (operation == nullptr ||
                    !listEntry(map->getParameterListById(operation->parameterListId),
                               number<std::uint8_t>(parameters, 1), id)) {
                    break;
                }
            }
            const metadata::Parameter* found = map->getParameterById(id);
            if (found == nullptr) {
                break;
            }
            LT_RES::ParameterMetadata record;
            MetadataHelpers::fillParameterMetadata(id, *found, record);
            answer(records, LT_RES::PARAMETER_METADATA, record);
            return;
        }
        case META_RESPONSE: {
            const std::uint16_t id = number<std::uint16_t>(parameters, 0);
            const metadata::Response* response = map->getResponseById(id);
            if (response == nullptr) {
                break;
            }
            LT_RES::ResponseMetadata record;
            MetadataHelpers::fillResponseMetadata(id, *response, record);
            answer(records, LT_RES::RESPONSE_METADATA, record);
            return;
        }
        case META_SECURITY_TAG: {
            const std::uint8_t id = number<std::uint8_t>(parameters, 0);
            const metadata::SecurityTag* tag = map->getSecurityTagById(id);
            if (tag == nullptr) {
                break;
            }
            LT_RES::SecurityTagMetadata record;
            record.id = id;
            record.nameId = tag->nameId;
            answer(records, LT_RES::SECURITY_TAG_METADATA, record);
            return;
        }
        case META_DATA_TYPE: {
            const std::uint16_t id = number<std::uint16_t>(parameters, 0);
            const metadata::DataType* type = map->getDataType(id);
            LT_RES::DataTypeMetadata record;
            // A type with more entries than the room is answered in shortened form. One whose
            // lists cannot be resolved ends in kNotFound, like an unknown id.
            if (type == nullptr ||
                !MetadataHelpers::fillDataTypeMetadata(*map, id, *type, kAnswerPropertyRoom,
                                                       kAnswerItemRoom, record)) {
                break;
            }
            answer(records, LT_RES::DATA_TYPE_METADATA, record);
            return;
        }
        case META_STRING: {
            const std::uint16_t id = number<std::uint16_t>(parameters, 0);
            const char* name = map->getString(id);
            if (name == nullptr) {
                break;
            }
            LT_RES::StringMetadata record;
            record.id = id;
            record.name = name;
            answer(records, LT_RES::STRING_METADATA, record);
            return;
        }
        case META_METADATA_STREAM:
            handleGetMetadataStream(request, parameters, *map, records);
            return;
        case META_HASH:
            // Eight upper-case digits with leading zeros, so the text has a fixed length: 0x1A2B
            // becomes "00001A2B".
            std::snprintf(mReplyText, sizeof mReplyText, "%08X",
                          static_cast<unsigned>(tree->getMetadataHash()));
            mReply = Reply{REPLY_TEXT, kOk};
            return;
        case META_DATA_TYPE_ID: {
            const char* name = text(parameters, 0);
            std::uint16_t id = metadata::kNone;
            // A missing or non-text name gives kNotFound here, unlike the path of
            // META_RESOURCE_ID, which gives kBadRequest.
            if (name == nullptr || map->getDataTypeByName(name, id) == nullptr) {
                break;
            }
            mReply = Reply{REPLY_UINT16, kOk};
            mReply.number = id;
            return;
        }
        default:
            fail(kBadRequest);
            return;
    }
    fail(kNotFound);
}

// Rewinds to the first section and frees the stream, since owner 0 means that nobody holds it.
// Used before a new stream as well as after completion, failure or expiry, so each stream starts
// from the same state.
void MetadataProvider::resetStream() {
    mSection = SECTION_EXECUTION_CONTEXTS;
    mItemsWritten = 0;
    mStringOffset = 0;
    mCountWritten = false;
    mStreamOwner = 0;
}

void MetadataProvider::handleGetMetadataStream(Request& request, const ParameterList& parameters,
                                               const MetadataMap& map, const MetadataMap& records) {
    const std::uint32_t now = mClock();
    // Expiry is checked only when another stream request arrives; no timer runs. The limit itself
    // is still in time: with 5000 ms, a gap of 5000 keeps the stream and 5001 drops it.
    if (mStreamOwner != 0 && LtTimestampDifferenceMs(mLastStreamRequest, now) >
                                 static_cast<std::int32_t>(mStreamExpiryMs)) {
        if (gSystemEventEnabled[API][WRN]) {
            LtSystemEvent(API, WRN, "Metadata stream %u abandoned",
                          static_cast<unsigned>(mStreamOwner));
        }
        resetStream();
    }
    const std::uint16_t original = number<std::uint16_t>(parameters, 0);
    // While a stream is open, parameter 0 must name its owner. If request 41 opened it, requests
    // passing 41 continue it, and one passing 42 or nothing gets kLocked.
    if (mStreamOwner != 0 && original != mStreamOwner) {
        fail(kLocked);
        return;
    }
    // With no stream open, parameter 0 is ignored and the request starts from the beginning. Its
    // own request id becomes the owner id that the following requests have to pass.
    if (mStreamOwner == 0) {
        resetStream();
        mStreamOwner = request.getRequestId();
    }
    // Set after the ownership check, so a refused request does not lengthen the owner's time.
    mLastStreamRequest = now;

    std::uint8_t* chunk = mChunk;
    // Clears what the previous chunk left behind, so gaps between values do not carry old bytes.
    std::memset(chunk, 0, kChunkSize);
    std::uint32_t used = kChunkHeaderSize;
    // used starts behind the header, whose space is filled in last, once the length is known. A
    // false result ends the stream and frees it for a fresh start.
    const bool written = serializeMetadataToBuffer(map, records, chunk, used);
    if (!written || used > kChunkSize) {
        resetStream();
        fail(kInternalError);
        return;
    }
    // The stored length covers the value bytes only, without the header. Anything a failed write
    // left beyond used is not counted either.
    ByteStream::init(chunk, used - kChunkHeaderSize);
    // Has to be read before resetStream, which moves mSection back to the start. kContinue tells
    // the requester that more chunks follow, and kOk marks the last one.
    const bool complete = mSection >= SECTION_DONE;
    if (complete) {
        resetStream();
    }
    mReply = Reply{REPLY_BYTES, complete ? kOk : kContinue};
}

std::uint16_t MetadataProvider::sectionCount(const MetadataMap& map) const {
    const metadata::Header* header = map.getHeader();
    // Without a header each section counts as empty, so the stream consists of zero counts and
    // still completes normally.
    if (header == nullptr) {
        return 0;
    }
    switch (mSection) {
        case SECTION_EXECUTION_CONTEXTS:
            return header->executionContextCount;
        case SECTION_RESOURCES:
            return header->resourceCount;
        case SECTION_OPERATIONS:
            return header->operationCount;
        case SECTION_RESPONSES:
            return header->responseCount;
        case SECTION_PARAMETERS:
            return header->parameterCount;
        case SECTION_DATA_TYPES:
            return header->dataTypeCount;
        case SECTION_SECURITY_TAGS:
            return header->securityTagCount;
        case SECTION_STRINGS:
            // The string total is not taken from the header but worked out by the map on each
            // call.
            return static_cast<std::uint16_t>(map.countNumberOfStrings());
        default:
            return 0;
    }
}

bool MetadataProvider::serializeItemCountIfNeeded(const MetadataMap& map, std::uint8_t* chunk,
                                                  std::uint32_t& used) {
    // The count is written once per section, even when the section's items spread over several
    // chunks. The flag persists between requests and is cleared when the section ends.
    if (mCountWritten) {
        return true;
    }
    std::uint16_t count = sectionCount(map);
    const std::uint32_t written =
        writeValue(Value(UINT16, Value::kLocalFlags, 0, &count), chunk, used);
    // used and the flag stay as they were, so the next chunk opens with this count.
    if (written == 0) {
        return false;
    }
    used += written;
    mCountWritten = true;
    return true;
}

bool MetadataProvider::serializeMetadataToBuffer(const MetadataMap& map, const MetadataMap& records,
                                                 std::uint8_t* chunk, std::uint32_t& used) {
    // Continues from the section and item where the previous chunk stopped. True means either that
    // the chunk is full or that all sections are finished; the caller tells the two apart by
    // mSection.
    while (mSection < SECTION_DONE) {
        if (!serializeItemCountIfNeeded(map, chunk, used)) {
            return true;
        }
        const std::uint16_t count = sectionCount(map);
        while (mItemsWritten < count) {
            // Taken before the write. An item that fails right behind its section's count finds
            // the chunk not empty, so it is tried again at the start of the next chunk, where it
            // has the full room.
            const bool emptyChunk = used == kChunkHeaderSize;
            if (!serializeItem(map, records, static_cast<std::uint16_t>(mItemsWritten), chunk, used,
                               emptyChunk)) {
                // A value that fits no chunk at all would stall the stream for good.
                return !emptyChunk;
            }
            // Moves on only after a successful write, so an item that did not fit is written again
            // in full in the next chunk and no value is split between two.
            ++mItemsWritten;
        }
        // The position belongs to one section, so it is cleared together with the count flag
        // before the next section begins.
        mItemsWritten = 0;
        mStringOffset = 0;
        mCountWritten = false;
        ++mSection;
    }
    return true;
}

bool MetadataProvider::serializeItem(const MetadataMap& map, const MetadataMap& records,
                                     std::uint16_t index, std::uint8_t* chunk, std::uint32_t& used,
                                     bool emptyChunk) {
    // Adds one record to the chunk. When it does not fit, written is 0, used keeps its value and
    // the caller sees false.
    auto put = [&](std::uint16_t typeId, const auto& record) -> bool {
        mFields.clear();
        record.toFields(mFields);
        const AlienStructure structure(records, mFields.accessor(), typeId);
        const std::uint32_t written = writeValue(Value(structure), chunk, used);
        used += written;
        return written != 0;
    };
    Lattice& instance = Lattice::getInstance();
    switch (mSection) {
        case SECTION_EXECUTION_CONTEXTS: {
            LT_RES::ExecutionContextMetadata record;
            // The result can be ignored: the section's count has already been sent, so an id
            // without a context still has to produce a record, here one with default contents.
            fillExecutionContext(instance, static_cast<std::uint8_t>(index), record);
            return put(LT_RES::EXECUTION_CONTEXT_METADATA, record);
        }
        case SECTION_RESOURCES: {
            // The index runs over this map's resources, while the record is filled from the tree,
            // which goes by node id; the map translates one into the other.
            std::uint16_t nodeId = metadata::kNone;
            map.getResourceByIndex(index, nodeId);
            LT_RES::ResourceMetadata record;
            internal::ResourceTree* tree = instance.getResourceTree();
            if (tree == nullptr || !fillResourceMetadata(*tree, nodeId, record)) {
                // A node that cannot be described still takes its place in the stream, with
                // nothing but its id set, so the number of records matches the count.
                record = LT_RES::ResourceMetadata{};
                record.id = nodeId;
            }
            return put(LT_RES::RESOURCE_METADATA, record);
        }
        case SECTION_OPERATIONS: {
            LT_RES::OperationMetadata record;
            // Operations, responses, parameters and security tags are looked up with the index as
            // their id. A gap in the ids sends a default record, which keeps the reader in step
            // with the count.
            if (const metadata::Operation* operation = map.getOperationById(index)) {
                MetadataHelpers::fillOperationMetadata(map, index, *operation, record);
            }
            return put(LT_RES::OPERATION_METADATA, record);
        }
        case SECTION_RESPONSES: {
            LT_RES::ResponseMetadata record;
            if (const metadata::Response* response = map.getResponseById(index)) {
                MetadataHelpers::fillResponseMetadata(index, *response, record);
            }
            return put(LT_RES::RESPONSE_METADATA, record);
        }
        case SECTION_PARAMETERS: {
            LT_RES::ParameterMetadata record;
            if (const metadata::Parameter* parameter = map.getParameterById(index)) {
                MetadataHelpers::fillParameterMetadata(index, *parameter, record);
            }
            return put(LT_RES::PARAMETER_METADATA, record);
        }
        case SECTION_DATA_TYPES: {
            std::uint16_t id = metadata::kNone;
            // Data types are listed by index but known by an id of their own, which the map
            // returns along with the type.
            const metadata::DataType* type = map.getDataTypeByIndex(index, id);
            LT_RES::DataTypeMetadata record;
            if (type == nullptr ||
                !MetadataHelpers::fillDataTypeMetadata(map, id, *type, kStreamPropertyRoom,
                                                       kStreamItemRoom, record)) {
                // The filler may have stopped halfway, so the record is started afresh with only
                // the id and kind.
                record = LT_RES::DataTypeMetadata{};
                record.id = id;
                record.type = type != nullptr ? type->kind : 0;
            }
            if (put(LT_RES::DATA_TYPE_METADATA, record)) {
                return true;
            }
            // In a partly used chunk a failed write may just mean too little room left, so the
            // type gets another try in the next chunk.
            if (!emptyChunk) {
                return false;
            }
            // The type did not fit even in an empty chunk. A small record with id kNone and type
            // 255 takes its place, so the stream moves on instead of ending in an error.
            LT_RES::DataTypeMetadata placeholder;
            placeholder.id = metadata::kNone;
            placeholder.type = 255;
            return put(LT_RES::DATA_TYPE_METADATA, placeholder);
        }
        case SECTION_SECURITY_TAGS: {
            LT_RES::SecurityTagMetadata record;
            if (const metadata::SecurityTag* tag =
                    map.getSecurityTagById(static_cast<std::uint8_t>(index))) {
                record.id = static_cast<std::uint8_t>(index);
                record.nameId = tag->nameId;
            }
            return put(LT_RES::SECURITY_TAG_METADATA, record);
        }
        case SECTION_STRINGS: {
            LT_RES::StringMetadata record;
            // A string's id is its offset, not its index, so the position is carried in
            // mStringOffset from one item, and one chunk, to the next.
            record.id = mStringOffset;
            const char* name = map.getString(mStringOffset);
            record.name = name != nullptr ? name : "";
            if (!put(LT_RES::STRING_METADATA, record)) {
                return false;
            }
            // Steps over the text and its terminator: after "Get" at 0 and "Info" at 4, the next
            // string is at 9. This comes after the write because a string that did not fit must be
            // retried at the same offset.
            mStringOffset =
                static_cast<std::uint16_t>(mStringOffset + std::strlen(record.name) + 1);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace lattice::services
