#pragma once

#include <memory>
#include <string>
#include <type_traits>

#include "lattice/client/ValueBase.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/value/Value.h"

namespace ltclient {

namespace detail {

template <typename T>
struct ValueTag;
template <>
struct ValueTag<bool> {
    static constexpr std::uint16_t tag = lattice::BOOL;
};
template <>
struct ValueTag<signed char> {
    static constexpr std::uint16_t tag = lattice::INT8;
};
template <>
struct ValueTag<unsigned char> {
    static constexpr std::uint16_t tag = lattice::UINT8;
};
template <>
struct ValueTag<short> {
    static constexpr std::uint16_t tag = lattice::INT16;
};
template <>
struct ValueTag<unsigned short> {
    static constexpr std::uint16_t tag = lattice::UINT16;
};
template <>
struct ValueTag<int> {
    static constexpr std::uint16_t tag = lattice::INT32;
};
template <>
struct ValueTag<unsigned int> {
    static constexpr std::uint16_t tag = lattice::UINT32;
};
template <>
struct ValueTag<long long> {
    static constexpr std::uint16_t tag = lattice::INT64;
};
template <>
struct ValueTag<unsigned long long> {
    static constexpr std::uint16_t tag = lattice::UINT64;
};
template <>
struct ValueTag<float> {
    static constexpr std::uint16_t tag = lattice::FLOAT;
};
template <>
struct ValueTag<double> {
    static constexpr std::uint16_t tag = lattice::DOUBLE;
};
template <>
struct ValueTag<std::string> {
    static constexpr std::uint16_t tag = lattice::STRING;
};
template <>
struct ValueTag<lattice::NoType> {
    static constexpr std::uint16_t tag = lattice::NONE;
};

}  // namespace detail

// One owned scalar, text or placeholder of type T.
template <typename T>
class Value final : public ValueBase {
public:
    Value() = default;
    explicit Value(const T& value) : mHeld(std::make_unique<T>(value)) {}

    lattice::Value getValue() const override {
        if (!mHeld) {
            return lattice::Value(lattice::NONE, lattice::Value::kLocalFlags, 0, nullptr);
        }
        return lattice::Value(detail::ValueTag<T>::tag, lattice::Value::kLocalFlags, 0, data());
    }

    void copy(const ValueBase& other) override {
        if (const auto* same = dynamic_cast<const Value<T>*>(&other);
            same != nullptr && same->mHeld) {
            mHeld = std::make_unique<T>(*same->mHeld);
        }
    }

    const T* get() const { return mHeld.get(); }

private:
    void* data() const {
        if constexpr (std::is_same_v<T, std::string>) {
            return const_cast<char*>(mHeld->c_str());
        } else {
            return const_cast<T*>(mHeld.get());
        }
    }

    std::unique_ptr<T> mHeld;
};

// A middleware value kept as it is: a decoded structure it carries is released with the
// wrapper, and views of it never take that release over.
template <>
class Value<lattice::Value> final : public ValueBase {
public:
    Value() = default;
    explicit Value(const lattice::Value& value) : mHeld(std::make_unique<lattice::Value>(value)) {}
    // Takes over the release of a decoded structure that value carries.
    explicit Value(lattice::Value&& value)
        : mHeld(std::make_unique<lattice::Value>(std::move(value))) {}
    ~Value() override {
        if (mHeld) {
            mHeld->cleanDeserializedStructure();
        }
    }

    lattice::Value getValue() const override {
        if (!mHeld) {
            return lattice::Value(lattice::NONE, lattice::Value::kLocalFlags, 0, nullptr);
        }
        // A copy of a middleware value is a view: it never releases the structure.
        return lattice::Value(*mHeld);
    }

    void copy(const ValueBase& other) override {
        if (const auto* same = dynamic_cast<const Value<lattice::Value>*>(&other);
            same != nullptr && same->mHeld) {
            mHeld = std::make_unique<lattice::Value>(*same->mHeld);
        }
    }

private:
    std::unique_ptr<lattice::Value> mHeld;
};

}  // namespace ltclient
