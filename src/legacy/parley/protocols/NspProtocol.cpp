/*
 * Turns a byte stream into NSP packets and packets back into bytes. On the way in, receivePacket
 * feeds each byte to a state machine that collects a header and then its data; processPacket drops
 * packets of our own side and queues the others until getReceivedPacket takes them. On the way
 * out, the transmit methods check the size, and send writes header and data for the lower layer.
 * The receive state and the queue share a recursive mutex, while sending has its own, so a send
 * need not wait for a receive.
 */
#include "legacy/parley/protocols/NspProtocol.h"

#include "core/common/DebugLog.h"
#include "legacy/parley/base/ProtocolPacket.h"

#include <algorithm>
#include <string>

namespace Parley {

namespace {

// Joins the names of the set bits in table order, each followed by a space. Bits without a name
// are left out, so flags of 0x40 alone give "NONE ".
std::string flagNames(uint8_t flags, const std::pair<uint8_t, const char*>* names, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (flags & names[i].first) text += std::string(names[i].second) + " ";
    }
    return text.empty() ? "NONE " : text;
}

// Indexed by message id; the null holds the place of the unused id 12 so that later names stay
// aligned.
const char* const kIdNames[] = {
    "QUERY",  "LOGIN",        "SYSTEM",   "SET",         "FLASH", "RAM",
    "EEPROM", "EXT_FLASH",    "LOG",      "DIAGNOSTICS", "DEBUG", "APP_CUSTOM",
    nullptr,  "SYSTEM_TESTS", "FIRMWARE", "FILESYSTEM",  "FILE",  "SETTINGS",
};

// Returns the sub-id names of a message id, indexed by sub-id. The list is empty for ids without
// named sub-ids and for ids past the table. The tables are static, so the returned reference stays
// valid after the call.
const std::vector<const char*>& subIdNames(uint8_t id) {
    static const std::vector<const char*> none;
    static const std::vector<const char*> memory{"READ", "WRITE", "ERASE", "CHECKSUM"};
    static const std::vector<std::vector<const char*>> names{
        {"QUERY", "QUERY_RESPONSE", "EXTENDED_QUERY_RESPONSE"},
        {"LOGIN", "LOGOUT", "IS_ALIVE", "ALIVE"},
        {"RESET", "SLEEP", "UPDATE_MODE", "START_APP", "POWEROFF"},
        {"SET_TIME", "GET_TIME", "SET_DATE", "GET_DATE", "SET_ALTITUDE", nullptr,
         "GET_BATTERY_STATUS"},
        memory,
        memory,
        memory,
        memory,
        none,
        none,
        {"DISPLAY_CAPTURE_START", "DISPLAY_CAPTURE_STOP", "DISPLAY_SET", "DISPLAY_TOGGLE_REVERSE",
         "DISPLAY_TOGGLE_BACKLIGHT", "EVENT_LOG_GET"},
        none,
        none,
        {"SYSTEM_TESTS_PARAM_GET", "SYSTEM_TESTS_PARAM_SET", "SYSTEM_TESTS_ACCESS_QUERY",
         "SYSTEM_TESTS_VIEW_QUERY"},
        {"FIRMWARE_UPLOAD_START", "FIRMWARE_UPLOAD_DATA"},
        {"FILESYSTEM_MOUNT", "FILESYSTEM_UNMOUNT", "FILESYSTEM_SECTOR_READ",
         "FILESYSTEM_SECTOR_WRITE", "FILESYSTEM_IOCTL", "FILESYSTEM_SPARSE_SECTOR_READ"},
        {"FILE_OPEN", "FILE_READ", "FILE_WRITE", "FILE_SEEK", "FILE_DELETE", "FILE_CLOSE",
         "FILE_COPY", "FILE_SIZE", "FILE_DIRECTORY_OPEN", "FILE_DIRECTORY_READ",
         "FILE_DIRECTORY_CLOSE"},
        {"SETTINGS_LOAD", "SETTINGS_SAVE", "SETTINGS_LOAD_FROM_FILE", "SETTINGS_SAVE_TO_FILE"},
    };
    return id < names.size() ? names[id] : none;
}

// Gives "NSP_MSG_ID_FLASH, NSP_MSG_SUBID_ERASE" for id 4 and sub-id 2, "NSP_MSG_ID_SET, UNKNOWN"
// for id 3 and sub-id 5, and "UNKNOWN!" for id 12, whatever its sub-id.
std::string idText(uint8_t id, uint8_t subId) {
    if (id >= sizeof kIdNames / sizeof kIdNames[0] || kIdNames[id] == nullptr) return "UNKNOWN!";
    std::string text = std::string("NSP_MSG_ID_") + kIdNames[id] + ", ";
    const auto& subs = subIdNames(id);
    const char* sub = subId < subs.size() ? subs[subId] : nullptr;
    return text + (sub ? std::string("NSP_MSG_SUBID_") + sub : std::string("UNKNOWN"));
}

}  // namespace

NspProtocol::NspProtocol() : ProtocolBase(kCatalogueName) {}

