#pragma once

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestDiveModel.h"
#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"
#include "platform/json/JsonText.h"
#include "sim/legacy/DiveImageBuilder.h"

namespace divetest {

using legacysim::Bytes;
using legacysim::DiveImageBuilder;
using Vellum::LogArray;
using Vellum::LogContainer;

constexpr LogContainer::ContainerType kKinds[] = {LogContainer::JSON, LogContainer::PTREE};

inline const char* kindName(LogContainer::ContainerType type) {
    return type == LogContainer::JSON ? "JSON" : "property tree";
}

// The image goes in as a dump, so the device is never asked.
inline std::shared_ptr<LogArray> decode(TestDiveModel& model, const Bytes& image,
                                        LogContainer::ContainerType type) {
    if (model.setExtFlash(image.data(), static_cast<std::uint32_t>(image.size())) != 0 ||
        model.loadEeprom() != 0)
        return nullptr;
    return model.ParseLogs(type);
}

inline std::shared_ptr<LogArray> decode(const Bytes& image, LogContainer::ContainerType type) {
    TestDiveModel model;
    return decode(model, image, type);
}

// A header with a depth record (2 bytes, centimetres) and the minute naming the log.
inline Bytes header(std::uint8_t minute,
                    Bytes records = DiveImageBuilder::record('d', 1, 1, 6, false),
                    std::uint8_t state = 0) {
    DiveImageBuilder::TestHeader h;
    h.recordCount = static_cast<std::uint8_t>(records.size() / 3);
    h.records = std::move(records);
    h.minute = minute;
    h.state = state;
    return DiveImageBuilder::testHeader(h);
}

// A short dive: header, then `count` depth samples.
inline Bytes dive(std::uint8_t minute, std::uint16_t count = 3) {
    Bytes values;
    for (std::uint16_t k = 0; k < count; ++k) {
        values.push_back(static_cast<std::uint8_t>(100 * k));
        values.push_back(static_cast<std::uint8_t>(100 * k >> 8));
    }
    return DiveImageBuilder::concat({header(minute), DiveImageBuilder::samples(0, count, values)});
}

// Compact text of a container of either kind.
inline std::string text(const std::shared_ptr<LogContainer>& container) {
    if (container->getContainerType() == LogContainer::JSON)
        return sjson::write(*static_cast<Vellum::LogContainerJsonImpl&>(*container).mpValue);
    std::ostringstream out;
    boost::property_tree::write_json(
        out, *static_cast<Vellum::LogContainerPtreeImpl&>(*container).mpTree, false);
    std::string s = out.str();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The minutes that name the logs of a walk, in the order decoded.
inline std::vector<int> minutes(const std::shared_ptr<LogArray>& logs) {
    std::vector<int> out;
    for (std::size_t i = 0; logs && i < logs->size(); ++i) {
        const std::string time = logs->getContainer(i)->getString("header.DateTime");
        out.push_back(std::stoi(time.substr(14, 2)));
    }
    return out;
}

}  // namespace divetest
