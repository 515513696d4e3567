/*
 * Stores an ordered log list in an sjson array and reads, changes and sorts it by index. Calls
 * work straight on mpArray, which is either owned through mOwnedArray or borrowed from a larger
 * tree, so a change made here shows in that tree at once. Containers passed in are checked for the
 * JSON kind and copied, while getContainer hands out a non-owning view of the element itself. A
 * borrowed array has to outlive this object.
 */
#include "legacy/model/containers/LogArrayJsonImpl.h"

#include <stdexcept>
#include <unordered_map>

#include "legacy/model/containers/LogContainerJsonImpl.h"

namespace Vellum {

namespace {

// The cast also yields null for a null source, so that is reported as the same
// std::invalid_argument. The result refers into the source's own tree and has to be copied before
// that tree changes.
const sjson::Value& sourceValue(LogContainer* source) {
    auto json = dynamic_cast<LogContainerJsonImpl*>(source);
    if (!json) throw std::invalid_argument("source is not a JSON log container");
    return *json->mpValue;
}

}  // namespace

LogArrayJsonImpl::LogArrayJsonImpl()
    : mpArray(nullptr), mOwnedArray(std::make_unique<sjson::Array>()) {
    // mpArray is declared before mOwnedArray and so is initialised first; it can be pointed at the
    // new array only here.
    mpArray = mOwnedArray.get();
}

LogArrayJsonImpl::LogArrayJsonImpl(sjson::Array* array, bool owned) : mpArray(array) {
    if (!array) throw std::runtime_error("Cannot initialize LogArrayJsonImpl with null array.");
    if (owned) mOwnedArray.reset(array);
}

LogArrayJsonImpl::~LogArrayJsonImpl() = default;

sjson::Value& LogArrayJsonImpl::element(size_t index) { return mpArray->at(index); }

void LogArrayJsonImpl::push_back(const std::string& value, const std::string&) {
    mpArray->emplace_back(value);
}

void LogArrayJsonImpl::push_back(double value, const std::string&) { mpArray->emplace_back(value); }

void LogArrayJsonImpl::push_back(uint32_t value, const std::string&) {
    // Widened to the unsigned 64-bit type that getUint reads back; signed values go in as int64_t
    // for getInt.
    mpArray->emplace_back(uint64_t{value});
}

void LogArrayJsonImpl::push_back(int32_t value, const std::string&) {
    mpArray->emplace_back(int64_t{value});
}

void LogArrayJsonImpl::push_back(bool value, const std::string&) { mpArray->emplace_back(value); }

void LogArrayJsonImpl::push_back(LogContainer* source, const std::string&) {
    mpArray->push_back(sourceValue(source));
}

// Assignment replaces the element in place, whatever type it held, so existing views of the
// element see the new value.
void LogArrayJsonImpl::setValue(size_t index, const std::string& value) { element(index) = value; }

void LogArrayJsonImpl::setValue(size_t index, double value) { element(index) = value; }

void LogArrayJsonImpl::setValue(size_t index, uint32_t value) { element(index) = uint64_t{value}; }

void LogArrayJsonImpl::setValue(size_t index, int32_t value) { element(index) = int64_t{value}; }

void LogArrayJsonImpl::setValue(size_t index, bool value) { element(index) = value; }

void LogArrayJsonImpl::setValue(size_t index, LogContainer* source) {
    sjson::Value copy = sourceValue(source);  // the source may be this very element
    element(index) = std::move(copy);
}

void LogArrayJsonImpl::insert(size_t index, LogContainer* source, const std::string&) {
    if (index > mpArray->size()) throw std::out_of_range("array index out of range");
    sjson::Value copy = sourceValue(source);
    mpArray->insert(mpArray->begin() + static_cast<std::ptrdiff_t>(index), std::move(copy));
}

void LogArrayJsonImpl::erase(size_t index) {
    if (index >= mpArray->size()) throw std::out_of_range("array index out of range");
    mpArray->erase(mpArray->begin() + static_cast<std::ptrdiff_t>(index));
}

std::string LogArrayJsonImpl::getString(size_t index) const { return mpArray->at(index).getStr(); }

double LogArrayJsonImpl::getDouble(size_t index) const { return mpArray->at(index).getReal(); }

uint32_t LogArrayJsonImpl::getUint(size_t index) const {
    // The cast keeps the low 32 bits: a stored 4294967297 is returned as 1.
    return static_cast<uint32_t>(mpArray->at(index).getUInt64());
}

int32_t LogArrayJsonImpl::getInt(size_t index) const {
    return static_cast<int32_t>(mpArray->at(index).getInt64());
}

bool LogArrayJsonImpl::getBool(size_t index) const { return mpArray->at(index).getBool(); }

std::shared_ptr<LogContainer> LogArrayJsonImpl::getContainer(size_t index) {
    // The view's constructor turns a null element into an empty object, so this call can change
    // the array.
    return std::make_shared<LogContainerJsonImpl>(&element(index), false);
}

void LogArrayJsonImpl::sortDouble(const std::string& key,
                                  std::function<double(const std::string&)> converter) {
    // Every element's number is taken before anything moves, so an element of the wrong type or
    // a throwing converter leaves the order as it was.
    std::unordered_map<const sjson::Value*, double> numbers;
    for (const sjson::Value& item : *mpArray) {
        const sjson::Object& members = item.getObject();
        // The key is matched as one member name; dots in it are not split into a path.
        auto it = members.find(key);
        double number = 0;
        if (it != members.end())
            number = converter ? converter(it->second.getStr()) : it->second.getReal();
        // Keyed by address, so the comparator depends on stableSort passing it the elements in
        // place; at() throws for an address that was not recorded.
        numbers[&item] = number;
    }
    mpArray->stableSort([&](const sjson::Value& a, const sjson::Value& b) {
        return numbers.at(&a) - numbers.at(&b) < -0.0001;
    });
}

size_t LogArrayJsonImpl::size() const { return mpArray->size(); }

bool LogArrayJsonImpl::empty() const { return mpArray->empty(); }

}  // namespace Vellum
