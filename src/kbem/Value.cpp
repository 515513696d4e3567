/*
 * Implements the conversions, comparison and addition of the dynamically typed Value. Conversions
 * go through Value::visit(), which hands the held alternative to TextVisitor when a string is
 * wanted and to CastVisitor otherwise. Addition lets getArithmeticOpType() choose a common type,
 * then converts both operands to it with cast_value(); integers are summed by wrapAdd() so that
 * they wrap around. cast_to() is the same conversion with the target picked at run time. A text
 * that does not parse as the wanted number throws boost::bad_lexical_cast, and nothing here
 * catches it.
 */
#include "kbem/Value.h"

#include <boost/lexical_cast.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace BKFL {

// Indexed by Value::Type, so the entries must keep the order of that enum. BOOL is 0, the integers
// go from 1 for 8 bits to 4 for 64 bits with signed and unsigned sharing a rank, and text, reals
// and null are -1.
const int8_t Value::RANK[13] = {-1, 0, 1, 1, 2, 2, 3, 3, 4, 4, -1, -1, -1};
const Value Value::null;
const Null Value::kNull;

namespace {

template <typename T>
std::string realText(T v, int precision) {
    // Handled before snprintf, whose spelling of NaN and infinity may differ between C libraries.
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return std::signbit(v) ? "-inf" : "inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(v));
    return buf;
}

// Real to integer without undefined behaviour: NaN gives 0 and values beyond the target's
// range are clamped. Negative values for unsigned targets wrap like the integer they truncate
// to (-1.9 gives the all-ones value), as a signed intermediate would.
template <typename T>
T realToInteger(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if constexpr (std::is_signed<T>::value) {
        if (v <= static_cast<double>(std::numeric_limits<T>::min()))
            return std::numeric_limits<T>::min();
        // For 64 bits the maximum rounds up to 2^63 as a double, which the cast below could not
        // hold, so equality has to clamp as well.
        if (v >= static_cast<double>(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        return static_cast<T>(v);
    } else {
        if (v < 0) {
            if (v <= -9223372036854775808.0)
                return static_cast<T>(std::numeric_limits<long long>::min());
            // Going through long long gives the wrap: -300 as unsigned char becomes 212. A direct
            // cast of a negative real to an unsigned type would be undefined.
            return static_cast<T>(static_cast<long long>(v));
        }
        // 2^64 and the unsigned maxima round up when made doubles: compare with >=.
        if (v >= static_cast<double>(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        return static_cast<T>(v);
    }
}

template <typename T>
struct CastVisitor {
    T operator()(const std::string& s) const { return boost::lexical_cast<T>(s); }
    T operator()(const Null&) const { return T(); }
    template <typename U>
    T operator()(const U& v) const {
        // bool is tested first because it is an integral type too: through realToInteger() 0.5
        // would be cut to 0 and read as false, while here it is true.
        if constexpr (std::is_same<T, bool>::value) {
            if constexpr (std::is_floating_point<U>::value) return v != 0 || std::isnan(v);
            return v != 0;
        } else if constexpr (std::is_floating_point<U>::value && std::is_integral<T>::value) {
            return realToInteger<T>(static_cast<double>(v));
        } else {
            // An integer keeps its low bits when the target is narrower: an INT32 of 300 becomes
            // 44 as unsigned char.
            return static_cast<T>(v);
        }
    }
};

struct TextVisitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Null&) const { return "null"; }
    std::string operator()(bool v) const { return v ? "1" : "0"; }
    std::string operator()(signed char v) const { return std::to_string(int(v)); }
    std::string operator()(unsigned char v) const { return std::to_string(unsigned(v)); }
    // Nine significant digits for a float and seventeen for a double are enough to read back the
    // same value; the price is that 0.1f prints as 0.100000001.
    std::string operator()(float v) const { return realText(v, 9); }
    std::string operator()(double v) const { return realText(v, 17); }
    template <typename U>
    std::string operator()(const U& v) const {
        return std::to_string(v);
    }
};

bool isSigned(Value::Type t) {
    return t == Value::INT8 || t == Value::INT16 || t == Value::INT32 || t == Value::INT64;
}

template <typename T>
Value wrapAdd(const Value& a, const Value& b) {
    using U = std::make_unsigned_t<T>;
    // The sum is taken in the unsigned type, where it wraps, as signed overflow would be
    // undefined. For signed char, 127 + 1 is 128 as unsigned char and comes back as -128.
    return Value(static_cast<T>(
        static_cast<U>(static_cast<U>(a.cast_value<T>()) + static_cast<U>(b.cast_value<T>()))));
}

}  // namespace

template <typename T>
T Value::cast_value() const {
    if constexpr (std::is_same<T, std::string>::value) {
        return visit(TextVisitor());
    } else {
        return visit(CastVisitor<T>());
    }
}

// The template's body is visible in this file alone, so a target type missing from this list
// compiles elsewhere but fails to link.
template bool Value::cast_value<bool>() const;
template signed char Value::cast_value<signed char>() const;
template unsigned char Value::cast_value<unsigned char>() const;
template short Value::cast_value<short>() const;
template unsigned short Value::cast_value<unsigned short>() const;
template int Value::cast_value<int>() const;
template unsigned int Value::cast_value<unsigned int>() const;
template long long Value::cast_value<long long>() const;
template unsigned long long Value::cast_value<unsigned long long>() const;
template float Value::cast_value<float>() const;
template double Value::cast_value<double>() const;
template std::string Value::cast_value<std::string>() const;

bool Value::operator==(const Value& other) const {
    // Types are compared strictly: an INT32 of 1 differs from an INT64 of 1. The test also guards
    // held() below, which needs `other` to hold the same alternative as the one visited.
    if (mType != other.mType) return false;
    return visit([&other](const auto& a) {
        return a == other.held<std::decay_t<decltype(a)>>();
    });
}

Value::Type getArithmeticOpType(Value::Type a, Value::Type b) {
    if (a == Value::STRING || b == Value::STRING) return Value::STRING;
    if (a == Value::DOUBLE || b == Value::DOUBLE) return Value::DOUBLE;
    // A real type wins over an integer of whatever size, so INT64 with FLOAT is added as float and
    // large integers lose digits.
    if (a == Value::FLOAT || b == Value::FLOAT) return Value::FLOAT;
    int ra = Value::RANK[a], rb = Value::RANK[b];
    bool sa = isSigned(a), sb = isSigned(b);
    // BOOL and null count as unsigned here, and null's rank of -1 makes it yield to the other
    // operand.
    if (sa == sb) return ra >= rb ? a : b;
    Value::Type u = sa ? b : a, s = sa ? a : b;
    // On mixed signs the unsigned type wins a tie: INT32 -1 plus UINT32 1 is 4294967295 + 1, which
    // wraps to 0. UINT8 with INT16 gives INT16.
    return Value::RANK[u] >= Value::RANK[s] ? u : s;
}

Value Value::operator+(const Value& other) const {
    switch (getArithmeticOpType(type(), other.type())) {
        case STRING:
            return Value(cast_value<std::string>() + other.cast_value<std::string>());
        case BOOL:
            // Reached for two BOOLs or a BOOL with null. This is a logical or, so true + true
            // stays true.
            return Value(cast_value<bool>() || other.cast_value<bool>());
        case INT8:
            return wrapAdd<signed char>(*this, other);
        case UINT8:
            return wrapAdd<unsigned char>(*this, other);
        case INT16:
            return wrapAdd<short>(*this, other);
        case UINT16:
            return wrapAdd<unsigned short>(*this, other);
        case INT32:
            return wrapAdd<int>(*this, other);
        case UINT32:
            return wrapAdd<unsigned int>(*this, other);
        case INT64:
            return wrapAdd<long long>(*this, other);
        case UINT64:
            return wrapAdd<unsigned long long>(*this, other);
        case FLOAT:
            return Value(cast_value<float>() + other.cast_value<float>());
        case DOUBLE:
            return Value(cast_value<double>() + other.cast_value<double>());
        case NULL_VALUE:
            // Null plus null gives a STRING holding "null", for which is_null() is false.
            return Value("null");
    }
    return Value("null");
}

// The C++ type that cast_value() returns picks the Value constructor, and with it the type tag of
// the result. NULL_VALUE as the target falls to the default and gives the text "null".
Value cast_to(const Value& value, Value::Type type) {
    switch (type) {
        case Value::STRING:
            return Value(value.cast_value<std::string>());
        case Value::BOOL:
            return Value(value.cast_value<bool>());
        case Value::INT8:
            return Value(value.cast_value<signed char>());
        case Value::UINT8:
            return Value(value.cast_value<unsigned char>());
        case Value::INT16:
            return Value(value.cast_value<short>());
        case Value::UINT16:
            return Value(value.cast_value<unsigned short>());
        case Value::INT32:
            return Value(value.cast_value<int>());
        case Value::UINT32:
            return Value(value.cast_value<unsigned int>());
        case Value::INT64:
            return Value(value.cast_value<long long>());
        case Value::UINT64:
            return Value(value.cast_value<unsigned long long>());
        case Value::FLOAT:
            return Value(value.cast_value<float>());
        case Value::DOUBLE:
            return Value(value.cast_value<double>());
        default:
            return Value("null");
    }
}

}  // namespace BKFL
