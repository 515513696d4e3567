/*
 * Keeps an ordered log list as the children of one Boost property-tree node, with values stored as
 * text. Pushed values go through add, which decides how the name is used; reads and in-place
 * writes go through element and convert to or from text. mpTree may be owned or belong to a larger
 * tree that has to outlive this object, and changes show there directly. Reaching index n takes n
 * steps along the child list, so a loop over all indexes costs quadratic time.
 */
#include "legacy/model/containers/LogArrayPtreeImpl.h"

#include <boost/property_tree/ptree.hpp>
#include <iterator>
#include <stdexcept>
#include <unordered_map>

#include "legacy/model/containers/LogContainerPtreeImpl.h"

namespace Vellum {

using boost::property_tree::ptree;

namespace {

const ptree& sourceTree(LogContainer* source) {
    auto tree = dynamic_cast<LogContainerPtreeImpl*>(source);
    if (!tree) throw std::invalid_argument("source is not a property-tree log container");
    return *tree->mpTree;
}

template <typename T>
ptree nodeWith(const T& value) {
    ptree node;
    // put_value writes the value through Boost's stream translator, so true is stored as the text
    // "true".
    node.put_value(value);
    return node;
}

}  // namespace

LogArrayPtreeImpl::LogArrayPtreeImpl() : mpTree(nullptr), mOwnedTree(std::make_unique<ptree>()) {
    mpTree = mOwnedTree.get();
}

LogArrayPtreeImpl::LogArrayPtreeImpl(ptree* tree, bool owned) : mpTree(tree) {
    if (!tree) throw std::runtime_error("Cannot initialize LogArrayPtreeImpl with null ptree.");
    if (owned) mOwnedTree.reset(tree);
}

// Defined here because the header only forward-declares ptree, and deleting mOwnedTree needs the
// complete type.
LogArrayPtreeImpl::~LogArrayPtreeImpl() = default;

ptree& LogArrayPtreeImpl::element(size_t index) const {
    if (index >= mpTree->size()) throw std::out_of_range("array index out of range");
    // Gives the child's node without its key, so writes through it leave the element's name as it
    // was.
    return std::next(mpTree->begin(), static_cast<std::ptrdiff_t>(index))->second;
}

// A name is read as a path: "Sample" appends a direct child, while "A.B" puts the node below child
// A, creating A if it is absent. When A already exists, size() does not grow.
void LogArrayPtreeImpl::add(const std::string& name, ptree node) {
    // The tree's own add refuses an empty path, so an unnamed element is appended directly.
    if (name.empty())
        mpTree->push_back(ptree::value_type(name, std::move(node)));
    else
        mpTree->add_child(name, std::move(node));
}

void LogArrayPtreeImpl::push_back(const std::string& value, const std::string& name) {
    add(name, nodeWith(value));
}

void LogArrayPtreeImpl::push_back(double value, const std::string& name) {
    add(name, nodeWith(value));
}

void LogArrayPtreeImpl::push_back(uint32_t value, const std::string& name) {
    add(name, nodeWith(value));
}

void LogArrayPtreeImpl::push_back(int32_t value, const std::string& name) {
    add(name, nodeWith(value));
}

void LogArrayPtreeImpl::push_back(bool value, const std::string& name) {
    add(name, nodeWith(value));
}

void LogArrayPtreeImpl::push_back(LogContainer* source, const std::string& name) {
    // The by-value parameter of add takes the copy before anything is appended, so the source may
    // lie inside this array.
    add(name, sourceTree(source));
}

void LogArrayPtreeImpl::setValue(size_t index, const std::string& value) {
    // put_value replaces the node's own text; children the element already has stay.
    element(index).put_value(value);
}

void LogArrayPtreeImpl::setValue(size_t index, double value) { element(index).put_value(value); }

void LogArrayPtreeImpl::setValue(size_t index, uint32_t value) { element(index).put_value(value); }

void LogArrayPtreeImpl::setValue(size_t index, int32_t value) { element(index).put_value(value); }

void LogArrayPtreeImpl::setValue(size_t index, bool value) { element(index).put_value(value); }

void LogArrayPtreeImpl::setValue(size_t index, LogContainer* source) {
    ptree copy = sourceTree(source);  // the source may be this very element
    element(index) = std::move(copy);
}

void LogArrayPtreeImpl::insert(size_t index, LogContainer* source, const std::string& name) {
    if (index >= mpTree->size()) return;
    ptree copy = sourceTree(source);
    // The name becomes the key as it stands, without the path splitting done in add, so "A.B"
    // stays one key.
    mpTree->insert(std::next(mpTree->begin(), static_cast<std::ptrdiff_t>(index)),
                   ptree::value_type(name, std::move(copy)));
}

void LogArrayPtreeImpl::erase(size_t index) {
    if (index >= mpTree->size()) throw std::out_of_range("array index out of range");
    mpTree->erase(std::next(mpTree->begin(), static_cast<std::ptrdiff_t>(index)));
}

std::string LogArrayPtreeImpl::getString(size_t index) const {
    return element(index).get_value<std::string>();
}

double LogArrayPtreeImpl::getDouble(size_t index) const {
    // get_value throws ptree_bad_data when the text does not convert, whereas sortDouble without a
    // converter counts such text as 0.
    return element(index).get_value<double>();
}

uint32_t LogArrayPtreeImpl::getUint(size_t index) const {
    return element(index).get_value<uint32_t>();
}

int32_t LogArrayPtreeImpl::getInt(size_t index) const {
    return element(index).get_value<int32_t>();
}

bool LogArrayPtreeImpl::getBool(size_t index) const { return element(index).get_value<bool>(); }

std::shared_ptr<LogContainer> LogArrayPtreeImpl::getContainer(size_t index) {
    return std::make_shared<LogContainerPtreeImpl>(&element(index), false);
}

void LogArrayPtreeImpl::sortDouble(const std::string& key,
                                   std::function<double(const std::string&)> converter) {
    // Every element's number is taken before anything moves, so a throwing converter leaves the
    // order as it was.
    std::unordered_map<const ptree*, double> numbers;
    for (const auto& child : *mpTree) {
        double number = 0;
        if (auto node = child.second.get_child_optional(key))
            number = converter ? converter(node->data())
                               : node->get_value_optional<double>().value_or(0.0);
        numbers[&child.second] = number;
    }
    // The children's list sort is stable.
    mpTree->sort([&](const ptree::value_type& a, const ptree::value_type& b) {
        // Sorting the list relinks its nodes without moving them, so the addresses recorded above
        // still identify the elements.
        return numbers.at(&a.second) < numbers.at(&b.second);
    });
}

size_t LogArrayPtreeImpl::size() const { return mpTree->size(); }

bool LogArrayPtreeImpl::empty() const { return mpTree->empty(); }

}  // namespace Vellum
