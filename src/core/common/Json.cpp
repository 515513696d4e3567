/*
 * Builds, stores, compares and prints immutable JSON values. A Json handle shares ownership of a
 * JsonValue, and its accessors forward through value() to the concrete class for that kind; an
 * accessor that does not fit the kind falls back to a default such as 0 or a shared empty
 * container. Compact output runs from Json::dump through a presized JsonWriter, with nested values
 * calling back into the virtual dump, while pretty printing appends to the string and uses a
 * short-lived writer for each scalar. buildScalars fills many handles at once from records,
 * placing their values in shared blocks.
 */
#include "core/common/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "core/common/JsonScalars.h"

namespace ltjson {

// Writes compact text straight into the caller's string: it is sized ahead (from the
// values' size hints) and trimmed to what was written when the writer goes away.
class JsonWriter {
public:
    // Text already in out is kept and the new text follows it. The writer holds raw pointers into
    // out, so no other code may resize that string while the writer lives. A low estimate is fine,
    // because room() grows the string on demand.
    JsonWriter(std::string& out, size_t expected) : mOut(out) {
        const size_t used = out.size();
        out.resize(used + expected);
        mPos = &out[0] + used;
        mEnd = &out[0] + out.size();
    }
    // Until this runs, out ends in filler bytes, so the writer must be destroyed before the string
    // is read or appended to.
    ~JsonWriter() { mOut.resize(static_cast<size_t>(mPos - mOut.data())); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    // Where the next count bytes go; advance() past what was written there.
    char* room(size_t count) {
        // Growing may move the buffer, so a pointer from an earlier room() call must not be used
        // after this one.
        if (static_cast<size_t>(mEnd - mPos) < count) grow(count);
        return mPos;
    }
    void advance(char* to) { mPos = to; }
    void put(char ch) {
        room(1);
        *mPos++ = ch;
    }
    void put(const char* text, size_t count) {
        room(count);
        std::memcpy(mPos, text, count);
        mPos += count;
    }

private:
    void grow(size_t count) {
        // The offset is saved first because resize can invalidate mPos. Doubling keeps repeated
        // copying rare, and the second term covers a large request: with 50 of 56 bytes used and
        // 10 more wanted, the new size is max(112, 124) = 124.
        const size_t used = static_cast<size_t>(mPos - mOut.data());
        mOut.resize(std::max(mOut.size() * 2, used + count + 64));
        mPos = &mOut[0] + used;
        mEnd = &mOut[0] + mOut.size();
    }

    std::string& mOut;
    char* mPos;
    char* mEnd;
};

// The stored side of a Json handle, with one subclass per kind except for numbers, which have
// three. The defaults answer accessors that do not fit the kind, so reading a string as a number
// gives 0 instead of failing.
class JsonValue {
public:
    virtual ~JsonValue() = default;

    virtual Json::Type type() const = 0;
    // Called only with a value of the same kind.
    virtual bool equals(const JsonValue* other) const = 0;
    virtual bool less(const JsonValue* other) const = 0;
    virtual void dump(JsonWriter& out) const = 0;
    virtual void pretty_print(std::string& out, PrettyPrintOptions& options) const = 0;
    virtual double number_value() const { return 0; }
    virtual int64_t int_value() const { return 0; }
    virtual uint64_t uint_value() const { return 0; }
    virtual bool bool_value() const { return false; }
    virtual const std::string& string_value() const;
    virtual const Json::array& array_items() const;
    virtual const Json& operator[](size_t index) const;
    virtual const Json::object& object_items() const;
    virtual Json::map map_items() const { return {}; }
    virtual const Json& operator[](const std::string& key) const;

    // Close upper bound of the compact text's length (escapes not counted), so that a large
    // dump sizes its output once instead of growing and copying it repeatedly.
    virtual size_t dumpSizeHint() const = 0;

