/*
 * Turns JSON descriptions of contexts, security tags, data types and a resource tree into one
 * binary metadata blob, and can print a blob as C++ source. A Compiler works in a fixed order:
 * reading copies the descriptions into definitions, resolving checks type references and computes
 * layouts, placing gives out ids, and laying out fills the blob areas, which are then joined
 * behind a header with a checksum. Each step relies on what earlier ones left in the shared
 * members. Equal strings, lists, properties, parameters, responses and operations are stored once
 * and shared by id. The first problem found throws DescriptionError.
 */
#include "lattice/middleware/metadata/gen/MetadataCompiler.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "lattice/middleware/metadata/MetadataMapRecords.h"

namespace lattice::metagen {
namespace {

namespace md = lattice::metadata;
using Json = rapidjson::Value;
using md::kNone;

constexpr std::uint8_t kNoContext = md::kNoExecutionContext;
constexpr std::size_t kMaxContexts = 15;  // a 4-bit id, 15 meaning none
// Each tag is one bit of a 32-bit mask, so a 33rd tag would have no bit.
constexpr std::size_t kMaxSecurityTags = 32;
constexpr std::size_t kMaxDpcs = 30;
constexpr std::size_t kMaxOperationParameters = 8;
constexpr std::size_t kMaxOperationResponses = 32;
// The count goes into the top three bits of a path's flags, above the context id.
constexpr std::uint8_t kMaxPathParameters = 4;
// A layout word keeps the size in its upper 10 bits, so 1023 is the largest size it can carry.
constexpr std::uint32_t kMaxLayoutSize = 1023;
// All 15 id bits set. Shifted up by one with the notification bit added it gives 0xFFFF, so real
// list ids must stay below it.
constexpr std::uint16_t kNoNotificationParameters = 0x7FFF;

// The position of a name is the number written to the blob, in the order of the ValueType
// enumeration, so entries must not be moved. The first kBuiltinDataTypeCount names are also the
// names of the built-in types.
const char* const kValueTypeNames[] = {
    "NONE",  "BOOL",   "INT8",  "UINT8",  "INT16",  "UINT16",        "INT32",       "UINT32",
    "INT64", "UINT64", "FLOAT", "DOUBLE", "STRING", "LIST_OF_BYTES", "BYTE_STREAM", "HASH_STRING"};
// The position is the operation's number: it is stored as the operation's type and picks the slot
// in a resource's operation list. Loops up to md::OPERATION_COUNT index this table, so the two
// must agree in length.
const char* const kOperationNames[] = {"GET", "PUT", "POST", "DELETE", "SUBSCRIBE", "UNSUBSCRIBE"};
// The position is the priority stored in a context's flags.
const char* const kPriorityNames[] = {"NOT_AVAILABLE", "LOW", "NORMAL", "HIGH"};
// The position is cast straight to a md::KIND_ value, so the order has to follow those constants.
const char* const kKindNames[] = {"scalar", "named", "array", "structure", "enumeration"};

// Throws and never returns, so callers can use a value right after the check that guards it.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw DescriptionError(where.empty() ? what : where + ": " + what);
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Pads to four digits but does not cut: 0x2A prints as 0x002A, while a full 32-bit mask takes
// eight digits, which the buffer also holds.
std::string hex4(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// Used for duplicate checks, so that "Speed" and "speed" clash. The casts are needed because
// tolower is undefined for negative char values, which bytes above 0x7F can be.
bool equalNoCase(const std::string& left, const std::string& right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Finds a name in a fixed table; -1 when absent.
template <std::size_t N>
int indexOf(const char* const (&names)[N], const std::string& name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name == names[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

template <std::size_t N>
std::string listOf(const char* const (&names)[N]) {
    std::string text;
    for (std::size_t i = 0; i < N; ++i) {
        text += (i == 0 ? "" : ", ") + std::string(names[i]);
    }
    return text;
}

// Checked reading of one JSON object; every problem names where it was found.
class Object {
public:
    // Refuses repeated keys up front, since a lookup by key yields a single member and the other
    // value would be lost without notice. The object keeps a reference to the JSON value, so the
    // document has to outlive it.
    Object(const Json& value, std::string where) : mValue(value), mWhere(std::move(where)) {
        if (!value.IsObject()) {
            fail(mWhere, "expected an object");
        }
        std::set<std::string> seen;
        for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
            if (!seen.insert(it->name.GetString()).second) {
                fail(mWhere, "key " + quoted(it->name.GetString()) + " is given twice");
            }
        }
    }

    const std::string& where() const { return mWhere; }

    // Keys outside the list are refused, so that a misspelt key is not silently ignored.
    void allowOnly(std::initializer_list<const char*> keys) const {
        for (auto it = mValue.MemberBegin(); it != mValue.MemberEnd(); ++it) {
            const std::string key = it->name.GetString();
            if (std::none_of(keys.begin(), keys.end(),
                             [&key](const char* k) { return key == k; })) {
                fail(mWhere, "unknown key " + quoted(key));
            }
        }
    }

    // Null means that the key is absent. A key written with a JSON null is found, and then fails
    // the type check of whichever reader asked for it.
    const Json* find(const char* key) const {
        auto it = mValue.FindMember(key);
        return it == mValue.MemberEnd() ? nullptr : &it->value;
    }

    std::optional<std::string> optString(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        if (!value->IsString()) {
            fail(mWhere, quoted(key) + " must be a string");
        }
        std::string text(value->GetString(), value->GetStringLength());
        // Texts in the string area end at a NUL, so one with a NUL inside would be cut short
        // there.
        if (text.find('\0') != std::string::npos) {
            fail(mWhere, quoted(key) + " contains a NUL character");
        }
        return text;
    }

    std::string string(const char* key) const {
        std::optional<std::string> text = optString(key);
        if (!text) {
            fail(mWhere, "missing " + quoted(key));
        }
        return *text;
    }

    // A JSON integer or a text in decimal or 0x-hexadecimal, within [min, max].
    std::optional<std::int64_t> optInteger(const char* key, std::int64_t min,
                                           std::int64_t max) const {
        const Json* value = find(key);
        if (value == nullptr) {
            return std::nullopt;
        }
        return integerValue(*value, quoted(key), min, max, mWhere);
    }

    std::int64_t integer(const char* key, std::int64_t min, std::int64_t max) const {
        std::optional<std::int64_t> number = optInteger(key, min, max);
        if (!number) {
            fail(mWhere, "missing " + quoted(key));
        }
        return *number;
    }

    bool flag(const char* key, bool defaultValue) const {
        const Json* value = find(key);
        if (value == nullptr) {
            return defaultValue;
        }
        if (!value->IsBool()) {
            fail(mWhere, quoted(key) + " must be true or false");
        }
        return value->GetBool();
    }

    // A missing key reads as an empty list, so callers need no check of their own. The empty value
    // is static because the returned array merely refers to it.
    const Json::ConstArray array(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) {
            static const Json kEmpty(rapidjson::kArrayType);
            return kEmpty.GetArray();
        }
        if (!value->IsArray()) {
            fail(mWhere, quoted(key) + " must be a list");
        }
        return value->GetArray();
    }

    // Reads a number from a JSON integer or a text. A text may hold digits alone, so negative
    // numbers have to come as JSON integers. "0x1F" gives 31, and "010" gives 10, decimal in spite
    // of the leading zero. The maximum must not be negative, as it is compared unsigned for texts.
    static std::int64_t integerValue(const Json& value, const std::string& what, std::int64_t min,
                                     std::int64_t max, const std::string& where) {
        std::int64_t number = 0;
        // A number written with a fraction or an exponent, even 1.0, is no integer to RapidJSON
        // and ends in the last branch.
        if (value.IsInt64()) {
            number = value.GetInt64();
        } else if (value.IsString()) {
            const std::string text = value.GetString();
            const bool isHex =
                text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
            const std::string digits = isHex ? text.substr(2) : text;
            const char* allowed = isHex ? "0123456789abcdefABCDEF" : "0123456789";
            // Sixteen digits fit 64 bits in either base, so stoull cannot overflow below. A bare
            // "0x" does not count as hexadecimal and fails here because of its x.
            if (digits.empty() || digits.size() > 16 ||
                digits.find_first_not_of(allowed) != std::string::npos) {
                fail(where, what + " is not a number: " + quoted(text));
            }
            const unsigned long long parsed = std::stoull(digits, nullptr, isHex ? 16 : 10);
            // Compared before the cast to signed: "0xFFFFFFFFFFFFFFFF" would turn into -1 and pass
            // a range that allows negative values, such as that of enumeration items.
            if (parsed > static_cast<unsigned long long>(max)) {
                fail(where, what + " is " + text + ", outside " + std::to_string(min) + ".." +
                                std::to_string(max));
            }
            number = static_cast<std::int64_t>(parsed);
        } else {
            fail(where, what + " must be a number");
        }
        if (number < min || number > max) {
            fail(where, what + " is " + std::to_string(number) + ", outside " +
                            std::to_string(min) + ".." + std::to_string(max));
        }
        return number;
    }

private:
    const Json& mValue;
    std::string mWhere;
};

// ---------------------------------------------------------------------------------------------
// The description as read, before ids are given out.

struct ContextDef {
    std::string name;
    md::ExecutionContext record{};
};

struct PropertyDef {
    std::string name;
    std::string type;
    bool required = true;
    bool inlineStorage = true;
};

struct EnumItemDef {
    std::string name;
    std::int32_t value = 0;
};

// One data type, first as described and then with what later steps add: layout() fills the size,
// alignment and fixed fields, placeItems() the position and id. References stay names until they
// are needed, so a type may be used before it is described.
struct TypeDef {
    std::string name;
    std::string where;
    int api = 0;
    int index = -1;  // requested position within the API group
    std::uint8_t kind = md::KIND_SCALAR;
    std::uint8_t valueType = 0;
    std::uint16_t unit = 0x000C;
    std::string reference;  // named target, array element or enumeration base
    std::vector<PropertyDef> properties;
    // Set when the items were given as bare names, whose values are then 0, 1, 2 and so on.
    bool compact = false;
    std::vector<EnumItemDef> items;

    int position = -1;  // table position once placed
    std::uint16_t id = kNone;
    int layoutState = 0;  // 0 not computed, 1 in progress, 2 done
    bool layoutValid = false;
    std::uint32_t size = 0;
    std::uint8_t alignment = 0;
    // False once a string, an array or a property stored outside the structure is involved. It
    // becomes one bit of the layout word.
    bool fixed = false;
};

struct ParameterDef {
    std::string name;
    std::string type;
    bool required = true;
};

// Either a notification, with optional parameters and no code, or an answer with a code and no
// parameters; readOperation() refuses mixtures.
struct ResponseDef {
    bool notification = false;
    std::uint16_t code = 0;
    std::string type;  // empty: no content
    std::vector<ParameterDef> parameters;
};

struct OperationDef {
    bool present = false;
    std::vector<ParameterDef> parameters;
    std::vector<ResponseDef> responses;
    std::uint32_t securityMask = 0;
};

// One node of the resource tree. The parent and children are indexes into mResources rather than
// pointers, because the vector moves its elements as it grows. They are turned into ids when the
// paths are written.
struct ResourceDef {
    std::string name;
    std::string path;
    std::string where;
    int api = 0;
    int index = -1;
    std::uint8_t context = kNoContext;
    std::string parameterType;  // of a "{name}" segment
    std::array<OperationDef, md::OPERATION_COUNT> operations;
    int parent = -1;
    // In reading order, which becomes the order of the sibling chain in the blob.
    std::vector<int> children;
    std::uint8_t pathParameterCount = 0;
    // The description it was read from.
    std::size_t description = 0;

    int position = -1;
    std::uint16_t id = kNone;
};

// ---------------------------------------------------------------------------------------------

class Compiler {
public:
    // Reading happens here, so a malformed description throws before compile() can be called.
    explicit Compiler(const std::vector<std::string>& jsonTexts) { read(jsonTexts); }

    // Layouts need the type references checked, and laying out needs both layouts and ids, hence
    // the order. Call it once per object: the areas are only appended to, so a second run would
    // write contexts, tags, types and paths twice.
    std::vector<std::uint8_t> compile() {
        resolveTypes();
        placeResources();
        return layOut();
    }

private:
    // --- reading ---------------------------------------------------------------------------

    // Several descriptions make one metadata: their tables are read as if written one after
    // the other, every kind of item in the order of the descriptions.
    void read(const std::vector<std::string>& jsonTexts) {
        // Objects made from these documents refer into them, so they have to live until reading
        // ends. What is kept afterwards is copied into the definitions.
        std::vector<std::unique_ptr<rapidjson::Document>> documents;
        for (std::size_t i = 0; i < jsonTexts.size(); ++i) {
            const std::string& jsonText = jsonTexts[i];
            auto document = std::make_unique<rapidjson::Document>();
            document->Parse<rapidjson::kParseCommentsFlag>(jsonText.c_str(), jsonText.size());
            if (document->HasParseError()) {
                const std::size_t offset = document->GetErrorOffset();
                const auto line =
                    1 + std::count(jsonText.begin(),
                                   jsonText.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(offset, jsonText.size())),
                                   '\n');
                fail(where(i, jsonTexts.size()) + "line " + std::to_string(line),
                     std::string("not valid JSON: ") +
                         rapidjson::GetParseError_En(document->GetParseError()));
            }
            documents.push_back(std::move(document));
        }
        std::vector<Object> tops;
        for (const auto& document : documents) {
            tops.emplace_back(*document, "description");
            tops.back().allowOnly(
                {"contexts", "securityTags", "defaultSecurity", "types", "resources"});
        }

        // Tags of all descriptions come before anything that names them, since securityMask()
        // looks names up and checks plain masks against the number of tags.
        for (const Object& top : tops) {
            for (const Json& value : top.array("securityTags")) {
                if (!value.IsString()) {
                    fail("securityTags", "tag names must be strings");
                }
                const std::string name = value.GetString();
                if (name.empty() || mTagIds.count(name) != 0) {
                    fail("securityTags",
                         name.empty() ? "empty tag name" : "duplicate name " + quoted(name));
                }
                if (mTags.size() == kMaxSecurityTags) {
                    fail("securityTags",
                         "more than 32 tags do not fit an operation's security mask");
                }
                // The tag's place in the list is its bit: the third tag read gets 2 and so stands
                // for mask 0x4. Reordering tags or descriptions therefore changes the masks.
                mTagIds[name] = static_cast<int>(mTags.size());
                mTags.push_back(name);
            }
        }
        // The merged metadata has one default, so a second is refused even if it is equal. It must
        // be known before the resources are read, because each operation without a 'security' of
        // its own copies it.
        bool defaultSecurityRead = false;
        for (const Object& top : tops) {
            if (const Json* value = top.find("defaultSecurity")) {
                if (defaultSecurityRead) {
                    fail("defaultSecurity", "given by more than one description");
                }
                mDefaultSecurity = securityMask(*value, "defaultSecurity");
                defaultSecurityRead = true;
            }
        }
        // Contexts have to be complete before the resources, whose context names are looked up at
        // once. Type names are looked up after reading, so they set no such order.
        for (const Object& top : tops) {
            for (const Json& value : top.array("contexts")) {
                readContext(value);
            }
        }
        // Built-in types go in first, so a described type that reuses one of their names is the
        // one reported. The type numbers in readType()'s messages also count on their being there.
        addBuiltinTypes();
        for (const Object& top : tops) {
            for (const Json& value : top.array("types")) {
                readType(value);
            }
        }
        for (const Object& top : tops) {
            const auto resources = top.array("resources");
            if (resources.Empty()) {
                continue;
            }
            // The root is made once some description has resources; without any, the blob holds
            // neither paths nor resource groups. Its index 0 in API 0 gives it id 0, and its empty
            // path makes a child's path start with a slash.
            if (mResources.empty()) {
                ResourceDef root;
                root.where = "resource root";
                root.index = 0;
                mResources.push_back(root);
            }
            // The place of this description in the list, by which isSharedFolder() tells its
            // resources from those of earlier ones.
            mDescription = static_cast<std::size_t>(&top - tops.data());
            for (const Json& value : resources) {
                readResource(value, 0);
            }
        }
    }

    // The prefix is empty for a single description; the second of three gives "description 2, ".
    static std::string where(std::size_t index, std::size_t count) {
        return count > 1 ? "description " + std::to_string(index + 1) + ", " : "";
    }

    // Takes a list of tag names or a ready mask. Names with bits 0 and 2 give 0x5, and an empty
    // list gives 0.
    std::uint32_t securityMask(const Json& value, const std::string& where) const {
        std::uint32_t mask = 0;
        if (value.IsArray()) {
            for (const Json& tag : value.GetArray()) {
                // An entry that is not a string becomes an empty name. Tags are never empty, so
                // the lookup fails and reports it.
                const std::string name = tag.IsString() ? tag.GetString() : "";
                auto it = mTagIds.find(name);
                if (it == mTagIds.end()) {
                    fail(where, "unknown security tag " + quoted(name));
                }
                mask |= 1u << it->second;
            }
            return mask;
        }
        mask = static_cast<std::uint32_t>(
            Object::integerValue(value, "security mask", 0, 0xFFFFFFFFll, where));
        // With 3 tags a mask of 0x8 leaves 1 after the shift and is refused. The shift is skipped
        // at 32 tags, where each bit has a tag and shifting a 32-bit value by 32 would be
        // undefined.
        if (mTags.size() < kMaxSecurityTags && (mask >> mTags.size()) != 0) {
            fail(where, "security mask " + hex4(mask) + " names a tag beyond the " +
                            std::to_string(mTags.size()) + " defined");
        }
        return mask;
    }

    // A context's id is its place in mContexts, so the order of reading gives out the ids. The
    // location starts as that place and changes to the name once it is known.
    void readContext(const Json& value) {
        const std::string where = "contexts[" + std::to_string(mContexts.size()) + "]";
        const Object object(value, where);
        object.allowOnly({"name", "dpcs", "requests", "responses", "priority", "thread",
                          "stackSize", "securityMask"});
        ContextDef context;
        context.name = object.string("name");
        const std::string at = "context " + quoted(context.name);
        if (context.name.empty()) {
            fail(where, "empty context name");
        }
        for (const ContextDef& other : mContexts) {
            if (equalNoCase(other.name, context.name)) {
                fail(at, "duplicate name");
            }
        }
        // Tested before adding: a sixteenth context would get id 15, which already means none.
        if (mContexts.size() == kMaxContexts) {
            fail(at, "more than 15 execution contexts (ids are 4 bits, 15 meaning none)");
        }
        const Object in(value, at);
        // The default is a thread of its own, so a context that leaves 'thread' out must give a
        // stack size.
        const std::string thread = in.optString("thread").value_or("own");
        if (thread != "own" && thread != "external" && thread != "none") {
            fail(at, "'thread' must be own, external or none, not " + quoted(thread));
        }
        const std::string priority = in.optString("priority").value_or("NOT_AVAILABLE");
        const int priorityValue = indexOf(kPriorityNames, priority);
        if (priorityValue < 0) {
            fail(at, "unknown priority " + quoted(priority) + " (one of " + listOf(kPriorityNames) +
                         ")");
        }
        auto& record = context.record;
        record.numberOfDpcs =
            static_cast<std::uint8_t>(in.optInteger("dpcs", 0, kMaxDpcs).value_or(0));
        record.numberOfRequests =
            static_cast<std::uint8_t>(in.optInteger("requests", 0, 255).value_or(0));
        record.numberOfResponses =
            static_cast<std::uint8_t>(in.optInteger("responses", 0, 255).value_or(0));
        record.stackSize =
            static_cast<std::uint16_t>(in.optInteger("stackSize", 0, 0xFFFF).value_or(0));
        // Bit 0 marks an external thread and the priority starts at bit 2: external with HIGH
        // gives 1 | 3 << 2 = 13. Both "own" and "none" leave bit 0 clear; what tells them apart in
        // the record is the stack size, above 0 for the one and 0 for the other.
        record.flags =
            static_cast<std::uint8_t>((thread == "external" ? 1 : 0) | (priorityValue << 2));
        // The 32-bit mask is split over two 16-bit fields, low half first: 0x00030001 gives 1 and
        // 3.
        const auto mask =
            static_cast<std::uint32_t>(in.optInteger("securityMask", 0, 0xFFFFFFFFll).value_or(0));
        record.reserved1 = static_cast<std::uint16_t>(mask & 0xFFFF);
        record.reserved2 = static_cast<std::uint16_t>(mask >> 16);
        // The middleware starts a thread for an entry with a stack size or the external flag.
        if (thread == "own" && record.stackSize == 0) {
            fail(at, "a context with a thread of its own needs a 'stackSize' above 0");
        }
        // Priority and dpcs are tested by key, because once read a written default looks the same
        // as a missing one.
        if (thread == "none" && (record.stackSize != 0 || in.find("priority") != nullptr ||
                                 in.find("dpcs") != nullptr)) {
            fail(at, "a context defined elsewhere ('thread': none) takes no thread parameters");
        }
        if (thread != "none" && (record.numberOfRequests == 0 || record.numberOfResponses == 0)) {
            fail(at, "'requests' and 'responses' (queue lengths) must be at least 1");
        }
        mContexts.push_back(context);
    }

    // Each built-in type asks for the index equal to its value type in API 0, so its id ends up
    // equal to that number: INT32 is id 6, which placeResources() relies on. A described type that
    // asks for one of these ids is refused as taken.
    void addBuiltinTypes() {
        for (std::uint8_t t = 0; t < md::kBuiltinDataTypeCount; ++t) {
            TypeDef type;
            type.name = kValueTypeNames[t];
            type.where = "built-in type " + type.name;
            type.index = t;
            type.valueType = t;
            addType(std::move(type));
        }
    }

    // Type names are matched exactly, case included, unlike the names of properties, items and
    // resources. The index leads to the place in mTypes, which stays in reading order and is not
    // the type's id.
    void addType(TypeDef type) {
        if (mTypeIndex.count(type.name) != 0) {
            fail(type.where, "duplicate name");
        }
        mTypeIndex[type.name] = static_cast<int>(mTypes.size());
        mTypes.push_back(std::move(type));
    }

    // Reads the name first, with the place in the list as location, so that later messages can use
    // the name. References to other types are kept as names here and checked in resolveTypes().
    void readType(const Json& value) {
        const std::string where =
            "types[" + std::to_string(mTypes.size() - md::kBuiltinDataTypeCount) + "]";
        const std::string name = Object(value, where).string("name");
        TypeDef type;
        type.name = name;
        type.where = "type " + quoted(name);
        const Object in(value, type.where);
        if (name.empty()) {
            fail(where, "empty type name");
        }
        const std::string kind = in.string("kind");
        const int kindValue = indexOf(kKindNames, kind);
        if (kindValue < 0) {
            fail(type.where,
                 "unknown kind " + quoted(kind) + " (one of " + listOf(kKindNames) + ")");
        }
        type.kind = static_cast<std::uint8_t>(kindValue);
        readPlacement(in, type.api, type.index);
        // The keys allowed depend on the kind, so each case checks its own list; an 'element' on a
        // structure, for instance, is refused.
        switch (type.kind) {
            case md::KIND_SCALAR: {
                in.allowOnly({"name", "kind", "id", "api", "valueType", "unit"});
                const std::string valueType = in.string("valueType");
                const int valueTypeId = indexOf(kValueTypeNames, valueType);
                if (valueTypeId < 0) {
                    fail(type.where, "unknown value type " + quoted(valueType));
                }
                type.valueType = static_cast<std::uint8_t>(valueTypeId);
                type.unit =
                    static_cast<std::uint16_t>(in.optInteger("unit", 0, 0xFFFF).value_or(0x000C));
                break;
            }
            case md::KIND_NAMED:
                in.allowOnly({"name", "kind", "id", "api", "target"});
                type.reference = in.string("target");
                break;
            case md::KIND_ARRAY:
                in.allowOnly({"name", "kind", "id", "api", "element"});
                type.reference = in.string("element");
                break;
            case md::KIND_STRUCTURE:
                in.allowOnly({"name", "kind", "id", "api", "properties"});
                for (const Json& item : in.array("properties")) {
                    const Object property(
                        item, type.where + " property " + std::to_string(type.properties.size()));
                    property.allowOnly({"name", "type", "required", "inline"});
                    PropertyDef def{property.string("name"), property.string("type"),
                                    property.flag("required", true), property.flag("inline", true)};
                    for (const PropertyDef& other : type.properties) {
                        if (equalNoCase(other.name, def.name)) {
                            fail(type.where, "duplicate property name " + quoted(def.name));
                        }
                    }
                    type.properties.push_back(def);
                }
                break;
            case md::KIND_ENUMERATION:
                in.allowOnly({"name", "kind", "id", "api", "base", "items"});
                type.reference = in.string("base");
                readItems(in, type);
                break;
        }
        addType(std::move(type));
    }

    void readItems(const Object& in, TypeDef& type) {
        const auto items = in.array("items");
        if (items.Empty()) {
            fail(type.where, "an enumeration needs at least one item");
        }
        // The first item settles the form for all of them, and the loop refuses any that differs.
        type.compact = items[0].IsString();
        for (const Json& item : items) {
            EnumItemDef def;
            if (type.compact != item.IsString()) {
                fail(type.where,
                     "items are either all names (a compact list) or all {name, value}");
            }
            if (type.compact) {
                def.name = item.GetString();
                // Compact items carry no value, so the place serves as one: "off", "on" gives 0
                // and 1.
                def.value = static_cast<std::int32_t>(type.items.size());
            } else {
                const Object object(item,
                                    type.where + " item " + std::to_string(type.items.size()));
                object.allowOnly({"name", "value"});
                def.name = object.string("name");
                def.value =
                    static_cast<std::int32_t>(object.integer("value", INT32_MIN, INT32_MAX));
                // Lookups by value stop at the first item whose value is not below the one sought.
                if (!type.items.empty() && def.value <= type.items.back().value) {
                    // Equal values are refused as well, since a lookup that stops at the first
                    // would never reach the second.
                    fail(type.where, "item " + quoted(def.name) + ": values must ascend");
                }
            }
            if (def.name.empty()) {
                fail(type.where, "empty item name");
            }
            for (const EnumItemDef& other : type.items) {
                if (equalNoCase(other.name, def.name)) {
                    fail(type.where, "duplicate item name " + quoted(def.name));
                }
            }
            type.items.push_back(def);
        }
    }

    // "id" is the full id (API id x 256 + index); "api" alone places the item in that group.
    static void readPlacement(const Object& in, int& api, int& index) {
        // 0xFFFF is outside the range because it stands for no id. An id of 0x0203 means index 3
        // in API 2, and giving 'api' 5 with it is refused. With neither key both outputs keep what
        // the caller set, which is how a resource stays in its parent's API.
        const std::optional<std::int64_t> id = in.optInteger("id", 0, 0xFFFE);
        const std::optional<std::int64_t> apiId = in.optInteger("api", 0, 255);
        if (id) {
            if (apiId && *apiId != (*id >> 8)) {
                fail(in.where(), "'id' " + hex4(static_cast<std::uint32_t>(*id)) +
                                     " is not in API " + std::to_string(*apiId));
            }
            api = static_cast<int>(*id >> 8);
            index = static_cast<int>(*id & 0xFF);
        } else if (apiId) {
            api = static_cast<int>(*apiId);
        }
    }

    // Serves operations and notifications alike. The order is kept and becomes the order of the
    // stored list.
    std::vector<ParameterDef> readParameters(const Object& in, const std::string& where) {
        std::vector<ParameterDef> parameters;
        for (const Json& item : in.array("parameters")) {
            const Object object(item, where + " parameter " + std::to_string(parameters.size()));
            object.allowOnly({"name", "type", "required"});
            ParameterDef def{object.string("name"), object.string("type"),
                             object.flag("required", true)};
            for (const ParameterDef& other : parameters) {
                if (equalNoCase(other.name, def.name)) {
                    fail(where, "duplicate parameter name " + quoted(def.name));
                }
            }
            parameters.push_back(def);
        }
        return parameters;
    }

    // Both are folders without operations of their own, the existing one from an earlier
    // description, and the new one asks for nothing else of it.
    bool isSharedFolder(const Object& in, const ResourceDef& existing) const {
        // A name repeated within one description is still an error, and path parameter segments
        // are not shared.
        if (existing.description == mDescription || !existing.parameterType.empty()) {
            return false;
        }
        for (const OperationDef& operation : existing.operations) {
            if (operation.present) return false;
        }
        // What may remain is 'name', 'children', 'api' and 'context', and the last two have to
        // agree with the folder as it already stands.
        for (const char* key : {"id", "type", "GET", "PUT", "POST", "DELETE", "SUBSCRIBE",
                                "UNSUBSCRIBE"}) {
            if (in.find(key) != nullptr) return false;
        }
        // Copies, so that readPlacement() cannot change the folder. The index is there to fill the
        // call, as 'id' was ruled out above.
        int api = existing.api;
        int index = existing.index;
        readPlacement(in, api, index);
        const Json* context = in.find("context");
        return api == existing.api &&
               (context == nullptr || contextId(*context, existing.where) == existing.context);
    }

    // Reads one resource and, by recursion, those below it. API, context and path parameter count
    // start from the parent's values; a requested index is not inherited. The reference to the
    // parent dangles once mResources grows, so it may be used only before the push and the nested
    // calls.
    void readResource(const Json& value, int parent) {
        const ResourceDef& parentDef = mResources[static_cast<std::size_t>(parent)];
        const std::string name =
            Object(value, "resource under " + (parent == 0 ? "/" : parentDef.path)).string("name");
        ResourceDef resource;
        resource.name = name;
        resource.path = parentDef.path + "/" + name;
        resource.where = "resource " + resource.path;
        resource.parent = parent;
        resource.description = mDescription;
        resource.api = parentDef.api;
        resource.context = parentDef.context;
        resource.pathParameterCount = parentDef.pathParameterCount;
        const Object in(value, resource.where);
        in.allowOnly({"name", "id", "api", "context", "type", "children", "GET", "PUT", "POST",
                      "DELETE", "SUBSCRIBE", "UNSUBSCRIBE"});
        if (name.empty() || name.find('/') != std::string::npos) {
            fail(resource.where, "a resource name must be non-empty and hold no '/'");
        }
        for (int sibling : parentDef.children) {
            if (equalNoCase(mResources[static_cast<std::size_t>(sibling)].name, name)) {
                // A folder that another description has already made takes this one's
                // children, so descriptions may share a branch of the tree.
                if (isSharedFolder(in, mResources[static_cast<std::size_t>(sibling)])) {
                    // The children go under the existing folder and take over its API and context.
                    // Nested calls may grow mResources and so invalidate the reference to the
                    // parent and this loop's iterators, which is why the function returns without
                    // another step.
                    for (const Json& child : in.array("children")) {
                        readResource(child, sibling);
                    }
                    return;
                }
                fail(resource.where, "duplicate name");
            }
        }
        readPlacement(in, resource.api, resource.index);
        // A resource that asked for no index has -1 here and passes. In API 0 it later gets a free
        // index, never 0, which the root has requested.
        if (resource.api == 0 && resource.index == 0) {
            fail(resource.where, "id 0x0000 is the resource root's");
        }
        if (const Json* context = in.find("context")) {
            resource.context = contextId(*context, resource.where);
        }
        // The name is known to be non-empty by now, so front() is valid. A leading brace and a
        // 'type' key must come together; either one alone is refused.
        const bool isParameter = name.front() == '{';
        if (isParameter != (in.find("type") != nullptr)) {
            fail(resource.where, isParameter
                                     ? "a path parameter segment needs a 'type'"
                                     : "'type' belongs to path parameter segments ({name})");
        }
        if (isParameter) {
            if (name.size() < 3 || name.back() != '}') {
                fail(resource.where, "a path parameter segment is written {name}");
            }
            resource.parameterType = in.string("type");
            // Counts along one path and not over the tree: /{a}/x/{b} gives 2 at its last segment,
            // while two parameter segments side by side have 1 each.
            if (++resource.pathParameterCount > kMaxPathParameters) {
                fail(resource.where, "more than 4 path parameters on one path");
            }
        }
        for (int op = 0; op < md::OPERATION_COUNT; ++op) {
            const Json* operation = in.find(kOperationNames[op]);
            if (operation != nullptr) {
                resource.operations[static_cast<std::size_t>(op)] =
                    readOperation(*operation, resource.where + " " + kOperationNames[op]);
            }
        }
        // The index is taken before the push and then stays valid, unlike a reference. The
        // resource has to be stored before its children are read, because they look up their
        // parent in mResources.
        const int self = static_cast<int>(mResources.size());
        mResources[static_cast<std::size_t>(parent)].children.push_back(self);
        mResources.push_back(resource);
        for (const Json& child : in.array("children")) {
            readResource(child, self);
        }
    }

    // Takes "none", a context's name or its number. Names are compared exactly and tried first, so
    // a context named "3" wins over the id 3.
    std::uint8_t contextId(const Json& value, const std::string& where) const {
        if (value.IsString() && std::strcmp(value.GetString(), "none") == 0) {
            return kNoContext;
        }
        if (value.IsString()) {
            for (std::size_t i = 0; i < mContexts.size(); ++i) {
                if (mContexts[i].name == value.GetString()) {
                    return static_cast<std::uint8_t>(i);
                }
            }
            // A text that starts with a digit but names no context goes on to be read as a number.
            // Any other, the empty text included, is reported as an unknown name.
            if (value.GetString()[0] < '0' || value.GetString()[0] > '9') {
                fail(where, "unknown context " + quoted(value.GetString()));
            }
        }
        return static_cast<std::uint8_t>(Object::integerValue(value, "'context'", 0, 14, where));
    }

    // An operation that is given at all, even as an empty object, counts as present. Responses
    // keep their order, which matters to a lookup that takes the first match, as
    // getResponseByResult() does.
    OperationDef readOperation(const Json& value, const std::string& where) {
        const Object in(value, where);
        in.allowOnly({"parameters", "responses", "security"});
        OperationDef operation;
        operation.present = true;
        operation.parameters = readParameters(in, where);
        if (operation.parameters.size() > kMaxOperationParameters) {
            fail(where, "more than 8 parameters");
        }
        for (const Json& item : in.array("responses")) {
            const std::string at =
                where + " response " + std::to_string(operation.responses.size());
            const Object object(item, at);
            ResponseDef response;
            // Read first because it decides which other keys are allowed: a notification takes no
            // code, and any other response must have one and takes no parameters.
            response.notification = object.flag("notification", false);
            if (response.notification) {
                object.allowOnly({"notification", "type", "parameters"});
                response.parameters = readParameters(object, at);
            } else {
                object.allowOnly({"code", "type"});
                response.code = static_cast<std::uint16_t>(object.integer("code", 100, 999));
            }
            response.type = object.optString("type").value_or("");
            operation.responses.push_back(response);
        }
        if (operation.responses.size() > kMaxOperationResponses) {
            fail(where, "more than 32 responses");
        }
        const Json* security = in.find("security");
        // A 'security' of its own replaces the default and is not added to it; an empty list
        // therefore means mask 0.
        operation.securityMask =
            security != nullptr ? securityMask(*security, where) : mDefaultSecurity;
        return operation;
    }

    // --- checking types ----------------------------------------------------------------------

    std::size_t typeIndex(const std::string& name, const std::string& where) const {
        auto it = mTypeIndex.find(name);
        if (it == mTypeIndex.end()) {
            fail(where, "unknown type " + quoted(name));
        }
        return static_cast<std::size_t>(it->second);
    }
    TypeDef& typeNamed(const std::string& name, const std::string& where) {
        return mTypes[typeIndex(name, where)];
    }
    const TypeDef& typeNamed(const std::string& name, const std::string& where) const {
        return mTypes[typeIndex(name, where)];
    }

    // Follows named types; fails on a loop.
    const TypeDef& resolved(const TypeDef& start, const std::string& where) const {
        // A chain without a loop visits each type at most once, so taking more steps than there
        // are types proves a loop.
        const TypeDef* type = &start;
        for (std::size_t steps = 0; type->kind == md::KIND_NAMED; ++steps) {
            if (steps > mTypes.size()) {
                fail(where, "named types form a loop through " + quoted(start.name));
            }
            type = &typeNamed(type->reference, type->where);
        }
        return *type;
    }

    // Checks the references between types once all have been read, so they may point forwards, and
    // computes layouts on the way. It needs no ids, and so can run before placing.
    void resolveTypes() {
        for (TypeDef& type : mTypes) {
            if (type.kind == md::KIND_SCALAR && type.valueType > 15) {
                fail(type.where, "not a scalar value type");
            }
            if (type.kind == md::KIND_NAMED) {
                resolved(type, type.where);
            }
            if (type.kind == md::KIND_ENUMERATION) {
                const TypeDef& base = typeNamed(type.reference, type.where);
                // The enumeration's base is read as a scalar, without following names.
                if (base.kind != md::KIND_SCALAR || base.valueType < 2 || base.valueType > 7) {
                    fail(type.where, "the base " + quoted(type.reference) +
                                         " must be an integer scalar of 8 to 32 bits");
                }
            }
            for (const PropertyDef& property : type.properties) {
                TypeDef& propertyType = typeNamed(property.type, type.where);
                // A property stored outside the structure takes 4 bytes whatever its type, so it
                // needs no layout. LIST_OF_BYTES, for example, has none and can be used with
                // 'inline' false but not as an inline property.
                if (property.inlineStorage && !layout(propertyType)) {
                    fail(type.where, "property " + quoted(property.name) + ": type " +
                                         quoted(property.type) + " has no in-structure layout");
                }
            }
            if (type.kind == md::KIND_ARRAY && !layout(typeNamed(type.reference, type.where))) {
                fail(type.where,
                     "element type " + quoted(type.reference) + " has no in-structure layout");
            }
        }
        // Covers structures that no other type holds inline or as an array element. It comes
        // second because layout() does not report an inline property without a layout; the loop
        // above does.
        for (TypeDef& type : mTypes) {
            if (type.kind == md::KIND_STRUCTURE) {
                layout(type);
            }
        }
    }

    // Size and alignment inside a structure, as the middleware computes them from metadata.
    bool layout(TypeDef& type) {
        // Each type is computed once and the outcome kept, a missing layout included.
        if (type.layoutState == 2) {
            return type.layoutValid;
        }
        // Met again while still being computed, so the type holds itself inline, directly or
        // through others. Arrays and properties stored outside do not descend into their types, so
        // a tree node may hold a list of nodes like itself.
        if (type.layoutState == 1) {
            fail(type.where, "the type contains itself");
        }
        type.layoutState = 1;
        bool valid = true;
        switch (type.kind) {
            case md::KIND_SCALAR:
                // Sizes are those inside a structure, so a string takes 4 bytes whatever its
                // length. NONE, LIST_OF_BYTES, BYTE_STREAM and HASH_STRING fall to the default and
                // have no layout.
                switch (type.valueType) {
                    case 1:
                    case 2:
                    case 3:
                        type.size = 1;
                        type.alignment = 1;
                        break;
                    case 4:
                    case 5:
                        type.size = 2;
                        type.alignment = 2;
                        break;
                    case 8:
                    case 9:
                    case 11:
                        type.size = 8;
                        type.alignment = 8;
                        break;
                    case 6:
                    case 7:
                    case 10:
                    case 12:
                        type.size = 4;
                        type.alignment = 4;
                        break;
                    default:
                        valid = false;
                        break;
                }
                // STRING is the one scalar with a layout that is not fixed.
                type.fixed = type.valueType != 12;
                break;
            case md::KIND_NAMED:
            case md::KIND_ENUMERATION: {
                // A named type takes over its target's layout whole. An enumeration has the size
                // and alignment of its base integer and counts as fixed.
                TypeDef& target = typeNamed(type.reference, type.where);
                valid = layout(target);
                type.size = target.size;
                type.alignment = target.alignment;
                type.fixed = type.kind == md::KIND_ENUMERATION || target.fixed;
                break;
            }
            case md::KIND_ARRAY:
                // An array takes the same 8 bytes for any element type and any length. The element
                // is not looked at here; resolveTypes() checks that it has a layout.
                type.size = 8;
                type.alignment = 4;
                type.fixed = false;
                break;
            case md::KIND_STRUCTURE: {
                std::uint32_t offset = 0;
                std::uint8_t alignment = 0;
                type.fixed = true;
                for (const PropertyDef& property : type.properties) {
                    TypeDef& propertyType = typeNamed(property.type, type.where);
                    // These values serve a property stored outside the structure, which also makes
                    // the structure not fixed.
                    std::uint32_t size = 4;
                    std::uint8_t align = 4;
                    if (property.inlineStorage) {
                        // The answer is dropped here because resolveTypes() asks the same for each
                        // inline property of each structure and reports a failure with the
                        // property's name.
                        layout(propertyType);
                        size = propertyType.size;
                        // An empty structure has alignment 0, which would divide by zero in the
                        // rounding below.
                        align = std::max<std::uint8_t>(propertyType.alignment, 1);
                    }
                    type.fixed = type.fixed && property.inlineStorage && propertyType.fixed;
                    // Rounds up to the property's alignment, then adds one further alignment step
                    // if the property is optional. For an INT8 followed by an optional INT32 the
                    // offset is 1, rounds up to 4, and grows by 4 + 4 to 12.
                    offset = (offset + align - 1) / align * align;
                    offset += (property.required ? 0 : align) + size;
                    alignment = std::max(alignment, align);
                }
                type.alignment = alignment;
                // The size is rounded up to the largest alignment, so that structures in a row
                // stay aligned: INT32 followed by INT8 ends at 5 and takes 8. A structure without
                // properties has size and alignment 0.
                type.size = alignment == 0 ? 0 : (offset + alignment - 1) / alignment * alignment;
                if (type.size > kMaxLayoutSize) {
                    fail(type.where, "the structure takes " + std::to_string(type.size) +
                                         " bytes, more than the 1023 its layout can hold");
                }
                break;
            }
        }
        type.layoutValid = valid;
        type.layoutState = 2;
        return valid;
    }

    // Packs a layout into 16 bits: the fixed flag in bit 2, alignment minus one in bits 3 to 5,
    // the size from bit 6. A fixed size of 12 with alignment 4 gives 4 | 3 << 3 | 12 << 6 = 796.
    // Bits 0 and 1 stay clear. Alignments 0 and 1 give the same bits.
    static std::uint16_t layoutWord(std::uint32_t size, std::uint8_t alignment, bool fixed) {
        const std::uint32_t align = alignment == 0 ? 0 : alignment - 1u;
        return static_cast<std::uint16_t>((fixed ? 0x04 : 0) | (align << 3) | (size << 6));
    }

    // --- giving out ids ----------------------------------------------------------------------

    // Requested positions first, then the free ones in order of appearance; a group must be
    // dense. Fills position (table order) and id of each item, and the group table.
    template <typename Item>
    std::vector<std::uint16_t> placeItems(std::vector<Item>& items, const char* what) {
        // Members of an API are kept in reading order, which decides who gets the lowest free
        // index.
        std::map<int, std::vector<int>> membersByApi;
        for (std::size_t i = 0; i < items.size(); ++i) {
            membersByApi[items[i].api].push_back(static_cast<int>(i));
        }
        std::vector<std::uint16_t> groups;
        if (items.empty()) {
            return groups;
        }
        int position = 0;
        const int lastApi = membersByApi.rbegin()->first;
        // Walks all API numbers up to the highest in use and records a start even for empty ones,
        // so the group table can be indexed by API. With 2 items in API 0 and 3 in API 2 it
        // becomes 0, 2, 2, 5.
        for (int api = 0; api <= lastApi; ++api) {
            groups.push_back(static_cast<std::uint16_t>(position));
            const std::vector<int>& members = membersByApi[api];
            // The index is the low byte of an id, so an API has room for 256 items.
            if (members.size() > 256) {
                fail(items[static_cast<std::size_t>(members[256])].where,
                     "more than 256 " + std::string(what) + "s in API " + std::to_string(api));
            }
            std::vector<int> slots(members.size(), -1);
            for (int member : members) {
                const Item& item = items[static_cast<std::size_t>(member)];
                if (item.index < 0) {
                    continue;
                }
                const std::uint32_t id = static_cast<std::uint32_t>(api * 256 + item.index);
                // With n items in the API, the indexes 0 to n - 1 are the ones that exist: among
                // three items a request for index 5 is refused.
                if (static_cast<std::size_t>(item.index) >= slots.size()) {
                    fail(item.where, "id " + hex4(id) + " leaves a gap: API " +
                                         std::to_string(api) + " holds " +
                                         std::to_string(slots.size()) + " " + what + "s");
                }
                if (slots[static_cast<std::size_t>(item.index)] >= 0) {
                    fail(item.where, "id " + hex4(id) + " is taken by " +
                                         items[static_cast<std::size_t>(
                                                   slots[static_cast<std::size_t>(item.index)])]
                                             .where);
                }
                slots[static_cast<std::size_t>(item.index)] = member;
            }
            std::size_t next = 0;
            for (int member : members) {
                if (items[static_cast<std::size_t>(member)].index >= 0) {
                    continue;
                }
                // There are as many free slots as members without a request, so the search ends
                // inside the vector.
                while (slots[next] >= 0) {
                    ++next;
                }
                slots[next] = member;
            }
            for (std::size_t local = 0; local < slots.size(); ++local) {
                Item& item = items[static_cast<std::size_t>(slots[local])];
                // The position counts through the whole table, while the id packs API and index:
                // index 3 of API 2 has id 0x0203 wherever its record lies.
                item.position = position++;
                item.id = static_cast<std::uint16_t>(api * 256 + static_cast<int>(local));
            }
        }
        // A closing entry, so that the end of the last group can be read like any other, as the
        // start of the next.
        groups.push_back(static_cast<std::uint16_t>(position));
        // 256 APIs of 256 items would make 65536, one more than a 16-bit count can hold.
        if (position > 0xFFFF) {
            fail("", std::string("more than 65535 ") + what + "s");
        }
        return groups;
    }

    // Places the types as well, and before the loop, because the check of path parameters compares
    // type ids.
    void placeResources() {
        mResourceGroups = placeItems(mResources, "resource");
        mTypeGroups = placeItems(mTypes, "data type");
        for (const ResourceDef& resource : mResources) {
            if (!resource.parameterType.empty()) {
                // The path resolver takes an INT32 parameter, or an enumeration over INT32.
                const TypeDef& declared = typeNamed(resource.parameterType, resource.where);
                // Compared by id, so the built-in INT32 itself is meant: a named type for it, or
                // another scalar type with the same value type, does not pass. An enumeration may
                // be reached through named types, but its base must again be id 6.
                const bool isInt32 = declared.id == 6;
                bool isEnumeration = false;
                if (!isInt32) {
                    const TypeDef& target = resolved(declared, resource.where);
                    isEnumeration = target.kind == md::KIND_ENUMERATION &&
                                    typeNamed(target.reference, target.where).id == 6;
                }
                if (!isInt32 && !isEnumeration) {
                    fail(resource.where,
                         "a path parameter's type must be INT32 or an enumeration over INT32");
                }
            }
        }
    }

    // --- laying out --------------------------------------------------------------------------

    std::uint16_t string(const std::string& text) {
        // Ids are byte offsets into the string area: once "GET" is stored at 0, the next new text
        // gets 4, after the NUL. A text seen before gets its old offset.
        auto it = mStringIds.find(text);
        if (it != mStringIds.end()) {
            return it->second;
        }
        // Counts the NUL too. The limit also keeps each offset below 0xFFFF, the value that ends
        // lists of string ids.
        if (mStrings.size() + text.size() + 1 > 0xFFFF) {
            fail("", "the strings exceed the 65535 bytes of the string area");
        }
        const auto id = static_cast<std::uint16_t>(mStrings.size());
        mStrings.append(text);
        mStrings.push_back('\0');
        mStringIds[text] = id;
        return id;
    }

    // Appends a list ended by 0xFFFF, or finds the same list stored before.
    std::uint16_t list(std::vector<std::uint16_t>& area,
                       std::map<std::vector<std::uint16_t>, std::uint16_t>& known,
                       std::vector<std::uint16_t> ids, const char* what) {
        // An empty list takes no room; its id is kNone, which records use for having no list.
        if (ids.empty()) {
            return kNone;
        }
        auto it = known.find(ids);
        if (it != known.end()) {
            return it->second;
        }
        // Keeps the start of each list below kNone, so that an id cannot be mistaken for having no
        // list.
        if (area.size() + ids.size() + 1 >= kNone) {
            fail("", std::string("the ") + what + " lists exceed 65535 entries");
        }
        const auto id = static_cast<std::uint16_t>(area.size());
        area.insert(area.end(), ids.begin(), ids.end());
        area.push_back(kNone);
        known[ids] = id;
        return id;
    }

    // Adds a record, or returns the id of one stored under the same key. The records themselves
    // are not compared, so the key has to hold each field that can differ; a field added to a
    // record but not to its key would make different records share an id.
    template <typename Record, typename Key>
    std::uint16_t stored(std::vector<Record>& table, std::map<Key, std::uint16_t>& known,
                         const Key& key, const Record& value, const char* what) {
        auto it = known.find(key);
        if (it != known.end()) {
            return it->second;
        }
        if (table.size() >= kNone) {
            fail("", std::string("more than 65535 ") + what + "s");
        }
        const auto id = static_cast<std::uint16_t>(table.size());
        table.push_back(value);
        known[key] = id;
        return id;
    }

    // Useful only after placing; before that each type's id is still kNone.
    std::uint16_t typeId(const std::string& name, const std::string& where) {
        return typeNamed(name, where).id;
    }

    // Path parameter segments come through here as well, so one that agrees in name, type and
    // required flag with an operation's parameter shares its record.
    std::uint16_t parameter(const ParameterDef& def, const std::string& where) {
        const md::Parameter value{string(def.name), static_cast<std::uint8_t>(def.required ? 1 : 0),
                                  0, typeId(def.type, where)};
        return stored(mParameters, mParameterIds,
                      std::make_tuple(value.nameId, value.required, value.dataTypeId), value,
                      "parameter");
    }

    std::uint16_t parameterList(const std::vector<ParameterDef>& defs, const std::string& where) {
        std::vector<std::uint16_t> ids;
        for (const ParameterDef& def : defs) {
            ids.push_back(parameter(def, where));
        }
        return list(mParameterLists, mParameterListIds, ids, "parameter");
    }

    std::uint16_t operation(int type, const OperationDef& def, const std::string& where) {
        const std::uint16_t parameters = parameterList(def.parameters, where);
        std::vector<std::uint16_t> responseIds;
        for (const ResponseDef& response : def.responses) {
            // The low bit tells the two kinds of response apart. Code 200 is stored as 400 with
            // the bit clear, and a notification whose parameter list has id 5 as 5 << 1 | 1 = 11.
            std::uint16_t word = static_cast<std::uint16_t>(response.code << 1);
            if (response.notification) {
                const std::uint16_t list = parameterList(response.parameters, where);
                // The shift leaves 15 bits for the list id, and 0x7FFF is already taken for having
                // no parameters.
                if (list != kNone && list >= kNoNotificationParameters) {
                    fail(where, "a notification's parameter list lies beyond 15-bit ids");
                }
                word = static_cast<std::uint16_t>(
                    ((list == kNone ? kNoNotificationParameters : list) << 1) | 1);
            }
            const md::Response value{word,
                                     response.type.empty() ? kNone : typeId(response.type, where)};
            responseIds.push_back(stored(mResponses, mResponseIds,
                                         std::make_tuple(value.codeWord, value.dataTypeId), value,
                                         "response"));
        }
        const std::uint16_t responses =
            list(mResponseLists, mResponseListIds, responseIds, "response");
        md::Operation value{};
        value.type = static_cast<std::uint8_t>(type);
        value.reserved = 0xCA;
        value.parameterListId = parameters;
        value.responseListId = responses;
        value.securityMask = def.securityMask;
        // The operation's type is part of the key, so a GET and a PUT that agree in all else still
        // get a record each.
        return stored(mOperations, mOperationIds,
                      std::make_tuple(value.type, parameters, responses, def.securityMask), value,
                      "operation");
    }

    // Writes the areas so that whatever a record refers to has its id by then: strings and lists
    // come before the records that name them, while the ids of types and resources are known from
    // placing.
    std::vector<std::uint8_t> layOut() {
        for (const ContextDef& context : mContexts) {
            md::ExecutionContext record = context.record;
            record.name = string(context.name);
            mContextRecords.push_back(record);
        }
        for (const std::string& tag : mTags) {
            mTagRecords.push_back(string(tag));
        }

        // Records go out in table order, which placing has set, and not in reading order.
        // Positions run from 0 without gaps, so each slot is filled.
        std::vector<const TypeDef*> typesInOrder(mTypes.size());
        for (const TypeDef& type : mTypes) {
            typesInOrder[static_cast<std::size_t>(type.position)] = &type;
        }
        // Item list ids count on from the compact area's length, so the lists come first.
        std::vector<std::pair<bool, std::uint16_t>> enumerationLists(mTypes.size());
        for (const TypeDef* type : typesInOrder) {
            if (type->kind != md::KIND_ENUMERATION) {
                continue;
            }
            std::vector<std::uint16_t> names;
            for (const EnumItemDef& item : type->items) {
                names.push_back(string(item.name));
            }
            auto& slot = enumerationLists[static_cast<std::size_t>(type->position)];
            // The pair says which of the two areas holds the list and where it starts there. The
            // final id is worked out later, once the compact area has stopped growing.
            slot.first = type->compact;
            if (type->compact) {
                slot.second = list(mCompactLists, mCompactListIds, names, "compact enumeration");
                continue;
            }
            std::vector<std::pair<std::uint16_t, std::int32_t>> key;
            for (std::size_t i = 0; i < names.size(); ++i) {
                key.emplace_back(names[i], type->items[i].value);
            }
            auto it = mItemListIds.find(key);
            if (it != mItemListIds.end()) {
                slot.second = it->second;
                continue;
            }
            slot.second = static_cast<std::uint16_t>(mItems.size());
            for (const auto& [name, value] : key) {
                mItems.push_back(md::EnumerationItem{name, 0, value});
            }
            // Each item list ends with an entry whose name id is kNone, so a reader needs no
            // length.
            mItems.push_back(md::EnumerationItem{kNone, 0, 0});
            mItemListIds[key] = slot.second;
        }
        // The starts were narrowed to 16 bits in the loop above. Checking the total here, before
        // any start goes into a record, stops the run if one could have wrapped.
        if (mCompactLists.size() + mItems.size() >= kNone) {
            fail("", "the enumeration lists exceed 65535 entries");
        }
        for (const TypeDef* type : typesInOrder) {
            md::DataType record{type->kind, 0, 0, 0};
            switch (type->kind) {
                case md::KIND_SCALAR:
                    record.field1 = type->valueType;
                    record.field2 = type->unit;
                    break;
                case md::KIND_NAMED:
                    // Of the five kinds, a named type is the one whose own name goes into its
                    // record; the other names serve lookups during compiling.
                    record.field1 = string(type->name);
                    record.field2 = typeId(type->reference, type->where);
                    break;
                case md::KIND_ARRAY: {
                    const TypeDef& element = typeNamed(type->reference, type->where);
                    record.field1 = element.id;
                    // The element's layout goes along with its id in the array's record.
                    record.field2 = layoutWord(element.size, element.alignment, element.fixed);
                    break;
                }
                case md::KIND_STRUCTURE: {
                    std::vector<std::uint16_t> ids;
                    for (const PropertyDef& property : type->properties) {
                        const TypeDef& propertyType = typeNamed(property.type, type->where);
                        const bool inlined = property.inlineStorage;
                        // A property's flags and its layout share one word. For one stored outside
                        // the structure the layout is always size 4, alignment 4 and not fixed,
                        // matching what layout() reserved for it.
                        const std::uint16_t flags = static_cast<std::uint16_t>(
                            (property.required ? md::Property::kRequired : 0) |
                            (inlined ? md::Property::kInlineStorage : 0) |
                            layoutWord(inlined ? propertyType.size : 4,
                                       inlined ? propertyType.alignment : 4,
                                       inlined && propertyType.fixed));
                        const md::Property value{string(property.name), propertyType.id, flags};
                        ids.push_back(stored(mProperties, mPropertyIds,
                                             std::make_tuple(value.nameId, value.dataTypeId, flags),
                                             value, "property"));
                    }
                    record.field1 = list(mPropertyLists, mPropertyListIds, ids, "property");
                    record.field2 = layoutWord(type->size, type->alignment, type->fixed);
                    break;
                }
                case md::KIND_ENUMERATION: {
                    const auto& slot = enumerationLists[static_cast<std::size_t>(type->position)];
                    record.field1 = typeId(type->reference, type->where);
                    // Both forms share one range of ids: with 7 compact entries, ids 0 to 6 are
                    // compact and an item list starting at item 3 has id 10.
                    record.field2 = static_cast<std::uint16_t>(
                        slot.first ? slot.second : mCompactLists.size() + slot.second);
                    break;
                }
            }
            mDataTypes.push_back(record);
        }

        // As with the types, paths are written in table order, so that the group table's starts
        // fit.
        std::vector<const ResourceDef*> resourcesInOrder(mResources.size());
        for (const ResourceDef& resource : mResources) {
            resourcesInOrder[static_cast<std::size_t>(resource.position)] = &resource;
        }
        for (const ResourceDef* resource : resourcesInOrder) {
            md::Path path{};
            path.name = string(resource->name);
            // The context id takes bits 1 to 4 and the path parameter count bits 5 to 7: context 2
            // with one parameter gives 4 | 32 = 36.
            path.flags = static_cast<std::uint8_t>((resource->context << 1) |
                                                   (resource->pathParameterCount << 5));
            // These links are ids with the API in the upper byte, not positions in the path table.
            path.parentId = resource->parent < 0 ? kNone : idOf(resource->parent);
            path.firstChildId =
                resource->children.empty() ? kNone : idOf(resource->children.front());
            path.nextSiblingId = kNone;
            if (resource->parent >= 0) {
                const auto& siblings =
                    mResources[static_cast<std::size_t>(resource->parent)].children;
                // The pointer difference gives the resource's index in mResources, which is what
                // the children lists hold. The search always finds it, since readResource() enters
                // each resource with its parent.
                auto it = std::find(siblings.begin(), siblings.end(),
                                    static_cast<int>(resource - mResources.data()));
                if (it + 1 != siblings.end()) {
                    path.nextSiblingId = idOf(*(it + 1));
                }
            }
            path.pathParameterId = kNone;
            if (!resource->parameterType.empty()) {
                const std::string& name = resource->name;
                // The braces are dropped, so "{zone}" becomes a parameter named "zone". It is
                // always required.
                path.pathParameterId = parameter(
                    ParameterDef{name.substr(1, name.size() - 2), resource->parameterType, true},
                    resource->where);
            }
            md::OperationList operations{};
            bool any = false;
            for (int op = 0; op < md::OPERATION_COUNT; ++op) {
                const OperationDef& def = resource->operations[static_cast<std::size_t>(op)];
                // Operations that are absent hold kNone, so the slot number alone tells which
                // operation an entry is.
                operations.operations[op] =
                    def.present ? operation(op, def, resource->where + " " + kOperationNames[op])
                                : kNone;
                any = any || def.present;
            }
            // A resource without operations gets no list at all, rather than one with nothing but
            // kNone entries.
            path.operationListId = kNone;
            if (any) {
                const std::vector<std::uint16_t> key(std::begin(operations.operations),
                                                     std::end(operations.operations));
                path.operationListId =
                    stored(mOperationLists, mOperationListIds, key, operations, "operation list");
            }
            mPaths.push_back(path);
        }
        return bytes();
    }

    std::uint16_t idOf(int resource) const {
        return mResources[static_cast<std::size_t>(resource)].id;
    }

    // Joins the areas into the blob. Room for the header is set aside first and filled last, when
    // the offsets, counts and total size are known. Records are copied as they lie in memory, in
    // the byte order of the machine that runs this.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out(md::kHeaderSize, 0);
        md::Header h{};
        std::memcpy(h.magic, "LTR1", 4);
        // Starts each area on an even offset, adding a zero byte if needed: 5 becomes 6. The
        // offset is noted even for an empty area.
        auto place = [&out](std::uint32_t& offset, const void* data, std::size_t size) {
            out.resize((out.size() + 1) / 2 * 2, 0);
            offset = static_cast<std::uint32_t>(out.size());
            const auto* first = static_cast<const std::uint8_t*>(data);
            out.insert(out.end(), first, first + size);
        };
        // Rounds the length up to a multiple of four: 6 becomes 8, and 8 stays.
        auto pad4 = [&out] { out.resize((out.size() + 3) / 4 * 4, 0); };
        place(h.stringAreaOffset, mStrings.data(), mStrings.size());
        pad4();
        // The factors here and below are record sizes in bytes. They have to equal the sizes of
        // the record types, or the copy would cut an area short or read past its end.
        place(h.executionContextOffset, mContextRecords.data(), mContextRecords.size() * 12);
        place(h.securityTagOffset, mTagRecords.data(), mTagRecords.size() * 2);
        place(h.propertyOffset, mProperties.data(), mProperties.size() * 6);
        place(h.propertyListOffset, mPropertyLists.data(), mPropertyLists.size() * 2);
        pad4();
        place(h.compactEnumerationListOffset, mCompactLists.data(), mCompactLists.size() * 2);
        // Unlike the other areas, an empty one gets offset 0 here, which no stored area can have
        // because the header lies there.
        if (mCompactLists.empty()) {
            h.compactEnumerationListOffset = 0;
        }
        place(h.enumerationItemOffset, mItems.data(), mItems.size() * 8);
        place(h.dataTypeOffset, mDataTypes.data(), mDataTypes.size() * 6);
        place(h.dataTypeGroupOffset, mTypeGroups.data(), mTypeGroups.size() * 2);
        place(h.parameterOffset, mParameters.data(), mParameters.size() * 6);
        place(h.parameterListOffset, mParameterLists.data(), mParameterLists.size() * 2);
        place(h.responseOffset, mResponses.data(), mResponses.size() * 4);
        place(h.responseListOffset, mResponseLists.data(), mResponseLists.size() * 2);
        pad4();
        place(h.operationOffset, mOperations.data(), mOperations.size() * 12);
        place(h.operationListOffset, mOperationLists.data(), mOperationLists.size() * 12);
        place(h.resourceOffset, mPaths.data(), mPaths.size() * 14);
        place(h.resourceGroupOffset, mResourceGroups.data(), mResourceGroups.size() * 2);
        // The blob ends on a whole 32-bit word, as writeBlobSource() needs.
        pad4();
        if (out.size() >= 16u * 1024 * 1024) {
            fail("", "the blob exceeds 16 MiB");
        }
        // Narrowing loses nothing, because the earlier checks keep each table within 65535
        // entries.
        auto count = [](std::size_t n) { return static_cast<std::uint16_t>(n); };
        h.size = static_cast<std::uint32_t>(out.size());
        h.stringAreaLength = count(mStrings.size());
        h.executionContextCount = count(mContextRecords.size());
        h.securityTagCount = count(mTagRecords.size());
        h.propertyCount = count(mProperties.size());
        h.propertyListEntryCount = count(mPropertyLists.size());
        h.compactEnumerationEntryCount = count(mCompactLists.size());
        h.enumerationItemCount = count(mItems.size());
        h.dataTypeCount = count(mDataTypes.size());
        h.dataTypeGroupCount = count(mTypeGroups.size());
        h.parameterCount = count(mParameters.size());
        h.parameterListEntryCount = count(mParameterLists.size());
        h.responseCount = count(mResponses.size());
        h.responseListEntryCount = count(mResponseLists.size());
        h.operationCount = count(mOperations.size());
        h.operationListCount = count(mOperationLists.size());
        h.resourceCount = count(mPaths.size());
        h.resourceGroupCount = count(mResourceGroups.size());
        std::memcpy(out.data(), &h, sizeof h);
        std::uint32_t crc = 0;
        // The sum leaves out the first 12 bytes, since it is itself stored in bytes 8 to 11. It
        // must be computed after the header has been copied in, because the rest of the header
        // counts.
        for (std::size_t i = 12; i < out.size(); ++i) {
            crc = crc32Add(crc, out[i]);
        }
        std::memcpy(out.data() + 8, &crc, 4);
        return out;
    }

    // Description.
    std::vector<ContextDef> mContexts;
    std::vector<std::string> mTags;
    // From a tag's name to its bit number.
    std::map<std::string, int> mTagIds;
    std::uint32_t mDefaultSecurity = 0;
    std::vector<TypeDef> mTypes;
    std::map<std::string, int> mTypeIndex;
    std::vector<ResourceDef> mResources;
    std::size_t mDescription = 0;  // the one being read
    // Starts of the API groups in table order, with the total as last entry, as placeItems()
    // returns them.
    std::vector<std::uint16_t> mTypeGroups;
    std::vector<std::uint16_t> mResourceGroups;

    // Blob areas.
    std::string mStrings;
    // This map and the others whose names end in Ids lead from a stored value to its id, so that
    // an equal value is found again and not stored twice.
    std::map<std::string, std::uint16_t> mStringIds;
    std::vector<md::ExecutionContext> mContextRecords;
    std::vector<std::uint16_t> mTagRecords;
    std::vector<md::Property> mProperties;
    std::map<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>, std::uint16_t> mPropertyIds;
    std::vector<std::uint16_t> mPropertyLists;
    std::map<std::vector<std::uint16_t>, std::uint16_t> mPropertyListIds;
    std::vector<std::uint16_t> mCompactLists;
    std::map<std::vector<std::uint16_t>, std::uint16_t> mCompactListIds;
    std::vector<md::EnumerationItem> mItems;
    std::map<std::vector<std::pair<std::uint16_t, std::int32_t>>, std::uint16_t> mItemListIds;
    std::vector<md::DataType> mDataTypes;
    std::vector<md::Parameter> mParameters;
    std::map<std::tuple<std::uint16_t, std::uint8_t, std::uint16_t>, std::uint16_t> mParameterIds;
    std::vector<std::uint16_t> mParameterLists;
    std::map<std::vector<std::uint16_t>, std::uint16_t> mParameterListIds;
    std::vector<md::Response> mResponses;
    std::map<std::tuple<std::uint16_t, std::uint16_t>, std::uint16_t> mResponseIds;
    std::vector<std::uint16_t> mResponseLists;
    std::map<std::vector<std::uint16_t>, std::uint16_t> mResponseListIds;
    std::vector<md::Operation> mOperations;
    std::map<std::tuple<std::uint8_t, std::uint16_t, std::uint16_t, std::uint32_t>, std::uint16_t>
        mOperationIds;
    std::vector<md::OperationList> mOperationLists;
    std::map<std::vector<std::uint16_t>, std::uint16_t> mOperationListIds;
    std::vector<md::Path> mPaths;
};

}  // namespace

std::vector<std::uint8_t> compileDescription(const std::string& jsonText) {
    return Compiler({jsonText}).compile();
}

// The order of the descriptions matters: it settles the tag bits, the context ids and the indexes
// of items that did not ask for one.
std::vector<std::uint8_t> compileDescriptions(const std::vector<std::string>& jsonTexts) {
    return Compiler(jsonTexts).compile();
}

// Prints the blob as an array of 32-bit words and a MetadataMap built over it. The blob's length
// must be a multiple of 4, as compiling leaves it, since leftover bytes would not be printed.
std::string writeBlobSource(const std::vector<std::uint8_t>& blob, const std::string& symbol,
                            const std::string& origin) {
    std::string out;
    out += "// Generated by ltmetagen from " + origin + "; edit the description, not this file.\n";
    out += "#include \"lattice/middleware/metadata/LtMetadata.h\"\n\n";
    // The extern declaration comes ahead of the definition because a const object at namespace
    // scope is otherwise local to its source file, and other files could not link to it.
    out += "namespace lattice {\n\nextern const MetadataMap " + symbol + ";\n\nnamespace {\n\n";
    out += "// " + std::to_string(blob.size()) + " bytes as little-endian words.\n";
    out += "alignas(4) const std::uint32_t kBlob[] = {";
    char word[16];
    for (std::size_t i = 0; i + 3 < blob.size(); i += 4) {
        // The lowest byte comes first: 01 02 03 04 becomes 0x04030201. The last byte is widened to
        // unsigned before the shift, since as an int a value from 0x80 up would reach the sign
        // bit.
        const std::uint32_t value = blob[i] | (blob[i + 1] << 8) | (blob[i + 2] << 16) |
                                    (static_cast<std::uint32_t>(blob[i + 3]) << 24);
        std::snprintf(word, sizeof word, "0x%08Xu,", value);
        // Breaks the line after every 32 bytes, which makes eight words to a line.
        out += (i % 32 == 0 ? "\n    " : " ");
        out += word;
    }
    out += "\n};\n\n}  // namespace\n\n";
    out += "// Ahead of ordinary globals, so that their constructors may already use it.\n";
    // The attribute is a GCC and Clang extension in which lower numbers are constructed earlier
    // and objects without it come last.
    out += "__attribute__((init_priority(200))) const MetadataMap " + symbol +
           "(kBlob, sizeof kBlob);\n\n";
    out += "}  // namespace lattice\n";
    return out;
}

}  // namespace lattice::metagen
