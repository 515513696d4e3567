/*
 * Flattens middleware events into records and prints such records as error-level system events.
 * decodeEvent() fills a DecodedEventData, CrashDumpData::store() files records by execution
 * context in one shared array, and createSystemEventsAndClear() prints them through
 * CrashDumpMessageHandler::log(). What a record's field holds depends on its type, so
 * decodeEvent() and log() must change together. For a message event, log() has the protocol parse
 * the frame, and the protocol's handler calls back into the handle methods here.
 */
#include "lattice/middleware/engine/CrashDump.h"

#include "lattice/middleware/base/ClientId.h"
#include "lattice/middleware/base/ResourceId.h"
#include "lattice/middleware/protocol/Protocol.h"
#include "lattice/middleware/protocol/Request.h"
#include "platform/ltport/LtPort.h"

#include <cstring>

namespace lattice {

namespace {

constexpr std::uint8_t kMaxRequestType = 8;
// Both suffixes are four characters wide, which keeps the ids printed by line() in the same
// columns.
constexpr const char* kNoResult = "    ";
constexpr const char* kErrorResult = "-RSP";

void line(const char* name, const char* suffix, std::uint32_t resourceId, std::uint32_t clientId) {
    if (gSystemEventEnabled[MAIN][ERR]) {
        LtSystemEvent(MAIN, ERR, " %4s%s:R=%08xh C=%08xh", name, suffix,
                      static_cast<unsigned>(resourceId), static_cast<unsigned>(clientId));
    }
}

}  // namespace

// The index is the request type, or an event type less the first of its range, so the order of
// names must follow both. An event range longer than nine types would read past the table.
const char* const CrashDumpMessageHandler::REQUEST_TYPE_STR[9] = {
    "GET", "PUT", "POST", "DEL", "SUBS", "UNSU", "GETR", "RELR", "NTFY"};

void decodeEvent(const LtEvent& event, std::uint8_t contextId, DecodedEventData& decoded) {
    // Clearing first keeps fields that a type does not use from carrying values of an earlier
    // event.
    decoded = DecodedEventData{};
    decoded.mType = event.mType;
    const std::uint8_t type = event.mType;
    if (type == EVENT_CRITICAL_MESSAGE || type == EVENT_NON_CRITICAL_MESSAGE) {
        // Two bytes are unpacked here: mWord2 0x0203 gives sender 3 and protocol version 2.
        decoded.mByte1 = static_cast<std::uint8_t>(event.mWord2);        // sender
        decoded.mWord2 = static_cast<std::uint16_t>(event.mWord2 >> 8);  // protocol version
        decoded.mWord8 = event.mWord8;
    } else if (type >= EVENT_LOCAL_REQUEST_FIRST && type <= EVENT_LOCAL_REQUEST_LAST) {
        decoded.mByte1 = event.mByte1;
        decoded.mWord2 = event.mWord16;
        decoded.mWord4 = static_cast<std::uint32_t>(event.mWord8);
        // log() is not given the context id, so the complete resource id is built now and kept in
        // mWord8.
        decoded.mWord8 = ResourceId(event.mWord2, 0, contextId, event.mByte1).getValue();
    } else if (type >= EVENT_LOCAL_RESULT_FIRST && type <= EVENT_LOCAL_RESULT_LAST) {
        decoded.mByte1 = event.mByte1;
        decoded.mWord2 = event.mWord16;
        // Packs two values that log() takes apart again. With mWord18 0x0190 and mWord2 0x0005
        // this is 0x00050190: the low half is the result, and the high half joined with mByte1
        // 0x12 gives client id 0x00050012.
        decoded.mWord4 = static_cast<std::uint32_t>(event.mWord18) |
                         static_cast<std::uint32_t>(event.mWord2) << 16;
        decoded.mWord8 = static_cast<std::uint32_t>(event.mWord8);
    } else if (type == EVENT_TIMER) {
        decoded.mWord2 = event.mWord2;
        decoded.mWord4 = static_cast<std::uint16_t>(event.mWord8);
    } else if (type == EVENT_REMOTE_LATTICE_DISCONNECTED) {
        decoded.mByte1 = static_cast<std::uint8_t>(event.mWord8);
    } else if (type == EVENT_LOCAL_CLIENT_REMOVED) {
        decoded.mWord2 = event.mWord2;
    } else if (type == EVENT_LOCAL_RESOURCE_UNAVAILABLE) {
        decoded.mWord2 = event.mWord2;
        decoded.mWord4 = static_cast<std::uint32_t>(event.mWord8);
    } else if (gSystemEventEnabled[MAIN][WRN]) {
        LtSystemEvent(MAIN, WRN, "Received unknown event: %u", static_cast<unsigned>(type));
    }
}

void CrashDumpMessageHandler::log(const DecodedEventData& event, std::uint8_t* frame,
                                  std::size_t length) {
    const std::uint8_t type = event.mType;
    if (type == EVENT_CRITICAL_MESSAGE || type == EVENT_NON_CRITICAL_MESSAGE) {
        IProtocol* protocol = IProtocol::getInstance(static_cast<std::uint8_t>(event.mWord2));
        // A null frame, or a version for which there is no protocol, ends in the failure event
        // without a parse. On success the callbacks have already printed the line.
        if (frame == nullptr || protocol == nullptr ||
            !protocol->getMessageHandler().handleMessage(*this, event.mByte1, frame, length)) {
            if (gSystemEventEnabled[MAIN][ERR]) {
                LtSystemEvent(MAIN, ERR, "Message deserialization failed");
            }
        }
        return;
    }
    // Covers the direct LtSystemEvent() calls below. Message events are handled before it, so they
    // are parsed even with error events off.
    if (!gSystemEventEnabled[MAIN][ERR]) {
        return;
    }
    if (type >= EVENT_LOCAL_REQUEST_FIRST && type <= EVENT_LOCAL_REQUEST_LAST) {
        line(REQUEST_TYPE_STR[type - EVENT_LOCAL_REQUEST_FIRST], kNoResult,
             static_cast<std::uint32_t>(event.mWord8), event.mWord4);
    } else if (type >= EVENT_LOCAL_RESULT_FIRST && type <= EVENT_LOCAL_RESULT_LAST) {
        const std::uint16_t result = static_cast<std::uint16_t>(event.mWord4);
        const std::uint32_t clientId = (event.mWord4 & 0xFFFF0000u) | event.mByte1;
        line(REQUEST_TYPE_STR[type - EVENT_LOCAL_RESULT_FIRST],
             result != 0 ? kErrorResult : kNoResult, static_cast<std::uint32_t>(event.mWord8),
             clientId);
    } else if (type == EVENT_TIMER) {
        // The top bit picks the letter but stays in the printed number: 0x8003 prints as C=32771.
        LtSystemEvent(MAIN, ERR, " TIMERM    :%c=%u T=%d", (event.mWord2 & 0x8000) != 0 ? 'C' : 'P',
                      static_cast<unsigned>(event.mWord2), static_cast<int>(event.mWord4));
    } else if (type == EVENT_REMOTE_LATTICE_DISCONNECTED) {
        LtSystemEvent(MAIN, ERR, " LTDISC    :ltId=%u", static_cast<unsigned>(event.mByte1));
    } else if (type == EVENT_LOCAL_CLIENT_REMOVED) {
        LtSystemEvent(MAIN, ERR, " CLIREM    :localClient=%u", static_cast<unsigned>(event.mWord2));
    } else if (type == EVENT_LOCAL_RESOURCE_UNAVAILABLE) {
        LtSystemEvent(MAIN, ERR, " RESUNA    :%08xh", static_cast<unsigned>(event.mWord4));
    } else {
        LtSystemEvent(MAIN, ERR, " UNKOWN    : %u", static_cast<unsigned>(type));
    }
}

void CrashDumpMessageHandler::log(std::uint8_t requestType, std::uint32_t resourceId,
                                  std::uint32_t clientId, Result result) {
    // Guards the table index; a type above 8 prints nothing.
    if (requestType <= kMaxRequestType) {
        line(REQUEST_TYPE_STR[requestType], result != 0 ? kErrorResult : kNoResult, resourceId,
             clientId);
    }
}

void CrashDumpMessageHandler::log(const Request& request, Result result) {
    log(static_cast<std::uint8_t>(request.getType()), request.getResourceId().getValue(),
        request.getClientId().getValue(), result);
}

// Shared by the three request handlers. A request has no result yet, so 0 is passed and the blank
// suffix is printed.
void CrashDumpMessageHandler::logRequest(const Request& request) {
    log(request, 0);
    // Taking the request over answers it, so that it is not reported as dropped.
    Request answered(request);
    answered.setHandled();
}

void CrashDumpMessageHandler::handleResourceGetRequest(const Request& request, const char*) {
    logRequest(request);
}

void CrashDumpMessageHandler::handleResourceReleaseRequest(const Request& request) {
    logRequest(request);
}

void CrashDumpMessageHandler::handleProviderRequest(const Request& request, const ParameterList&) {
    logRequest(request);
}

void CrashDumpMessageHandler::handleClientOnNotify(ClientId clientId, ResourceId resourceId,
                                                   const Value&, const ParameterList&) {
    // A notification arrives without a Request to take a type from, so the last name in the table
    // is used directly.
    line(REQUEST_TYPE_STR[kMaxRequestType], kNoResult, resourceId.getValue(), clientId.getValue());
}

void CrashDumpMessageHandler::handleClientResult(const Request& request, Result result,
                                                 const Value&) {
    log(request, result);
}

}  // namespace lattice

