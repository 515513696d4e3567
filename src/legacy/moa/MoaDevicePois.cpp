// The points of interest of MoaDevice: one KFL block over the watch's descriptors (NSP 11/36
// and 11/37), as the tree at kWayPointsKey and as the JSON list of the web side.
#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/common/DateTime.h"
#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "core/common/StringConversions.h"
#include "kbem/KflDescriptor.h"
#include "kbem/KflParser.h"
#include "legacy/device/nsp/NspContinuationTasks.h"
#include "legacy/device/nsp/NspStreamFraming.h"
#include "legacy/device/nsp/NspStreamWriteTasks.h"
#include "legacy/device/nsp/NspWatchDataTasks.h"
#include "legacy/device/nspdevice/WaypointMapping.h"
#include "legacy/moa/MoaDevice.h"
#include "legacy/model/base/PoiName.h"
#include "legacy/model/base/Unit.h"
#include "legacy/model/base/Utf8Text.h"
#include "legacy/model/timeline/LogbookUtil.h"
#include "legacy/wren/KeptBytes.h"

using boost::property_tree::ptree;
using Parley::Wren::WaypointMapping;

namespace {

constexpr int kMaxPois = 250;
constexpr std::size_t kMaxPoiName = 15;
constexpr int kNoAltitude = 30000;
constexpr unsigned char kTreeTypeIndexLimit = 250;
constexpr unsigned char kJsonTypeIndexLimit = 255;
const char* const kWayPointPrefix = "kfl.WayPoint";
// A POI field nests one or two levels (Location.Latitude); the tree's path walks recurse once
// per level, so a deeper descriptor path from the watch is no field of ours.
constexpr std::size_t kMaxPoiFieldLevels = 4;
// Every POI gets every field, so the fields multiply the tree by the POI count. A POI holds a
// dozen fields of about a hundred bytes in all; the watch's descriptors past these are no
// fields of ours either.
constexpr std::size_t kMaxPoiFields = 32;
constexpr std::size_t kMaxPoiFieldBytes = 1024;

bool nestsLikeAPoiField(const std::string& field) {
    return static_cast<std::size_t>(std::count(field.begin(), field.end(), '.')) <
           kMaxPoiFieldLevels;
}

// Whether a POI block goes back to the watch as it is: the write sends it in whole records,
// each within one request.
bool writableAsItIs(const std::vector<std::uint8_t>& block, const MoaDevice& device) {
    const std::uint32_t most = device.getMaxDataSize();
    if (block.empty() || most <= Task::NSP::NspStreamWriteRequest::kOverhead) return false;
    const std::uint32_t capacity = std::min(most - Task::NSP::NspStreamWriteRequest::kOverhead,
                                            Task::NSP::NspStreamWriteRequest::kMaxRecords);
    Task::NSP::NspStreamWriteRequest request;
    std::uint32_t offset = 0;
    const auto total = static_cast<std::uint32_t>(block.size());
    while (true) {
        std::uint32_t length = 0;
        if (!Task::NSP::nextNspPacket(request, length, offset, capacity, total, block.data()))
            return false;
        offset += length;
        if (request.final) return true;
        if (length == 0) return false;
    }
}

// A field read as an unsigned 8-bit number; none when absent or not such a number.
std::optional<unsigned char> smallNumber(const ptree& poi, const char* key) {
    const auto text = poi.get_optional<std::string>(key);
    if (!text || text->empty() || text->size() > 3) return std::nullopt;
    unsigned value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    return static_cast<unsigned char>(value);
}

// The low 8 bits of the number a text starts with; 0 when it starts with none.
unsigned char lowByteOf(const std::string& text) {
    return static_cast<unsigned char>(std::strtol(text.c_str(), nullptr, 10) & 0xFF);
}

// The name as the watch stores it: UTF-8 or ISO-8859-1, at most 15 bytes either way.
std::string watchPoiName(const std::string& name, bool utf8) {
    if (utf8) return Vellum::truncateUtf8(name, kMaxPoiName);
    return Util::ConvertToISO8859(name).substr(0, kMaxPoiName);
}

// The most record bytes one POI write packet carries; 0 when none fits.
unsigned long poiChunkLimit(const MoaDevice& device) {
    const std::uint32_t most = device.getMaxDataSize();
    const std::uint32_t overhead = Task::NSP::PoisSave::getDataOverheadSize();
    return most > overhead ? most - overhead : 0;
}

// How the POI list of a tree became the block the tree's save writes.
enum class ListBlock { kBuilt, kBadTimestamp, kNotEncoded };

// The block the tree's save writes for a POI list: each POI completed to the fields the
// watch's descriptors list and encoded in records one write packet takes. An empty list gives
// an empty block.
ListBlock listBlock(MoaDevice& device, const ptree& pois, std::vector<std::uint8_t>& block) {
    block.clear();
    if (pois.empty()) return ListBlock::kBuilt;
    ptree work;
    work.put_child("kfl", pois);
    ptree complete;
    try {
        complete = device.addMissingTags(kWayPointPrefix, work);
    } catch (const std::exception&) {
        return ListBlock::kBadTimestamp;
    }
    BKFL::KflParser parser(device.getDescriptors());
    std::size_t size = 0;
    if (const unsigned long limit = poiChunkLimit(device)) {
        const auto lock = device.lockRegistry();
        size = parser.encode(complete, std::string(), limit);
    }
    if (size == 0) return ListBlock::kNotEncoded;
    block.assign(parser.data().begin(), parser.data().begin() + size);
    return ListBlock::kBuilt;
}

// Whether the save of `list` writes back the block it was read from: the same bytes, apart
// from zero bytes the block may be padded with at its end.
bool givesBack(MoaDevice& device, const ptree& list, const std::vector<std::uint8_t>& read) {
    std::vector<std::uint8_t> written;
    try {
        if (listBlock(device, list, written) != ListBlock::kBuilt) return false;
    } catch (const std::exception&) {
        return false;
    }
    if (written.size() > read.size() || !std::equal(written.begin(), written.end(), read.begin()))
        return false;
    return std::all_of(read.begin() + static_cast<std::ptrdiff_t>(written.size()), read.end(),
                       [](std::uint8_t byte) { return byte == 0; });
}

// Puts the POI block into the tree as its bytes, for the tree's save to write back as it is;
// a block that cannot be written so names the POIs as not kept. `failed` says what the reader
// could not do with it.
void keepBlock(const MoaDevice& device, ptree& tree, const std::vector<std::uint8_t>& block,
               const char* failed) {
    if (writableAsItIs(block, device)) {
        tree.put(KeptBytes::kPoisKey, KeptBytes::toText(block.data(), block.size()));
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "MoaDevice::loadKflPOIs: POIs kept as their %zu bytes", block.size());
        return;
    }
    tree.put(KeptBytes::kUnkeptKey, "points of interest");
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "MoaDevice::loadKflPOIs: POIs can neither be %s nor written back as they are",
                 failed);
}

