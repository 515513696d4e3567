#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <memory>

#include "legacy/model/containers/LogContainer.h"

namespace Vellum {

// The property-tree kind: every value is the text of a node (numbers in the classic locale,
// doubles with 17 significant digits, booleans "true" and "false"); children keep their
// insertion order. Missing paths and texts that do not convert throw the property tree's own
// errors. `erase` removes the direct children whose key is the whole key text.
class LogContainerPtreeImpl : public LogContainer {
public:
    // A new, owned, empty tree.
    LogContainerPtreeImpl();
    // Over `tree`, which the container deletes when `owned`. Throws std::runtime_error for a
    // null pointer.
    explicit LogContainerPtreeImpl(boost::property_tree::ptree* tree, bool owned = false);
    ~LogContainerPtreeImpl() override;

    LogContainerPtreeImpl(const LogContainerPtreeImpl&) = delete;
    LogContainerPtreeImpl& operator=(const LogContainerPtreeImpl&) = delete;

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

    // The wrapped tree; other code reads and writes it whole through this.
    boost::property_tree::ptree* mpTree;

private:
    void putNode(const std::string& key, boost::property_tree::ptree node);

    // Set when this object owns the wrapped tree.
    std::unique_ptr<boost::property_tree::ptree> mOwnedTree;
};

}  // namespace Vellum
