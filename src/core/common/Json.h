#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ltjson {

class JsonValue;

// Indentation state of pretty_print: the current indentation and the step added per level.
struct PrettyPrintOptions {
    int32_t indent = 0;
    int32_t step = 2;
};

// Immutable JSON value shared by reference counting: copies are cheap and may be handed
// between threads. Objects keep their members in insertion order.
class Json final {
public:
    // The numeric order is the order of values of different kinds.
    enum Type { NUL = 0, NUMBER = 1, BOOL = 2, STRING = 3, ARRAY = 4, OBJECT = 5 };

    using array = std::vector<Json>;
    using object = std::vector<std::pair<std::string, Json>>;
    using map = std::unordered_map<std::string, Json>;
    using shape = std::initializer_list<std::pair<std::string, Type>>;

    Json() noexcept;
    Json(std::nullptr_t) noexcept;
    Json(double value);
    Json(int value);
    Json(long value);
    Json(long long value);
    Json(unsigned int value);
    Json(unsigned long value);
    Json(unsigned long long value);
    Json(bool value);
    Json(const std::string& value);
    Json(std::string&& value);
    Json(const char* value);
    Json(const array& values);
    Json(array&& values);
    Json(const object& values);
    Json(object&& values);
    Json(const map& values);
    Json(map&& values);

    // Any container whose elements convert to Json becomes an array.
    template <
        class C,
        typename std::enable_if<
            !std::is_convertible<const C&, std::string>::value &&
                std::is_constructible<Json, decltype(*std::declval<const C&>().begin())>::value,
            int>::type = 0>
    Json(const C& container) : Json(array(container.begin(), container.end())) {}

    // A pointer would otherwise silently become a bool.
    Json(void*) = delete;

    Json(const Json&) = default;
    Json(Json&&) noexcept = default;
    Json& operator=(const Json&) = default;
    Json& operator=(Json&&) noexcept = default;
    ~Json() = default;

    Type type() const;

    double number_value() const;
    int64_t int_value() const;
    uint64_t uint_value() const;
    bool bool_value() const;
    const std::string& string_value() const;
    const array& array_items() const;
    const object& object_items() const;
    // Later members overwrite earlier ones with the same key.
    map map_items() const;

    // The shared null value when out of range or not an array.
    const Json& operator[](size_t index) const;
    // First member with this key (linear scan), or the shared null value.
    const Json& operator[](const std::string& key) const;

    // Both append to out without clearing it.
    void dump(std::string& out) const;
    void pretty_print(std::string& out, PrettyPrintOptions& options) const;
    std::string dump() const {
        std::string out;
        dump(out);
        return out;
    }

    // Never throws: on failure err receives the first message and the result is null.
    // err is left untouched on success.
    static Json parse(const std::string& in, std::string& err);
    // White-space separated sequence of texts.
    static std::vector<Json> parse_multi(const std::string& in, std::string& err);

    // True when this is an object whose named members have the given kinds (a missing
    // member counts as null); otherwise err tells why.
    bool has_shape(const shape& types, std::string& err) const;

    bool operator==(const Json& rhs) const;
    bool operator<(const Json& rhs) const;
    bool operator!=(const Json& rhs) const { return !(*this == rhs); }
    bool operator<=(const Json& rhs) const { return !(rhs < *this); }
    bool operator>(const Json& rhs) const { return rhs < *this; }
    bool operator>=(const Json& rhs) const { return !(*this < rhs); }

private:
    friend class JsonValue;
    explicit Json(std::shared_ptr<JsonValue>&& value) noexcept : mPtr(std::move(value)) {}
    const JsonValue& value() const;

    std::shared_ptr<JsonValue> mPtr;
};

}  // namespace ltjson
