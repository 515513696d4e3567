#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <memory>

#include "legacy/model/containers/LogArray.h"

namespace Vellum {

// The property-tree kind of LogArray: the children of one node, keyed by the names given to
// push_back and insert. Indexed access walks the children from the first.
class LogArrayPtreeImpl : public LogArray {
public:
    // A new, owned, empty tree.
    LogArrayPtreeImpl();
    // Over the children of `tree`, which the array object deletes when `owned`. Throws
    // std::runtime_error for a null pointer.
    LogArrayPtreeImpl(boost::property_tree::ptree* tree, bool owned);
    ~LogArrayPtreeImpl() override;

    LogArrayPtreeImpl(const LogArrayPtreeImpl&) = delete;
    LogArrayPtreeImpl& operator=(const LogArrayPtreeImpl&) = delete;

    using LogArray::push_back;
    using LogArray::setValue;

    // A dotted name adds the element below intermediate nodes.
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
    // Does nothing at or past the end.
    void insert(size_t index, LogContainer* source, const std::string& name) override;
    void erase(size_t index) override;
    std::string getString(size_t index) const override;
    double getDouble(size_t index) const override;
    uint32_t getUint(size_t index) const override;
    int32_t getInt(size_t index) const override;
    bool getBool(size_t index) const override;
    std::shared_ptr<LogContainer> getContainer(size_t index) override;
    // `key` is a path below each element; a text that does not convert counts as 0.
    void sortDouble(const std::string& key,
                    std::function<double(const std::string&)> converter) override;
    size_t size() const override;
    bool empty() const override;

    boost::property_tree::ptree* mpTree;

private:
    boost::property_tree::ptree& element(size_t index) const;
    void add(const std::string& name, boost::property_tree::ptree node);

    // Set when this object owns the wrapped tree.
    std::unique_ptr<boost::property_tree::ptree> mOwnedTree;
};

}  // namespace Vellum
