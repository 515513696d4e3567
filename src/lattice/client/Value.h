#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "lattice/client/ValueBase.h"
#include "lattice/middleware/metadata/ValueType.h"
#include "lattice/middleware/value/Value.h"

namespace ltclient {

namespace detail {

// The middleware's tag for T; 64-bit integers go by width, since long and long long both occur.
template <typename T>
constexpr std::uint16_t valueTag() {
    if constexpr (std::is_same_v<T, std::string>) {
        return lattice::STRING;
    } else if constexpr (std::is_same_v<T, lattice::NoType>) {
        return lattice::NONE;
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
        return lattice::ValueTypeOf<
            std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>::value;
    } else {
        return lattice::ValueTypeOf<T>::value;
    }
}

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
        return lattice::Value(detail::valueTag<T>(), lattice::Value::kLocalFlags, 0, data());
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
