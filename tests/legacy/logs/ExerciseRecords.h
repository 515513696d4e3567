#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

inline void putLE(Bytes& out, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline void putAt(Bytes& out, size_t offset, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i)
        out.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void putFloat(Bytes& out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    putLE(out, bits, 4);
}

inline void putDouble(Bytes& out, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, 8);
    putLE(out, bits, 8);
}

struct Descriptor {
    std::uint16_t id, offset, size;
};

// Block 0: count and (id, offset, size) entries.
inline Bytes descriptorBlock(std::initializer_list<Descriptor> entries) {
    Bytes out{0};
    putLE(out, entries.size(), 2);
    for (const Descriptor& d : entries) {
        putLE(out, d.id, 2);
        putLE(out, d.offset, 2);
        putLE(out, d.size, 2);
    }
    return out;
}

// Block 2: the fields as laid out by the descriptors.
inline Bytes periodicBlock(const Bytes& fields) {
    Bytes out{2};
    out.insert(out.end(), fields.begin(), fields.end());
    return out;
}

// Block 3: time in milliseconds after the latest periodic sample, the data id, the data.
inline Bytes episodicBlock(std::uint32_t timeMs, std::uint8_t id, const Bytes& data) {
    Bytes out{3};
    putLE(out, timeMs, 4);
    out.push_back(id);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline Bytes headerBlock(const Bytes& header) {
    Bytes out{1};
    out.insert(out.end(), header.begin(), header.end());
    return out;
}

// A `sample` element of a log definition; `value` children as dotted key/value pairs.
inline boost::property_tree::ptree sampleDefinition(
    unsigned id, const std::string& name, const std::string& type,
    std::initializer_list<std::pair<const char*, std::string>> value = {}) {
    boost::property_tree::ptree sample;
    sample.put("id", id);
    sample.put("name", name);
    sample.put("type", type);
    boost::property_tree::ptree valueTree;
    for (const auto& entry : value) valueTree.put(entry.first, entry.second);
    sample.add_child("value", valueTree);
    return sample;
}

}  // namespace testsupport
