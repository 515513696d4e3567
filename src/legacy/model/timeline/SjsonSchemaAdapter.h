/*
 * Wraps sjson values in the adapter types valijson expects, so that its constraints can walk a
 * move in place. SjsonAdapter is the entry point: valijson's BasicAdapter asks SjsonValue for
 * types and scalars, and gets an SjsonArray or SjsonObject to iterate, whose iterators hand out
 * further adapters for the children. Apart from SjsonFrozenValue, these wrappers hold references
 * or iterators into the source tree, so that tree must stay alive and unchanged while they are in
 * use.
 */
#pragma once

// Lets the schema validator read our sorted-key JSON values in place, without converting a
// whole move to another JSON library first. Included by the validator's source only.

#include <valijson/internal/adapter.hpp>
#include <valijson/internal/basic_adapter.hpp>
#include <valijson/internal/frozen_value.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "platform/json/Value.h"

namespace Vellum {
namespace schema {

class SjsonAdapter;
class SjsonArrayIterator;
class SjsonMemberIterator;

using SjsonMember = std::pair<std::string, SjsonAdapter>;

// Backs the default constructors of SjsonObject and SjsonValue, whose reference members need
// something to bind to. The function-local static lives until program exit, so those references do
// not dangle.
inline const sjson::Value& emptyObjectValue() {
    static const sjson::Value value{sjson::Object{}};
    return value;
}

inline const sjson::Value& emptyArrayValue() {
    static const sjson::Value value{sjson::Array{}};
    return value;
}

class SjsonArray {
public:
    using const_iterator = SjsonArrayIterator;
    using iterator = SjsonArrayIterator;

    SjsonArray() : mArray(emptyArrayValue().getArray()) {}
    explicit SjsonArray(const sjson::Value& value) : mArray(value.getArray()) {}

    SjsonArrayIterator begin() const;
    SjsonArrayIterator end() const;
    size_t size() const { return mArray.size(); }

private:
    const sjson::Array& mArray;
};

class SjsonObject {
public:
    using const_iterator = SjsonMemberIterator;
    using iterator = SjsonMemberIterator;

    SjsonObject() : mObject(emptyObjectValue().getObject()) {}
    explicit SjsonObject(const sjson::Value& value) : mObject(value.getObject()) {}

    SjsonMemberIterator begin() const;
    SjsonMemberIterator end() const;
    // An unknown name gives an iterator equal to end(), so compare before dereferencing.
    SjsonMemberIterator find(const std::string& name) const;
    size_t size() const { return mObject.size(); }

private:
    const sjson::Object& mObject;
};

// Holds its own Value instead of a reference, so a frozen value can outlive the tree it came from,
// for example when valijson keeps an enum or const value from a schema.
class SjsonFrozenValue : public valijson::adapters::FrozenValue {
public:
    explicit SjsonFrozenValue(const sjson::Value& value) : mValue(value) {}
    // Returns a new object that the caller owns, as does SjsonValue::freeze.
    FrozenValue* clone() const override { return new SjsonFrozenValue(mValue); }
    bool equalTo(const valijson::adapters::Adapter& other, bool strict) const override;

private:
    sjson::Value mValue;
};

// Answers valijson's type questions and reads. Each getter checks the type first and on a mismatch
// returns false with result untouched, or an empty optional, so a caller can probe without knowing
// the type.
class SjsonValue {
    using Type = sjson::Value::Type;

public:
    SjsonValue() : mValue(emptyObjectValue()) {}
    SjsonValue(const sjson::Value& value) : mValue(value) {}

    valijson::adapters::FrozenValue* freeze() const { return new SjsonFrozenValue(mValue); }

    std::optional<SjsonArray> getArrayOptional() const {
        if (isArray()) return std::make_optional(SjsonArray(mValue));
        return {};
    }
    bool getArraySize(size_t& result) const {
        if (!isArray()) return false;
        result = mValue.getArray().size();
        return true;
    }
    bool getBool(bool& result) const {
        if (!isBool()) return false;
        result = mValue.getBool();
        return true;
    }
    bool getDouble(double& result) const {
        if (!isDouble()) return false;
        result = mValue.getReal();
        return true;
    }
    bool getInteger(int64_t& result) const {
        if (!isInteger()) return false;
        result = mValue.getInt64();
        return true;
    }
    std::optional<SjsonObject> getObjectOptional() const {
        if (isObject()) return std::make_optional(SjsonObject(mValue));
        return {};
    }
    bool getObjectSize(size_t& result) const {
        if (!isObject()) return false;
        result = mValue.getObject().size();
        return true;
    }
    bool getString(std::string& result) const {
        if (!isString()) return false;
        result = mValue.getStr();
        return true;
    }

    static bool hasStrictTypes() { return true; }

