/*
 * Implements the log container on a Boost property tree: a dotted key is a path that the tree
 * splits, and the typed getters and setters are text conversions done by the tree. A container
 * works through a raw pointer, either to a tree it owns or to a node inside another one. Nested
 * containers and arrays are handed out as such views, so a write through a view changes the
 * parent, which must outlive the view. Whole subtrees are written through putNode from a copy of
 * the source.
 */
#include "legacy/model/containers/LogContainerPtreeImpl.h"

#include <boost/property_tree/ptree.hpp>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "legacy/model/containers/LogArrayPtreeImpl.h"

namespace Vellum {

using boost::property_tree::ptree;

namespace {

// The cast gives null for a null source as well as for one of another kind, so both end in the
// same std::invalid_argument.
const ptree& sourceTree(LogContainer* source) {
    auto tree = dynamic_cast<LogContainerPtreeImpl*>(source);
    if (!tree) throw std::invalid_argument("source is not a property-tree log container");
    return *tree->mpTree;
}

const ptree& sourceTree(LogArray* source) {
    auto tree = dynamic_cast<LogArrayPtreeImpl*>(source);
    if (!tree) throw std::invalid_argument("source is not a property-tree log array");
    return *tree->mpTree;
}

}  // namespace

LogContainerPtreeImpl::LogContainerPtreeImpl()
    : LogContainer(PTREE), mpTree(nullptr), mOwnedTree(std::make_unique<ptree>()) {
    // mpTree is declared before mOwnedTree and is therefore initialised first, so the pointer is
    // taken here, once the owner holds the tree.
    mpTree = mOwnedTree.get();
}

LogContainerPtreeImpl::LogContainerPtreeImpl(ptree* tree, bool owned)
    : LogContainer(PTREE), mpTree(tree) {
    if (!tree) throw std::runtime_error("Cannot initialize LogContainerPtreeImpl with null ptree.");
    // Without ownership mOwnedTree stays empty, and the destructor leaves the tree to its holder.
    if (owned) mOwnedTree.reset(tree);
}

LogContainerPtreeImpl::~LogContainerPtreeImpl() = default;

// An empty key names the container's own node, so the answer for it is true.
bool LogContainerPtreeImpl::hasProperty(const std::string& key) const {
    return static_cast<bool>(mpTree->get_child_optional(key));
}

// Any node can be viewed as a container, a plain text included, so it is enough that the node
// exists.
bool LogContainerPtreeImpl::hasContainer(const std::string& key) const { return hasProperty(key); }

std::string LogContainerPtreeImpl::getString(const std::string& key) const {
    return mpTree->get<std::string>(key);
}

double LogContainerPtreeImpl::getDouble(const std::string& key) const {
    try {
        return mpTree->get<double>(key);
    } catch (const boost::property_tree::ptree_bad_data&) {
        // The stream writes what it cannot read back: NaN and the infinities.
        const std::string text = mpTree->get<std::string>(key);
        // Only these exact spellings are accepted; any other text rethrows the conversion error. A
        // missing path throws ptree_bad_path, which this handler does not catch.
        if (text == "nan" || text == "-nan") return std::numeric_limits<double>::quiet_NaN();
        if (text == "inf") return std::numeric_limits<double>::infinity();
        if (text == "-inf") return -std::numeric_limits<double>::infinity();
        throw;
    }
}

uint32_t LogContainerPtreeImpl::getUint(const std::string& key) const {
    return mpTree->get<uint32_t>(key);
}

int32_t LogContainerPtreeImpl::getInt(const std::string& key) const {
    return mpTree->get<int32_t>(key);
}

bool LogContainerPtreeImpl::getBool(const std::string& key) const { return mpTree->get<bool>(key); }

std::shared_ptr<LogContainer> LogContainerPtreeImpl::getContainer(const std::string& key) {
    // The view points at the node inside this tree and must not be used after that node is erased.
    return std::make_shared<LogContainerPtreeImpl>(&mpTree->get_child(key), false);
}

std::shared_ptr<LogArray> LogContainerPtreeImpl::getArray(const std::string& key) {
    return std::make_shared<LogArrayPtreeImpl>(&mpTree->get_child(key), false);
}

std::shared_ptr<LogContainer> LogContainerPtreeImpl::getContainer(size_t index, std::string& name) {
    // Past the end the result is null and name keeps its old text, so a caller can count up until
    // null comes back.
    if (index >= mpTree->size()) return nullptr;
    // Children have no random access, so this walks index steps from the first one.
    auto it = std::next(mpTree->begin(), static_cast<std::ptrdiff_t>(index));
    name = it->first;
    return std::make_shared<LogContainerPtreeImpl>(&it->second, false);
}

std::shared_ptr<LogArray> LogContainerPtreeImpl::getArray(size_t index, std::string& name) {
    if (index >= mpTree->size()) return nullptr;
    auto it = std::next(mpTree->begin(), static_cast<std::ptrdiff_t>(index));
    name = it->first;
    return std::make_shared<LogArrayPtreeImpl>(&it->second, false);
}

void LogContainerPtreeImpl::setString(const std::string& key, const std::string& value) {
    mpTree->put(key, value);
}

void LogContainerPtreeImpl::setDouble(const std::string& key, double value) {
    mpTree->put(key, value);
}

void LogContainerPtreeImpl::setUint(const std::string& key, uint32_t value) {
    mpTree->put(key, value);
}

void LogContainerPtreeImpl::setInt(const std::string& key, int32_t value) {
    mpTree->put(key, value);
}

void LogContainerPtreeImpl::setBool(const std::string& key, bool value) { mpTree->put(key, value); }

// put_child replaces the node at the path or adds it, creating missing parents: "a.b" on an empty
// tree gives a child "a" that holds a child "b".
void LogContainerPtreeImpl::putNode(const std::string& key, ptree node) {
    // The empty path is the container's own node, which the tree's put_child cannot replace.
    if (key.empty())
        *mpTree = std::move(node);
    else
        mpTree->put_child(key, std::move(node));
}

// The copy is taken before anything changes, because the source may hold the target.
void LogContainerPtreeImpl::setContainer(const std::string& key, LogContainer* source) {
    putNode(key, sourceTree(source));
}

void LogContainerPtreeImpl::setArray(const std::string& key, LogArray* source) {
    putNode(key, sourceTree(source));
}

void LogContainerPtreeImpl::setNull(const std::string& key) { putNode(key, ptree()); }

void LogContainerPtreeImpl::erase(const std::string& key) { mpTree->erase(key); }

// Drops the node's own text along with its children.
void LogContainerPtreeImpl::clear() { mpTree->clear(); }

size_t LogContainerPtreeImpl::size() const { return mpTree->size(); }

// Only children count: a node that holds nothing but text is empty and has size 0.
bool LogContainerPtreeImpl::empty() const { return mpTree->empty(); }

}  // namespace Vellum
