#pragma once

// KBEM settings files as a watch keeps them: a descriptor file of the old firmware and one of
// the new, which lays the same settings out otherwise (other chunk ids, other widths, one
// setting more), and the bytes of a settings file under either, made with the codec.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "kbem/KbemTestUtil.h"
#include "kbem/KflParser.h"

namespace settingsfixture {

// The settings a file holds, as JSON text.
inline std::string settings(int volume, int brightness) {
    return R"({"Settings":{"Volume":)" + std::to_string(volume) + R"(,"Brightness":)" +
           std::to_string(brightness) + "}}";
}

inline std::vector<std::uint8_t> oldDescriptor() {
    MessageBuilder m("0113");
    m.descriptor(1, {"<PTH>Settings.Volume", "<FRM>uint8"})
        .descriptor(2, {"<PTH>Settings.Brightness", "<FRM>uint8"});
    return m.bytes();
}

inline std::vector<std::uint8_t> newDescriptor() {
    MessageBuilder m("0113");
    m.descriptor(7, {"<PTH>Settings.Brightness", "<FRM>uint16"})
        .descriptor(8, {"<PTH>Settings.Contrast", "<FRM>uint8"})
        .descriptor(9, {"<PTH>Settings.Volume", "<FRM>uint16"});
    return m.bytes();
}

// A descriptor that names none of the settings: what is encoded with it holds no data.
inline std::vector<std::uint8_t> unrelatedDescriptor() {
    MessageBuilder m("0113");
    m.descriptor(3, {"<PTH>Other.Thing", "<FRM>uint8"});
    return m.bytes();
}

// The JSON text encoded with the descriptor.
inline std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& descriptor,
                                        const std::string& json) {
    BKFL::KflParser codec;
    codec.decode(descriptor.data(), descriptor.size());
    const std::size_t size = codec.encodeJson(json, 0);
    EXPECT_GT(size, 8u) << json;
    return std::vector<std::uint8_t>(codec.data().begin(),
                                     codec.data().begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace settingsfixture