    // Json keeps value() and its pointer constructor private and befriends only this class, so the
    // free functions and builders below get in through of() and wrap().
    static const JsonValue& of(const Json& json) { return json.value(); }
    static Json wrap(std::shared_ptr<JsonValue>&& value) noexcept { return Json(std::move(value)); }
};

namespace {

// Gives null a payload type, so that the Value template can compare it like the others: two nulls
// are equal and neither is less.
struct NullStruct {
    bool operator==(NullStruct) const { return true; }
    bool operator<(NullStruct) const { return false; }
};

// Bytes that the string printer must look at; everything else is copied in runs.
struct EscapeTable {
    bool special[256];
    EscapeTable() {
        for (int c = 0; c < 256; ++c) {
            // JSON requires escapes for control characters, the quote and the backslash. 0xE2 is
            // listed because it starts the UTF-8 form of U+2028 and U+2029; other bytes from 0x80
            // up are copied as they are, so UTF-8 text stays UTF-8.
            special[c] = c < 0x20 || c == '"' || c == '\\' || c == 0xE2;
        }
    }
};
const EscapeTable kEscapeTable;

// Always writes four hex digits, so code must not exceed 0xFFFF; 0x1F gives the digits 001f.
void putUnicodeEscape(unsigned int code, JsonWriter& out) {
    static const char kHex[] = "0123456789abcdef";
    const char buf[6] = {'\\',
                         'u',
                         kHex[(code >> 12) & 0xF],
                         kHex[(code >> 8) & 0xF],
                         kHex[(code >> 4) & 0xF],
                         kHex[code & 0xF]};
    out.put(buf, sizeof buf);
}

// Writes value as a quoted JSON string.
void dump(const std::string& value, JsonWriter& out) {
    const char* data = value.data();
    const size_t size = value.size();
    out.put('"');
    size_t i = 0;
    while (i < size) {
        size_t run = i;
        // The cast matters where char is signed: a byte above 0x7F would otherwise become a
        // negative index.
        while (run < size && !kEscapeTable.special[static_cast<unsigned char>(data[run])]) {
            ++run;
        }
        if (run > i) {
            out.put(data + i, run - i);
            i = run;
            if (i == size) break;
        }
        const unsigned char ch = static_cast<unsigned char>(data[i]);
        switch (ch) {
            case '\\':
                out.put("\\\\", 2);
                break;
            case '"':
                out.put("\\\"", 2);
                break;
            case '\b':
                out.put("\\b", 2);
                break;
            case '\f':
                out.put("\\f", 2);
                break;
            case '\n':
                out.put("\\n", 2);
                break;
            case '\r':
                out.put("\\r", 2);
                break;
            case '\t':
                out.put("\\t", 2);
                break;
            case 0xE2:
                // U+2028 and U+2029 break JavaScript string literals.
                if (i + 2 < size && static_cast<unsigned char>(data[i + 1]) == 0x80 &&
                    (static_cast<unsigned char>(data[i + 2]) & 0xFE) == 0xA8) {
                    // The two characters are E2 80 A8 and E2 80 A9, so the last byte gives the
                    // offset: A9 yields 0x2028 + 1 = 0x2029. Skipping two bytes here and one at
                    // the end of the loop consumes the whole sequence.
                    putUnicodeEscape(0x2028 + (static_cast<unsigned char>(data[i + 2]) - 0xA8),
                                     out);
                    i += 2;
                } else {
                    // Some other character with the same lead byte, such as the euro sign E2 82
                    // AC. Only the lead byte is copied here; the rest follows in the next run.
                    out.put(static_cast<char>(ch));
                }
                break;
            default:
                // Only control characters without a short escape get here, since the run loop
                // stops at nothing else that lacks a case above.
                putUnicodeEscape(ch, out);
                break;
        }
        ++i;
    }
    out.put('"');
}

void dump(NullStruct, JsonWriter& out) { out.put("null", 4); }

void dump(double value, JsonWriter& out) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        out.put("null", 4);
        return;
    }
    // Same text as printf("%.17g") in the C locale, whatever the process locale.
    char* pos = out.room(32);
    out.advance(std::to_chars(pos, pos + 32, value, std::chars_format::general, 17).ptr);
}

void dump(int64_t value, JsonWriter& out) {
    // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not examined.
    char* pos = out.room(24);
    out.advance(std::to_chars(pos, pos + 24, value).ptr);
}

void dump(uint64_t value, JsonWriter& out) {
    char* pos = out.room(24);
    out.advance(std::to_chars(pos, pos + 24, value).ptr);
}

void dump(bool value, JsonWriter& out) {
    if (value) {
        out.put("true", 4);
    } else {
        out.put("false", 5);
    }
}

void dump(const Json::array& values, JsonWriter& out) {
    out.put('[');
    bool first = true;
    for (const auto& value : values) {
        if (!first) out.put(", ", 2);
        JsonValue::of(value).dump(out);
        first = false;
    }
    out.put(']');
}

// Members are written in stored order, and a key that occurs twice is written twice.
void dump(const Json::object& values, JsonWriter& out) {
    out.put('{');
    bool first = true;
    for (const auto& member : values) {
        if (!first) out.put(", ", 2);
        dump(member.first, out);
        out.put(": ", 2);
        JsonValue::of(member.second).dump(out);
        first = false;
    }
    out.put('}');
}

template <typename T>
void prettyPrint(const T& value, std::string& out, PrettyPrintOptions&) {
    // The writer is destroyed on return, which trims out to its real length before the caller
    // appends a separator or a bracket.
    JsonWriter writer(out, 24);
    dump(value, writer);
}

void appendBlanks(int32_t count, std::string& out) {
    // A negative count would turn into a huge size_t, so it is treated as no indentation.
    if (count > 0) out.append(static_cast<size_t>(count), ' ');
}

// Puts each item on its own line, one step deeper than the brackets. options is shared by the
// whole recursion, so the step added at the start is taken off again before the closing bracket.
// With indent 0 and step 2, an array holding 1 prints as a bracket line, "  1" and a bracket line;
// an empty container still gets its two line breaks.
template <typename Item, typename PrintItem>
void prettyPrintContainer(const std::vector<Item>& items, char open, char close, std::string& out,
                          PrettyPrintOptions& options, PrintItem printItem) {
    options.indent += options.step;
    out.push_back(open);
    out.push_back('\n');
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.append(",\n", 2);
        appendBlanks(options.indent, out);
        printItem(item);
        first = false;
    }
    out.push_back('\n');
    options.indent -= options.step;
    appendBlanks(options.indent, out);
    out.push_back(close);
}

