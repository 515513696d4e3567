#pragma once

#include <boost/variant.hpp>
#include <cstdint>
#include <string>

namespace BKFL {

// The empty alternative of a Value; all instances are equal.
struct Null {
    bool operator==(const Null&) const { return true; }
};

// Dynamically typed scalar that decoders pass around while turning chunk bytes into output.
class Value {
public:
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

    Value() : mValue(Null()) {}
    Value(const char* v) : mValue(std::string(v)) {}
    Value(const std::string& v) : mValue(v) {}
    Value(bool v) : mValue(v) {}
    Value(signed char v) : mValue(v) {}
    Value(unsigned char v) : mValue(v) {}
    Value(short v) : mValue(v) {}
    Value(unsigned short v) : mValue(v) {}
    Value(int v) : mValue(v) {}
    Value(unsigned int v) : mValue(v) {}
    Value(long v) : mValue(static_cast<long long>(v)) {}
    Value(long long v) : mValue(v) {}
    Value(unsigned long v) : mValue(static_cast<unsigned long long>(v)) {}
    Value(unsigned long long v) : mValue(v) {}
    Value(float v) : mValue(v) {}
    Value(double v) : mValue(v) {}

    Type type() const { return static_cast<Type>(mValue.which()); }
    bool is_null() const { return type() == NULL_VALUE; }

    bool operator==(const Value& other) const;
    bool operator!=(const Value& other) const { return !(*this == other); }

    // Exact getters: throw boost::bad_get unless the type matches.
    template <typename T>
    const T& get_value() const {
        return boost::get<T>(mValue);
    }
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

private:
    boost::variant<std::string, bool, signed char, unsigned char, short, unsigned short, int,
                   unsigned int, long long, unsigned long long, float, double, Null>
        mValue;
};

Value::Type getArithmeticOpType(Value::Type a, Value::Type b);
Value cast_to(const Value& value, Value::Type type);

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
