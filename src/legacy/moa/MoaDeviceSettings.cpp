// The KFL settings of MoaDevice: the settings block as a tree, single KFL values (sync
// timestamps, synced flags, the unsynced log count) and the settings block written from JSON.
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <exception>
#include <optional>
#include <sstream>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/DeviceXml.h"
#include "kbem/KflParser.h"
#include "legacy/device/nsp/NspContinuationTasks.h"
#include "legacy/device/nsp/NspStreamWriteTasks.h"
#include "legacy/moa/MoaDevice.h"
#include "platform/json/JsonText.h"

using boost::property_tree::ptree;

namespace {

// The path goes into the tag as it stands, dots included, and nothing here escapes it, so it has
// to be usable as an element name already. Values go through escaped() instead.
std::string startingElement(const std::string& path) { return "<" + path + ">"; }
std::string closingElement(const std::string& path) { return "</" + path + ">"; }
std::string completeElement(const std::string& path) { return "<" + path + "/>"; }

// The value goes between two tags of a KFL XML text.
std::string escaped(const std::string& text) {
    // One pass over the input keeps the ampersands added here from being escaped again: "a<b&c"
    // becomes "a&lt;b&amp;c". Quotes pass through unchanged, which is enough for text between tags
    // but not for an attribute value.
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Only declared, without a general body: getValueFromPath needs a specialization below for each
// type it is instantiated with, and a type without one does not build. A specialization reports
// unusable text by throwing, which getValueFromPath turns into DEVICE_RESULT_NOT_VALID_DATA.
template <typename T>
T readValue(const ptree& node);

template <>
std::string readValue<std::string>(const ptree& node) {
    // Any text is accepted, so an empty element gives an empty string and not an error.
    return node.data();
}

template <>
bool readValue<bool>(const ptree& node) {
    // Boost's conversion takes both "1"/"0" and "true"/"false", and throws on other text. The
    // setters below write the word form.
    return node.get_value<bool>();
}

template <>
std::uint16_t readValue<std::uint16_t>(const ptree& node) {
    // Strict decimal parsing: a sign, a space or any other non-digit throws, while leading zeros
    // pass, so "00042" gives 42.
    const std::string& text = node.data();
    // Five digits are enough for 65535, and the cap keeps the sum at 99999 or less, so the
    // unsigned accumulator cannot overflow before the range check below.
    if (text.empty() || text.size() > 5) throw std::invalid_argument("not a 16-bit count");
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') throw std::invalid_argument("not a 16-bit count");
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Five digits can still exceed 16 bits: "70000" gets this far and is refused here, where the
    // cast alone would turn it into 4464.
    if (value > 0xFFFF) throw std::out_of_range("not a 16-bit count");
    return static_cast<std::uint16_t>(value);
}

// The most record bytes of one settings packet; 0 means no limit.
std::optional<unsigned long> moaSettingsChunkLimit(MoaDevice& device) {
    // There are three outcomes to tell apart: 0 for no limit, a positive byte count, and nullopt
    // when no block can be sent. Both save paths skip encoding on nullopt, so their size stays 0
    // and they report the failure there.
    if (!device.binKflChunkMustFitIntoOneNspPacket()) return 0;
    const std::uint32_t most = device.getMaxDataSize();
    const std::uint32_t overhead = Task::NSP::SettingsSave::getDataOverheadSize();
    // A packet that holds no record after the overhead cannot carry the block.
    if (most <= overhead) return std::nullopt;
    // The check above keeps this at 1 or more. With a maximum of 100 and an overhead of 8 the
    // limit is 92; with both at 8 the difference would be 0, which callers would read as no limit.
    return most - overhead;
}

}  // namespace

// Settings block.

DeviceResult MoaDevice::loadKflSettings(ptree& tree) {
    // Reads the whole settings block, decodes it and puts the merged DeviceSettings into the
    // caller's tree, replacing a node already at that key. The tree is changed only after a
    // successful decode that found settings; a block without any still returns DEVICE_RESULT_OK
    // and leaves the tree as it was.
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "MoaDevice: use KFL settings loading");
    Task::NSP::SettingsLoad task(this);
    prepareTask(task, false);
    task.setProgressCB(&ProgressHandler::progressCB, &mProgressHandler);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadKflSettings: Failed to read settings");
        return taskResultToDeviceResult(result);
    }
    try {
        BKFL::KflParser parser(getDescriptors());
        // Declared outside the locked scope so that the registry lock covers the decoding alone;
        // the merge below works on this local copy without holding it.
        ptree decoded;
        {
            const auto lock = lockRegistry();
            decoded = parser.decode(task.getData(), task.getDataSize());
        }
        // The codec starts a new "kfl" element for what follows an array closed at the top of
        // the block (the cuffs before the display, the personal data ...): the members of
        // every piece make the settings, or a restore would write the first piece alone.
        ptree settings;
        bool found = false;
        // Pieces are joined in block order. For example, a first "kfl" holding Cuffs and a second
        // holding Display give one settings node with both. push_back appends without comparing
        // names, so a member present in two pieces appears twice.
        for (const auto& piece : decoded) {
            if (piece.first != "kfl") continue;
            const auto part = piece.second.get_child_optional("DeviceSettings");
            if (!part) continue;
            found = true;
            for (const auto& member : *part) settings.push_back(member);
        }
        if (found) tree.put_child(kDeviceSettingsKey, settings);
        // The flag is only ever raised here: a later load without customizations does not clear
        // it.
        if (decoded.get_child_optional(kCustomizationsKey)) mHasKflCustomizations = true;
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadKflSettings: Failed to decode");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult MoaDevice::saveKflSettings(const ptree& tree) {
    static const std::string deviceRulesKey = kDeviceSettingsKey + ".Rules";
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "MoaDevice: use KFL settings saving");
    // A tree without settings counts as success, and nothing is sent to the watch.
    if (!tree.get_child_optional(kDeviceSettingsKey)) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "MoaDevice::saveSettings: No settings available.");
        return DEVICE_RESULT_OK;
    }
    // The caller's tree is const, so the Rules replacement below is made in a copy, and that copy
    // is what gets encoded.
    ptree copy = tree;
    // The watch takes an empty Rules element only as Rules with the Id 0.
    const auto rules = tree.get_child_optional(deviceRulesKey);
    // empty() on a property tree means "has no children", so a Rules element holding only text is
    // replaced too. A tree with no Rules at all is left without one.
    if (rules && rules->empty()) {
        ptree none;
        none.put("Id", 0);
        copy.put_child(deviceRulesKey, none);
    }
    BKFL::KflParser parser(getDescriptors());
    std::size_t size = 0;
    if (const auto limit = moaSettingsChunkLimit(*this)) {
        const auto lock = lockRegistry();
        size = parser.encode(copy, kDeviceSettingsKey, *limit);
    }
    // Size 0 stands for two cases: the packet has no room for a record, so encoding was skipped,
    // or the encoder produced nothing.
    if (size == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::saveSettings: could not encode settings");
        return DEVICE_RESULT_ERROR;
    }
    // Only the first `size` bytes of the parser's buffer belong to the block. The task is given a
    // raw pointer to this copy, so the vector must stay alive and unchanged until runTask returns.
    const std::vector<std::uint8_t> block(parser.data().begin(), parser.data().begin() + size);
    Task::NSP::SettingsSave task(block.data(), static_cast<std::uint32_t>(block.size()), this);
    prepareTask(task, false);
    task.setProgressCB(&ProgressHandler::progressCB, &mProgressHandler);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::saveSettings: Failed to save");
        return taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}