void prettyPrint(const Json::array& values, std::string& out, PrettyPrintOptions& options) {
    prettyPrintContainer(values, '[', ']', out, options,
                         [&](const Json& value) { value.pretty_print(out, options); });
}

void prettyPrint(const Json::object& values, std::string& out, PrettyPrintOptions& options) {
    prettyPrintContainer(values, '{', '}', out, options,
                         [&](const std::pair<std::string, Json>& member) {
                             // The key goes through the string printer too, so it is quoted and
                             // escaped like any string value.
                             prettyPrint(member.first, out, options);
                             out.append(": ", 2);
                             member.second.pretty_print(out, options);
                         });
}

size_t sizeHint(NullStruct) { return 4; }
size_t sizeHint(bool value) { return value ? 4 : 5; }
// Longest case with 17 significant digits: sign, 17 digits, point and an exponent such as e+308
// make 1 + 17 + 1 + 5 = 24.
size_t sizeHint(double) { return 24; }
// Holds 10^0 to 10^19, the largest power of ten that fits in 64 bits. The multiplication after the
// last entry wraps, which is defined for unsigned numbers, and its result is not used.
struct PowersOfTen {
    uint64_t values[20];
    constexpr PowersOfTen() : values() {
        uint64_t power = 1;
        for (auto& value : values) {
            value = power;
            power *= 10;
        }
    }
};
constexpr PowersOfTen kPowersOfTen;

