// A dive plan document as XML, read by the rebreather's and an eight-gas model's plan reader.
// Whatever the text, a read ends with a result or the tree's error; a document it takes holds
// only values that fit the device's fields, and the document built from them reads back as
// the same values.
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "legacy/dive/plans/QmPlanDocument.h"

namespace {

// Aborting makes a broken rule show up as a crash of the fuzz run, and unlike assert it still
// works when NDEBUG is defined.
void check(bool condition) {
    if (!condition) std::abort();
}

bool fits(std::int32_t value, std::int32_t min, std::int32_t max) {
    return value >= min && value <= max;
}

// Fields are compared one by one, so a new field in Values goes unchecked until it is added here.
// The loop runs to a's slot count and indexes b with it, so b needs at least as many slots.
bool same(const QmPlanDocument::Values& a, const QmPlanDocument::Values& b) {
    for (unsigned i = 0; i < a.mixtures.mixtures.size(); ++i) {
        const auto& x = a.mixtures.mixtures[i];
        const auto& y = b.mixtures.mixtures[i];
        if (x.state != y.state || x.oxygen != y.oxygen || x.helium != y.helium || x.po2 != y.po2 ||
            x.reserved != y.reserved)
            return false;
    }
    const auto& s = a.setPoint;
    const auto& t = b.setPoint;
    return s.lowSetPoint == t.lowSetPoint && s.highSetPoint == t.highSetPoint &&
           s.switchLowEnabled == t.switchLowEnabled && s.switchHighEnabled == t.switchHighEnabled &&
           s.switchLowDepth == t.switchLowDepth && s.switchHighDepth == t.switchHighDepth &&
           a.tissue.altitude == b.tissue.altitude &&
           a.tissue.conservatism == b.tissue.conservatism &&
           a.maxDepth.enabled == b.maxDepth.enabled && a.maxDepth.value == b.maxDepth.value &&
           a.diveTime.enabled == b.diveTime.enabled && a.diveTime.value == b.diveTime.value;
}

void readAndRebuild(const QmPlanDocument& plan, const char* name,
                    const boost::property_tree::ptree& document) {
    QmPlanDocument::Values values;
    DeviceResult result;
    try {
        // Only the property tree's own errors count as a refusal; any other exception escapes and
        // ends the run.
        result = plan.read(document, values);
    } catch (const boost::property_tree::ptree_error&) {
        return;
    }
    check(result == DEVICE_RESULT_OK || result == DEVICE_RESULT_NOT_VALID_DATA ||
          result == DEVICE_RESULT_INVALID_INPUT);
    if (result != DEVICE_RESULT_OK) return;

    QmGasList::Message gases;
    QmGasList::Message diluents;
    // Whatever mixtures the reader accepts must also convert to gas messages; the messages
    // themselves are not looked at.
    check(plan.gases().toMessages(values.mixtures, gases, diluents));
    const auto& sp = values.setPoint;
    check(fits(sp.lowSetPoint, 0, 0xFF) && fits(sp.highSetPoint, 0, 0xFF) &&
          fits(sp.switchLowDepth, 0, 0xFFFF) && fits(sp.switchHighDepth, 0, 0xFFFF));
    // Conservatism spans 256 values, as many as a byte holds, but starts at -2 instead of 0.
    check(fits(values.tissue.altitude, 0, 0xFF) && fits(values.tissue.conservatism, -2, 253));
    check(fits(values.maxDepth.value, 0, 0xFFFF) && fits(values.diveTime.value, 0, 0xFFFF));

    // The alarms load as whole metres and seconds, so only what they keep comes back.
    QmPlanDocument::Values kept = values;
    // Integer division drops the part below 100: 1850 / 100 is 18, and times 100 gives 1800.
    // Without this the final comparison would fail for any depth that is not a multiple of 100.
    kept.maxDepth.value = values.maxDepth.value / 100 * 100;
    boost::property_tree::ptree device;
    device.put("Name", name);
    boost::property_tree::ptree rebuilt;
    plan.build(device, kept, rebuilt);
    QmPlanDocument::Values again;
    // This read stands outside the try block, so a tree error on a document the plan built itself
    // is a failure, not a refusal.
    check(plan.read(rebuilt, again) == DEVICE_RESULT_OK);
    check(same(kept, again));
}

// Both plans are built once and shared by every input.
const QmPlanDocument kRebreather(
    {"QM",
     "Kelvor Blended RGBM",
     true,
     {8, 3, {"Off", "Primary", "Secondary", "Diluent", "Air"}, false}});
const QmPlanDocument kOpenCircuit(
    {"Q24z",
     "Kelvor Technical RGBM",
     false,
     {8, 0, {"Off", "Primary", "Secondary", "Diluent", "Air"}, true}});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The explicit size keeps NUL bytes inside the input from cutting the text short.
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    boost::property_tree::ptree document;
    try {
        boost::property_tree::read_xml(in, document);
    } catch (const boost::property_tree::ptree_error&) {
        return 0;
    }
    // Both plans get the same tree by const reference, so the first read cannot alter what the
    // second sees.
    readAndRebuild(kRebreather, "QM", document);
    readAndRebuild(kOpenCircuit, "Q24z", document);
    return 0;
}
