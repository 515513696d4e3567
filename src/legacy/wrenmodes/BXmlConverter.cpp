/*
 * Converts custom-mode memories between a property tree, a binary image of nested
 * tag/length/content containers, and a folded text form. Writer and export walk any tree
 * recursively, treating "DATA" children as typed records and other children as containers looked
 * up in the tag table. The reader instead follows a fixed grammar: a root container, exercise
 * modes, then sport modes for models that have them. Its methods share one position that moves
 * forward as containers and records are accepted, while parents count declared lengths to know
 * when they end. The mapping tables and the model name must be set before a conversion starts.
 */
#include "legacy/wrenmodes/BXmlConverter.h"

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/common/DebugLog.h"
#include "core/common/StringConversions.h"
#include "legacy/model/base/Utf8Text.h"
#include "legacy/wrendisplays/DataRecord.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"

namespace Parley {
namespace Wren {

using boost::property_tree::ptree;

namespace {

// These are the tags on which the reader branches by number. The node names that go into the tree
// come from the tag table, so both must agree on the numbers.
constexpr std::int32_t kTagSetting = 0x0102;
constexpr std::int32_t kTagSettingNameLen64 = 0x0103;
constexpr std::int32_t kTagDisplays = 0x0105;
constexpr std::int32_t kTagDispField = 0x0108;
constexpr std::int32_t kTagRules = 0x010C;
constexpr std::int32_t kTagTimestamps = 0x01FF;
constexpr std::int32_t kTagSportModeName = 0x0212;
constexpr std::int32_t kTagSportModeActivity = 0x0213;
constexpr std::int32_t kTagSportModeExercise = 0x0214;
constexpr std::int32_t kTagSportModeNameLen64 = 0x0215;
constexpr std::int32_t kTagSportModeGroup = 0x02FE;
constexpr std::int32_t kTagSportModeTimestamp = 0x02FF;
// A container's length field has 16 bits.
constexpr std::uint32_t kMaxContentLength = 0xFFFF;

// Writes the low byte first, whatever the byte order or alignment rules of the host, and drops
// bits above 16: 0x0212 becomes 12 02, and -1 passed as unsigned becomes FF FF.
void put16(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* out, std::uint32_t value) {
    put16(out, value);
    put16(out + 2, value >> 16);
}

std::uint32_t get16(const std::uint8_t* in) { return in[0] | (std::uint32_t{in[1]} << 8); }

std::uint32_t get32(const std::uint8_t* in) { return get16(in) | (get16(in + 2) << 16); }

// An item of `width` bytes at `position` ends at or before `size`.
bool fits(std::uint32_t position, std::uint32_t width, std::uint32_t size) {
    // The sum is taken in 64 bits because a 32-bit one could wrap: position 0xFFFFFFFE plus width
    // 4 would give 2 and seem to fit.
    return std::uint64_t{position} + width <= size;
}

// Headers and value-name elements must lie strictly below the size.
bool lieBelow(std::uint32_t position, std::uint32_t width, std::uint32_t size) {
    // At least one byte must follow the item. A 4-byte header at position 0 therefore needs a size
    // of 5 or more, and a header that ends exactly at the image's end is refused.
    return std::uint64_t{position} + width < size;
}

// The defaults in these three getters keep a missing or unparsable entry from throwing. A record
// without a type gives an empty string, which matches no kind, and a bad number counts as 0.
std::string recordType(const ptree& record) { return record.get<std::string>("TYPE", ""); }
std::int32_t signedValue(const ptree& record) { return record.get<std::int32_t>("VALUE", 0); }
// Large 32-bit values need the unsigned parse: 4000000000 does not fit an int32, so the signed
// getter would return its default of 0.
std::uint32_t unsignedValue(const ptree& record) { return record.get<std::uint32_t>("VALUE", 0); }

bool isStringType(const std::string& type) {
    // Seven characters guarantee at least one after "string", so the width text is never empty. A
    // bare "string" is no known type, and its record is passed over.
    return type.size() >= 7 && type.compare(0, 6, "string") == 0;
}

// The width of a string type; a width that is not a number throws boost::bad_lexical_cast.
std::int32_t stringWidth(const std::string& type) {
    return boost::lexical_cast<std::int32_t>(type.substr(6));
}

void logUnknownNode(const std::string& key) {
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Unknown node <%s> in bxml conversion tree",
                 key.c_str());
}

// The bytes each kind of record takes, by BinaryDataType.
constexpr std::uint32_t kRecordWidths[] = {1, 2, 4, 16, 24, 64};

struct RecordSpec {
    const char* name;
    BXmlConverter::BinaryDataType type;
};

using Layout = std::vector<RecordSpec>;

// All three interval groups carry the names of the first.
void addIntervalGroups(Layout& layout) {
    // Each group takes 1+1+2+2+2+4 = 12 bytes, 36 for the three. As the names repeat, only the
    // order and the INDEX of the records tell the groups apart; the padding is kept as a record so
    // that it is written back in its place.
    for (int group = 0; group < 3; ++group) {
        layout.push_back({"INT_TIMER_1_FLAGS", BXmlConverter::UINT8});
        layout.push_back({"INT_TIMER_1_TYPE", BXmlConverter::UINT8});
        layout.push_back({"INT_TIMER_1_MAXLIMIT", BXmlConverter::UINT16});
        layout.push_back({"INT_TIMER_1_MINLIMIT", BXmlConverter::UINT16});
        layout.push_back({"INT_TIMER_1_PADDING", BXmlConverter::UINT16});
        layout.push_back({"INT_TIMER_1_LEN", BXmlConverter::UINT32});
    }
}

Layout uint16Records(std::initializer_list<const char*> names) {
    Layout layout;
    for (const char* name : names) layout.push_back({name, BXmlConverter::UINT16});
    return layout;
}

// The bytes a layout's records take.
std::uint32_t layoutWidth(const Layout& layout) {
    std::uint32_t width = 0;
    // The enum value is the index into the width table, so the two must keep the same order. The
    // four settings layouts come to 22 (plain), 26 (SkyCuff), 60 (Wren) and 74 (other) bytes.
    for (const RecordSpec& record : layout) width += kRecordWidths[record.type];
    return width;
}

// The setting records after the exercise name, by layout.
struct SettingsLayouts {
    // Written without any custom-mode option (the older Wren firmware): the common records and
    // three empty interval words.
    Layout plain = uint16Records({"ACTIVITYID", "USEHW", "ALTIBAROMODE", "GPSPOWERMODE",
                                  "RECORDINGINTERVAL", "AUTOLAP", "HRHIGH", "HRLOW",
                                  "INTERVALTIMER1", "INTERVALTIMER2", "INTERVALTIMER3"});
    // The plain records with the automatic start and pause.
    Layout skyCuff = [this] {
        // Members are initialised in the order of their declaration, so the plain layout must stay
        // declared before this one, which copies it.
        Layout layout = plain;
        for (const char* name : {"AUTOSTART", "AUTOPAUSE"})
            layout.push_back({name, BXmlConverter::UINT16});
        return layout;
    }();
    Layout wren = [] {
        Layout layout = uint16Records(
            {"ACTIVITYID", "USEHW", "ALTIBAROMODE", "GPSPOWERMODE", "RECORDINGINTERVAL", "AUTOLAP",
             "HRHIGH", "HRLOW", "AUTOSTART", "AUTOPAUSE", "INT_TIMER_FLAGS", "INT_TIMER_COUNT"});
        addIntervalGroups(layout);
        return layout;
    }();
    Layout other = [] {
        Layout layout = uint16Records({"ACTIVITYID", "CMIDLOW", "CMIDHIGH", "USEHW", "ALTIBAROMODE",
                                       "GPSPOWERMODE", "RECORDINGINTERVAL", "AUTOLAP", "HRHIGH",
                                       "HRLOW", "HRLIMITSUSE", "AUTOSTART", "AUTOPAUSE",
                                       "AUTOSCROLLING", "INT_TIMER_FLAGS", "INT_TIMER_COUNT"});
        addIntervalGroups(layout);
        Layout tail = uint16Records({"BACKLIGHT_MODE", "DISPLAY_INVERT", "NAVIGATION_SELECTION"});
        layout.insert(layout.end(), tail.begin(), tail.end());
        return layout;
    }();
};

// The model names the layout, but one model's firmware generations keep different layouts (the
// catalogue options decide what is written): when the container's length is not the model's
// layout but exactly another known one, that one is read, so an image this service wrote reads
// back. Any other length reads as the model's layout.
const Layout& settingsLayout(const std::string& model, std::uint32_t recordBytes) {
    // Built once on the first call and kept until the program ends, so the returned references
    // stay valid.
    static const SettingsLayouts layouts;
    const Layout& own = model == "Wren"      ? layouts.wren
                        : model == "SkyCuff" ? layouts.skyCuff
                                             : layouts.other;
    if (layoutWidth(own) == recordBytes) return own;
    // Choosing by length works because the known widths all differ; a new layout with the width of
    // an existing one would make the choice ambiguous. For example, a Wren container with 22
    // record bytes does not match its own 60 and is read with the plain layout.
    for (const Layout* known : {&layouts.wren, &layouts.skyCuff, &layouts.other, &layouts.plain})
        if (layoutWidth(*known) == recordBytes) return *known;
    return own;
}

// A text field's bytes in hexadecimal, and back; false for text that is not `width` bytes.
std::string hexOf(const std::uint8_t* bytes, std::uint32_t width) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint32_t i = 0; i < width; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

bool bytesOf(const std::string& text, std::uint32_t width, std::vector<std::uint8_t>& bytes) {
    if (text.size() != std::size_t{width} * 2) return false;
    // Accepts just the upper-case digits that hexOf produces. Lower-case text is refused, and the
    // caller then leaves the field as it was written.
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

// A text field as written (`field`: the text, then zeros) that shows the text the record was
// read with takes back the bytes the watch stored after that text's end.
void giveStoredBytesBack(const ptree& record, std::uint8_t* field, std::uint32_t width) {
    const auto stored = record.get_optional<std::string>(Parley::Wren::kStoredBytesKey);
    std::vector<std::uint8_t> held;
    if (!stored || !bytesOf(*stored, width, held)) return;
    // The stored copy covers the whole field, so its own text part can be compared with the new
    // text. With a width of 4 and stored 41 42 00 07, a field holding "AB" and zeros gets the 07
    // back. "ABC" has a non-zero byte after the stored text's end and "A" differs within it, so
    // both keep their zeros.
    const auto end = std::find(held.begin(), held.end(), 0);
    const auto length = static_cast<std::size_t>(end - held.begin());
    if (!std::equal(held.begin(), end, field) ||
        std::any_of(field + length, field + width, [](std::uint8_t byte) { return byte != 0; }))
        return;
    std::copy(held.begin(), held.end(), field);
}

}  // namespace

// ---- Writer

std::uint32_t BXmlConverter::convertTreeToBinary(const ptree& tree, std::uint8_t* buffer,
                                                 std::uint32_t limit) const {
    // A node whose data is a known value name is a leaf: it becomes the 2-byte number of that
    // name, and its children are not looked at.
    if (const auto number = mpIdMapping->findNumber(tree.data())) {
        if (limit < 2) return limit;
        put16(buffer, static_cast<std::uint32_t>(*number));
        return 2;
    }

    // The count never exceeds the limit, so the checks below subtract instead of adding and cannot
    // wrap. A tree that fills the buffer exactly also returns the limit, so a caller that must
    // tell this from an overflow needs at least one spare byte.
    std::uint32_t count = 0;
    for (const auto& [key, child] : tree) {
        if (key != "DATA") {
            const auto tag = mpTagMapping->findNumber(key);
            // A container without a tag number is left out together with its whole subtree, while
            // its siblings are still written.
            if (!tag) {
                logUnknownNode(key);
                continue;
            }
            if (limit - count < 4) return limit;
            // The content is written first, behind a gap of 4 bytes, because its length is known
            // only afterwards. Overflow travels up through the sum: with limit 20 and count 6 the
            // child gets 10 bytes, returns 10 when it does not fit, and the count becomes 6 + 4 +
            // 10 = 20, which is this level's limit.
            const std::uint32_t length =
                convertTreeToBinary(child, buffer + count + 4, limit - count - 4);
            // The length field cannot tell more: such a container does not fit.
            if (length > kMaxContentLength) return limit;
            put16(buffer + count, static_cast<std::uint32_t>(*tag));
            put16(buffer + count + 2, length);
            count += 4 + length;
            continue;
        }

        const std::string type = recordType(child);
        if (type == "uint8") {
            const std::int32_t number = signedValue(child);
            if (count == limit) return limit;
            // Only the low 8 bits are kept, so a value of 300 is stored as 44.
            buffer[count] = static_cast<std::uint8_t>(number);
            count += 1;
        } else if (type == "uint16") {
            const std::int32_t number = signedValue(child);
            if (limit - count < 2) return limit;
            put16(buffer + count, static_cast<std::uint32_t>(number));
            count += 2;
        } else if (type == "uint32") {
            const std::uint32_t number = unsignedValue(child);
            if (limit - count < 4) return limit;
            put32(buffer + count, number);
            count += 4;
        } else if (isStringType(type)) {
            const auto width = static_cast<std::uint32_t>(stringWidth(type));
            const std::string text = child.get<std::string>("VALUE", "");
            // A negative width wraps to a huge one and never fits.
            if (limit - count < width) return limit;
            // A UTF-8 text is cut at a character boundary, never inside a character.
            const std::string bytes =
                mUtf8 ? Vellum::truncateUtf8(text, width) : Util::ConvertToISO8859(text);
            // A text as long as the field is stored without a closing zero; the reader then takes
            // the full width as text.
            const std::size_t copied = std::min<std::size_t>(width, bytes.size());
            std::memcpy(buffer + count, bytes.data(), copied);
            // The rest is cleared whatever the buffer held before. The next step relies on this,
            // because it recognises an unchanged text by the zeros after it.
            std::memset(buffer + count + copied, 0, width - copied);
            giveStoredBytesBack(child, buffer + count, width);
            count += width;
        }
    }
    return count;
}

// ---- Dialgram export

void BXmlConverter::convertTreeToDialgramXml(ptree& tree) const {
    // Value names stay in the tree as names here; the writer would turn them into numbers.
    if (mpIdMapping->findNumber(tree.data())) return;

    std::string text;
    const auto append = [&text](const std::string& item) {
        if (!text.empty()) text += ' ';
        text += item;
    };
    for (auto child = tree.begin(); child != tree.end(); ++child) {
        if (child->first != "DATA") {
            if (mpTagMapping->findNumber(child->first))
                convertTreeToDialgramXml(child->second);
            else
                logUnknownNode(child->first);
            continue;
        }

        const std::string type = recordType(child->second);
        if (type == "uint8") {
            const auto first = static_cast<std::uint32_t>(signedValue(child->second));
            std::uint32_t second = 0;
            // Two neighbouring uint8 records form one 16-bit word with the first as its low byte:
            // 1 and 2 give 0x0201, printed as "513;". Moving the iterator on keeps the second from
            // being printed again. A uint8 without such a neighbour gets a high byte of 0.
            const auto next = std::next(child);
            if (next != tree.end() && next->first == "DATA" &&
                recordType(next->second) == "uint8") {
                second = static_cast<std::uint32_t>(signedValue(next->second));
                child = next;
            }
            append(std::to_string(((second << 8) | first) & 0xFFFF) + ";");
        } else if (type == "uint16") {
            append(std::to_string(signedValue(child->second)) + ";");
        } else if (type == "uint32") {
            const std::uint32_t number = unsignedValue(child->second);
            // A 32-bit value is printed as two words, the low one first: 131073, which is
            // 0x00020001, becomes "1; 2;".
            append(std::to_string(number & 0xFFFF) + "; " + std::to_string(number >> 16) + ";");
        } else if (isStringType(type)) {
            const std::int32_t width = stringWidth(type);
            const std::string value = child->second.get<std::string>("VALUE", "");
            append("BXML_STRING_" + std::to_string(width) + ":\"" +
                   (mUtf8 ? value : Util::ConvertToISO8859(value)) + "\";");
        }
    }
    // The replacement waits until the loop is over, since clearing the children would invalidate
    // its iterators. It drops child containers along with the records. A node without records of a
    // known type keeps its children, which the recursion may have folded themselves.
    if (!text.empty()) {
        tree.clear();
        tree.data() = text;
    }
}

// ---- Reader

bool BXmlConverter::parseBinaryTag(const std::uint8_t* image, std::uint32_t position,
                                   Header& header, std::uint32_t size) const {
    // Takes the position by value and does not look the tag up, so callers can peek at the next
    // header and then let another method read it again.
    if (!lieBelow(position, 4, size)) return false;
    header.tag = static_cast<std::int32_t>(get16(image + position));
    header.length = get16(image + position + 2);
    return true;
}

bool BXmlConverter::checkBinaryTagValid(Header& header, std::uint32_t size) const {
    const auto name = mpTagMapping->findName(header.tag);
    // The length is compared with the size of the whole image, not with what is left after the
    // position. Reading past the end is prevented by the separate check of each header and record.
    // The name is filled in only on success.
    if (!name || header.length > size) return false;
    header.name = *name;
    return true;
}

bool BXmlConverter::checkAddBinaryTag(const std::uint8_t* image, ptree& parent,
                                      std::uint32_t& position, Header& header, ptree*& child,
                                      std::uint32_t size) const {
    if (!parseBinaryTag(image, position, header, size) || !checkBinaryTagValid(header, size))
        return false;
    // The child pointer stays valid while further children are added to the parent, since a
    // property tree does not move its existing nodes. The position passes the 4 header bytes only
    // on success; on failure it still stands at the refused header.
    child = &parent.push_back(ptree::value_type(header.name, ptree()))->second;
    position += 4;
    return true;
}

bool BXmlConverter::checkAddBinaryNode(const std::uint8_t* image, ptree& parent,
                                       std::uint32_t& position, std::uint32_t size) const {
    // The node is 6 bytes: tag, length and the number of a value name. The position moves by this
    // fixed 6 whatever the length field says, and one more byte must follow in the image.
    if (!lieBelow(position, 6, size)) return false;
    Header header;
    header.tag = static_cast<std::int32_t>(get16(image + position));
    header.length = get16(image + position + 2);
    if (!checkBinaryTagValid(header, size)) return false;
    const auto value =
        mpIdMapping->findName(static_cast<std::int32_t>(get16(image + position + 4)));
    if (!value) return false;
    // A name that is already present gets its value replaced, so the parent never gains a second
    // node of that name here.
    const auto existing = parent.find(header.name);
    if (existing != parent.not_found())
        existing->second.data() = *value;
    else
        parent.push_back(ptree::value_type(header.name, ptree(*value)));
    position += 6;
    return true;
}

bool BXmlConverter::addBinaryData(ptree& parent, const std::uint8_t* image, std::uint32_t& position,
                                  const char* name, BinaryDataType type, std::uint32_t& counter,
                                  std::uint32_t size) const {
    // These strings must follow the order of the enum and of the width table. The writer takes a
    // text's width from the digits in its type, so "string16" has to stand for a width of 16.
    static const char* const kTypes[] = {"uint8",    "uint16",   "uint32",
                                         "string16", "string24", "string64"};
    const int kind = static_cast<int>(type);
    // A kind outside the enum adds nothing and still counts as success, leaving the position and
    // the counter alone.
    if (kind < UINT8 || kind > STRING64) return true;
    const std::uint32_t width = kRecordWidths[kind];
    // The bytes come from the device: a record that would cross the size fails its level.
    if (!fits(position, width, size)) return false;

    const std::uint8_t* bytes = image + position;
    std::string value;
    std::string stored;
    switch (type) {
        case UINT8:
            value = std::to_string(bytes[0]);
            break;
        case UINT16:
            value = std::to_string(get16(bytes));
            break;
        case UINT32:
            value = std::to_string(get32(bytes));
            break;
        default: {
            // Without a zero in the field the end is the full width, and the check for stored
            // bytes below then has nothing to look at. The 64-byte text is passed on unconverted,
            // while the shorter ones are converted from ISO 8859.
            const std::uint8_t* end = std::find(bytes, bytes + width, 0);
            value.assign(reinterpret_cast<const char*>(bytes), end - bytes);
            if (type != STRING64) value = Util::ConvertFromISO8859(value);
            // Non-zero bytes after the first zero would be lost with the text alone, so the whole
            // field is kept in hexadecimal beside the value. The writer puts them back if the text
            // is unchanged.
            if (std::any_of(end, bytes + width, [](std::uint8_t byte) { return byte != 0; }))
                stored = hexOf(bytes, width);
            break;
        }
    }

    ptree record;
    // INDEX is the record's place within its container, starting at 0 because callers use a new
    // counter for each one.
    record.push_back(ptree::value_type("INDEX", ptree(std::to_string(counter))));
    record.push_back(ptree::value_type("NAME", ptree(name)));
    record.push_back(ptree::value_type("TYPE", ptree(kTypes[kind])));
    record.push_back(ptree::value_type("VALUE", ptree(value)));
    if (!stored.empty())
        record.push_back(ptree::value_type(Parley::Wren::kStoredBytesKey, ptree(stored)));
    parent.push_back(ptree::value_type("DATA", std::move(record)));
    position += width;
    counter += 1;
    return true;
}

std::uint32_t BXmlConverter::convertBinaryToTree(const std::uint8_t* image, ptree& tree,
                                                 std::uint32_t size) const {
    // The smallest size that can pass the first header check is 4 bytes of header and one byte
    // after it.
    if (size < 5) return 0;
    std::uint32_t position = 0;
    Header header;
    ptree* root = nullptr;
    if (!checkAddBinaryTag(image, tree, position, header, root, size)) return 0;
    // The exercise modes must be read first: the sport modes have no offset of their own and are
    // expected where this call leaves the position.
    if (!convertExerciseModesBinaryToTree(image, position, *root, size)) return 0;
    // These two models keep no sport modes in their image.
    if (mModel != "SkyCuff" && mModel != "Wren" &&
        !convertSportModesBinaryToTree(image, position, *root, size))
        return 0;
    return position;
}

bool BXmlConverter::convertExerciseModesBinaryToTree(const std::uint8_t* image,
                                                     std::uint32_t& position, ptree& parent,
                                                     std::uint32_t size) const {
    Header header;
    ptree* modes = nullptr;
    if (!checkAddBinaryTag(image, parent, position, header, modes, size)) return false;
    // The length of the type node is peeked here because the next call moves past the node and
    // keeps its header to itself. The 0 is never used further, as that call fails on the same
    // bound.
    const std::uint32_t typeLength = lieBelow(position, 6, size) ? get16(image + position + 2) : 0;
    if (!checkAddBinaryNode(image, *modes, position, size)) return false;

    // What remains after the type node and its header: a length of 6 with a type length of 2
    // leaves 0, so there are no modes. Signed 64-bit arithmetic keeps a too short container
    // negative instead of wrapping to a huge length, and the loop then ends at its first check.
    const std::int64_t modesLength = std::int64_t{header.length} - typeLength - 4;
    if (modesLength == 0) return true;
    std::int64_t consumed = 0;
    for (;;) {
        Header modeHeader;
        ptree* mode = nullptr;
        if (!checkAddBinaryTag(image, *modes, position, modeHeader, mode, size)) return false;

        // The parts of a mode are looked for once each, in this order: setting, timestamps,
        // displays, rules. Each peek leaves the position on the header, which the method for that
        // part reads again.
        Header next;
        if (!parseBinaryTag(image, position, next, size)) return false;
        if ((next.tag == kTagSetting && !mUtf8) || (next.tag == kTagSettingNameLen64 && mUtf8)) {
            convertExerciseModesSettingBinaryToTree(image, position, *mode, size);
            // The 8 covers two headers, the mode's own and the setting's. A setting of 38 bytes
            // thus counts 46, while a mode without a matching setting counts just its own 4.
            consumed += next.length + 8;
        } else {
            consumed += 4;
        }

        // Each part after the setting is optional: a mode that ends the container (and maybe
        // the image) is not read past.
        if (consumed >= modesLength) return true;
        if (!parseBinaryTag(image, position, next, size)) return false;
        if (next.tag == kTagTimestamps) {
            ptree* timestamps = nullptr;
            if (!checkAddBinaryTag(image, *mode, position, next, timestamps, size)) return false;
            std::uint32_t counter = 0;
            if (!addBinaryData(*timestamps, image, position, "SETTING", UINT32, counter, size) ||
                !addBinaryData(*timestamps, image, position, "DISPLAYS", UINT32, counter, size))
                return false;
            consumed += next.length + 4;
        }

        if (consumed >= modesLength) return true;
        if (!parseBinaryTag(image, position, next, size)) return false;
        if (next.tag == kTagDisplays) {
            convertExerciseModesDisplaysBinaryToTree(image, position, *mode, size);
            consumed += next.length + 4;
        }

        if (consumed >= modesLength) return true;
        if (!parseBinaryTag(image, position, next, size)) return false;
        if (next.tag == kTagRules) {
            convertExerciseModesRulesBinaryToTree(image, position, *mode, size);
            consumed += next.length + 4;
        }

        if (consumed >= modesLength) return true;
    }
}

bool BXmlConverter::convertExerciseModesSettingBinaryToTree(const std::uint8_t* image,
                                                            std::uint32_t& position, ptree& mode,
                                                            std::uint32_t size) const {
    Header header;
    ptree* settings = nullptr;
    if (!checkAddBinaryTag(image, mode, position, header, settings, size)) return false;
    std::uint32_t counter = 0;
    const std::uint32_t nameWidth = mUtf8 ? 64 : 16;
    // What follows the name selects the layout: a length of 42 with a 16-byte name leaves 26, the
    // SkyCuff width. A length not above the name's gives 0 instead of wrapping; this matches no
    // layout, so the model's own is used.
    const std::uint32_t recordBytes = header.length > nameWidth ? header.length - nameWidth : 0;
    if (!addBinaryData(*settings, image, position, "EXERCISENAME", mUtf8 ? STRING64 : STRING16,
                       counter, size))
        return false;
    for (const RecordSpec& record : settingsLayout(mModel, recordBytes))
        if (!addBinaryData(*settings, image, position, record.name, record.type, counter, size))
            return false;
    return true;
}

bool BXmlConverter::convertExerciseModesDisplaysBinaryToTree(const std::uint8_t* image,
                                                             std::uint32_t& position, ptree& mode,
                                                             std::uint32_t size) const {
    Header header;
    ptree* displays = nullptr;
    if (!checkAddBinaryTag(image, mode, position, header, displays, size)) return false;
    if (header.length == 0) return true;
    // Counts declared lengths plus 4 bytes for each header: two displays of 20 bytes make 48.
    // Every round adds at least 4, so the loop ends even if the lengths are 0.
    std::uint32_t done = 0;
    for (;;) {
        Header displayHeader;
        ptree* display = nullptr;
        if (!checkAddBinaryTag(image, *displays, position, displayHeader, display, size))
            return false;
        std::uint32_t items = 0;
        while (items < displayHeader.length) {
            Header item;
            if (!parseBinaryTag(image, position, item, size)) return false;
            const bool read =
                item.tag == kTagDispField
                    ? convertExerciseModesDisplayFieldBinaryToTree(image, position, *display, size)
                    : convertExerciseModesDisplaySettingBinaryToTree(image, position, *display,
                                                                     size);
            if (!read) return false;
            items += item.length + 4;
        }
        done += displayHeader.length + 4;
        if (done >= header.length) return true;
    }
}

bool BXmlConverter::convertExerciseModesDisplaySettingBinaryToTree(const std::uint8_t* image,
                                                                   std::uint32_t& position,
                                                                   ptree& display,
                                                                   std::uint32_t size) const {
    Header header;
    ptree* setting = nullptr;
    if (!checkAddBinaryTag(image, display, position, header, setting, size)) return false;
    std::uint32_t counter = 0;
    // The SkyCuff, and a Wren of the older firmware, keep the template alone, as the number of
    // its value name (legacy form); what else the setting holds is the display type of a typed
    // form, or skipped.
    if (mModel == "SkyCuff" || header.length == 2) {
        // What the length skips must lie within the image.
        if (!fits(position, header.length, size)) return false;
        // Taken before the records move the position, so that the jump below lands behind the
        // container however many were read. A SkyCuff setting of 6 bytes gives TEMPLATE and TYPE,
        // and its last 2 bytes are skipped.
        const std::uint32_t end = position + header.length;
        if (header.length >= 2 &&
            !addBinaryData(*setting, image, position, "TEMPLATE", UINT16, counter, size))
            return false;
        if (header.length >= 4 &&
            !addBinaryData(*setting, image, position, "TYPE", UINT16, counter, size))
            return false;
        position = end;
        return true;
    }
    // In this form both records are read, 4 bytes in all, and the length field does not change
    // that.
    return addBinaryData(*setting, image, position, "TEMPLATE", UINT16, counter, size) &&
           addBinaryData(*setting, image, position, "TYPE", UINT16, counter, size);
}

bool BXmlConverter::convertExerciseModesDisplayFieldBinaryToTree(const std::uint8_t* image,
                                                                 std::uint32_t& position,
                                                                 ptree& display,
                                                                 std::uint32_t size) const {
    Header header;
    ptree* field = nullptr;
    if (!checkAddBinaryTag(image, display, position, header, field, size)) return false;
    std::uint32_t items = 0;
    while (items < header.length) {
        Header itemHeader;
        ptree* item = nullptr;
        if (!checkAddBinaryTag(image, *field, position, itemHeader, item, size)) return false;
        std::uint32_t counter = 0;
        // Items are told apart by the name from the tag table, so these strings must match its
        // entries. A known tag with another name fails the field.
        if (itemHeader.name == "EXERCISE_MODES_DISP_FIELD_SHORTCUT") {
            if (!addBinaryData(*item, image, position, "TYPE", UINT16, counter, size)) return false;
        } else if (itemHeader.name == "EXERCISE_MODES_DISP_FIELD_SETTING") {
            // INDEX is here the name of a value from the image, not the ordinal that each record
            // carries under the key of the same spelling.
            if (!addBinaryData(*item, image, position, "INDEX", UINT16, counter, size) ||
                !addBinaryData(*item, image, position, "TYPE", UINT16, counter, size))
                return false;
        } else {
            return false;
        }
        // Advances by the declared length and the header: a 2-byte shortcut counts 6 and a 4-byte
        // setting 8, so a field with one of each has a length of 14.
        items += itemHeader.length + 4;
    }
    return true;
}

bool BXmlConverter::convertExerciseModesRulesBinaryToTree(const std::uint8_t* image,
                                                          std::uint32_t& position, ptree& mode,
                                                          std::uint32_t size) const {
    Header header;
    ptree* rules = nullptr;
    if (!checkAddBinaryTag(image, mode, position, header, rules, size)) return false;
    if (header.length == 0) return true;
    std::uint32_t done = 0;
    for (;;) {
        // The rule's length comes back through this variable because its header is local to the
        // method that reads it.
        std::uint32_t ruleLength = 0;
        if (!convertExerciseModesRuleBinaryToTree(image, position, *rules, ruleLength, size))
            return false;
        // A rule with its three 16-bit records has 6 bytes and counts 10 with its header; an empty
        // one counts 4.
        done += ruleLength + 4;
        if (done >= header.length) return true;
    }
}

bool BXmlConverter::convertExerciseModesRuleBinaryToTree(const std::uint8_t* image,
                                                         std::uint32_t& position, ptree& rules,
                                                         std::uint32_t& length,
                                                         std::uint32_t size) const {
    Header header;
    ptree* rule = nullptr;
    if (!checkAddBinaryTag(image, rules, position, header, rule, size)) return false;
    // Set before the early return, so the caller can count an empty rule too. Such a rule stays in
    // the tree as a node without records.
    length = header.length;
    if (header.length == 0) return true;
    std::uint32_t counter = 0;
    return addBinaryData(*rule, image, position, "RULEIDX", UINT16, counter, size) &&
           addBinaryData(*rule, image, position, "USERULE", UINT16, counter, size) &&
           addBinaryData(*rule, image, position, "LOGRULE", UINT16, counter, size);
}

bool BXmlConverter::convertSportModesBinaryToTree(const std::uint8_t* image,
                                                  std::uint32_t& position, ptree& parent,
                                                  std::uint32_t size) const {
    Header header;
    ptree* sportModes = nullptr;
    if (!checkAddBinaryTag(image, parent, position, header, sportModes, size)) return false;
    std::uint32_t done = 0;
    // An empty container never enters the loop and is valid, leaving a node without children.
    while (done < header.length) {
        Header modeHeader;
        ptree* sportMode = nullptr;
        if (!checkAddBinaryTag(image, *sportModes, position, modeHeader, sportMode, size))
            return false;
        // The mode's length is handed over because its header has already been consumed and cannot
        // be read again from the position.
        convertSportModeBinaryToTree(image, position, *sportMode, modeHeader.length, size);
        done += modeHeader.length + 4;
    }
    return true;
}

bool BXmlConverter::convertSportModeBinaryToTree(const std::uint8_t* image, std::uint32_t& position,
                                                 ptree& sportMode, std::uint32_t length,
                                                 std::uint32_t size) const {
    std::uint32_t items = 0;
    while (items < length) {
        Header header;
        ptree* element = nullptr;
        if (!checkAddBinaryTag(image, sportMode, position, header, element, size)) return false;
        const char* name = nullptr;
        // Two of the tags below rely on this default and set only a name; the texts and the 32-bit
        // values choose their own type.
        BinaryDataType type = UINT16;
        switch (header.tag) {
            case kTagSportModeName:
                name = "SPORT_MODE_SETTING_NAME";
                type = STRING24;
                break;
            case kTagSportModeActivity:
                name = "SPORT_MODE_ACTIVITY_ID";
                break;
            case kTagSportModeExercise:
                name = "SPORT_MODE_EXERCISE";
                break;
            case kTagSportModeNameLen64:
                name = "SPORT_MODE_SETTING_NAME_LEN64";
                type = STRING64;
                break;
            case kTagSportModeGroup:
                name = "SPORT_MODE_GROUP_ID";
                type = UINT32;
                break;
            case kTagSportModeTimestamp:
                name = "SPORT_MODE_TIMESTAMP";
                type = UINT32;
                break;
            default:
                // The element's node has already been added at this point, so it stays in the tree
                // without a record.
                return false;
        }
        std::uint32_t counter = 0;
        if (!addBinaryData(*element, image, position, name, type, counter, size)) return false;
        // Elements may come in any order and number until their lengths fill the mode: a 24-byte
        // name counts 28 and a 2-byte activity 6.
        items += header.length + 4;
    }
    return true;
}

}  // namespace Wren
}  // namespace Parley