// Counts digits without dividing: the bit length gives an estimate, and one table lookup corrects
// it. 999 and 1000 both have 10 bits and an estimate of 3; only 1000 reaches 10^3, so it gets 4
// digits and 999 gets 3. Zero has an estimate of 0 and is raised to 1. The value | 1 is needed
// because __builtin_clzll is undefined for 0.
size_t decimalDigits(uint64_t value) {
    // 1233 / 4096 approximates log10(2).
    const size_t bits = 64 - static_cast<size_t>(__builtin_clzll(value | 1));
    const size_t estimate = (bits * 1233) >> 12;
    return std::max<size_t>(1, estimate + (value >= kPowersOfTen.values[estimate]));
}
size_t sizeHint(int64_t value) {
    // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit in
    // the signed type. For -45 the result is 1 + 2 = 3.
    return value < 0 ? 1 + decimalDigits(0 - static_cast<uint64_t>(value))
                     : decimalDigits(static_cast<uint64_t>(value));
}
size_t sizeHint(uint64_t value) { return decimalDigits(value); }
size_t sizeHint(const std::string& value) { return value.size() + 2; }
size_t sizeHint(const Json::array& values) {
    // Two brackets, plus a separator of two characters counted for every element, including the
    // last. An array of 1 and 2 gives 2 + 4 + 1 + 1 = 8 for a text of 6.
    size_t size = 2 + 2 * values.size();
    for (const auto& value : values) size += JsonValue::of(value).dumpSizeHint();
    return size;
}

size_t sizeHint(const Json::object& values) {
    // Each member adds 6 characters besides key and value: two quotes, the colon with its space,
    // and the comma with its space.
    size_t size = 2 + 6 * values.size();
    for (const auto& member : values) {
        size += member.first.size() + JsonValue::of(member.second).dumpSizeHint();
    }
    return size;
}

// Implements a kind on top of a payload type T, using the operators of T for comparison and the
// free overloads for printing. For containers this compares element by element in stored order, so
// two objects with the same members in a different order are not equal.
template <Json::Type kTag, typename T>
class Value : public JsonValue {
public:
    explicit Value(const T& value) : mValue(value) {}
    explicit Value(T&& value) : mValue(std::move(value)) {}

    Json::Type type() const override { return kTag; }
    bool equals(const JsonValue* other) const override {
        // The cast holds only when other has the same tag and the same T. Numbers share one tag
        // across three payload types, so NumberValue overrides both comparisons.
        return mValue == static_cast<const Value*>(other)->mValue;
    }
    bool less(const JsonValue* other) const override {
        return mValue < static_cast<const Value*>(other)->mValue;
    }
    // The qualification is required, because the member named dump hides the free functions.
    void dump(JsonWriter& out) const override { ltjson::dump(mValue, out); }
    size_t dumpSizeHint() const override { return sizeHint(mValue); }
    void pretty_print(std::string& out, PrettyPrintOptions& options) const override {
        prettyPrint(mValue, out, options);
    }

protected:
    // Handles share this payload, and containers cache a size computed from it, so it must not
    // change after construction.
    const T mValue;
};

class JsonNull final : public Value<Json::NUL, NullStruct> {
public:
    JsonNull() : Value({}) {}
    bool equals(const JsonValue*) const override { return true; }
    bool less(const JsonValue*) const override { return false; }
};

