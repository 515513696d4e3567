#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vellum {

class LogArray;

// A keyed log tree: headers, samples, events and windows of decoded device logs. Keys are dotted
// paths ("Header.DateTime"). The two kinds, JSON and property tree, differ where their trees
// differ (key order, typing of values, path handling); callers choose the kind per use.
// Views returned by getContainer and getArray point into this tree and never copy; a view
// dangles once its own member is erased. Operations that take another container or array copy
// it, and it must be of the same kind (std::invalid_argument otherwise).
class LogContainer {
public:
    enum ContainerType { JSON = 0, PTREE = 1 };

    virtual ~LogContainer() = default;

    virtual bool hasProperty(const std::string& key) const = 0;
    virtual bool hasContainer(const std::string& key) const = 0;
    virtual std::string getString(const std::string& key) const = 0;
    virtual double getDouble(const std::string& key) const = 0;
    virtual uint32_t getUint(const std::string& key) const = 0;
    virtual int32_t getInt(const std::string& key) const = 0;
    virtual bool getBool(const std::string& key) const = 0;
    virtual std::shared_ptr<LogContainer> getContainer(const std::string& key) = 0;
    virtual std::shared_ptr<LogArray> getArray(const std::string& key) = 0;
    // The index-th member and its key; null when there is none.
    virtual std::shared_ptr<LogContainer> getContainer(size_t index, std::string& name) = 0;
    virtual std::shared_ptr<LogArray> getArray(size_t index, std::string& name) = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void setDouble(const std::string& key, double value) = 0;
    virtual void setUint(const std::string& key, uint32_t value) = 0;
    virtual void setInt(const std::string& key, int32_t value) = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual void setContainer(const std::string& key, LogContainer* source) = 0;
    virtual void setArray(const std::string& key, LogArray* source) = 0;
    virtual void setNull(const std::string& key) = 0;
    void setContainer(const std::string& key, const std::shared_ptr<LogContainer>& source) {
        setContainer(key, source.get());
    }
    void setArray(const std::string& key, const std::shared_ptr<LogArray>& source) {
        setArray(key, source.get());
    }
    virtual void erase(const std::string& key) = 0;
    virtual void clear() = 0;
    virtual size_t size() const = 0;
    virtual bool empty() const = 0;

    ContainerType getContainerType() const { return mType; }

protected:
    explicit LogContainer(ContainerType type) : mType(type) {}

    ContainerType mType;
};

}  // namespace Vellum
