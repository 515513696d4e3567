#pragma once

#include <memory>

#include "legacy/model/containers/LogArray.h"
#include "platform/json/Value.h"

namespace Vellum {

// The JSON kind of LogArray; element names are ignored. Elements keep their address while
// others are inserted or erased, so views of elements stay valid.
class LogArrayJsonImpl : public LogArray {
public:
    // A new, owned, empty array.
    LogArrayJsonImpl();
    // Over `array`, which the array object deletes when `owned`. Throws std::runtime_error for
    // a null pointer.
    LogArrayJsonImpl(sjson::Array* array, bool owned);
    ~LogArrayJsonImpl() override;

    LogArrayJsonImpl(const LogArrayJsonImpl&) = delete;
    LogArrayJsonImpl& operator=(const LogArrayJsonImpl&) = delete;

    using LogArray::push_back;
    using LogArray::setValue;

    void push_back(const std::string& value, const std::string& name) override;
    void push_back(double value, const std::string& name) override;
    void push_back(uint32_t value, const std::string& name) override;
    void push_back(int32_t value, const std::string& name) override;
    void push_back(bool value, const std::string& name) override;
    void push_back(LogContainer* source, const std::string& name) override;
    void setValue(size_t index, const std::string& value) override;
    void setValue(size_t index, double value) override;
    void setValue(size_t index, uint32_t value) override;
    void setValue(size_t index, int32_t value) override;
    void setValue(size_t index, bool value) override;
    void setValue(size_t index, LogContainer* source) override;
    // An index equal to the size appends.
    void insert(size_t index, LogContainer* source, const std::string& name) override;
    void erase(size_t index) override;
    std::string getString(size_t index) const override;
    double getDouble(size_t index) const override;
    uint32_t getUint(size_t index) const override;
    int32_t getInt(size_t index) const override;
    bool getBool(size_t index) const override;
    std::shared_ptr<LogContainer> getContainer(size_t index) override;
    // Elements must be objects; `key` names a member. Numbers less than 0.0001 apart keep their
    // order.
    void sortDouble(const std::string& key,
                    std::function<double(const std::string&)> converter) override;
    size_t size() const override;
    bool empty() const override;

    sjson::Array* mpArray;

private:
    sjson::Value& element(size_t index);

    // Set when this object owns the wrapped tree.
    std::unique_ptr<sjson::Array> mOwnedArray;
};

}  // namespace Vellum
