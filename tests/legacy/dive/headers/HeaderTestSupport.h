/*
 * Builds log images for header tests and brings the decoded containers into a form that can be
 * compared. Log bodies go to decodeLogs, which packs them into an image, loads it into the model
 * and parses it. flat then walks a JSON or tree container and fills one sorted map from path to
 * text. The two flatten overloads must agree on keys and on number texts, because one expectation
 * serves both kinds.
 */
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "TestQmModels.h"
#include "legacy/dive/base/DiveLog.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "platform/json/Value.h"
#include "sim/legacy/DiveHeaderBuilder.h"
#include "sim/legacy/DiveImageBuilder.h"

namespace divetest {

using legacysim::Bytes;
using legacysim::DiveHeaderBuilder;
using legacysim::DiveImageBuilder;
using Vellum::LogArray;
using Vellum::LogContainer;

// A container of either kind as "path=value" lines, so that both kinds compare with one
// expectation: array elements and events are numbered, numbers are printed alike (the tree
// kind holds them as text), an empty container or text is "{}" (the tree kind cannot tell them
// apart).
using Flat = std::map<std::string, std::string>;

// Twelve significant digits hide rounding noise: 400 / 300.0 prints as 1.33333333333.
inline std::string number(double value) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.12g", value);
    return buf;
}

inline std::string leaf(const std::string& text) {
    if (text.empty()) return "{}";
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Only text that strtod reads to its end counts as a number: "20.0" becomes "20", while
    // "2015-06-01T10:20:30" stops at the first hyphen and stays text.
    return *end == '\0' ? number(value) : text;
}

inline void flatten(const sjson::Value& value, const std::string& path, Flat& out) {
    const std::string prefix = path.empty() ? "" : path + ".";
    switch (value.type()) {
        case sjson::Value::Type::Object:
            // The loop adds nothing for an empty object, so it gets its entry here. An empty array
            // leaves no entry.
            if (value.getObject().empty()) out[path] = "{}";
            for (const auto& member : value.getObject())
                flatten(member.second, prefix + member.first, out);
            break;
        case sjson::Value::Type::Array: {
            int i = 0;
            for (const auto& element : value.getArray())
                flatten(element, prefix + std::to_string(i++), out);
            break;
        }
        case sjson::Value::Type::String:
            out[path] = leaf(value.getStr());
            break;
        case sjson::Value::Type::Bool:
            out[path] = value.getBool() ? "true" : "false";
            break;
        case sjson::Value::Type::Null:
            out[path] = "null";
            break;
        default:
            out[path] = number(value.getReal());
    }
}

inline void flatten(const boost::property_tree::ptree& tree, const std::string& path, Flat& out) {
    if (tree.empty()) {
        out[path] = leaf(tree.data());
        return;
    }
    const std::string prefix = path.empty() ? "" : path + ".";
    // In the tree an event is a child named after its kind, so events are recognised by the path
    // of their parent. The size test keeps size() - 7 from wrapping below zero; 7 is the length of
    // ".Events".
    const bool events =
        path == "Events" || (path.size() > 7 && path.compare(path.size() - 7, 7, ".Events") == 0);
    // Counts each repeated name by itself: two Gas children become 0 and 1, the numbers a JSON
    // array gives them.
    std::map<std::string, int> counts;
    int i = 0;
    for (const auto& child : tree) {
        const std::string& name = child.first;
        std::string key = name;
        // Index plus name matches a JSON array element with one named member, as in
        // Events.0.GasSwitch.
        if (events)
            key = std::to_string(i) + "." + name;
        else if (name == "Gas" || name == "Pressure" || name == "Sample")
            key = std::to_string(counts[name]++);
        ++i;
        flatten(child.second, prefix + key, out);
    }
}

inline Flat flat(const std::shared_ptr<LogContainer>& container) {
    Flat out;
    if (container->getContainerType() == LogContainer::JSON)
        flatten(*static_cast<Vellum::LogContainerJsonImpl&>(*container).mpValue, "", out);
    else
        flatten(*static_cast<Vellum::LogContainerPtreeImpl&>(*container).mpTree, "", out);
    return out;
}

// Removes `path` and everything under it.
inline void erase(Flat& flat, const std::string& path) {
    for (auto it = flat.begin(); it != flat.end();) {
        // The added dot keeps a removal of Diving.Gases.1 from also taking Diving.Gases.10.
        if (it->first == path || it->first.compare(0, path.size() + 1, path + ".") == 0)
            it = flat.erase(it);
        else
            ++it;
    }
}

// The logs of an image with these log bodies, decoded by `model`.
inline std::shared_ptr<LogArray> decodeLogs(DiveAbs& model, const std::vector<Bytes>& bodies,
                                            LogContainer::ContainerType type) {
    // The result is null if the model refuses the dump, so a test has to check the pointer before
    // using it.
    DiveImageBuilder builder;
    for (const Bytes& body : bodies) builder.addLog(body);
    const Bytes image = builder.image();
    if (model.setExtFlash(image.data(), static_cast<std::uint32_t>(image.size())) != 0 ||
        model.loadEeprom() != 0)
        return nullptr;
    return model.ParseLogs(type);
}

// A log body: the header, then `count` depth samples.
inline Bytes diveBody(const Bytes& header, std::uint16_t count = 2) {
    Bytes values;
    for (std::uint16_t k = 0; k < count; ++k) {
        // Low byte first: sample 3 is 300, stored as 0x2C, 0x01.
        values.push_back(static_cast<std::uint8_t>(100 * k));
        values.push_back(static_cast<std::uint8_t>(100 * k >> 8));
    }
    return DiveImageBuilder::concat({header, DiveImageBuilder::samples(0, count, values)});
}

}  // namespace divetest
