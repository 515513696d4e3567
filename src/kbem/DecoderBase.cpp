/*
 * Turns the bytes of a data chunk into decoded values. handleChunk passes a plain value straight
 * to the subclass's addChunk and a group to handleGroupChunk, which cuts one repetition into
 * members and passes those on in turn. getValueFromChunk reads the number or text at a position,
 * and getValue then applies nil tests, differentials, modifiers, precision and rendering. The
 * order of values matters: getValue leaves bases in mBaseValues and mLastValues that later
 * differentials add to. Placements, group members and modifier evaluations are charged to mMeter,
 * and open arrays, aliases and chunk scopes share one nesting limit.
 */
#include "kbem/DecoderBase.h"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <iterator>
#include <sstream>

#include "kbem/KbemLog.h"

namespace BKFL {

namespace {

constexpr char kLogSource[] = "KDX/src/libkbem/src/DecoderBase";

// Assembles the value by shifts, lowest byte first, so the result does not depend on the host's
// byte order. Bytes beyond `count` are taken as zero: the bytes 34 12 (hex) read as a four-byte
// type give 0x1234.
template <typename T>
T readLittleEndian(const unsigned char* data, size_t count) {
    uint64_t bits = 0;
    // bound: at most 8 bytes, the width of T
    for (size_t i = 0; i < count && i < sizeof(T); ++i) bits |= uint64_t(data[i]) << (8 * i);
    T out;
    if constexpr (sizeof(T) == 8) {
        std::memcpy(&out, &bits, 8);
    } else {
        // An unsigned integer exactly as wide as T carries the bit pattern, so the copy takes the
        // low bytes on any host and a float's bits arrive unconverted.
        auto narrow = static_cast<std::conditional_t<
            sizeof(T) == 4, uint32_t, std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>>(bits);
        std::memcpy(&out, &narrow, sizeof(T));
    }
    return out;
}

Value readNumber(KflFormat format, const unsigned char* data, size_t count) {
    switch (format) {
        case KFL_BOOL:
            // The lowest bit alone decides: 3 is true, 2 is false, and a value of no bytes is
            // false.
            return Value(count > 0 && (data[0] & 1));
        case KFL_UINT8:
        case KFL_DUINT8:
        case KFL_ENUM:
            return Value(readLittleEndian<unsigned char>(data, count));
        case KFL_UINT16:
        case KFL_DUINT16:
            return Value(readLittleEndian<unsigned short>(data, count));
        case KFL_UINT32:
        case KFL_UTC32:
            return Value(readLittleEndian<unsigned int>(data, count));
        case KFL_UINT64:
        case KFL_TIME64:
        case KFL_UTC64:
        case KFL_LOCAL64:
            return Value(readLittleEndian<unsigned long long>(data, count));
        case KFL_INT8:
        case KFL_DINT8:
            return Value(readLittleEndian<signed char>(data, count));
        case KFL_INT16:
        case KFL_DINT16:
            return Value(readLittleEndian<short>(data, count));
        case KFL_INT32:
            return Value(readLittleEndian<int>(data, count));
        case KFL_INT64:
            return Value(readLittleEndian<long long>(data, count));
        case KFL_FLOAT32:
        case KFL_DFLOAT32:
            return Value(readLittleEndian<float>(data, count));
        case KFL_FLOAT64:
            return Value(readLittleEndian<double>(data, count));
        default:
            return Value();
    }
}

// Whether the decimal text of `v`, as std::to_string writes it, is the nil text; made in a
// buffer, as it is asked for every value.
template <typename T>
bool integerIsNil(T v, const std::string& nilText) {
    // Large enough for the longest 64-bit text, 20 characters: twenty digits unsigned, or nineteen
    // and a minus sign.
    char text[24];
    auto r = std::to_chars(text, text + sizeof text, v);
    size_t length = static_cast<size_t>(r.ptr - text);
    // Characters are compared, not numbers: 5 matches the nil text "5" but neither "05" nor "+5".
    return length == nilText.size() && std::memcmp(text, nilText.data(), length) == 0;
}

template <typename T>
bool realIsNil(T v, const std::string& nilText, T tolerance) {
    // A NaN is settled by its sign bit before the nil text is read: a positive one is nil whatever
    // the text says, a negative one is not.
    if (std::isnan(v)) return !std::signbit(v);
    // Throws when the text is not a number; getValueFromChunk catches that and gives a null value.
    T nil = boost::lexical_cast<T>(nilText);
    // The tolerance is absolute, not relative to the value: against the nil text "0", the float
    // 1e-7 is nil and 2e-7 is not.
    return std::fabs(v - nil) <= tolerance;
}

// `x` rounded to `decimals` as its "%.*f" text reads back, worked out in integers where they
// are exact: the text is N / 10^decimals with N the exact |x| * 10^decimals rounded half to
// even, and while N and 10^decimals are below 2^53 one division rounds it to the double the
// text reads as. False where that does not hold (the text is then made and read).
bool roundedExactly(double x, unsigned decimals, double& out) {
    static constexpr uint64_t kPowers[] = {1ull,
                                           10ull,
                                           100ull,
                                           1000ull,
                                           10000ull,
                                           100000ull,
                                           1000000ull,
                                           10000000ull,
                                           100000000ull,
                                           1000000000ull,
                                           10000000000ull,
                                           100000000000ull,
                                           1000000000000ull,
                                           10000000000000ull,
                                           100000000000000ull,
                                           1000000000000000ull};
    constexpr uint64_t kExact = uint64_t{1} << 53;
    if (decimals >= std::size(kPowers) || !std::isfinite(x)) return false;
    int exponent = 0;
    // The fraction lies in [0.5, 1), or is 0 for zero, and a double has 53 significant bits, so
    // scaling it to an integer loses nothing. For 2.5 the fraction is 0.625 and the exponent 2,
    // which makes e = -51.
    const double fraction = std::frexp(std::fabs(x), &exponent);
    // |x| = m * 2^e, m an integer below 2^53.
    const auto m = static_cast<uint64_t>(std::ldexp(fraction, 53));
    const int e = exponent - 53;
    using Wide = unsigned __int128;
    const Wide product = Wide{m} * kPowers[decimals];  // below 2^103
    // Stays 0 when e is -128 or less: a product below 2^103 divided by 2^128 is far under one
    // half, and a 128-bit value must not be shifted that far.
    uint64_t n = 0;
    if (e >= 0) {
        // Testing e first keeps 53 - e from going negative, and comparing before shifting keeps
        // `product << e` below 2^53.
        if (e > 53 || product >= (Wide{1} << (53 - e))) return false;
        n = static_cast<uint64_t>(product << e);
    } else if (-e < 128) {
        // At least 1 here, so `half` is well defined. For 0.125 at two decimals the product stands
        // for 12.5: q is 12 and the rest equals half, and as 12 is even it stays, giving 0.12.
        const int shift = -e;
        Wide q = product >> shift;
        const Wide rest = product - (q << shift);
        const Wide half = Wide{1} << (shift - 1);
        if (rest > half || (rest == half && (q & 1))) ++q;
        if (q >= kExact) return false;
        n = static_cast<uint64_t>(q);
    }
    // The sign is put back even on a zero: -0.001 at two decimals becomes -0.0, just as the text
    // "-0.00" reads back.
    out = std::copysign(static_cast<double>(n) / static_cast<double>(kPowers[decimals]), x);
    return true;
}

}  // namespace

// Casts the value to the C++ type chosen for the descriptor's format before comparing. Formats
// without a case, KFL_D0 and text among them, are not nil here; getStringValue makes the test for
// text.
bool shouldBeNilledUsingDescriptorType(const PathDescriptor* d, const Value& v) {
    if (!d || !d->hasNilValue) return false;
    const std::string& nil = d->nilValue;
    switch (d->format) {
        case KFL_BOOL:
        case KFL_UINT8:
        case KFL_DUINT8:
            return integerIsNil(unsigned(v.cast_value<unsigned char>()), nil);
        case KFL_UINT16:
        case KFL_DUINT16:
            return integerIsNil(v.cast_value<unsigned short>(), nil);
        case KFL_UINT32:
        case KFL_UTC32:
            return integerIsNil(v.cast_value<unsigned int>(), nil);
        case KFL_UINT64:
        case KFL_TIME64:
        case KFL_UTC64:
        case KFL_LOCAL64:
            return integerIsNil(v.cast_value<unsigned long long>(), nil);
        case KFL_INT8:
        case KFL_DINT8:
        case KFL_ENUM:
            return integerIsNil(int(v.cast_value<signed char>()), nil);
        case KFL_INT16:
        case KFL_DINT16:
            return integerIsNil(v.cast_value<short>(), nil);
        case KFL_INT32:
            return integerIsNil(v.cast_value<int>(), nil);
        case KFL_INT64:
            return integerIsNil(v.cast_value<long long>(), nil);
        case KFL_FLOAT32:
        case KFL_DFLOAT32:
            return realIsNil<float>(v.cast_value<float>(), nil, 1.1920929e-07f);
        case KFL_FLOAT64:
            return realIsNil<double>(v.cast_value<double>(), nil, 2.220446049250313e-16);
        default:
            return false;
    }
}

// Holds the registry weakly, so its users must lock it and cope with its absence: handleDescriptor
// then returns false, handleGroupChunk 0, and the array support falls back to 1.
DecoderBase::DecoderBase(std::weak_ptr<KflDescriptor> registry, bool enumsAsNumbers)
    : mRegistry(std::move(registry)), mEnumsAsNumbers(enumsAsNumbers) {}

DecoderBase::~DecoderBase() = default;

bool DecoderBase::handleDescriptor(const unsigned char* data, size_t size) {
    auto r = registry();
    return r ? r->parseDescriptor(data, size) : false;
}

size_t DecoderBase::handleChunk(const PathDescriptor* d, const unsigned char* data, size_t size) {
    if (!d) return size;
    // Held for the chunk: its values read the registry's generation with no lock each.
    const std::shared_ptr<KflDescriptor> held = registry();
    // Cleared before the call below, since arraySupport() answers from this field whenever it is
    // not negative.
    mChunkArraySupport = -1;
    mChunkRegistry = nullptr;
    mChunkArraySupport = arraySupport();
    mChunkRegistry = held.get();
    // Resets both fields on any way out, an exception included. Being declared after `held`, it is
    // destroyed first, so mChunkRegistry is cleared before the reference that keeps its target
    // alive is dropped.
    struct Forget {
        int& cached;
        const KflDescriptor*& registry;
        ~Forget() {
            cached = -1;
            registry = nullptr;
        }
    } forget{mChunkArraySupport, mChunkRegistry};
    size_t r = d->type == PathDescriptor::GROUP
                   ? handleGroupChunk(d, data, size)
                   : addChunk(d, data, static_cast<int64_t>(size), size);
    // A result of 0 gives up the whole chunk, so a caller stepping by the returned count moves on.
    // The minimum matters because a reader may report a declared size larger than what is there.
    return r == 0 ? size : std::min(r, size);
}

bool DecoderBase::takesNoBytes(const PathDescriptor& m) {
    return (m.type == PathDescriptor::PATH && m.format == KFL_D0) ||
           m.type == PathDescriptor::ARRAY_OPENING || m.type == PathDescriptor::ARRAY_CLOSING;
}

// Gives 0 for text as well, whose length is known only once read, so the fit test in
// handleGroupChunk cannot refuse a text in advance.
size_t DecoderBase::memberWidth(const PathDescriptor& m) {
    if (m.type != PathDescriptor::PATH && m.type != PathDescriptor::QUERY &&
        m.type != PathDescriptor::NOT_SET)
        return 0;
    const PathDescriptor& fmt = m;
    return getFormatSize(fmt.format);
}

size_t DecoderBase::handleGroupChunk(const PathDescriptor* g, const unsigned char* data,
                                     size_t size) {
    auto r = registry();
    // handleChunk turns this 0 into the chunk's full size, so such a group is skipped.
    if (!r || g->groupIds.empty()) return 0;
    // Members are looked up where they were before, one by one after the charge, but each at
    // most once per generation: the slot keeps those looked up so far. Group chunks do not
    // nest (a chunk's members are placed by addChunk), so no other walk uses the slot meanwhile.
    GroupMembers& slot = mGroupMembers[g->id % kGroupMemberSlots];
    const uint64_t generation = r->generation();
    // Groups 3 and 11 both land in slot 3, and comparing the id lists tells them apart. Groups
    // with equal lists can share the entries, as these depend only on the ids and the generation.
    if (slot.generation != generation || slot.ids != g->groupIds) {
        slot.members.clear();
        slot.ids = g->groupIds;
        slot.members.reserve(slot.ids.size());
        // Read before the look-ups: a change made meanwhile is seen by the next chunk.
        slot.generation = generation;
    }
    std::vector<DescriptorPtr>& known = slot.members;
    size_t offset = 0;
    size_t index = 0;
    for (uint16_t id : g->groupIds) {
        // Charged before the look-up, so members the registry no longer holds cost a step too.
        mMeter.charge();
        // The list grows only as far as a repetition has reached; one that ended early leaves the
        // rest to a later one. Nulls are stored as well, which keeps positions in step with
        // groupIds.
        if (index == known.size()) known.push_back(r->getDescriptor(id));
        const PathDescriptor* m = known[index++].get();
        if (!m) continue;  // dropped since the group was parsed
        bool takesBytes = !takesNoBytes(*m);
        // A member that takes no bytes may still be placed at the very end of the chunk, so only
        // the others stop here.
        if (offset >= size && takesBytes) return size;
        // A member that does not fit in what is left ends the repetition.
        if (offset + memberWidth(*m) > size) return size;
        // The size of -1 tells addChunk that the length is not given and must follow from the
        // format.
        size_t used = addChunk(m, data ? data + offset : nullptr, -1,
                               data ? size - std::min(offset, size) : 0);
        // Without a length for this member the start of the next one is unknown, so the remainder
        // of the chunk is given up.
        if (used == 0 && takesBytes) return size;
        offset += used;
    }
    // One repetition's bytes only: members of one and two bytes in a seven-byte chunk give 3, and
    // the other four bytes are left to the caller.
    return offset;
}

uint8_t DecoderBase::registryArraySupport() const {
    if (mVersion < kKbemVersion0112) return 1;
    auto r = registry();
    // bound: the registry's, not this one
    return r ? r->arraySupport() : 1;
}

// `consumed` is written only where a length is known. With a null descriptor, null data or a
// format that has no reader it keeps the caller's value, so it must be initialised before the
// call.
Value DecoderBase::getValueFromChunk(const PathDescriptor* d, const unsigned char* data,
                                     int64_t size, size_t available, size_t& consumed) {
    if (!d) return Value();
    if (d->format == KFL_D0) {
        if (d->reference && d->reference->format == KFL_UTF8) {
            KBEM_LOG(LOG_LEVEL_DEBUG,
                     "DecoderBase::getValueFromChunk: d0 type is not supported with string types");
            return Value();
        }
        // No byte is read, hence this comes before the test for null data. The raw zero makes
        // getValue add nothing to the remembered base, which repeats the referenced value.
        consumed = size < 0 ? 0 : static_cast<size_t>(size);
        return getValue(d, Value((unsigned char)0));
    }
    if (!data) return Value();
    try {
        size_t width = getFormatSize(d->format);
        if (width > 0) {
            // A declared size may differ from the format's width. Two bytes for a four-byte format
            // fill its low half; six bytes have four read, yet all six are consumed.
            size_t count = size < 0 ? width : std::min<size_t>(static_cast<size_t>(size), width);
            consumed = size < 0 ? width : static_cast<size_t>(size);
            if (count > available) {
                // The value would reach past the chunk: nothing of it is read.
                consumed = available;
                return Value();
            }
            return getValue(d, readNumber(d->format, data, count));
        }
        if (d->format == KFL_UTF8) {
            // A declared size of 0 means null, whereas a lone zero byte inside a group reads as an
            // empty text and consumes 1.
            if (size == 0) {
                consumed = 0;
                return Value();
            }
            return getStringValue(d, readValue(d, data, size, available, consumed));
        }
        return Value();
    } catch (const KbemException&) {
        // Spent budgets and excessive nesting must end the decode, so they are not reduced to a
        // null value like the failures below.
        throw;
    } catch (const std::exception&) {
        // A failure in one value, such as nil text that is no number, costs only that value:
        // `consumed` is already set, so reading can go on behind it.
        KBEM_LOG(LOG_LEVEL_DEBUG, "DecoderBase::getValueFromChunk: Failed to get value for path %s",
                 d->path.c_str());
        return Value();
    }
}

Value DecoderBase::readValue(const PathDescriptor*, const unsigned char* data, int64_t size,
                             size_t available, size_t& consumed) const {
    const char* text = reinterpret_cast<const char*>(data);
    if (size < 0) {
        const void* zero = std::memchr(text, 0, available);
        if (!zero) {
            // No terminator before the end of the chunk: the text ends with the chunk.
            consumed = available;
            return Value(std::string(text, available));
        }
        size_t length = static_cast<const char*>(zero) - text;
        // The zero byte is consumed but not kept: "ab" and its terminator give a two-character
        // text and 3.
        consumed = length + 1;
        return Value(std::string(text, length));
    }
    size_t n = std::min<size_t>(static_cast<size_t>(size), available);
    consumed = static_cast<size_t>(size);
    // A declared size includes the terminator, so the last byte is dropped unseen: size 6 gives a
    // five-character text. The test for 0 keeps n - 1 from wrapping.
    return Value(std::string(text, n == 0 ? 0 : n - 1));
}

Value DecoderBase::getStringValue(const PathDescriptor* d, const Value& text) const {
    const PathDescriptor* t = d->reference ? d->reference.get() : d;
    if (t->hasNilValue && text.type() == Value::STRING && text.get_str() == t->nilValue)
        return Value();
    return text;
}

// Three roads lead through here. A plain value is nil-tested, modified and stored raw. A
// differential without a reference is added to its own running sum. One with a reference is first
// nil-tested and modified by its own descriptor, then added to the reference's remembered value
// and finished by the reference's modifier, precision and format.
Value DecoderBase::getValue(const PathDescriptor* d, const Value& raw) {
    Value w = raw;
    const PathDescriptor* root = d;
    bool accumulate = false;
    bool differential = isDifferentialFormat(d->format);
    if (!differential || d->reference) {
        if (shouldBeNilledUsingDescriptorType(d, raw)) {
            // A nil value replaces the last value but not the base, the same rule storeBaseValue
            // follows.
            if (isBaseKeepingFormat(d->format)) mLastValues[d->id] = raw;
            return Value();
        }
        if (d->decodeModifier.valid || d->precision != 255) w = applyModifierAndPrecision(d, w);
        if (d->reference) root = d->reference.get();
    } else {
        accumulate = true;
    }
    if (differential) {
        w = applyDifferential(d, w);
        bool nilled = shouldBeNilledUsingDescriptorType(root, w);
        // Writing the sum back decides whether differentials pile up. Over a value of 100, two
        // steps of 3 give 103 and 106 with DELTA_REFERENCE, but 103 and 103 with another reference
        // type, which leaves the base alone. It precedes the nil return so that a nil sum still
        // becomes the last value.
        if (accumulate || d->referenceType == PathDescriptor::DELTA_REFERENCE)
            storeBaseValue(root, w, nilled);
        if (nilled) return Value();
        // Runs after the sum is stored, so bases stay unscaled and the modifier is not applied
        // again on the next step.
        if (root->decodeModifier.valid || root->precision != 255)
            w = applyModifierAndPrecision(root, w);
        if (!accumulate) storeBaseValue(d, raw, false);
    } else {
        storeBaseValue(d, raw, false);
    }
    switch (root->format) {
        case KFL_TIME64:
        case KFL_UTC32:
        case KFL_UTC64:
        case KFL_LOCAL64:
            return Value(iso8601TimeConversion(w.cast_value<unsigned long long>(), root->format));
        case KFL_ENUM: {
            auto it = root->enumNames.find(w.cast_value<unsigned char>());
            // A number without a name gives null even when enumerations are wanted as numbers.
            if (it == root->enumNames.end()) return Value();
            return mEnumsAsNumbers ? w : Value(it->second);
        }
        default:
            return w;
    }
}

void DecoderBase::storeBaseValue(const PathDescriptor* d, const Value& v, bool nilled) {
    if (!isBaseKeepingFormat(d->format)) return;
    // Nil values do not disturb the base: after 10 and then a nil, a step of 2 taken from
    // mBaseValues gives 12.
    if (!nilled) mBaseValues[d->id] = v;
    mLastValues[d->id] = v;
}

Value DecoderBase::applyDifferential(const PathDescriptor* d, const Value& v) const {
    const auto& table =
        isDifferentialFormat(d->format) && d->referenceType == PathDescriptor::DELTA_REFERENCE
            ? mLastValues
            : mBaseValues;
    uint16_t key = d->reference ? d->reference->id : d->id;
    // The sum is formed with the referenced descriptor's value if there is a reference, otherwise
    // with the descriptor's own.
    if (const Value* base = table.find(key)) return *base + v;
    if (d->reference) return v;
    // The first value of a running sum is widened before it is stored, so the sum does not start
    // out in an 8-bit, 16-bit or single-precision type.
    switch (v.type()) {
        case Value::INT8:
        case Value::INT16:
        case Value::INT32:
            return Value(v.cast_value<long long>());
        case Value::UINT8:
        case Value::UINT16:
        case Value::UINT32:
            return Value(v.cast_value<unsigned long long>());
        case Value::FLOAT:
            return Value(v.cast_value<double>());
        default:
            return v;
    }
}

Value DecoderBase::applyModifier(const PathDescriptor* d, const Value& v) const {
    if (!d->decodeModifier.valid) return v;
    // Each value evaluates the modifier's whole tree.
    mMeter.charge(d->decodeModifier.cost());
    // The result is a double whatever the raw type was, so an integer with a modifier leaves here
    // as a real.
    return Value(d->decodeModifier.eval(v.cast_value<double>()));
}

Value DecoderBase::applyModifierAndPrecision(const PathDescriptor* d, const Value& v) const {
    Value w = applyModifier(d, v);
    return d->precision != 255 ? applyPrecision(d, w) : w;
}

Value DecoderBase::applyPrecision(const PathDescriptor* d, const Value& v) const {
    if (d->precision == 255) return v;
    // The value rounded to its decimals as fixed-point text and read back: the text a stream
    // set to std::fixed writes ("%.*f"), made without a stream per value, which cost more than
    // the rest of the value's decode. to_chars with a precision is defined to give that text;
    // the widest, 309 digits, a sign, a point and 254 decimals, fits. Not a number and the
    // infinities take printf's text, as they did.
    const double x = v.cast_value<double>();
    if (!std::isfinite(x)) {
        char word[16];
        std::snprintf(word, sizeof word, "%f", x);
        return Value(std::strtod(word, nullptr));
    }
    double exact = 0.0;
    // The text road below remains for sixteen decimals or more and for large products: 1e14 at two
    // decimals would need 10^16, which is above 2^53.
    if (roundedExactly(x, d->precision, exact)) return Value(exact);
    char text[640];
    // One byte is held back for the terminating zero, which the strtod fallback needs.
    auto r = std::to_chars(text, text + sizeof text - 1, x, std::chars_format::fixed,
                           static_cast<int>(d->precision));
    if (r.ec != std::errc()) return Value(x);
    *r.ptr = '\0';
    // Read back rounded to the nearest double, as strtod reads it, without a locale's look-up.
    double rounded = 0.0;
    if (std::from_chars(text, r.ptr, rounded).ec != std::errc())
        return Value(std::strtod(text, nullptr));
    return Value(rounded);
}

// Splits the packed integer by format into seconds, milliseconds and offset. The offset is only
// appended, never added to the time. An unsupported format or a failed conversion gives an empty
// string.
std::string DecoderBase::iso8601TimeConversion(uint64_t v, KflFormat format) {
    long long seconds;
    char fraction[8] = ".000";
    char offset[16] = "+00:00";
    switch (format) {
        case KFL_TIME64: {
            // Seconds fill the low 32 bits, signed minutes the next 16 and signed hours the top
            // 16: 0x0001001E00000000 gives 1970-01-01T00:00:00.000+01:30.
            seconds = static_cast<long long>(v & 0xFFFFFFFFu);
            int hours = static_cast<int16_t>(v >> 48);
            int minutes = static_cast<int16_t>((v >> 32) & 0xFFFF);
            if (minutes < 0) minutes = 0;
            std::snprintf(offset, sizeof offset, "%+03d:%02d", hours, minutes);
            break;
        }
        case KFL_UTC32:
            seconds = static_cast<long long>(v);
            break;
        case KFL_UTC64:
            seconds = static_cast<long long>(v / 1000000);
            // Counts microseconds and cuts them to milliseconds without rounding: 1500999 gives
            // second 1 and ".500".
            std::snprintf(fraction, sizeof fraction, ".%03u", unsigned(v % 1000000 / 1000));
            break;
        case KFL_LOCAL64: {
            uint64_t ms = v & 0x00FFFFFFFFFFFFFFull;
            // The top byte is a signed count of quarter hours: -14 gives -3 hours and 15 * 2
            // minutes, printed as "-03:30".
            int q = static_cast<int8_t>(v >> 56);
            seconds = static_cast<long long>(ms / 1000);
            std::snprintf(fraction, sizeof fraction, ".%03u", unsigned(ms % 1000));
            std::snprintf(offset, sizeof offset, "%+03d:%02d", q / 4, 15 * std::abs(q % 4));
            // For -1 to -3 the hour part is 0 and prints as "+00", so the sign is set by hand: -2
            // becomes "-00:30".
            if (q < 0) offset[0] = '-';
            break;
        }
        default:
            return std::string();
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return std::string();
    // The usual date and time take 19 characters; the 56-bit millisecond count can reach a
    // seven-digit year, which still fits.
    char date[25];
    if (std::strftime(date, sizeof date, "%FT%T", &tm) == 0) return std::string();
    return std::string(date) + fraction + offset;
}

// Thirty-two arrays may be open at once and the next one throws, before the serial or the stack
// changes.
void DecoderBase::openArray(OpenArrayData entry) {
    if (mOpenArrays.size() >= kMaxNesting)
        throw KbemException("DecoderBase::openArray: named arrays nested deeper than " +
                            std::to_string(kMaxNesting) + " levels");
    // Incremented before use, so the first array gets 1 and the default 0 marks an entry that was
    // not opened here.
    entry.serial = ++mArraySerial;
    mOpenArrays.push_back(std::move(entry));
}

// Aliases are counted apart from open arrays, each list against the same limit.
void DecoderBase::openAlias(const std::string& path, const std::string& name) {
    if (mAliases.size() >= kMaxNesting)
        throw KbemException("DecoderBase::openAlias: aliases nested deeper than " +
                            std::to_string(kMaxNesting) + " levels");
    mAliases.emplace_back(path, name);
}

DecoderBase::ChunkScope::ChunkScope(DecoderBase& decoder) : mDecoder(decoder) {
    // The charge comes first because it may throw: the destructor then does not run, and the
    // nesting count has not yet been raised.
    mDecoder.mMeter.charge();
    ++mDecoder.mNesting;
    mEntered = true;
    // Levels 1 to 32 are admitted. A deeper one is refused by this flag rather than by an
    // exception, so the subclass has to ask admitted() before going on.
    mAdmitted = mDecoder.mNesting <= kMaxNesting;
}

DecoderBase::ChunkScope::~ChunkScope() {
    // A refused level was counted too, so it is taken back just like an admitted one.
    if (mEntered) --mDecoder.mNesting;
}

}  // namespace BKFL