// A name the web service refuses is replaced by the date and time of the POI:
// 2015-06-01T12:34:56 gives 150601T12:34:56.
std::string nameFromTimestamp(const std::string& timestamp) {
    std::string name;
    for (const char c : timestamp.substr(2, 17))
        if (c != '-') name += c;
    return name;
}

}  // namespace

int MoaDevice::getMaxPoiCount() const { return kMaxPois; }

std::string MoaDevice::getShortPoiName(const std::string& name) {
    if (supportsUtf8Encoding()) return Vellum::truncateUtf8(name, kMaxPoiName);
    return name.substr(0, kMaxPoiName);
}

std::string MoaDevice::getShortPoiName(const std::string& name, const std::string&) {
    return name.substr(0, kMaxPoiName);
}

// The tree road.

DeviceResult MoaDevice::loadKflPOIs(ptree& tree) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "MoaDevice: use KFL POIs loading");
    Task::NSP::GetWaypointAmount amount(this);
    prepareTask(amount, false);
    int result = amount.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadKflPOIs: Failed to read amount of POIs");
        return taskResultToDeviceResult(result);
    }
    if (amount.getAmount() == 0) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "MoaDevice::loadKflPOIs no POIs, adding empty node for sync");
        tree.put_child(kWayPointsKey, ptree());
        return DEVICE_RESULT_OK;
    }
    Task::NSP::PoisLoad task(this);
    prepareTask(task, false);
    task.setProgressCB(&ProgressHandler::progressCB, &mProgressHandler);
    result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadKflPOIs: Failed to read POIs");
        return taskResultToDeviceResult(result);
    }
    // A block that cannot be read leaves the tree as it was: an empty list would have the
    // next save erase every POI of the watch.
    const std::vector<std::uint8_t> block(task.getData(), task.getData() + task.getDataSize());
    try {
        BKFL::KflParser parser(getDescriptors());
        ptree decoded;
        {
            const auto lock = lockRegistry();
            decoded = parser.decode(task.getData(), task.getDataSize());
        }
        const auto kfl = decoded.get_child_optional("kfl");
        if (!kfl) {
            if (!givesBack(*this, ptree(), block)) keepBlock(*this, tree, block, "read");
            return DEVICE_RESULT_OK;
        }
        const bool utf8 = supportsUtf8Encoding();
        const bool mapping = needsWaypointMapping();
        ptree list;
        for (auto& child : *kfl) {
            ptree& poi = child.second;
            const std::string timestamp = poi.get<std::string>("Timestamp");
            try {
                Util::StringToTime(timestamp);
            } catch (const std::out_of_range&) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "Invalid timestamp in waypoint (%s)", timestamp.c_str());
                continue;
            }
            const auto altitude = poi.get_optional<std::int16_t>("Altitude");
            if (altitude && *altitude == kNoAltitude) poi.erase("Altitude");
            const auto flags = smallNumber(poi, "Flags");
            if (flags == 1)
                poi.put("action", "new");
            else if (flags == 4)
                poi.put("action", "autogen");
            else if (flags == 2)
                poi.put("action", "delete");
            poi.put("Flags", "0");
            if (mapping) {
                unsigned char serviceType = 0;
                WaypointMapping::mapWaypointTypeFromWren(smallNumber(poi, "Type").value_or(255),
                                                         smallNumber(poi, "SubType").value_or(255),
                                                         serviceType);
                poi.put("Type", static_cast<int>(serviceType));
            }
            const auto name = poi.get_child_optional("Name");
            if (name && !name->data().empty()) {
                std::string text = name->data();
                if (utf8)
                    Util::trimIncompleteUTF8(text);
                else
                    text = Util::ConvertFromISO8859(text);
                if (!Ravenmark::isValidPOIName(text)) text = nameFromTimestamp(timestamp);
                name->put_value(text);
            }
            list.add_child("WayPoint", poi);
        }
        tree.put_child(kWayPointsKey, list);
        // A list that does not carry the block whole (a POI skipped, a mark cleared, a field
        // it drops or writes otherwise) stays as it is for the JSON road; the tree's save
        // writes the block instead.
        if (!givesBack(*this, list, block)) keepBlock(*this, tree, block, "read whole");
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::loadKflPOIs: Failed to decode");
        // Still the user's POIs: a save of the tree writes the block back as it was read.
        keepBlock(*this, tree, block, "decoded");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