int NspProtocol::receivePacket(ProtocolPacket* packet) {
    // Held over the whole buffer, so bytes of two callers cannot mix within a packet. It has to be
    // recursive, as addDataToPacket and processPacket lock it again.
    std::lock_guard<std::recursive_mutex> guard(mReceiveMutex);
    packet->resetRead();
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NspProtocol:receivePacket, %d bytes",
                 static_cast<int>(packet->getDataAvailable()));
    while (packet->hasData()) addDataToPacket(packet->get());
    return 0;
}

void NspProtocol::addDataToPacket(uint8_t byte) {
    std::lock_guard<std::recursive_mutex> guard(mReceiveMutex);
    switch (mState) {
        case State::Waiting:
            mHeaderBytes[0] = byte;
            mCount = 1;
            mState = State::Header;
            return;
        case State::Header:
            mHeaderBytes[mCount++] = byte;
            if (mCount < kNspHeaderSize) return;
            mRxPacket.readFrom(mHeaderBytes);
            debugHeader(mRxPacket);
            // Without data the packet is complete now; the Data state would wait for a byte that
            // belongs to the next header.
            if (mRxPacket.dataSize == 0) {
                mState = State::Waiting;
                processPacket(mRxPacket);
            } else if (mRxPacket.dataSize <= kNspMaxDataSize) {
                mCount = 0;
                mState = State::Data;
            } else {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "NspProtocol: received packet has invalid data size in header, "
                             "ignoring %d bytes.",
                             static_cast<int>(mRxPacket.dataSize));
                // The rest of the refused packet is not counted off here: the next byte that
                // arrives is taken as the start of a header.
                resetReceive();
            }
            return;
        case State::Data:
            // The header check keeps dataSize within the array, and mCount stays below dataSize
            // here, so the index is in range.
            mRxPacket.data[mCount++] = byte;
            if (mCount == mRxPacket.dataSize) {
                mState = State::Waiting;
                processPacket(mRxPacket);
            }
            return;
    }
}

void NspProtocol::processPacket(NspPacket& packet) {
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NspProtocol: processPacket");
    // Both origin bits are compared at once. With NSP_FLAG_PC as our origin, flags of 0x05 are
    // dropped, while 0x02 and 0x03 pass.
    if ((packet.flags & (NSP_FLAG_PC | NSP_FLAG_DEVICE)) == mOriginFlag) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "NspProtocol: Packet is from us, ignoring");
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(mReceiveMutex);
    // Counts what is stored, not sizeof(NspPacket): 4 data bytes count as 16, not 1056.
    const std::size_t size = kNspHeaderSize + packet.dataSize;
    // While the flag is set each later packet is refused too, even if there is room again, so the
    // host does not read on past a gap. The exchange below logs the first refusal only.
    if (mOverflowed || mQueuedBytes + size > kMaxQueuedBytes) {
        if (!mOverflowed.exchange(true)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "NspProtocol: %u bytes of received packets wait unread, the port fails",
                         static_cast<unsigned>(mQueuedBytes));
        }
        return;
    }
    mReceived.push_back(Queued{packet, std::vector<uint8_t>(packet.data, packet.data + packet.dataSize)});
    mQueuedBytes += size;
}

std::size_t NspProtocol::queuedBytes() {
    std::lock_guard<std::recursive_mutex> guard(mReceiveMutex);
    return mQueuedBytes;
}

// Drops the half-built packet but leaves the queued ones alone, then passes the reset down the
// stack. The lower layer is called after this method's own lock is released; when addDataToPacket
// is the caller, the mutex is still held by it.
void NspProtocol::resetReceive() {
    {
        std::lock_guard<std::recursive_mutex> guard(mReceiveMutex);
        mState = State::Waiting;
        mCount = 0;
    }
    if (const std::shared_ptr<ProtocolBase> lower = getLowerLayer()) lower->resetReceive();
}

bool NspProtocol::hasReceivedPackets() {
    std::lock_guard<std::recursive_mutex> guard(mReceiveMutex);
    return !mReceived.empty();
}

bool NspProtocol::getReceivedPacket(NspPacket& packet) {
    std::lock_guard<std::recursive_mutex> guard(mReceiveMutex);
    if (mReceived.empty()) return false;
    Queued& front = mReceived.front();
    static_cast<NspHeader&>(packet) = front.header;
    // The rest of the area is zeroed because a caller may reuse one packet for many reads, and the
    // bytes of a longer one must not show behind a shorter one.
    std::fill(std::copy(front.data.begin(), front.data.end(), packet.data),
              packet.data + kNspMaxDataSize, uint8_t{0});
    // Takes off exactly what processPacket added, and must come before the pop, which destroys the
    // entry that front refers to.
    mQueuedBytes -= kNspHeaderSize + front.data.size();
    mReceived.pop_front();
    return true;
}

int NspProtocol::transmitPacket(ProtocolPacket*) { return -1; }

