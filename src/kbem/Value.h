/*
 * Holds one scalar or text together with a tag, mType, that says which alternative is live. The
 * constructors set the tag from the C++ type of their argument, and visit() maps the tag back to a
 * typed member; equality, the exact getters and the conversions are built on it. get_value()
 * refuses a different type, whereas cast_value() and the conversion operators convert. Numbers
 * live in a union and text in a separate string, so copying and assigning must keep tag, union and
 * string in step.
 */
#pragma once

#include <boost/variant/get.hpp>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace BKFL {

// The empty alternative of a Value; all instances are equal.
struct Null {
    bool operator==(const Null&) const { return true; }
};

// Dynamically typed scalar that decoders pass around while turning chunk bytes into output.
class Value {
public:
    // The numeric values index RANK, so adding or moving an enumerator means changing that table
    // and its size too, as well as visit() and typeOf().
    enum Type {
        STRING = 0,
        BOOL,
        INT8,
        UINT8,
        INT16,
        UINT16,
        INT32,
        UINT32,
        INT64,
        UINT64,
        FLOAT,
        DOUBLE,
        NULL_VALUE
    };

    // Integer rank per type, -1 for the types that are not integers.
    static const int8_t RANK[13];
    static const Value null;

    Value() = default;
    // Without this overload a string literal would become a BOOL, because pointer to bool is a
    // built-in conversion and beats the one to std::string. The pointer must not be null.
    Value(const char* v) : mType(STRING), mText(v) {}
    Value(const std::string& v) : mType(STRING), mText(v) {}
    Value(bool v) : mType(BOOL) { mScalar.b = v; }
    // Plain char is a type distinct from signed char and unsigned char; it promotes to int, so
    // Value('a') is an INT32.
    Value(signed char v) : mType(INT8) { mScalar.i8 = v; }
    Value(unsigned char v) : mType(UINT8) { mScalar.u8 = v; }
    Value(short v) : mType(INT16) { mScalar.i16 = v; }
    Value(unsigned short v) : mType(UINT16) { mScalar.u16 = v; }
    Value(int v) : mType(INT32) { mScalar.i32 = v; }
    Value(unsigned int v) : mType(UINT32) { mScalar.u32 = v; }
    // long has no tag of its own and is stored as a 64-bit type. Without the two long overloads
    // such an argument would be ambiguous between the other numeric constructors.
    Value(long v) : Value(static_cast<long long>(v)) {}
    Value(long long v) : mType(INT64) { mScalar.i64 = v; }
    Value(unsigned long v) : Value(static_cast<unsigned long long>(v)) {}
    Value(unsigned long long v) : mType(UINT64) { mScalar.u64 = v; }
    Value(float v) : mType(FLOAT) { mScalar.f = v; }
    Value(double v) : mType(DOUBLE) { mScalar.d = v; }

    // A number copies as its few bytes; only a text copies its text.
    Value(const Value& other) : mType(other.mType), mScalar(other.mScalar) {
        if (mType == STRING) mText = other.mText;
    }
    // The source keeps its tag: a moved-from text is still a STRING, with unspecified contents.
    // Being noexcept lets std::vector move elements instead of copying them when it grows.
    Value(Value&& other) noexcept : mType(other.mType), mScalar(other.mScalar) {
        if (mType == STRING) mText = std::move(other.mText);
    }
    Value& operator=(const Value& other) {
        if (this == &other) return *this;
        // The text is handled before the tag changes, because copying it may throw; the target
        // then still has its old type and value. When a text is replaced by a number, swapping
        // with an empty string frees the buffer, which clear() would keep.
        if (other.mType == STRING)
            mText = other.mText;
        else if (mType == STRING)
            std::string().swap(mText);
        mType = other.mType;
        mScalar = other.mScalar;
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        // Needed for a STRING, as moving a string onto itself may lose its contents.
        if (this == &other) return *this;
        if (other.mType == STRING)
            mText = std::move(other.mText);
        else if (mType == STRING)
            std::string().swap(mText);
        mType = other.mType;
        mScalar = other.mScalar;
        return *this;
    }

    Type type() const { return mType; }
    // Looks at the tag only: Value("null") is a STRING and not null.
    bool is_null() const { return type() == NULL_VALUE; }

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

    // Exact getters: throw boost::bad_get unless the type matches.
    template <typename T>
    const T& get_value() const {
        // Has to come before held(), which would dereference a null pointer on a mismatch. Nothing
        // is widened: reading an INT32 as long long throws.
        if (mType != typeOf<T>()) throw boost::bad_get();
        return held<T>();
    }
    // The reference points into this Value, so it ends with the Value and sees later assignments
    // to it.
    const std::string& get_str() const { return get_value<std::string>(); }
    bool get_bool() const { return get_value<bool>(); }
    signed char get_int8() const { return get_value<signed char>(); }
    unsigned char get_uint8() const { return get_value<unsigned char>(); }
    short get_int16() const { return get_value<short>(); }
    unsigned short get_uint16() const { return get_value<unsigned short>(); }
    int get_int32() const { return get_value<int>(); }
    unsigned int get_uint32() const { return get_value<unsigned int>(); }
    long long get_int64() const { return get_value<long long>(); }
    unsigned long long get_uint64() const { return get_value<unsigned long long>(); }
    float get_float() const { return get_value<float>(); }
    double get_double() const { return get_value<double>(); }

