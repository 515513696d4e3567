#pragma once

#include <memory>

#include "legacy/model/containers/LogContainer.h"

namespace sjson {
class Value;
}

namespace Vellum {

// The JSON kind: objects keep their members sorted by key; integers are stored as 64-bit
// integers, signed or unsigned as set. Lookups by a missing key throw "Couldn't find the object
// with key <key>"; setters and erase through a value that is no object log and change nothing.
class LogContainerJsonImpl : public LogContainer {
public:
    // A new, owned, empty object.
    LogContainerJsonImpl();
    // Over `value`, which the container deletes when `owned`; a null value becomes an empty
    // object in place. Throws std::runtime_error for a null pointer.
    LogContainerJsonImpl(sjson::Value* value, bool owned);
    ~LogContainerJsonImpl() override;

    LogContainerJsonImpl(const LogContainerJsonImpl&) = delete;
    LogContainerJsonImpl& operator=(const LogContainerJsonImpl&) = delete;

    using LogContainer::setArray;
    using LogContainer::setContainer;

    bool hasProperty(const std::string& key) const override;
    bool hasContainer(const std::string& key) const override;
    std::string getString(const std::string& key) const override;
    double getDouble(const std::string& key) const override;
    uint32_t getUint(const std::string& key) const override;
    int32_t getInt(const std::string& key) const override;
    bool getBool(const std::string& key) const override;
    std::shared_ptr<LogContainer> getContainer(const std::string& key) override;
    std::shared_ptr<LogArray> getArray(const std::string& key) override;
    std::shared_ptr<LogContainer> getContainer(size_t index, std::string& name) override;
    std::shared_ptr<LogArray> getArray(size_t index, std::string& name) override;
    void setString(const std::string& key, const std::string& value) override;
    void setDouble(const std::string& key, double value) override;
    void setUint(const std::string& key, uint32_t value) override;
    void setInt(const std::string& key, int32_t value) override;
    void setBool(const std::string& key, bool value) override;
    void setContainer(const std::string& key, LogContainer* source) override;
    void setArray(const std::string& key, LogArray* source) override;
    void setNull(const std::string& key) override;
    void erase(const std::string& key) override;
    void clear() override;
    size_t size() const override;
    bool empty() const override;

    // The wrapped value; other code reads and writes the whole tree through it.
    sjson::Value* mpValue;

private:
    // The value at `key`, or null for an empty key, a missing member or a path through a value
    // that is no object; in the last case `blocked`, when given, is set to that value.
    const sjson::Value* lookup(const std::string& key, const sjson::Value** blocked) const;
    const sjson::Value& findObject(const std::string& key) const;
    // The member to set at `key`, created when missing; null (after logging) when the path
    // passes through a value that is no object, and for an empty key.
    sjson::Value* findSetObject(const std::string& key);
    template <typename T>
    void set(const std::string& key, T value);

    // Set when this object owns the wrapped tree.
    std::unique_ptr<sjson::Value> mOwnedValue;
};

}  // namespace Vellum