namespace lattice {

// Contexts must be stored in ascending order, each with its records in a row, because printing
// walks them that way; a context stored out of order would lose its heading. Returns false,
// storing nothing, for a context id out of range or a full array.
bool CrashDumpData::store(std::uint8_t contextId, const DecodedEventData& record) {
    if (contextId >= kContextCount || mCount >= kMaxRecords) {
        return false;
    }
    // Marks where the context begins; its later records leave the mark alone. Three records for
    // context 0 and then two for context 2 give marks 0 and 3 and a count of 5.
    if (mFirstRecord[contextId] == kNoRecord) {
        mFirstRecord[contextId] = mCount;
    }
    mRecords[mCount] = record;
    ++mCount;
    return true;
}

void CrashDumpData::createSystemEventsAndClear() {
    // The count is checked as well as the magic because it bounds the loop over mRecords. The
    // marks in mFirstRecord need no check: they are compared with an index and not used as one.
    if (std::memcmp(mMagic, kMagic, sizeof kMagic) != 0 || mCount > kMaxRecords) {
        if (gSystemEventEnabled[MAIN][ERR]) {
            LtSystemEvent(MAIN, ERR, "CrashDump appears corrupted, clearing");
        }
        std::memset(mMagic, 0, sizeof mMagic);
        return;
    }
    // Skips contexts that stored nothing and returns kContextCount when none is left, which the
    // loop tests before it reads mFirstRecord.
    auto nextContext = [this](unsigned from) {
        while (from < kContextCount && mFirstRecord[from] == kNoRecord) {
            ++from;
        }
        return from;
    };
    CrashDumpMessageHandler printer;
    unsigned context = nextContext(0);
    for (unsigned i = 0; i < mCount; ++i) {
        // Prints the heading just before the context's first record, then moves on to the next
        // context with records. With marks 0 and 3, headings come before records 0 and 3.
        if (context < kContextCount && mFirstRecord[context] == i) {
            if (gSystemEventEnabled[MAIN][ERR]) {
                LtSystemEvent(MAIN, ERR, "'Execution context: %u':", context);
            }
            context = nextContext(context + 1);
        }
        // A stored message's buffer is gone with the run that stored it: never read.
        printer.log(mRecords[i]);
    }
    // Wiping the magic is enough to make the check above refuse this data from now on; the count,
    // marks and records keep their values.
    std::memset(mMagic, 0, sizeof mMagic);
}

}  // namespace lattice
