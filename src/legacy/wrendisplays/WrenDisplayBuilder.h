#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

class NspEndDevice;

namespace Parley {
namespace Wren {

// The compass variants that createCustomModeCompassDisplay lays out.
enum CompassDisplayType : std::uint32_t {
    COMPASS_NORMAL = 0,
    COMPASS_MILS = 1,
    COMPASS_MILS_RAMBLER = 2,
    COMPASS_CARDINAL = 3,
};

// The fixed displays that every custom mode gets after the user's own, chosen by the device's
// catalogue options, model and software version. The custom-mode converter derives from this
// class; the device is not owned and must outlive it.
//
// Each builder fills one empty tree with one display (template setting, then its fields) that
// its caller appends under EXERCISE_MODES_DISPLAY, and returns true. A selector appends the
// displays it picks to a mode's display list and returns true.
class WrenDisplayBuilder {
public:
    explicit WrenDisplayBuilder(NspEndDevice* device) : mpDevice(device) {}

    // Selectors.
    bool addCustomModeFixedDisplays(boost::property_tree::ptree& displays);
    bool addCustomModeFixedDisplaysForSwimming(boost::property_tree::ptree& displays);
    bool addCustomModeFixedDisplaysForRambler(boost::property_tree::ptree& displays);

    // Whether the catalogue option at the dotted path is set and every version condition under
    // its `match` holds. Throws boost::bad_lexical_cast for a malformed version it has to read.
    bool matchCustomModeConfig(const std::string& path);

    // Builders.
    bool createCustomModeIntervalDisplay(boost::property_tree::ptree& display);
    bool createCustomModeSwimmingDrillDisplay(boost::property_tree::ptree& display);
    bool createCustomModeGuidanceDisplay(boost::property_tree::ptree& display);
    bool createCustomModeMapDisplay(boost::property_tree::ptree& display);
    // A variant above COMPASS_CARDINAL leaves the tree empty.
    bool createCustomModeCompassDisplay(boost::property_tree::ptree& display,
                                        CompassDisplayType type);
    bool createCustomModesClockOBDisplay(boost::property_tree::ptree& display);
    bool createCustomModesBaroOBDisplay(boost::property_tree::ptree& display);
    bool createCustomModesAltiOBDisplay(boost::property_tree::ptree& display);
    // The flag changes nothing; both selectors pass false.
    bool createCustomModeNaviDisplay(boost::property_tree::ptree& display, bool flag);
    bool createCustomModeBaroGraphOBDisplay(boost::property_tree::ptree& display);
    bool createCustomModeAltiGraphOBDisplay(boost::property_tree::ptree& display);
    bool createCustomModeAltigraphDisplay(boost::property_tree::ptree& display);
    bool createCustomModeHuntDisplay(boost::property_tree::ptree& display);
    bool createCustomModeCatchDisplay(boost::property_tree::ptree& display);
    bool createCustomModeMoonPhaseDisplay(boost::property_tree::ptree& display);
    bool createCustomModeMoonShapeDisplay(boost::property_tree::ptree& display);
    bool createCustomModeSwimmingStyleDisplay(boost::property_tree::ptree& display);
    bool createCustomModesNaviInfoDisplay(boost::property_tree::ptree& display);
    bool createCustomModeDeveloperDisplay(boost::property_tree::ptree& display);
    bool createCustomModeDevEngineDisplay1(boost::property_tree::ptree& display);

protected:
    NspEndDevice* mpDevice;
};

}  // namespace Wren
}  // namespace Parley
