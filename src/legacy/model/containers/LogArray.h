#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Vellum {

class LogContainer;

// An ordered list of a log (samples, events, windows), in the same two kinds as LogContainer.
// The name of an element is its key in the property-tree kind (so that XML gets "Sample"
// elements) and is ignored by the JSON kind. An index that breaks an operation's precondition
// throws std::out_of_range.
class LogArray {
public:
    virtual ~LogArray() = default;

    virtual void push_back(const std::string& value, const std::string& name) = 0;
    virtual void push_back(double value, const std::string& name) = 0;
    virtual void push_back(uint32_t value, const std::string& name) = 0;
    virtual void push_back(int32_t value, const std::string& name) = 0;
    virtual void push_back(bool value, const std::string& name) = 0;
    virtual void push_back(LogContainer* source, const std::string& name) = 0;
    // A text literal would otherwise pick the bool overload.
    void push_back(const char* value, const std::string& name) {
        push_back(std::string(value), name);
    }
    virtual void setValue(size_t index, const std::string& value) = 0;
    virtual void setValue(size_t index, double value) = 0;
    virtual void setValue(size_t index, uint32_t value) = 0;
    virtual void setValue(size_t index, int32_t value) = 0;
    virtual void setValue(size_t index, bool value) = 0;
    virtual void setValue(size_t index, LogContainer* source) = 0;
    void setValue(size_t index, const char* value) { setValue(index, std::string(value)); }
    // Inserts a copy of `source` before the element at `index`.
    virtual void insert(size_t index, LogContainer* source, const std::string& name) = 0;
    virtual void erase(size_t index) = 0;
    virtual std::string getString(size_t index) const = 0;
    virtual double getDouble(size_t index) const = 0;
    virtual uint32_t getUint(size_t index) const = 0;
    virtual int32_t getInt(size_t index) const = 0;
    virtual bool getBool(size_t index) const = 0;
    virtual std::shared_ptr<LogContainer> getContainer(size_t index) = 0;
    // Stable ascending sort by the number at `key` in each element (0 when missing); with a
    // converter the value is read as text and converted by it.
    virtual void sortDouble(const std::string& key,
                            std::function<double(const std::string&)> converter) = 0;
    virtual size_t size() const = 0;
    virtual bool empty() const = 0;
};

}  // namespace Vellum
