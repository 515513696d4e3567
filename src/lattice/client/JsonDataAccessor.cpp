/*
 * Walks a JSON document as a cursor driven by enter and exit calls, with the current value on top
 * of mStack. Entering a property or an array item pushes its value and the matching exit pops it,
 * while structures and arrays only have the type of the top checked. The scalar getters read the
 * top without consuming it. Names come from the metadata container, held weakly, so a lookup fails
 * once it is gone. A refused enter pushes nothing, so it must not be paired with an exit.
 */
#include "lattice/client/JsonDataAccessor.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "lattice/client/JsonNumberReading.h"
#include "lattice/client/MetadataContainer.h"

namespace ltclient {

JsonDataAccessor::JsonDataAccessor(const ltjson::Json& json,
                                   std::weak_ptr<MetadataContainer> container)
    : mContainer(std::move(container)) {
    // The root stays at the bottom of the stack, so the getters work on it before anything is
    // entered.
    mStack.push_back(json);
}

template <typename T>
bool JsonDataAccessor::namedEnumValue(const ltjson::Json& json, T& value) {
    // 0xFFFF means that no enumeration is entered. A number is left to readJsonNumber(), which is
    // how an item given by its value gets through.
    if (mCurrentEnumeration == 0xFFFF || json.type() != ltjson::Json::STRING) {
        return false;
    }
    // The shared pointer keeps the container alive for the length of the lookup.
    const std::shared_ptr<MetadataContainer> container = mContainer.lock();
    if (!container) {
        return false;
    }
    int item = 0;
    try {
        if (!container->findEnumValueByName(mCurrentEnumeration, json.string_value(), item)) {
            return false;
        }
    } catch (const std::out_of_range&) {
        // An out_of_range from the lookup counts as an unknown name, so it does not escape into
        // the caller.
        return false;
    }
    // An item of the device's own metadata: its value is taken as the device declared it.
    value = static_cast<T>(item);
    return true;
}

template <typename T>
bool JsonDataAccessor::getInteger(T& value) {
    if (mStack.empty()) {
        return false;
    }
    const ltjson::Json& top = mStack.back();
    // A text that names no item fails here too, since readJsonNumber() accepts nothing but
    // numbers; a quoted "7" is therefore not read as 7.
    return namedEnumValue(top, value) || readJsonNumber(top, value);
}

bool JsonDataAccessor::getScalarValue(bool& value) {
    // Strict: a number such as 1 is not taken as true.
    if (mStack.empty() || mStack.back().type() != ltjson::Json::BOOL) {
        return false;
    }
    value = mStack.back().bool_value();
    return true;
}

bool JsonDataAccessor::getScalarValue(signed char& value) { return getInteger(value); }
bool JsonDataAccessor::getScalarValue(unsigned char& value) { return getInteger(value); }
bool JsonDataAccessor::getScalarValue(short& value) { return getInteger(value); }
bool JsonDataAccessor::getScalarValue(unsigned short& value) { return getInteger(value); }
bool JsonDataAccessor::getScalarValue(int& value) { return getInteger(value); }
bool JsonDataAccessor::getScalarValue(unsigned int& value) { return getInteger(value); }
bool JsonDataAccessor::getScalarValue(long long& value) { return getInteger(value); }
bool JsonDataAccessor::getScalarValue(unsigned long long& value) { return getInteger(value); }

bool JsonDataAccessor::getScalarValue(float& value) {
    return !mStack.empty() && readJsonNumber(mStack.back(), value);
}

bool JsonDataAccessor::getScalarValue(double& value) {
    return !mStack.empty() && readJsonNumber(mStack.back(), value);
}

bool JsonDataAccessor::getScalarValue(const char*& value) {
    if (mStack.empty() || mStack.back().type() != ltjson::Json::STRING) {
        return false;
    }
    value = mStack.back().string_value().c_str();
    return true;
}

bool JsonDataAccessor::enterEnumeration(std::uint16_t nameId,
                                        const lattice::EnumerationItemNameToValueMapper&) {
    if (const std::shared_ptr<MetadataContainer> container = mContainer.lock()) {
        // Remembered for the integer getters, which then accept item names. The mapper passed in
        // is not used.
        mCurrentEnumeration = container->findNamedDataTypeByNameId(nameId);
    }
    return true;
}

bool JsonDataAccessor::exitEnumeration(std::uint16_t) {
    // Keeps a text in a later integer field from being looked up in this enumeration. There is one
    // id and no stack of them, so exiting does not restore an outer one.
    mCurrentEnumeration = 0xFFFF;
    return true;
}

bool JsonDataAccessor::enterStructure(std::uint16_t) {
    // Nothing is pushed, as the object is already on top; that is why exitStructure() has nothing
    // to pop.
    return !mStack.empty() && mStack.back().type() == ltjson::Json::OBJECT;
}

bool JsonDataAccessor::exitStructure(std::uint16_t) { return true; }

bool JsonDataAccessor::enterProperty(std::uint16_t propertyNameId, bool, bool& present) {
    const std::shared_ptr<MetadataContainer> container = mContainer.lock();
    if (!container || mStack.empty()) {
        return false;
    }
    const std::string name = container->getString(propertyNameId);
    if (name.empty()) {
        return false;
    }
    // `present` is set only once the container and name are known; on the failures above it keeps
    // the caller's value.
    present = false;
    for (const auto& member : mStack.back().object_items()) {
        if (member.first == name) {
            present = true;
            mStack.push_back(member.second);
            return true;
        }
    }
    // An absent property still returns true and pushes a placeholder, so that exitProperty() pops
    // this entry and not the enclosing object.
    mStack.push_back(ltjson::Json());
    return true;
}

bool JsonDataAccessor::exitProperty(std::uint16_t) {
    if (!mStack.empty()) {
        mStack.pop_back();
    }
    return true;
}

bool JsonDataAccessor::enterArray(std::uint16_t, std::uint16_t& count) {
    if (mStack.empty() || mStack.back().type() != ltjson::Json::ARRAY) {
        return false;
    }
    // More items than a count can say would be cut to a wrong count: refused.
    const std::size_t size = mStack.back().array_items().size();
    // 65535 items still pass; 65536 would be cut to 0.
    if (size > std::numeric_limits<std::uint16_t>::max()) {
        return false;
    }
    count = static_cast<std::uint16_t>(size);
    return true;
}

bool JsonDataAccessor::exitArray(std::uint16_t) { return true; }

bool JsonDataAccessor::enterArrayItem(unsigned long index) {
    if (mStack.empty()) {
        return false;
    }
    // The array itself must be on top, so an item has to be exited before the next one is entered.
    const ltjson::Json::array& items = mStack.back().array_items();
    if (index >= items.size()) {
        return false;
    }
    // Pushing onto a deque leaves its existing elements in place, so the array being read from is
    // not moved while its item is copied.
    mStack.push_back(items[index]);
    return true;
}

bool JsonDataAccessor::exitArrayItem() {
    // Unlike exitProperty(), reports an exit on an empty stack as a failure.
    if (mStack.empty()) {
        return false;
    }
    mStack.pop_back();
    return true;
}

}  // namespace ltclient
