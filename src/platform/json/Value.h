#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace sjson {

class Value;

using Array = std::vector<Value>;
// Members are kept sorted by key (byte order), so written objects list their keys sorted.
using Object = std::map<std::string, Value>;

// JSON value of the legacy path: null, bool, signed or unsigned 64-bit integer, real, string,
// array, object. Getters of the wrong kind throw std::runtime_error.
class Value {
public:
    enum class Type { Null, Bool, Int, UInt, Real, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool v) : mData(v) {}
    Value(int v) : mData(int64_t{v}) {}
    Value(long v) : mData(int64_t{v}) {}
    Value(long long v) : mData(int64_t{v}) {}
    Value(unsigned v) : mData(uint64_t{v}) {}
    Value(unsigned long v) : mData(uint64_t{v}) {}
    Value(unsigned long long v) : mData(uint64_t{v}) {}
    Value(double v) : mData(v) {}
    Value(const char* v) : mData(std::string(v)) {}
    Value(std::string v) : mData(std::move(v)) {}
    Value(Array v) : mData(std::move(v)) {}
    Value(Object v) : mData(std::move(v)) {}
    Value(const void*) = delete;

    Type type() const { return static_cast<Type>(mData.index()); }
    bool isNull() const { return type() == Type::Null; }
    // Signed or unsigned integer.
    bool isInteger() const { return type() == Type::Int || type() == Type::UInt; }

    bool getBool() const;
    // Integers of either sign convert (with wrap-around); reals and others throw.
    int64_t getInt64() const;
    uint64_t getUInt64() const;
    int getInt() const { return static_cast<int>(getInt64()); }
    // Integers convert to real.
    double getReal() const;
    const std::string& getStr() const;
    const Array& getArray() const;
    Array& getArray();
    const Object& getObject() const;
    Object& getObject();

    bool operator==(const Value& other) const { return mData == other.mData; }
    bool operator!=(const Value& other) const { return !(*this == other); }

private:
    [[noreturn]] void wrongType(const char* wanted) const;

    std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> mData;
};

}  // namespace sjson
