// The SkyCuff's JSON settings PUT over the custom-mode store's bytes: byte 0 picks the value
// changed (bits 0-2 its key, bit 3 a negative number, bit 4 one past 16 bits), bytes 1 and 2
// give it, the rest is the store as the accessory answers it (read whole: zero-filled or cut to
// the read's length). For any store the reader takes: the view read and given back changes
// nothing; the view with the one value changed is refused with the store as it was, or changes
// one record: at most 2 bytes, inside the first mode's settings element past its name (that
// the store then reads as the view with the value saved, and as read elsewhere, the patch
// checks itself).
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../tests/legacy/wren/DrawnCuffStores.h"
#include "core/common/DebugLog.h"
#include "legacy/wren/SkyCuffModeValues.h"
#include "legacy/wrenmodes/WrenCustomModeConverter.h"

namespace {

using boost::property_tree::ptree;
using Bytes = std::vector<std::uint8_t>;

using SkyCuffModeValues::kFirstMode;

bool modesOf(NspEndDevice* device, const Bytes& store, ptree& modes) {
    Parley::Wren::WrenCustomModeConverter converter(device, "");
    return converter.convertDeviceToTree(store.data(), modes);
}

// What the view shows once the JSON's save rule put `given` into its 16-bit record.
sjson::Value saved(const std::string& key, std::int64_t given) {
    if (key == "AutoLap") return sjson::Value(static_cast<int>(std::max<std::int64_t>(given, 0)));
    if (key == "AutoPause") return sjson::Value(static_cast<int>(given & 0xFF));
    return sjson::Value(static_cast<int>(given & 0xFFFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    // The converter logs each store it refuses; the lines would only slow the runs.
    static const bool quiet = (Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1), true);
    (void)quiet;
    static const auto cuff = drawncuff::fakeCuff();

    Bytes store(data + 3,
                data + std::min<std::size_t>(size, 3 + Parley::Wren::kCustomModeImageSize));
    store.resize(Parley::Wren::kCustomModeImageSize, 0);
    ptree modes;
    if (!modesOf(cuff.get(), store, modes) || !modes.get_child_optional(kFirstMode)) return 0;
    const ptree& first = modes.get_child(kFirstMode);
    sjson::Object view;
    SkyCuffModeValues::show(first, view);

    // The view given back.
    if (!SkyCuffModeValues::changes(first, view).empty()) std::abort();

    // One value changed.
    const std::string key = SkyCuffModeValues::kKeys[(data[0] & 7) % 6];
    std::int64_t given = data[1] | (data[2] << 8);
    if (data[0] & 0x10) given += 0x10000;
    if (data[0] & 0x08) given = -given;
    sjson::Object body = view;
    body[key] = key == "AutoStart" ? sjson::Value(given != 0) : sjson::Value(given);
    const sjson::Value expected = key == "AutoStart" ? sjson::Value(given != 0) : saved(key, given);
    const std::vector<SkyCuffModeValues::Change> changes = SkyCuffModeValues::changes(first, body);
    Bytes patched = store;
    std::string refused;
    const bool placed = SkyCuffModeValues::place(cuff.get(), modes, changes, patched, refused);
    if (!placed || changes.empty()) {
        if (patched != store) std::abort();
        // Nothing to change only where the view shows the value saved already.
        if (changes.empty() && view.at(key) != expected) std::abort();
        return 0;
    }
    // The bytes changed lie within 2 of each other (blocks compared whole, for speed).
    std::size_t low = store.size();
    std::size_t high = 0;
    constexpr std::size_t kBlock = 64;
    for (std::size_t at = 0; at < store.size(); at += kBlock) {
        const std::size_t length = std::min(kBlock, store.size() - at);
        if (std::memcmp(&patched[at], &store[at], length) == 0) continue;
        for (std::size_t i = at; i < at + length; ++i) {
            if (patched[i] == store[i]) continue;
            low = std::min(low, i);
            high = i + 1;
        }
    }
    if (high <= low || high - low > 2) std::abort();
    // ... inside the first mode's settings element, after its 16-byte name at least.
    const std::size_t settingsEnd = 22 + (store[20] | (store[21] << 8));
    if (store[19] != 0x01 || (store[18] != 0x02 && store[18] != 0x03) || low < 38 ||
        high > settingsEnd)
        std::abort();
    return 0;
}