    // Converting getter. From a text: boost::lexical_cast (throws boost::bad_lexical_cast);
    // from null: zero or "null"; from numbers: the plain numeric conversion, where a real that
    // an integer cannot hold is clamped to the integer's range and NaN gives 0.
    template <typename T>
    T cast_value() const;

    // Explicit, so it serves `if (value)` but does not take part in implicit conversions. The
    // operators below are implicit, and on a text they can throw from what looks like a plain
    // assignment. There is none for long, and converting to long is ambiguous.
    explicit operator bool() const { return cast_value<bool>(); }
    operator signed char() const { return cast_value<signed char>(); }
    operator unsigned char() const { return cast_value<unsigned char>(); }
    operator short() const { return cast_value<short>(); }
    operator unsigned short() const { return cast_value<unsigned short>(); }
    operator int() const { return cast_value<int>(); }
    operator unsigned int() const { return cast_value<unsigned int>(); }
    operator long long() const { return cast_value<long long>(); }
    operator unsigned long long() const { return cast_value<unsigned long long>(); }
    operator float() const { return cast_value<float>(); }
    operator double() const { return cast_value<double>(); }
    operator std::string() const { return cast_value<std::string>(); }

    Value operator+(const Value& other) const;

    // Calls `f` with the value held, as its own type (Null for none).
    template <typename F>
    decltype(auto) visit(F&& f) const {
        // The tag decides which union member is read, so it must match the member last written.
        // `f` is compiled for every alternative and has to return the same type for each of them,
        // since the return type is deduced. It receives references to the members themselves, not
        // copies.
        switch (mType) {
            case STRING:
                return f(mText);
            case BOOL:
                return f(mScalar.b);
            case INT8:
                return f(mScalar.i8);
            case UINT8:
                return f(mScalar.u8);
            case INT16:
                return f(mScalar.i16);
            case UINT16:
                return f(mScalar.u16);
            case INT32:
                return f(mScalar.i32);
            case UINT32:
                return f(mScalar.u32);
            case INT64:
                return f(mScalar.i64);
            case UINT64:
                return f(mScalar.u64);
            case FLOAT:
                return f(mScalar.f);
            case DOUBLE:
                return f(mScalar.d);
            // NULL_VALUE comes here. kNull is static, so a reference taken to it stays valid after
            // the call.
            default:
                return f(kNull);
        }
    }

private:
    template <typename T>
    static constexpr Type typeOf() {
        if constexpr (std::is_same_v<T, std::string>) return STRING;
        else if constexpr (std::is_same_v<T, bool>) return BOOL;
        else if constexpr (std::is_same_v<T, signed char>) return INT8;
        else if constexpr (std::is_same_v<T, unsigned char>) return UINT8;
        else if constexpr (std::is_same_v<T, short>) return INT16;
        else if constexpr (std::is_same_v<T, unsigned short>) return UINT16;
        else if constexpr (std::is_same_v<T, int>) return INT32;
        else if constexpr (std::is_same_v<T, unsigned int>) return UINT32;
        else if constexpr (std::is_same_v<T, long long>) return INT64;
        else if constexpr (std::is_same_v<T, unsigned long long>) return UINT64;
        else if constexpr (std::is_same_v<T, float>) return FLOAT;
        else if constexpr (std::is_same_v<T, double>) return DOUBLE;
        else {
            // Depends on T, so it fires only when typeOf() is used with an unlisted type:
            // get_value<long>() fails to compile rather than throwing at run time.
            static_assert(std::is_same_v<T, Null>, "not a type a Value holds");
            return NULL_VALUE;
        }
    }
    // What a value whose type is typeOf<T>() holds.
    template <typename T>
    const T& held() const {
        // The lambda is compiled for each alternative, and `if constexpr` drops the assignment
        // where the pointer types differ. At run time only the live alternative reaches it, so
        // `at` stays null unless the tag fits T. Both callers, get_value() and operator==, compare
        // the types first.
        const T* at = nullptr;
        visit([&at](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, T>) at = &v;
        });
        return *at;
    }

    static const Null kNull;
    // Only the member that mType names may be read; for STRING and NULL_VALUE the union carries no
    // meaning.
    union Scalar {
        bool b;
        signed char i8;
        unsigned char u8;
        short i16;
        unsigned short u16;
        int i32;
        unsigned int u32;
        long long i64;
        unsigned long long u64;
        float f;
        double d;
    };
    // This default is what makes a default-constructed Value null.
    Type mType = NULL_VALUE;
    Scalar mScalar{};
    // The text of a STRING; empty for the other types.
    std::string mText;
};

Value::Type getArithmeticOpType(Value::Type a, Value::Type b);
Value cast_to(const Value& value, Value::Type type);

// These match the explicit instantiations in Value.cpp, which the inline conversion operators
// above link against. A new target type for cast_value() needs its definition there.
extern template bool Value::cast_value<bool>() const;
extern template signed char Value::cast_value<signed char>() const;
extern template unsigned char Value::cast_value<unsigned char>() const;
extern template short Value::cast_value<short>() const;
extern template unsigned short Value::cast_value<unsigned short>() const;
extern template int Value::cast_value<int>() const;
extern template unsigned int Value::cast_value<unsigned int>() const;
extern template long long Value::cast_value<long long>() const;
extern template unsigned long long Value::cast_value<unsigned long long>() const;
extern template float Value::cast_value<float>() const;
extern template double Value::cast_value<double>() const;
extern template std::string Value::cast_value<std::string>() const;

}  // namespace BKFL
