/*
 * Reads and edits a JSON log tree through dotted keys. Getters go through findObject, which wraps
 * the non-creating walk in lookup and throws when the key leads nowhere; setters go through
 * findSetObject, which creates missing levels and logs instead of throwing when a non-object is in
 * the way. All of them start at mpValue, which is owned through mOwnedValue or points into another
 * container's tree. Views from getContainer and getArray share that tree, so edits through one are
 * seen by the others, and the tree has to outlive them.
 */
#include "legacy/model/containers/LogContainerJsonImpl.h"

#include <iterator>
#include <stdexcept>
#include <vector>

#include "core/common/DebugLog.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "platform/json/Value.h"

namespace Vellum {

namespace {

using Type = sjson::Value::Type;

// Adjacent dots and dots at either end give empty parts.
std::vector<std::string> parseKey(const std::string& key) {
    // Starting with one empty part means the result is never empty: "Header.DateTime" gives
    // "Header" and "DateTime", and "a." gives "a" and an empty part.
    std::vector<std::string> parts(1);
    for (char c : key) {
        if (c == '.')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// A null source fails the cast as well and throws the same std::invalid_argument. The result
// refers into the source's tree, so callers copy it before changing their own.
const sjson::Value& sourceValue(LogContainer* source) {
    auto json = dynamic_cast<LogContainerJsonImpl*>(source);
    if (!json) throw std::invalid_argument("source is not a JSON log container");
    return *json->mpValue;
}

const sjson::Array& sourceArray(LogArray* source) {
    auto json = dynamic_cast<LogArrayJsonImpl*>(source);
    if (!json) throw std::invalid_argument("source is not a JSON log array");
    return *json->mpArray;
}

}  // namespace

LogContainerJsonImpl::LogContainerJsonImpl()
    : LogContainer(JSON),
      mpValue(nullptr),
      mOwnedValue(std::make_unique<sjson::Value>(sjson::Object{})) {
    mpValue = mOwnedValue.get();
}

LogContainerJsonImpl::LogContainerJsonImpl(sjson::Value* value, bool owned)
    : LogContainer(JSON), mpValue(value) {
    if (!value)
        throw std::runtime_error("Cannot initialize LogContainerJsonImpl with null JsonContainer.");
    // Ownership is taken after the null check, so a rejected pointer leaves nothing to delete.
    if (owned) mOwnedValue.reset(value);
    // findSetObject and size() need an object to work on. For a borrowed value this changes the
    // tree it belongs to: a null member becomes {} as soon as it is wrapped.
    if (value->isNull()) value->setEmptyObject();
}

LogContainerJsonImpl::~LogContainerJsonImpl() = default;

// Walks the key one part at a time without creating anything. A missing member gives null and
// leaves `blocked` untouched; a value that is no object but still has parts to resolve below it is
// reported there. With A = 5 and key "A.B", the first pass moves to 5 and the second stops on it,
// so `blocked` points at the 5.
const sjson::Value* LogContainerJsonImpl::lookup(const std::string& key,
                                                 const sjson::Value** blocked) const {
    if (key.empty()) return nullptr;
    const sjson::Value* current = mpValue;
    // Reused for every part; parts as short as member names stay in its inline buffer.
    std::string part;
    size_t start = 0;
    while (true) {
        if (current->type() != Type::Object) {
            if (blocked) *blocked = current;
            return nullptr;
        }
        const size_t dot = key.find('.', start);
        // For "Header.DateTime" the first pass has dot 6 and takes characters 0 to 5, then start
        // becomes 7; the second finds no dot and takes the rest up to size 15.
        const size_t end = dot == std::string::npos ? key.size() : dot;
        part.assign(key, start, end - start);
        const sjson::Object& members = current->getObject();
        auto it = members.find(part);
        if (it == members.end()) return nullptr;
        current = &it->second;
        // The last value is returned whatever its type, null included; callers check the type
        // themselves.
        if (dot == std::string::npos) return current;
        start = dot + 1;
    }
}

const sjson::Value& LogContainerJsonImpl::findObject(const std::string& key) const {
    if (key.empty()) throw std::runtime_error("Empty key error.");
    const sjson::Value* blocked = nullptr;
    if (const sjson::Value* value = lookup(key, &blocked)) return *value;
    if (blocked) blocked->getObject();  // the type error of a value that is no object
    throw std::runtime_error("Couldn't find the object with key " + key);
}

// Returns the slot to assign to, or null when the key is empty or an existing non-object blocks
// the path. A blocked path leaves the tree unchanged: once one part is missing, the levels below
// it are new objects, so the walk can fail only before anything has been created.
sjson::Value* LogContainerJsonImpl::findSetObject(const std::string& key) {
    if (key.empty()) return nullptr;
    const std::vector<std::string> parts = parseKey(key);
    sjson::Value* current = mpValue;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (current->type() != Type::Object) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Setting value failed.");
            return nullptr;
        }
        sjson::Object& members = current->getObject();
        // A missing last member is created here and an existing one is returned whatever its type,
        // so a setter can replace a whole subtree with a number.
        if (i + 1 == parts.size()) return &members[parts[i]];
        // try_emplace leaves an existing member alone, which keeps its other contents when a
        // sibling is set.
        current = &members.try_emplace(parts[i], sjson::Object{}).first->second;
    }
    // Not reached: parseKey gives at least one part, and the loop returns at the last one.
    return nullptr;
}

template <typename T>
void LogContainerJsonImpl::set(const std::string& key, T value) {
    // T fixes the stored JSON type, which is why setUint and setInt widen first. Without a target
    // the value is dropped and the caller is not told.
    if (sjson::Value* target = findSetObject(key)) *target = sjson::Value(std::move(value));
}

bool LogContainerJsonImpl::hasProperty(const std::string& key) const {
    // A member holding null counts as present, so this is true after setNull.
    return lookup(key, nullptr) != nullptr;
}

bool LogContainerJsonImpl::hasContainer(const std::string& key) const {
    const sjson::Value* value = lookup(key, nullptr);
    return value && value->type() == Type::Object;
}

std::string LogContainerJsonImpl::getString(const std::string& key) const {
    return findObject(key).getStr();
}

double LogContainerJsonImpl::getDouble(const std::string& key) const {
    return findObject(key).getReal();
}

uint32_t LogContainerJsonImpl::getUint(const std::string& key) const {
    // The cast keeps the low 32 bits, so a stored 4294967296 comes back as 0.
    return static_cast<uint32_t>(findObject(key).getUInt64());
}

int32_t LogContainerJsonImpl::getInt(const std::string& key) const {
    return static_cast<int32_t>(findObject(key).getInt64());
}

bool LogContainerJsonImpl::getBool(const std::string& key) const {
    return findObject(key).getBool();
}

std::shared_ptr<LogContainer> LogContainerJsonImpl::getContainer(const std::string& key) {
    auto& value = const_cast<sjson::Value&>(findObject(key));
    // Checked before the view is built, because its constructor would turn a null member into an
    // empty object instead of refusing it.
    if (value.type() != Type::Object) throw std::runtime_error("Not an object type.");
    return std::make_shared<LogContainerJsonImpl>(&value, false);
}

std::shared_ptr<LogArray> LogContainerJsonImpl::getArray(const std::string& key) {
    auto& value = const_cast<sjson::Value&>(findObject(key));
    return std::make_shared<LogArrayJsonImpl>(&value.getArray(), false);
}

// The index counts members in the object's own order and is reached by stepping from the first.
// There is no type check on the member: a number is wrapped as it is, and a null becomes an empty
// object. `name` is left alone when null is returned.
std::shared_ptr<LogContainer> LogContainerJsonImpl::getContainer(size_t index, std::string& name) {
    if (mpValue->type() != Type::Object) return nullptr;
    sjson::Object& members = mpValue->getObject();
    if (index >= members.size()) return nullptr;
    auto it = std::next(members.begin(), static_cast<std::ptrdiff_t>(index));
    name = it->first;
    return std::make_shared<LogContainerJsonImpl>(&it->second, false);
}

std::shared_ptr<LogArray> LogContainerJsonImpl::getArray(size_t index, std::string& name) {
    if (mpValue->type() != Type::Object) return nullptr;
    sjson::Object& members = mpValue->getObject();
    if (index >= members.size()) return nullptr;
    auto it = std::next(members.begin(), static_cast<std::ptrdiff_t>(index));
    // Set before the type check, so the caller learns the member's key even when null is returned
    // because it is no array.
    name = it->first;
    if (it->second.type() != Type::Array) return nullptr;
    return std::make_shared<LogArrayJsonImpl>(&it->second.getArray(), false);
}

void LogContainerJsonImpl::setString(const std::string& key, const std::string& value) {
    set(key, value);
}

void LogContainerJsonImpl::setDouble(const std::string& key, double value) { set(key, value); }

void LogContainerJsonImpl::setUint(const std::string& key, uint32_t value) {
    set(key, uint64_t{value});
}

void LogContainerJsonImpl::setInt(const std::string& key, int32_t value) {
    set(key, int64_t{value});
}

void LogContainerJsonImpl::setBool(const std::string& key, bool value) { set(key, value); }

void LogContainerJsonImpl::setContainer(const std::string& key, LogContainer* source) {
    // The source is checked before the member is created, so a bad source leaves no trace; the
    // copy is taken first because the source may hold the target.
    sjson::Value copy = sourceValue(source);
    copy.getObject();  // type error for a source that is no object
    if (sjson::Value* target = findSetObject(key)) *target = std::move(copy);
}

void LogContainerJsonImpl::setArray(const std::string& key, LogArray* source) {
    // Copied before the target is sought, so a source of the wrong kind creates no member and an
    // array from inside the target survives the assignment.
    sjson::Value copy{sourceArray(source)};
    if (sjson::Value* target = findSetObject(key)) *target = std::move(copy);
}

void LogContainerJsonImpl::setNull(const std::string& key) { set(key, nullptr); }

// Removes just the last member of the path; parents stay even when emptied, so erasing "A.B" can
// leave A as {}. A missing part ends the call quietly, while an empty key or a non-object on the
// way is logged.
void LogContainerJsonImpl::erase(const std::string& key) {
    if (key.empty()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Erasing value failed.");
        return;
    }
    const std::vector<std::string> parts = parseKey(key);
    sjson::Value* current = mpValue;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (current->type() != Type::Object) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Erasing value failed.");
            return;
        }
        sjson::Object& members = current->getObject();
        auto it = members.find(parts[i]);
        if (it == members.end()) return;
        if (i + 1 == parts.size()) {
            members.erase(it);
            return;
        }
        current = &it->second;
    }
}

// The object itself stays, so this container and other views of the same value remain usable, but
// views of its members dangle.
void LogContainerJsonImpl::clear() { mpValue->getObject().clear(); }

size_t LogContainerJsonImpl::size() const { return mpValue->getObject().size(); }

bool LogContainerJsonImpl::empty() const {
    // The constructor rules null out, but the value can become null later, for example when
    // setNull is called on the parent for the member this view wraps.
    if (mpValue->isNull()) return true;
    return mpValue->type() == Type::Object && mpValue->getObject().empty();
}

}  // namespace Vellum