// Writes the connection id, the PC flag and, if asked, a new packet number into the caller's
// packet before sending it. Pass false for newNumber to keep the number already there, as the
// replies below do.
int NspProtocol::transmitPacket(NspPacket* packet, bool newNumber) {
    // Covers both the numbering and the send, so packets reach the lower layer in the order of
    // their new numbers.
    std::lock_guard<std::mutex> guard(mTransmitMutex);
    const std::shared_ptr<ProtocolBase> lower = getLowerLayer();
    if (!lower) return missingLowerLayer();
    if (packet->dataSize > kNspMaxDataSize) {
        // The data area holds no more; sending would read past it.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "NspProtocol: packet data size %u too large",
                     static_cast<unsigned>(packet->dataSize));
        return -1;
    }
    packet->connectionId = mConnectionId;
    packet->flags |= NSP_FLAG_PC;
    if (newNumber) packet->packetNumber = mNextPacketNumber++;
    return send(*packet, *lower);
}

// Sends the header as the caller filled it in: connection id, flags and packet number stay
// untouched.
int NspProtocol::transmitRawPacket(NspPacket* packet) {
    std::lock_guard<std::mutex> guard(mTransmitMutex);
    const std::shared_ptr<ProtocolBase> lower = getLowerLayer();
    if (!lower) return missingLowerLayer();
    if (packet->dataSize > kNspMaxDataSize) return -1;
    return send(*packet, *lower);
}

// Callers hold mTransmitMutex and have checked dataSize, since the copy below reads that many
// bytes from the data area.
int NspProtocol::send(const NspPacket& packet, ProtocolBase& lower) {
    debugHeader(packet);
    ProtocolPacket bytes(kNspHeaderSize + packet.dataSize);
    uint8_t header[kNspHeaderSize];
    packet.writeTo(header);
    bytes.put(header, kNspHeaderSize);
    bytes.put(packet.data, packet.dataSize);
    return lower.transmitPacket(&bytes);
}

int NspProtocol::transmitAckFor(const NspPacket* received) {
    NspPacket reply;
    static_cast<NspHeader&>(reply) = *received;
    // Keeps the upper four bits and replaces the lower four. With NSP_FLAG_PC as our origin,
    // received flags of 0x16 become 0x10 | 0x01 | 0x08 = 0x19.
    reply.flags = static_cast<uint8_t>((received->flags & 0xF0) | mOriginFlag | NSP_FLAG_ACK);
    reply.errorFlags = 0;
    // The copied header still has the received size, and the reply would otherwise carry that many
    // zero bytes.
    reply.dataSize = 0;
    // The received packet number is kept, so the reply carries the number of the packet it
    // answers.
    return transmitPacket(&reply, false);
}

int NspProtocol::transmitErrorFor(const NspPacket* received, uint8_t errorFlags) {
    NspPacket reply;
    static_cast<NspHeader&>(reply) = *received;
    // The mask 0xF8 clears the origin bits and REQUIRE_ACK but keeps a received ACK bit: 0x16
    // becomes 0x11 with NSP_FLAG_PC as our origin.
    reply.flags = static_cast<uint8_t>((received->flags & 0xF8) | mOriginFlag);
    reply.errorFlags = errorFlags;
    reply.dataSize = 0;
    return transmitPacket(&reply, false);
}

void NspProtocol::debugHeader(const NspHeader& header) {
    if (Vellum::getDebugLevel() > LOG_LEVEL_TRACE) return;  // spare building the texts
    // The counts 6 and 3 passed to flagNames below must follow the lengths of these two tables.
    static const std::pair<uint8_t, const char*> kFlags[] = {
        {NSP_FLAG_ACK, "NSP_FLAG_ACK"},
        {NSP_FLAG_DEVICE, "NSP_FLAG_DEVICE"},
        {NSP_FLAG_PC, "NSP_FLAG_PC"},
        {NSP_FLAG_REQUIRE_ACK, "NSP_FLAG_REQUIRE_ACK"},
        {NSP_FLAG_ENCRYPTED, "NSP_FLAG_ENCRYPTED"},
        {NSP_FLAG_DATA_CONTINUE, "NSP_FLAG_DATA_CONTINUE"},
    };
    static const std::pair<uint8_t, const char*> kErrors[] = {
        {NSP_ERROR_FLAG_FAILED, "NSP_ERROR_FLAG_FAILED"},
        {NSP_ERROR_FLAG_NOT_SUPPORTED, "NSP_ERROR_FLAG_NOT_SUPPORTED"},
        {NSP_ERROR_FLAG_RETRY, "NSP_ERROR_FLAG_RETRY"},
    };
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "NspHeader:");
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "Flags: 0x%02x ( %s)", header.flags,
                 flagNames(header.flags, kFlags, 6).c_str());
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "Errorflags: 0x%02x ( %s)", header.errorFlags,
                 flagNames(header.errorFlags, kErrors, 3).c_str());
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "PacketNumber: 0x%02x", header.packetNumber);
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "ConnectionId: %d", header.connectionId);
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "Id: 0x%02x, subId: 0x%02x (%s)", header.id,
                 header.subId, idText(header.id, header.subId).c_str());
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "Data size: %d bytes",
                 static_cast<int>(header.dataSize));
}

}  // namespace Parley
