#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace sjson {

class Value;

// Elements of an array, held by pointer: an element keeps its address while others are
// inserted or erased, so callers may hold a reference into a tree they keep editing. Iterators
// and indexing reach the elements themselves.
class Array {
    using Items = std::vector<std::unique_ptr<Value>>;

public:
    template <typename Base, typename Element>
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = Element*;
        using reference = Element&;

        Iterator() = default;
        explicit Iterator(Base base) : mBase(base) {}
        // An iterator converts to a const_iterator.
        template <typename B, typename E>
        Iterator(const Iterator<B, E>& other) : mBase(other.base()) {}

        Element& operator*() const { return **mBase; }
        Element* operator->() const { return mBase->get(); }
        Element& operator[](difference_type n) const { return *mBase[n]; }
        Iterator& operator++() {
            ++mBase;
            return *this;
        }
        Iterator operator++(int) { return Iterator(mBase++); }
        Iterator& operator--() {
            --mBase;
            return *this;
        }
        Iterator operator--(int) { return Iterator(mBase--); }
        Iterator& operator+=(difference_type n) {
            mBase += n;
            return *this;
        }
        Iterator& operator-=(difference_type n) {
            mBase -= n;
            return *this;
        }
        Iterator operator+(difference_type n) const { return Iterator(mBase + n); }
        Iterator operator-(difference_type n) const { return Iterator(mBase - n); }
        friend Iterator operator+(difference_type n, const Iterator& it) { return it + n; }
        difference_type operator-(const Iterator& other) const { return mBase - other.mBase; }
        bool operator==(const Iterator& other) const { return mBase == other.mBase; }
        bool operator!=(const Iterator& other) const { return mBase != other.mBase; }
        bool operator<(const Iterator& other) const { return mBase < other.mBase; }
        bool operator>(const Iterator& other) const { return mBase > other.mBase; }
        bool operator<=(const Iterator& other) const { return mBase <= other.mBase; }
        bool operator>=(const Iterator& other) const { return mBase >= other.mBase; }
        Base base() const { return mBase; }

    private:
        Base mBase{};
    };

    using value_type = Value;
    using size_type = std::size_t;
    using reference = Value&;
    using const_reference = const Value&;
    using iterator = Iterator<Items::iterator, Value>;
    using const_iterator = Iterator<Items::const_iterator, const Value>;

    Array() = default;
    Array(std::initializer_list<Value> items);
    Array(const Array& other);
    Array(Array&& other) noexcept = default;
    Array& operator=(const Array& other);
    Array& operator=(Array&& other) noexcept = default;
    ~Array();

    std::size_t size() const { return mItems.size(); }
    bool empty() const { return mItems.empty(); }
    void reserve(std::size_t count) { mItems.reserve(count); }
    void clear() { mItems.clear(); }

    Value& operator[](std::size_t index) { return *mItems[index]; }
    const Value& operator[](std::size_t index) const { return *mItems[index]; }
    // Throws std::out_of_range past the end.
    Value& at(std::size_t index);
    const Value& at(std::size_t index) const;
    Value& front() { return *mItems.front(); }
    const Value& front() const { return *mItems.front(); }
    Value& back() { return *mItems.back(); }
    const Value& back() const { return *mItems.back(); }

    iterator begin() { return iterator(mItems.begin()); }
    iterator end() { return iterator(mItems.end()); }
    const_iterator begin() const { return const_iterator(mItems.begin()); }
    const_iterator end() const { return const_iterator(mItems.end()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    void push_back(const Value& value);
    void push_back(Value&& value);
    template <typename... Args>
    Value& emplace_back(Args&&... args);
    iterator insert(const_iterator position, Value value);
    iterator erase(const_iterator position);
    iterator erase(const_iterator first, const_iterator last);

    // Stable sort that moves no element: `less` compares two elements.
    template <typename Less>
    void stableSort(Less less);

    bool operator==(const Array& other) const;
    bool operator!=(const Array& other) const { return !(*this == other); }

private:
    Items mItems;
};

// The byte order of std::less<std::string>, compared in place: keys are short and differ
// early, where a call of memcmp per comparison cost more than the comparison.
struct KeyLess {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        const auto* x = reinterpret_cast<const unsigned char*>(a.data());
        const auto* y = reinterpret_cast<const unsigned char*>(b.data());
        constexpr std::size_t kInPlace = 16;
        if (n > kInPlace) {
            const int r = std::char_traits<char>::compare(a.data(), b.data(), n);
            return r != 0 ? r < 0 : a.size() < b.size();
        }
        for (std::size_t i = 0; i < n; ++i)
            if (x[i] != y[i]) return x[i] < y[i];
        return a.size() < b.size();
    }
};

// Members are kept sorted by key (byte order), so written objects list their keys sorted. A
// member keeps its address while others are inserted or erased.
using Object = std::map<std::string, Value, KeyLess>;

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
    // Replaces the value, whatever it held, by an empty object in place.
    Object& setEmptyObject() { return mData.emplace<Object>(); }

    bool operator==(const Value& other) const { return mData == other.mData; }
    bool operator!=(const Value& other) const { return !(*this == other); }

private:
    [[noreturn]] void wrongType(const char* wanted) const;

    std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> mData;
};

template <typename... Args>
Value& Array::emplace_back(Args&&... args) {
    mItems.push_back(std::make_unique<Value>(std::forward<Args>(args)...));
    return *mItems.back();
}

template <typename Less>
void Array::stableSort(Less less) {
    std::stable_sort(mItems.begin(), mItems.end(),
                     [&](const std::unique_ptr<Value>& a, const std::unique_ptr<Value>& b) {
                         return less(*a, *b);
                     });
}

}  // namespace sjson