// Wraps the given members as {"kfl": {"DeviceSettings": ...}}, the same nesting that
// decodedSettings unwraps on reading, then encodes and sends them. The parser is the caller's, so
// one saveSettings call can use the same one for several reads and writes.
DeviceResult MoaDevice::writeSettingsToDevice(BKFL::KflParser& parser,
                                              const sjson::Object& settings) {
    const auto limit = moaSettingsChunkLimit(*this);
    sjson::Object kfl;
    kfl.emplace("DeviceSettings", settings);
    sjson::Object root;
    root.emplace("kfl", std::move(kfl));
    const std::string text = sjson::write(sjson::Value(std::move(root)));
    std::size_t size = 0;
    if (limit) {
        const auto lock = lockRegistry();
        size = parser.encodeJson(text, *limit);
    }
    // As in saveKflSettings, 0 covers both a packet without room and a failed encoding, but the
    // result here is DEVICE_RESULT_INVALID_INPUT, since the JSON came from the caller.
    if (size == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::writeSettingsToDevice: Failed encode new Json settings");
        return DEVICE_RESULT_INVALID_INPUT;
    }
    const std::vector<std::uint8_t> block(parser.data().begin(), parser.data().begin() + size);
    Task::NSP::SettingsSave task(block.data(), static_cast<std::uint32_t>(block.size()), this);
    prepareTask(task, false);
    const int result = task.runTask();
    if (result != Task::TASK_RESULT_OK)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::writeSettingsToDevice: Failed to save settings");
    // Success passes through the same conversion as failure; saveSettings compares the result with
    // DEVICE_RESULT_OK before it goes on.
    return taskResultToDeviceResult(result);
}