// Converting a double outside the target's range is undefined, so NaN becomes 0 and the rest is
// clamped. The upper test uses >= because 2^63 itself does not fit, while -2^63 does.
int64_t doubleToInt(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Values from 2^63 up to 2^64 are converted directly, because the signed path would clamp them.
// Everything lower goes through int64_t, so -1.0 wraps to 2^64 - 1, matching what JsonInt gives
// for -1. NaN fails both comparisons and becomes 0.
uint64_t doubleToUInt(double value) {
    if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    if (value >= 9223372036854775808.0) return static_cast<uint64_t>(value);
    return static_cast<uint64_t>(doubleToInt(value));
}

// Every number representation compares through doubles.
template <typename T>
class NumberValue : public Value<Json::NUMBER, T> {
public:
    using Value<Json::NUMBER, T>::Value;
    bool equals(const JsonValue* other) const override {
        // Asking other through the virtual accessor avoids assuming its payload type, so an
        // integer 1 equals a double 1.0.
        return static_cast<double>(this->mValue) == other->number_value();
    }
    bool less(const JsonValue* other) const override {
        return static_cast<double>(this->mValue) < other->number_value();
    }
    double number_value() const override { return static_cast<double>(this->mValue); }
};

class JsonDouble final : public NumberValue<double> {
public:
    using NumberValue::NumberValue;
    int64_t int_value() const override { return doubleToInt(mValue); }
    uint64_t uint_value() const override { return doubleToUInt(mValue); }
};

class JsonInt final : public NumberValue<int64_t> {
public:
    using NumberValue::NumberValue;
    int64_t int_value() const override { return mValue; }
    uint64_t uint_value() const override { return static_cast<uint64_t>(mValue); }
};

class JsonUInt final : public NumberValue<uint64_t> {
public:
    using NumberValue::NumberValue;
    int64_t int_value() const override { return static_cast<int64_t>(mValue); }
    uint64_t uint_value() const override { return mValue; }
};

class JsonBoolean final : public Value<Json::BOOL, bool> {
public:
    using Value::Value;
    bool bool_value() const override { return mValue; }
};

class JsonString final : public Value<Json::STRING, std::string> {
public:
    using Value::Value;
    const std::string& string_value() const override { return mValue; }
};

// Containers keep their size hint, so that printing a large value does not walk it twice.
class JsonArray final : public Value<Json::ARRAY, Json::array> {
public:
    // The hint is computed from mValue, not from the parameter, which may have been moved from;
    // the base is initialized before this member. Nested containers return their cached hints, so
    // only direct elements are visited.
    explicit JsonArray(const Json::array& values) : Value(values), mSizeHint(sizeHint(mValue)) {}
    explicit JsonArray(Json::array&& values)
        : Value(std::move(values)), mSizeHint(sizeHint(mValue)) {}
    // Takes the caller's hint without walking the elements. A wrong hint does not change the text,
    // only how well the output is presized.
    JsonArray(Json::array&& values, size_t hint) : Value(std::move(values)), mSizeHint(hint) {}
    const Json::array& array_items() const override { return mValue; }
    const Json& operator[](size_t index) const override;
    size_t dumpSizeHint() const override { return mSizeHint; }

private:
    const size_t mSizeHint;
};

class JsonObject final : public Value<Json::OBJECT, Json::object> {
public:
    explicit JsonObject(const Json::object& values) : Value(values), mSizeHint(sizeHint(mValue)) {}
    explicit JsonObject(Json::object&& values)
        : Value(std::move(values)), mSizeHint(sizeHint(mValue)) {}
    JsonObject(Json::object&& values, size_t hint) : Value(std::move(values)), mSizeHint(hint) {}
    const Json::object& object_items() const override { return mValue; }
    const Json& operator[](const std::string& key) const override;
    size_t dumpSizeHint() const override { return mSizeHint; }

private:
    const size_t mSizeHint;
};

}  // namespace

// Process-wide values shared so that defaults never allocate.
struct Statics {
    const std::shared_ptr<JsonValue> null = std::make_shared<JsonNull>();
    const std::shared_ptr<JsonValue> t = std::make_shared<JsonBoolean>(true);
    const std::shared_ptr<JsonValue> f = std::make_shared<JsonBoolean>(false);
    const std::string empty_string{};
    const Json::array empty_vector{};
    const Json::object empty_object{};
};

