/*
 * Implements the out-of-line parts of a JSON value tree: an array that owns its elements through
 * pointers, and the typed getters of the variant that holds one value. Copying an array copies the
 * whole tree below it, while moves hand over the pointers. A getter looks for the held
 * alternative, converts between number kinds where it can, and otherwise ends in wrongType, which
 * throws.
 */
#include "platform/json/Value.h"

#include <stdexcept>

namespace sjson {

namespace {

const char* typeName(Value::Type type) {
    switch (type) {
        case Value::Type::Null:
            return "null";
        case Value::Type::Bool:
            return "bool";
        case Value::Type::Int:
            return "integer";
        case Value::Type::UInt:
            return "unsigned integer";
        case Value::Type::Real:
            return "real";
        case Value::Type::String:
            return "string";
        case Value::Type::Array:
            return "array";
        case Value::Type::Object:
            return "object";
    }
    // Reached when the type matches no enumerator, as for a variant left valueless by an
    // exception.
    return "unknown";
}

}  // namespace

Array::Array(std::initializer_list<Value> items) {
    mItems.reserve(items.size());
    // Elements of an initializer_list are const, so they are copied, not moved.
    for (const Value& item : items) push_back(item);
}

Array::Array(const Array& other) {
    mItems.reserve(other.size());
    for (const Value& item : other) push_back(item);
}

Array& Array::operator=(const Array& other) {
    if (this != &other) {
        // The copy is complete before the old elements go, so a failed copy leaves this array
        // unchanged and other may even lie inside it, as in a = a[0].getArray().
        Array copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Array::~Array() = default;

Value& Array::at(std::size_t index) {
    if (index >= mItems.size()) throw std::out_of_range("array index out of range");
    return *mItems[index];
}

const Value& Array::at(std::size_t index) const {
    if (index >= mItems.size()) throw std::out_of_range("array index out of range");
    return *mItems[index];
}

void Array::push_back(const Value& value) { mItems.push_back(std::make_unique<Value>(value)); }

void Array::push_back(Value&& value) {
    mItems.push_back(std::make_unique<Value>(std::move(value)));
}

Array::iterator Array::insert(const_iterator position, Value value) {
    return iterator(mItems.insert(position.base(), std::make_unique<Value>(std::move(value))));
}

Array::iterator Array::erase(const_iterator position) {
    return iterator(mItems.erase(position.base()));
}

Array::iterator Array::erase(const_iterator first, const_iterator last) {
    return iterator(mItems.erase(first.base(), last.base()));
}

bool Array::operator==(const Array& other) const {
    // Compares the elements, not their pointers. The variant also compares the kind, so integer 1
    // differs from unsigned 1 and from real 1.0.
    return std::equal(begin(), end(), other.begin(), other.end());
}

void Value::wrongType(const char* wanted) const {
    throw std::runtime_error(std::string("value type is ") + typeName(type()) + ", not " + wanted);
}

bool Value::getBool() const {
    if (auto p = std::get_if<bool>(&mData)) return *p;
    wrongType("bool");
}

int64_t Value::getInt64() const {
    if (auto p = std::get_if<int64_t>(&mData)) return *p;
    // Values above the signed range wrap: 18446744073709551615 gives -1.
    if (auto p = std::get_if<uint64_t>(&mData)) return static_cast<int64_t>(*p);
    wrongType("integer");
}

uint64_t Value::getUInt64() const {
    if (auto p = std::get_if<uint64_t>(&mData)) return *p;
    if (auto p = std::get_if<int64_t>(&mData)) return static_cast<uint64_t>(*p);
    wrongType("integer");
}

double Value::getReal() const {
    if (auto p = std::get_if<double>(&mData)) return *p;
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (auto p = std::get_if<int64_t>(&mData)) return static_cast<double>(*p);
    if (auto p = std::get_if<uint64_t>(&mData)) return static_cast<double>(*p);
    wrongType("real");
}

const std::string& Value::getStr() const {
    if (auto p = std::get_if<std::string>(&mData)) return *p;
    wrongType("string");
}

const Array& Value::getArray() const {
    if (auto p = std::get_if<Array>(&mData)) return *p;
    wrongType("array");
}

Array& Value::getArray() {
    // The reference points into the variant and dangles once this value is given another kind.
    if (auto p = std::get_if<Array>(&mData)) return *p;
    wrongType("array");
}

const Object& Value::getObject() const {
    if (auto p = std::get_if<Object>(&mData)) return *p;
    wrongType("object");
}

Object& Value::getObject() {
    if (auto p = std::get_if<Object>(&mData)) return *p;
    wrongType("object");
}

}  // namespace sjson