// Single values.

template <typename T>
DeviceResult MoaDevice::getValueFromPath(const std::string& path, T& out) {
    // The request is an empty element named by the path, and the same path then finds the value in
    // the parsed reply. `out` is assigned last, so a failed request, a missing node or unusable
    // text leaves the caller's value as it was.
    std::string reply;
    const DeviceResult result = getKflData(completeElement(path), reply);
    if (result != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "MoaDevice::getValueFromPath: Failed to get value from %s", path.c_str());
        return result;
    }
    try {
        ptree answer;
        Util::readDeviceXml(reply, answer);
        out = readValue<T>(answer.get_child(path));
    } catch (const std::exception& error) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::getValueFromPath: Exception caught while parsing response from "
                     "%s: %s",
                     path.c_str(), error.what());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

// The template body lives in this source file, so other files can use just the types instantiated
// here. A new type needs a line here as well as a readValue specialization above.
template DeviceResult MoaDevice::getValueFromPath<std::string>(const std::string&, std::string&);
template DeviceResult MoaDevice::getValueFromPath<bool>(const std::string&, bool&);
template DeviceResult MoaDevice::getValueFromPath<std::uint16_t>(const std::string&,
                                                                 std::uint16_t&);

namespace {

// Counterpart of getValueFromPath for writing: the value is escaped, the path is not. The text is
// not checked against the type of the target, so callers pass it in the form the matching getter
// can read.
DeviceResult setValueAtPath(MoaDevice& device, const std::string& path, const std::string& value) {
    return device.setKflData(startingElement(path) + escaped(value) + closingElement(path));
}

}  // namespace

// The getters read the Timestamp that the setters write, not its group.
DeviceResult MoaDevice::getSettingsSyncTimestamp(std::string& timestamp) {
    return getValueFromPath(kRvkSyncTimestampKey, timestamp);
}

DeviceResult MoaDevice::setSettingsSyncTimestamp(const std::string& timestamp) {
    // The timestamp is sent as opaque text; no format is checked here or in the getter.
    return setValueAtPath(*this, kRvkSyncTimestampKey, timestamp);
}

DeviceResult MoaDevice::getPoisSyncTimestamp(std::string& timestamp) {
    return getValueFromPath(kPoisSyncTimestampKey, timestamp);
}

DeviceResult MoaDevice::setPoisSyncTimestamp(const std::string& timestamp) {
    return setValueAtPath(*this, kPoisSyncTimestampKey, timestamp);
}

// Returns a plain count, so a failed request looks the same as "nothing to sync". Callers that
// must tell the two apart need getValueFromPath itself.
int MoaDevice::getLogBookInfoUnSyncedRvkLogCount() {
    std::uint16_t count = 0;
    // The total comes first: when the log book is empty or unreadable, the second request to the
    // watch is not made.
    if (getValueFromPath(kLogCountKey, count) != DEVICE_RESULT_OK || count == 0) return 0;
    std::uint16_t unsynced = 0;
    if (getValueFromPath(kUnSyncedLogCountKey, unsynced) != DEVICE_RESULT_OK) return 0;
    return unsynced;
}

DeviceResult MoaDevice::setSettingsRvkSyncedStatus(bool& synced) {
    // The flag is only read, although it is taken by reference. The words "true" and "false" are a
    // form that readValue<bool> accepts on the way back.
    return setValueAtPath(*this, kIsRvkSyncedKey, synced ? "true" : "false");
}

DeviceResult MoaDevice::getSettingsRvkSyncedStatus(bool& synced) {
    return getValueFromPath(kIsRvkSyncedKey, synced);
}

DeviceResult MoaDevice::getPoisRvkSyncedStatus(bool& synced) {
    return getValueFromPath(kPoisRvkSyncedKey, synced);
}

DeviceResult MoaDevice::setPoisRvkSyncedStatus(bool synced) {
    return setValueAtPath(*this, kPoisRvkSyncedKey, synced ? "true" : "false");
}

// Each call asks the watch again, with up to two requests, and a failed request gives false.
bool MoaDevice::hasNewLogs() { return getLogBookInfoUnSyncedRvkLogCount() != 0; }