std::vector<std::string> MoaDevice::getPoiDescriptors(bool listingGroups) {
    const std::shared_ptr<BKFL::KflDescriptor> registry = getDescriptors();
    const std::string prefix = kWayPointPrefix;
    const std::vector<BKFL::DescriptorPtr> all = registry->getDescriptors();
    std::vector<BKFL::DescriptorPtr> pending;
    std::set<std::uint16_t> block;
    for (const BKFL::DescriptorPtr& descriptor : all) {
        if (descriptor && (descriptor->path == prefix ||
                           descriptor->path.compare(0, prefix.size() + 1, prefix + ".") == 0)) {
            pending.push_back(descriptor);
            block.insert(descriptor->id);
        }
    }
    // The encoder writes a field that a group lists as a chunk of that group, whatever the
    // group's path: a group that lists a POI field, or a group that lists such a group, is
    // part of the block's encoding too. Each group is reached once through who lists whom.
    if (listingGroups && !block.empty()) {
        std::map<std::uint16_t, std::vector<BKFL::DescriptorPtr>> listedBy;
        for (const BKFL::DescriptorPtr& descriptor : all)
            if (descriptor)
                for (const std::uint16_t member : descriptor->groupIds)
                    listedBy[member].push_back(descriptor);
        std::vector<std::uint16_t> reached(block.begin(), block.end());
        while (!reached.empty()) {
            const auto groups = listedBy.find(reached.back());
            reached.pop_back();
            if (groups == listedBy.end()) continue;
            for (const BKFL::DescriptorPtr& group : groups->second) {
                if (!block.insert(group->id).second) continue;
                pending.push_back(group);
                reached.push_back(group->id);
            }
        }
    }
    std::map<std::uint16_t, std::string> chosen;
    while (!pending.empty()) {
        const BKFL::DescriptorPtr descriptor = pending.back();
        pending.pop_back();
        if (!chosen.emplace(descriptor->id, descriptor->debugData).second) continue;
        if (descriptor->reference) pending.push_back(descriptor->reference);
        for (const std::uint16_t id : descriptor->groupIds)
            if (BKFL::DescriptorPtr member = registry->getDescriptor(id))
                pending.push_back(std::move(member));
    }
    std::vector<std::string> texts;
    for (auto& entry : chosen) texts.push_back(std::move(entry.second));
    return texts;
}