// Created on first use, so handles built during static initialization in other source files find
// it ready.
const Statics& statics() {
    static const Statics s;
    return s;
}

// Kept apart from Statics because the default Json constructor calls statics(); a Json member
// there would re-enter the initialization that is still running.
const Json& static_null() {
    static const Json jsonNull;
    return jsonNull;
}

const std::string& JsonValue::string_value() const { return statics().empty_string; }
const Json::array& JsonValue::array_items() const { return statics().empty_vector; }
const Json::object& JsonValue::object_items() const { return statics().empty_object; }
const Json& JsonValue::operator[](size_t) const { return static_null(); }
const Json& JsonValue::operator[](const std::string&) const { return static_null(); }

namespace {

const Json& JsonArray::operator[](size_t index) const {
    return index < mValue.size() ? mValue[index] : static_null();
}

const Json& JsonObject::operator[](const std::string& key) const {
    for (const auto& member : mValue) {
        if (member.first == key) return member.second;
    }
    return static_null();
}

}  // namespace

namespace {

// A slot must fit every type passed to ValueBlock::emplace, so a new scalar class stored in blocks
// has to be added to both lists.
constexpr size_t kSlotSize =
    std::max({sizeof(JsonInt), sizeof(JsonUInt), sizeof(JsonDouble), sizeof(JsonString)});
constexpr size_t kSlotAlign =
    std::max({alignof(JsonInt), alignof(JsonUInt), alignof(JsonDouble), alignof(JsonString)});

struct Slot {
    alignas(kSlotAlign) unsigned char bytes[kSlotSize];
};

// Values sharing one allocation; every value handed out holds the block alive.
class ValueBlock {
public:
    ValueBlock(const ValueBlock&) = delete;
    ValueBlock& operator=(const ValueBlock&) = delete;
    virtual ~ValueBlock() = default;

    // Does not check for a free slot; the caller must ask makeBlock for enough. The count rises
    // only after construction, so if a constructor throws, the unfinished slot is not destroyed
    // later.
    template <typename T, typename... Args>
    JsonValue* emplace(Args&&... args) {
        JsonValue* value =
            ::new (static_cast<void*>(mSlots[mCount].bytes)) T(std::forward<Args>(args)...);
        ++mCount;
        return value;
    }

protected:
    explicit ValueBlock(Slot* slots) : mSlots(slots) {}

