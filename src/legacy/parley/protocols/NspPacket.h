/*
 * Defines what NSP puts on the wire: message ids, sub-ids, flag bits and the packet that carries
 * them. A packet is a 12-byte header and up to 1044 data bytes, of which the first dataSize are
 * sent. NspPacket derives from NspHeader, so a header alone can be parsed, copied or logged
 * through the base.
 */
#pragma once

#include <cstdint>

namespace Parley {

// No id has the value 12, so a name table indexed by id needs an empty entry there.
enum NspMsgId : uint8_t {
    NSP_MSG_ID_QUERY = 0,
    NSP_MSG_ID_LOGIN = 1,
    NSP_MSG_ID_SYSTEM = 2,
    NSP_MSG_ID_SET = 3,
    NSP_MSG_ID_FLASH = 4,
    NSP_MSG_ID_RAM = 5,
    NSP_MSG_ID_EEPROM = 6,
    NSP_MSG_ID_EXT_FLASH = 7,
    NSP_MSG_ID_LOG = 8,
    NSP_MSG_ID_DIAGNOSTICS = 9,
    NSP_MSG_ID_DEBUG = 10,
    NSP_MSG_ID_APP_CUSTOM = 11,
    NSP_MSG_ID_SYSTEM_TESTS = 13,
    NSP_MSG_ID_FIRMWARE = 14,
    NSP_MSG_ID_FILESYSTEM = 15,
    NSP_MSG_ID_FILE = 16,
    NSP_MSG_ID_SETTINGS = 17,
};

// Sub-ids are numbered per message id; the names say which id they belong to.
enum NspMsgSubId : uint8_t {
    NSP_MSG_SUBID_QUERY = 0,
    NSP_MSG_SUBID_QUERY_RESPONSE = 1,
    NSP_MSG_SUBID_EXTENDED_QUERY_RESPONSE = 2,
    NSP_MSG_SUBID_LOGIN = 0,
    NSP_MSG_SUBID_LOGOUT = 1,
    NSP_MSG_SUBID_IS_ALIVE = 2,
    NSP_MSG_SUBID_ALIVE = 3,
    NSP_MSG_SUBID_RESET = 0,
    NSP_MSG_SUBID_SLEEP = 1,
    NSP_MSG_SUBID_UPDATE_MODE = 2,
    NSP_MSG_SUBID_START_APP = 3,
    NSP_MSG_SUBID_POWEROFF = 4,
    NSP_MSG_SUBID_SET_TIME = 0,
    NSP_MSG_SUBID_GET_TIME = 1,
    NSP_MSG_SUBID_SET_DATE = 2,
    NSP_MSG_SUBID_GET_DATE = 3,
    NSP_MSG_SUBID_SET_ALTITUDE = 4,
    // The value 5 is skipped; the name table for SET holds a null in its place.
    NSP_MSG_SUBID_GET_BATTERY_STATUS = 6,
    // These four serve FLASH, RAM, EEPROM and EXT_FLASH alike.
    NSP_MSG_SUBID_READ = 0,
    NSP_MSG_SUBID_WRITE = 1,
    NSP_MSG_SUBID_ERASE = 2,
    NSP_MSG_SUBID_CHECKSUM = 3,
    // The display sub-ids and EVENT_LOG_GET are looked up under the DEBUG id.
    NSP_MSG_SUBID_DISPLAY_CAPTURE_START = 0,
    NSP_MSG_SUBID_DISPLAY_CAPTURE_STOP = 1,
    NSP_MSG_SUBID_DISPLAY_SET = 2,
    NSP_MSG_SUBID_DISPLAY_TOGGLE_REVERSE = 3,
    NSP_MSG_SUBID_DISPLAY_TOGGLE_BACKLIGHT = 4,
    NSP_MSG_SUBID_EVENT_LOG_GET = 5,
    NSP_MSG_SUBID_SYSTEM_TESTS_PARAM_GET = 0,
    NSP_MSG_SUBID_SYSTEM_TESTS_PARAM_SET = 1,
    NSP_MSG_SUBID_SYSTEM_TESTS_ACCESS_QUERY = 2,
    NSP_MSG_SUBID_SYSTEM_TESTS_VIEW_QUERY = 3,
    NSP_MSG_SUBID_FIRMWARE_UPLOAD_START = 0,
    NSP_MSG_SUBID_FIRMWARE_UPLOAD_DATA = 1,
    NSP_MSG_SUBID_FILESYSTEM_MOUNT = 0,
    NSP_MSG_SUBID_FILESYSTEM_UNMOUNT = 1,
    NSP_MSG_SUBID_FILESYSTEM_SECTOR_READ = 2,
    NSP_MSG_SUBID_FILESYSTEM_SECTOR_WRITE = 3,
    NSP_MSG_SUBID_FILESYSTEM_IOCTL = 4,
    NSP_MSG_SUBID_FILESYSTEM_SPARSE_SECTOR_READ = 5,
    NSP_MSG_SUBID_FILE_OPEN = 0,
    NSP_MSG_SUBID_FILE_READ = 1,
    NSP_MSG_SUBID_FILE_WRITE = 2,
    NSP_MSG_SUBID_FILE_SEEK = 3,
    NSP_MSG_SUBID_FILE_DELETE = 4,
    NSP_MSG_SUBID_FILE_CLOSE = 5,
    NSP_MSG_SUBID_FILE_COPY = 6,
    NSP_MSG_SUBID_FILE_SIZE = 7,
    NSP_MSG_SUBID_FILE_DIRECTORY_OPEN = 8,
    NSP_MSG_SUBID_FILE_DIRECTORY_READ = 9,
    NSP_MSG_SUBID_FILE_DIRECTORY_CLOSE = 10,
    NSP_MSG_SUBID_SETTINGS_LOAD = 0,
    NSP_MSG_SUBID_SETTINGS_SAVE = 1,
    NSP_MSG_SUBID_SETTINGS_LOAD_FROM_FILE = 2,
    NSP_MSG_SUBID_SETTINGS_SAVE_TO_FILE = 3,
};

// Bits of NspHeader::flags. PC and DEVICE tell which side sent a packet, and a receiver uses them
// to drop its own.
enum : uint8_t {
    NSP_FLAG_PC = 0x01,
    NSP_FLAG_DEVICE = 0x02,
    NSP_FLAG_REQUIRE_ACK = 0x04,
    NSP_FLAG_ACK = 0x08,
    NSP_FLAG_ENCRYPTED = 0x10,
    NSP_FLAG_DATA_CONTINUE = 0x20,
};

// Bits of NspHeader::errorFlags; 0 means no error.
enum : uint8_t {
    NSP_ERROR_FLAG_FAILED = 0x01,
    NSP_ERROR_FLAG_NOT_SUPPORTED = 0x02,
    NSP_ERROR_FLAG_RETRY = 0x04,
};

constexpr unsigned kNspHeaderSize = 12;
// Receiving and transmitting both refuse a larger dataSize before they touch the data area.
constexpr unsigned kNspMaxDataSize = 1044;

// The 12-byte header, little-endian on the wire (see writeTo and readFrom).
struct NspHeader {
    uint8_t id = 0;
    uint8_t subId = 0;
    uint8_t flags = 0;
    uint8_t errorFlags = 0;
    uint16_t connectionId = 0;
    uint16_t packetNumber = 0;
    // readFrom takes this as it arrives, so it must be checked against kNspMaxDataSize before it
    // is used to index data.
    uint32_t dataSize = 0;

    void writeTo(uint8_t* out) const;
    void readFrom(const uint8_t* in);
};

// A header and a fixed data area of which the first dataSize bytes count; copied by value.
struct NspPacket : NspHeader {
    uint8_t data[kNspMaxDataSize] = {};
};

// Four single bytes, two 16-bit fields and one 32-bit field make 12; an order of fields that
// brings padding stops the build.
static_assert(sizeof(NspHeader) == kNspHeaderSize, "the header has no padding");
static_assert(sizeof(NspPacket) == 1056, "a packet is 1056 bytes");

}  // namespace Parley