ptree MoaDevice::addMissingTags(const std::string& prefix, const ptree& tree) {
    const std::size_t dot = prefix.rfind('.');
    const std::string parentPath = dot == std::string::npos ? "kfl" : prefix.substr(0, dot);
    ptree result;
    const auto parent = tree.get_child_optional(parentPath);
    if (!parent) return result;

    // The fields of one POI: what the descriptors list below the prefix, in id order.
    std::vector<std::string> fields;
    std::size_t fieldBytes = 0;
    // Said once a call: every POI read and save comes here, and a watch may list thousands.
    std::size_t tooDeep = 0;
    std::size_t past = 0;
    const std::shared_ptr<BKFL::KflDescriptor> registry = getDescriptors();
    const std::size_t count = registry->getDescriptors().size();
    for (std::size_t id = 1; id < count; ++id) {
        const BKFL::DescriptorPtr descriptor =
            registry->getDescriptor(static_cast<std::uint16_t>(id));
        if (!descriptor) continue;
        const std::size_t at = descriptor->path.find(prefix);
        if (at == std::string::npos) continue;
        const std::size_t field = at + prefix.size() + 1;
        if (field >= descriptor->path.size() || descriptor->path[field - 1] != '.') continue;
        std::string name = descriptor->path.substr(field);
        if (!nestsLikeAPoiField(name)) {
            ++tooDeep;
        } else if (fields.size() == kMaxPoiFields ||
                   fieldBytes + name.size() > kMaxPoiFieldBytes) {
            ++past;
        } else {
            fieldBytes += name.size();
            fields.push_back(std::move(name));
        }
    }
    if (tooDeep != 0)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::addMissingTags: %zu descriptors nest too deep for a POI field; "
                     "not taken",
                     tooDeep);
    if (past != 0)
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::addMissingTags: %zu descriptors are past the fields a POI "
                     "holds; not taken",
                     past);

    const bool utf8 = supportsUtf8Encoding();
    const bool mapping = needsWaypointMapping();
    for (const auto& child : *parent) {
        ptree element;
        std::string shortName;
        for (const std::string& field : fields) {
            const ptree::path_type path(field, '.');
            std::string text = child.second.get<std::string>(path, "");
            if (field == "Timestamp") {
                // Throws on a time that does not parse: the caller saves nothing then.
                text = Util::TimeToString(Util::StringToTime(text), false);
            } else if (field == "Name") {
                shortName = watchPoiName(text, utf8);
                text = shortName;
            } else if (mapping && (field == "Type" || field == "SubType")) {
                // Both device bytes come from the service type: after a read SubType still
                // holds the device's subtype, which is no service type.
                unsigned char type = 0;
                unsigned char subType = 0;
                WaypointMapping::mapWaypointTypeToWren(
                    lowByteOf(child.second.get<std::string>("Type", "")), type, subType);
                text = std::to_string(field == "Type" ? type : subType);
            } else if (field == "Altitude" && text.empty()) {
                text = std::to_string(kNoAltitude);
            }
            element.put(path, text);
        }
        for (const std::string& field : fields)
            if (field == "TypeIndex")
                element.put("TypeIndex", static_cast<int>(WaypointMapping::guessWaypointTypeIndex(
                                             shortName.c_str(), kTreeTypeIndexLimit)));
        result.add_child(ptree::path_type(prefix, '.'), element);
    }
    return result;
}