    bool isArray() const { return mValue.type() == Type::Array; }
    bool isBool() const { return mValue.type() == Type::Bool; }
    // An unsigned integer beyond the signed range can only be compared as a real.
    bool isDouble() const {
        return mValue.type() == Type::Real || (mValue.type() == Type::UInt && !fitsSigned());
    }
    // A UInt of 9223372036854775807 still fits int64_t and counts as an integer;
    // 9223372036854775808 does not and counts as a double. The two tests use opposite conditions,
    // so no number is both.
    bool isInteger() const {
        return mValue.type() == Type::Int || (mValue.type() == Type::UInt && fitsSigned());
    }
    bool isNull() const { return mValue.isNull(); }
    bool isNumber() const { return mValue.isInteger() || mValue.type() == Type::Real; }
    bool isObject() const { return mValue.type() == Type::Object; }
    bool isString() const { return mValue.type() == Type::String; }

private:
    // Call only for a UInt; both callers test the type first, and the short-circuit && keeps
    // getUInt64 from running on other types.
    bool fitsSigned() const {
        return mValue.getUInt64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    }

    const sjson::Value& mValue;
};

class SjsonAdapter : public valijson::adapters::BasicAdapter<SjsonAdapter, SjsonArray, SjsonMember,
                                                             SjsonObject, SjsonValue> {
public:
    SjsonAdapter() = default;
    explicit SjsonAdapter(const sjson::Value& value) : BasicAdapter(value) {}
};

// Walks array elements, building a fresh adapter at each dereference. The adapter refers to the
// element, not to the iterator, so it stays usable after the iterator moves on.
class SjsonArrayIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = SjsonAdapter;
    using difference_type = SjsonAdapter;
    using pointer = SjsonAdapter*;
    using reference = SjsonAdapter&;

    explicit SjsonArrayIterator(sjson::Array::const_iterator it) : mIt(it) {}

    SjsonAdapter operator*() const { return SjsonAdapter(*mIt); }
    // operator* returns a temporary, so the proxy stores it to give -> an object to point at for
    // the length of the expression.
    valijson::adapters::DerefProxy<SjsonAdapter> operator->() const {
        return valijson::adapters::DerefProxy<SjsonAdapter>(**this);
    }
    bool operator==(const SjsonArrayIterator& other) const { return mIt == other.mIt; }
    bool operator!=(const SjsonArrayIterator& other) const { return mIt != other.mIt; }
    const SjsonArrayIterator& operator++() {
        ++mIt;
        return *this;
    }
    SjsonArrayIterator operator++(int) {
        SjsonArrayIterator before(mIt);
        ++mIt;
        return before;
    }
    const SjsonArrayIterator& operator--() {
        --mIt;
        return *this;
    }
    void advance(std::ptrdiff_t n) { mIt += n; }

private:
    sjson::Array::const_iterator mIt;
};

class SjsonMemberIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = SjsonMember;
    using difference_type = SjsonMember;
    using pointer = SjsonMember*;
    using reference = SjsonMember&;

    explicit SjsonMemberIterator(sjson::Object::const_iterator it) : mIt(it) {}

    // The name is copied into the pair, while the value is still read from the tree through the
    // adapter.
    SjsonMember operator*() const { return SjsonMember(mIt->first, SjsonAdapter(mIt->second)); }
    valijson::adapters::DerefProxy<SjsonMember> operator->() const {
        return valijson::adapters::DerefProxy<SjsonMember>(**this);
    }
    bool operator==(const SjsonMemberIterator& other) const { return mIt == other.mIt; }
    bool operator!=(const SjsonMemberIterator& other) const { return mIt != other.mIt; }
    const SjsonMemberIterator& operator++() {
        ++mIt;
        return *this;
    }
    SjsonMemberIterator operator++(int) {
        SjsonMemberIterator before(mIt);
        ++mIt;
        return before;
    }
    const SjsonMemberIterator& operator--() {
        --mIt;
        return *this;
    }

private:
    sjson::Object::const_iterator mIt;
};

// Defined after SjsonAdapter because it needs the complete type; the class above sees only the
// forward declaration. Likewise the begin, end and find bodies below need the complete iterator
// types they return by value.
inline bool SjsonFrozenValue::equalTo(const valijson::adapters::Adapter& other, bool strict) const {
    return SjsonAdapter(mValue).equalTo(other, strict);
}

inline SjsonArrayIterator SjsonArray::begin() const { return SjsonArrayIterator(mArray.begin()); }
inline SjsonArrayIterator SjsonArray::end() const { return SjsonArrayIterator(mArray.end()); }
inline SjsonMemberIterator SjsonObject::begin() const {
    return SjsonMemberIterator(mObject.begin());
}
inline SjsonMemberIterator SjsonObject::end() const { return SjsonMemberIterator(mObject.end()); }
inline SjsonMemberIterator SjsonObject::find(const std::string& name) const {
    return SjsonMemberIterator(mObject.find(name));
}

}  // namespace schema
}  // namespace Vellum

namespace valijson {
namespace adapters {

// valijson looks up an adapter's document type and name through this trait, so the specialization
// must sit in its namespace and be visible before validator code is instantiated with
// SjsonAdapter.
template <>
struct AdapterTraits<Vellum::schema::SjsonAdapter> {
    using DocumentType = sjson::Value;
    static std::string adapterName() { return "SjsonAdapter"; }
};

}  // namespace adapters
}  // namespace valijson
