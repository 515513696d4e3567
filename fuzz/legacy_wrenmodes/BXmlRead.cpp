// Custom-mode images from a watch, through the BXml reader and through the whole load of the
// modes. The first byte picks the reader's model ("Wren", "SkyCuff" or another, bits 0-1) and
// UTF-8 flag (bit 2); the rest is the image, read with its exact size so that any read at or
// past the size is a finding. The same image is then loaded, as the drivers do from a
// zero-filled memory buffer, on a Wren, a Moa 1.4.0 and a SkyCuff: no exception may leave the
// load.
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../../tests/legacy/support/FakeNspDevice.h"
#include "core/common/DebugLog.h"
#include "legacy/wrenmodes/BXmlConverter.h"
#include "legacy/wrenmodes/BXmlIdMapping.h"
#include "legacy/wrenmodes/BXmlTagMapping.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace {

// Each with the options of its model's record layout, so that the settings are converted.
std::vector<std::unique_ptr<legacysupport::FakeNspDevice>> makeWatches() {
    std::vector<std::unique_ptr<legacysupport::FakeNspDevice>> watches;
    watches.push_back(std::make_unique<legacysupport::FakeNspDevice>("Wren"));
    watches.back()->setOptionsXml(
        "<options><custommodeconfig><intervaltimer/></custommodeconfig></options>");
    watches.push_back(std::make_unique<legacysupport::FakeNspDevice>("Moa", 1, 4, 0));
    watches.back()->setOptionsXml(
        "<options><custommodeconfig><custommodeid/><usehrlimits/><intervaltimer/>"
        "<autoscrolling/><displaymode/><navigationselection/></custommodeconfig></options>");
    watches.push_back(std::make_unique<legacysupport::FakeNspDevice>("SkyCuff"));
    watches.back()->setOptionsXml(
        "<options><custommodeconfig><autostart/><autopause/></custommodeconfig>"
        "<legacy><no_exercise_display_type/></legacy></options>");
    return watches;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The load logs each image that it refuses; the lines would only slow the runs.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    static const char* const kModels[] = {"Wren", "SkyCuff", "Moa", "Kestrel"};
    // Read only after construction: built once to keep the runs fast.
    static const Parley::Wren::BXmlTagMapping tags;
    static const Parley::Wren::BXmlIdMapping ids;
    static const auto watches = makeWatches();
    const Parley::Wren::BXmlConverter converter{(data[0] & 4) != 0, kModels[data[0] & 3], &tags,
                                                &ids};
    const std::vector<std::uint8_t> image(data + 1, data + size);
    boost::property_tree::ptree tree;
    const auto length = static_cast<std::uint32_t>(image.size());
    const std::uint32_t consumed = converter.convertBinaryToTree(image.data(), tree, length);
    if (consumed > length) std::abort();

    std::vector<std::uint8_t> memory(Parley::Wren::kCustomModeImageSize, 0);
    std::copy_n(image.begin(), std::min<std::size_t>(image.size(), memory.size()), memory.begin());
    for (const auto& watch : watches) {
        Parley::Wren::WrenCustomModeConverter load(watch.get(), "");
        boost::property_tree::ptree modes;
        load.convertDeviceToTree(memory.data(), modes);
    }
    return 0;
}