DeviceResult MoaDevice::saveKflPOIs(const ptree& tree) {
    // A tree that holds no POI list was not read from the watch: its POIs stay.
    const auto pois = tree.get_child_optional(kWayPointsKey);
    const auto kept = tree.get_optional<std::string>(KeptBytes::kPoisKey);
    if (!pois && !kept) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "MoaDevice::saveKflPOIs: No POIs available.");
        return DEVICE_RESULT_OK;
    }
    // Everything is made ready before the watch's POIs are erased.
    std::vector<std::uint8_t> block;
    if (kept) {
        // The block as it was read: its POIs did not decode, or their list does not carry it
        // whole.
        if (!KeptBytes::fromText(*kept, Task::NSP::kMaxChainData, block) ||
            !writableAsItIs(block, *this)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoaDevice::saveKflPOIs: kept POI bytes are not usable");
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
    }
    if (!pois) {
        // POIs the watch still holds are not put at risk by an erase.
        Task::NSP::GetWaypointAmount amount(this);
        prepareTask(amount, false);
        if (amount.runTask() == Task::TASK_RESULT_OK && amount.getAmount() != 0) {
            Task::NSP::PoisLoad current(this);
            prepareTask(current, false);
            if (current.runTask() == Task::TASK_RESULT_OK &&
                std::vector<std::uint8_t>(current.getData(),
                                          current.getData() + current.getDataSize()) == block)
                return DEVICE_RESULT_OK;
        }
    } else if (!kept) {
        switch (listBlock(*this, *pois, block)) {
            case ListBlock::kBuilt:
                break;
            case ListBlock::kBadTimestamp:
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "MoaDevice::saveKflPOIs: POI without a valid Timestamp");
                return DEVICE_RESULT_NOT_VALID_DATA;
            case ListBlock::kNotEncoded:
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "MoaDevice::saveKflPOIs: could not encode POIs");
                return DEVICE_RESULT_ERROR;
        }
    }

    Task::NSP::EraseWaypoints erase(this);
    prepareTask(erase, false);
    int result = erase.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "saveKflPOIs failed to erase POIs with error code %d (%s)", result,
                     Task::DeviceTask::taskResultStr(static_cast<Task::TaskResult>(result)));
        // With nothing to write the erase was the whole save.
        if (block.empty()) return taskResultToDeviceResult(result);
    }
    if (block.empty()) return DEVICE_RESULT_OK;
    Task::NSP::PoisSave save(block.data(), static_cast<std::uint32_t>(block.size()), this);
    prepareTask(save, false);
    save.setProgressCB(&ProgressHandler::progressCB, &mProgressHandler);
    result = save.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "MoaDevice::saveKflPOIs: Failed to save");
        return taskResultToDeviceResult(result);
    }
    return DEVICE_RESULT_OK;
}

DeviceResult MoaDevice::loadPois(ptree& tree) {
    const DeviceResult loaded = loadDescriptor(false);
    if (loaded != DEVICE_RESULT_OK) return loaded;
    return loadKflPOIs(tree);
}

DeviceResult MoaDevice::savePois(const ptree& tree) {
    const DeviceResult loaded = loadDescriptor(false);
    if (loaded != DEVICE_RESULT_OK) return loaded;
    return saveKflPOIs(tree);
}

// The JSON road.

DeviceResult MoaDevice::loadPOIs(ltjson::Json& points) {
    ptree tree;
    const DeviceResult result = loadPois(tree);
    if (result != DEVICE_RESULT_OK) return result;
    ltjson::Json::array list;
    if (const auto pois = tree.get_child_optional(kWayPointsKey)) {
        for (const auto& child : *pois) {
            if (child.first != "WayPoint") continue;
            const ptree& poi = child.second;
            try {
                ltjson::Json::object item;
                item.emplace_back("name", Vellum::sanitizeUtf8(poi.get<std::string>("Name", "")));
                item.emplace_back("creation",
                                  static_cast<unsigned long long>(Vellum::LogbookUtil::timeToId(
                                      poi.get<std::string>("Timestamp", ""))));
                for (const char* axis : {"Latitude", "Longitude"}) {
                    const float radians = poi.get<float>(std::string("Location.") + axis, 0.0f);
                    item.emplace_back(axis == std::string("Latitude") ? "latitude" : "longitude",
                                      Unit::Convert(Unit::Degree, Unit::Radian, radians));
                }
                item.emplace_back("type", poi.get<int>("Type", 0));
                if (poi.get_child_optional("Altitude")) {
                    const int altitude = poi.get<int>("Altitude");
                    if (altitude != kNoAltitude) item.emplace_back("altitude", altitude);
                }
                const std::string action = poi.get<std::string>("action", "");
                if (action == "new" || action == "autogen") item.emplace_back("new", true);
                if (action == "delete") item.emplace_back("deleted", true);
                list.emplace_back(std::move(item));
            } catch (const std::exception& error) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "MoaDevice::loadPOIs: Failed to convert a POI: %s", error.what());
            }
        }
    }
    points = ltjson::Json(std::move(list));
    return DEVICE_RESULT_OK;
}