    void destroyAll() {
        while (mCount > 0) {
            --mCount;
            // Reads the slot as its base class, which relies on JsonValue lying at the start of
            // every stored object. The virtual destructor then frees what the real type owns, such
            // as a string's text.
            std::launder(reinterpret_cast<JsonValue*>(mSlots[mCount].bytes))->~JsonValue();
        }
    }

private:
    Slot* mSlots;
    size_t mCount = 0;
};

template <size_t N>
class SizedValueBlock final : public ValueBlock {
public:
    SizedValueBlock() : ValueBlock(mStorage) {}
    // The slots belong to this class and are gone by the time the base destructor runs, so the
    // values must be destroyed here.
    ~SizedValueBlock() override { destroyAll(); }

private:
    Slot mStorage[N];
};

// Blocks stay below the size from which the C library's allocator takes its slow path.
constexpr size_t kMaxBlockValues = 16;

// Rounds count up to one of a few compile-time sizes, so 5 values get a block of 6. count must not
// exceed kMaxBlockValues, which buildScalarsIn ensures.
std::shared_ptr<ValueBlock> makeBlock(size_t count) {
    if (count <= 1) return std::make_shared<SizedValueBlock<1>>();
    if (count <= 2) return std::make_shared<SizedValueBlock<2>>();
    if (count <= 3) return std::make_shared<SizedValueBlock<3>>();
    if (count <= 4) return std::make_shared<SizedValueBlock<4>>();
    if (count <= 6) return std::make_shared<SizedValueBlock<6>>();
    if (count <= 8) return std::make_shared<SizedValueBlock<8>>();
    if (count <= 12) return std::make_shared<SizedValueBlock<12>>();
    return std::make_shared<SizedValueBlock<kMaxBlockValues>>();
}

Json& targetOf(Json* targets, size_t index) { return targets[index]; }
Json& targetOf(std::pair<std::string, Json>* targets, size_t index) {
    return targets[index].second;
}

// Turns records into values in groups of at most 16 and stores each handle at the record's own
// index, so 20 records use blocks of 16 and 4. Every index must be valid in targets, and string
// texts are moved out of the records.
template <typename Target>
void buildScalarsIn(PendingScalar* records, size_t count, Target* targets) {
    size_t k = 0;
    while (k < count) {
        const size_t end = std::min(count, k + kMaxBlockValues);
        const std::shared_ptr<ValueBlock> block = makeBlock(end - k);
        for (; k < end; ++k) {
            PendingScalar& record = records[k];
            JsonValue* value = nullptr;
            switch (record.kind) {
                case PendingScalar::kInt:
                    value = block->emplace<JsonInt>(record.number.i);
                    break;
                case PendingScalar::kUInt:
                    value = block->emplace<JsonUInt>(record.number.u);
                    break;
                case PendingScalar::kDouble:
                    value = block->emplace<JsonDouble>(record.number.d);
                    break;
                case PendingScalar::kString:
                    value = block->emplace<JsonString>(std::move(record.text));
                    break;
                case PendingScalar::kDropped:
                    // Continues the for loop, so the target keeps its present value and the
                    // reserved slot stays unused.
                    continue;
            }
            // The aliasing constructor points the handle at one value while sharing the block's
            // reference count. A single surviving handle therefore keeps the whole block and its
            // other values in memory.
            targetOf(targets, record.index) =
                JsonValue::wrap(std::shared_ptr<JsonValue>(block, value));
        }
    }
}

}  // namespace

Json makeArray(Json::array&& items, size_t sizeHint) {
    return JsonValue::wrap(std::make_shared<JsonArray>(std::move(items), sizeHint));
}

Json makeObject(Json::object&& members, size_t sizeHint) {
    return JsonValue::wrap(std::make_shared<JsonObject>(std::move(members), sizeHint));
}

// Holds no pointer at all, which value() reads as null; unlike Json(), it does not touch the
// shared null's reference count.
Json emptyHandle() noexcept { return JsonValue::wrap(nullptr); }

void buildScalars(PendingScalar* records, size_t count, Json* targets) {
    buildScalarsIn(records, count, targets);
}

void buildScalars(PendingScalar* records, size_t count, std::pair<std::string, Json>* targets) {
    buildScalarsIn(records, count, targets);
}

Json::Json() noexcept : mPtr(statics().null) {}
Json::Json(std::nullptr_t) noexcept : mPtr(statics().null) {}
Json::Json(double value) : mPtr(std::make_shared<JsonDouble>(value)) {}
Json::Json(int value) : mPtr(std::make_shared<JsonInt>(value)) {}
Json::Json(long value) : mPtr(std::make_shared<JsonInt>(value)) {}
Json::Json(long long value) : mPtr(std::make_shared<JsonInt>(value)) {}
Json::Json(unsigned int value) : mPtr(std::make_shared<JsonUInt>(value)) {}
Json::Json(unsigned long value) : mPtr(std::make_shared<JsonUInt>(value)) {}
Json::Json(unsigned long long value) : mPtr(std::make_shared<JsonUInt>(value)) {}
// Both booleans refer to shared values, so no allocation takes place.
Json::Json(bool value) : mPtr(value ? statics().t : statics().f) {}
Json::Json(const std::string& value) : mPtr(std::make_shared<JsonString>(value)) {}
Json::Json(std::string&& value) : mPtr(std::make_shared<JsonString>(std::move(value))) {}
// Needs a non-null, zero-terminated string.
Json::Json(const char* value) : mPtr(std::make_shared<JsonString>(std::string(value))) {}
Json::Json(const array& values) : mPtr(std::make_shared<JsonArray>(values)) {}
Json::Json(array&& values) : mPtr(std::make_shared<JsonArray>(std::move(values))) {}
Json::Json(const object& values) : mPtr(std::make_shared<JsonObject>(values)) {}
Json::Json(object&& values) : mPtr(std::make_shared<JsonObject>(std::move(values))) {}