DeviceResult MoaDevice::savePOIs(const ltjson::Json& points) {
    const ltjson::Json::array& items = points.array_items();
    if (items.size() > static_cast<std::size_t>(getMaxPoiCount())) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::savePOIs: Too many POIs (%zu, at most %d)", items.size(),
                     getMaxPoiCount());
        return DEVICE_RESULT_INVALID_INPUT;
    }
    const bool utf8 = supportsUtf8Encoding();
    const bool mapping = needsWaypointMapping();
    ptree work;
    for (const ltjson::Json& item : items) {
        try {
            const ltjson::Json& name = item["name"];
            const ltjson::Json& creation = item["creation"];
            const ltjson::Json& latitude = item["latitude"];
            const ltjson::Json& longitude = item["longitude"];
            const ltjson::Json& type = item["type"];
            if (name.type() != ltjson::Json::STRING || creation.type() != ltjson::Json::NUMBER ||
                latitude.type() != ltjson::Json::NUMBER ||
                longitude.type() != ltjson::Json::NUMBER || type.type() != ltjson::Json::NUMBER)
                throw std::invalid_argument("a POI needs name, creation, position and type");
            ptree poi;
            const std::string shortName = watchPoiName(name.string_value(), utf8);
            poi.put("Name", shortName);
            poi.put("RouteName", "");
            poi.put("Timestamp", Vellum::LogbookUtil::idToTime(
                                     static_cast<std::uint32_t>(creation.uint_value())));
            // Numbers, not empty texts: an empty number would reach the watch as a nil value.
            poi.put("RouteIndex", 0);
            unsigned char deviceType = static_cast<unsigned char>(type.int_value() & 0xFF);
            unsigned char deviceSubType = 0;
            if (mapping)
                WaypointMapping::mapWaypointTypeToWren(deviceType, deviceType, deviceSubType);
            poi.put("Type", static_cast<int>(deviceType));
            poi.put("SubType", static_cast<int>(deviceSubType));
            const ltjson::Json& typeIndex = item["typeIndex"];
            poi.put("TypeIndex",
                    typeIndex.type() == ltjson::Json::NUMBER
                        ? static_cast<long long>(typeIndex.int_value())
                        : static_cast<long long>(WaypointMapping::guessWaypointTypeIndex(
                              shortName.c_str(), kJsonTypeIndexLimit)));
            poi.put("Flags", 0);
            poi.put("Location.Latitude",
                    Unit::Convert(Unit::Radian, Unit::Degree, latitude.number_value()));
            poi.put("Location.Longitude",
                    Unit::Convert(Unit::Radian, Unit::Degree, longitude.number_value()));
            const ltjson::Json& altitude = item["altitude"];
            poi.put("Altitude", altitude.type() == ltjson::Json::NUMBER
                                    ? static_cast<long long>(altitude.int_value())
                                    : static_cast<long long>(kNoAltitude));
            work.add_child(ptree::path_type(kWayPointPrefix, '.'), poi);
        } catch (const std::exception&) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoaDevice::savePOIs: Failed to convert a POI");
        }
    }

    // An empty list only erases: deleting every POI is a save too.
    std::vector<std::uint8_t> block;
    if (!items.empty()) {
        BKFL::KflParser parser(getDescriptors());
        std::size_t size = 0;
        if (const unsigned long limit = poiChunkLimit(*this)) {
            const auto lock = lockRegistry();
            size = parser.encode(work, std::string(), limit);
        }
        if (size == 0) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoaDevice::savePOIs: could not encode POIs");
            return DEVICE_RESULT_ERROR;
        }
        block.assign(parser.data().begin(), parser.data().begin() + size);
    }

    Task::NSP::EraseWaypoints erase(this);
    prepareTask(erase, false);
    int result = erase.runTask();
    if (result != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "MoaDevice::savePOIs: Failed to erase existing POIs");
        if (block.empty()) return taskResultToDeviceResult(result);
    }
    if (!block.empty()) {
        Task::NSP::PoisSave save(block.data(), static_cast<std::uint32_t>(block.size()), this);
        prepareTask(save, false);
        result = save.runTask();
        if (result != Task::TASK_RESULT_OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "MoaDevice::savePOIs: Failed to save");
            return taskResultToDeviceResult(result);
        }
    }
    setPoisRvkSyncedStatus(false);
    return DEVICE_RESULT_OK;
}