// Members take the map's iteration order, which is unspecified for an unordered_map.
Json::Json(const map& values) {
    object members(values.begin(), values.end());
    mPtr = std::make_shared<JsonObject>(std::move(members));
}

Json::Json(map&& values) {
    object members;
    members.reserve(values.size());
    // Extracting nodes from the front follows the iteration order and lets keys move too.
    while (!values.empty()) {
        auto node = values.extract(values.begin());
        members.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
    mPtr = std::make_shared<JsonObject>(std::move(members));
}

// A moved-from handle reads as null rather than crashing.
const JsonValue& Json::value() const { return mPtr ? *mPtr : *statics().null; }

Json::Type Json::type() const { return value().type(); }
double Json::number_value() const { return value().number_value(); }
int64_t Json::int_value() const { return value().int_value(); }
uint64_t Json::uint_value() const { return value().uint_value(); }
bool Json::bool_value() const { return value().bool_value(); }
const std::string& Json::string_value() const { return value().string_value(); }
const Json::array& Json::array_items() const { return value().array_items(); }
const Json::object& Json::object_items() const { return value().object_items(); }
const Json& Json::operator[](size_t index) const { return value()[index]; }
const Json& Json::operator[](const std::string& key) const { return value()[key]; }

// Starts from object_items(), so any other kind gives an empty map. With a duplicate key the last
// member wins here, whereas operator[] returns the first.
Json::map Json::map_items() const {
    map result;
    for (const auto& member : object_items()) {
        result[member.first] = member.second;
    }
    return result;
}

void Json::dump(std::string& out) const {
    const JsonValue& v = value();
    const size_t hint = v.dumpSizeHint();
    // The extra sixteenth plus 32 bytes leaves room for escapes, which the hint leaves out: a hint
    // of 160 reserves 160 + 10 + 32 = 202 bytes.
    JsonWriter writer(out, hint + hint / 16 + 32);
    v.dump(writer);
}

void Json::pretty_print(std::string& out, PrettyPrintOptions& options) const {
    value().pretty_print(out, options);
}

bool Json::operator==(const Json& rhs) const {
    const JsonValue& a = value();
    const JsonValue& b = rhs.value();
    // equals() and less() cast their argument to their own kind, so different kinds must be
    // settled before either is called.
    if (a.type() != b.type()) return false;
    return a.equals(&b);
}

bool Json::operator<(const Json& rhs) const {
    const JsonValue& a = value();
    const JsonValue& b = rhs.value();
    // Different kinds are ordered by enumerator, so any number sorts before any boolean, and null
    // before both.
    if (a.type() != b.type()) return a.type() < b.type();
    return a.less(&b);
}

bool Json::has_shape(const shape& types, std::string& err) const {
    if (type() != OBJECT) {
        err = "expected JSON object, got " + dump();
        return false;
    }
    for (const auto& item : types) {
        // Stops at the first mismatch, so err names a single member. Members that types does not
        // list are ignored.
        if ((*this)[item.first].type() != item.second) {
            err = "bad type for " + item.first + " in " + dump();
            return false;
        }
    }
    return true;
}

}  // namespace ltjson
