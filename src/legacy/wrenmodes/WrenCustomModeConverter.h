#pragma once

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "legacy/wrendisplays/WrenDisplayBuilder.h"

class NspEndDevice;

namespace Parley {
namespace Wren {

// The size of the image buffer, and the writer's limit: an image fits when it is shorter.
constexpr std::uint32_t kCustomModeImageSize = 10240;

// Process-wide switches, off unless someone turns them on; never turned off again.
extern bool addDeveloperDebugDisplays;
extern bool exportDialgramXml;
void activateDeveloperDebugDisplays();
void activateExportDialgram();

struct WrenCustomModeConverterTestAccess;

// Carries a watch's custom modes between the service tree and the BXml image that the watch
// stores, through the device tree. One converter serves one save or load on its caller's
// thread; the device is not owned and must outlive it. The fixed displays come from the base.
class WrenCustomModeConverter : public WrenDisplayBuilder {
public:
    WrenCustomModeConverter(NspEndDevice* device, std::string name);
    ~WrenCustomModeConverter();
    WrenCustomModeConverter(const WrenCustomModeConverter&) = delete;
    WrenCustomModeConverter& operator=(const WrenCustomModeConverter&) = delete;

    // Converts the service tree's custom modes and sport modes into the device tree and writes
    // its image. False when the image does not fit, or, logged at ERROR, when the service tree
    // cannot be converted (a missing custom_modes, a value that is not a number); the drivers
    // then write nothing.
    bool convertTreeToDevice(const boost::property_tree::ptree& tree);
    // The same, with the store's bytes as the watch holds them now: a setting record of a mode
    // keeps the watch's value wherever the mode's settings in the service tree show what that
    // record reads as, whatever the writer would make of them alone (heart-rate limits it
    // writes as 0 without their switch, a sensor word to which it adds a bit), and where the
    // watch's value reads the same in the writer's records; so what the tree does not carry (a
    // sensor bit no key names, an interval word, a number read as a switch) goes back as read.
    // A value the tree changes is written as the writer writes it. Modes are matched by place,
    // where their ids read the same and their names too, or the mode's settings show all but
    // its name as read. Bytes that do not read are no base.
    bool convertTreeToDevice(const boost::property_tree::ptree& tree,
                             const std::vector<std::uint8_t>& asRead);

    // Reads the image of a watch's custom-mode memory (kCustomModeImageSize bytes) and appends
    // its custom modes and sport modes to `tree`. False, logged at ERROR, when the image or its
    // content cannot be converted; what was appended before the fault stays.
    bool convertDeviceToTree(const std::uint8_t* image, boost::property_tree::ptree& tree);

    // The image after a successful forward conversion, and its length (below the buffer size).
    const std::uint8_t* getBinary() const { return mpBinary.get(); }
    std::uint32_t getBinarySize() const { return mBinarySize; }

    friend std::ostream& operator<<(std::ostream& stream, const WrenCustomModeConverter& converter);

private:
    friend struct WrenCustomModeConverterTestAccess;

    // One device display as read from an image.
    struct ExerciseModeDispField {
        std::uint16_t position = 0;
        std::uint16_t fieldType = 0;
        std::vector<std::uint16_t> shortcuts;
    };
    struct ExerciseModeDisplay {
        std::uint16_t templateId = 0;
        std::uint16_t displayType = 0;
        std::vector<ExerciseModeDispField> fields;
    };

    // Builds mDeviceTree from the service tree; false, logged, when it cannot be converted.
    bool buildDeviceTree(const boost::property_tree::ptree& tree);
    // Gives the setting records of mDeviceTree the values of `asRead` where the service tree
    // `tree` shows them as read, or, where its settings cannot be read so, where they read the
    // same.
    void keepSettingValuesAsRead(const boost::property_tree::ptree& tree,
                                 const std::vector<std::uint8_t>& asRead);

    // Writes mDeviceTree into the buffer; false when the image does not fit.
    bool convertDeviceTreeToBinary();

    // Service to device: the walk over custom modes (with `settings` the mode's own settings
    // once inside one), one rule's records, and the walk over sport modes.
    bool convertSubTreeCustomMode(const boost::property_tree::ptree& source,
                                  boost::property_tree::ptree& target,
                                  boost::optional<const boost::property_tree::ptree&> settings);
    bool createCustomModeRuleConf(boost::property_tree::ptree& rule, int index, bool logged,
                                  bool shown);
    bool convertSubTreeSportMode(const boost::property_tree::ptree& source,
                                 boost::property_tree::ptree& target);

    // Service to device: the setting records of one custom mode, appended to `records`.
    bool convertSubTreeCustomModeSettings(const boost::property_tree::ptree& settings,
                                          boost::property_tree::ptree& records);
    // Service to device: one user display into the empty `display`. Throws
    // boost::property_tree::ptree_bad_data for a shortcut id that is not a number.
    bool convertSubTreeCustomModeDisplaysDisplay(const boost::property_tree::ptree& service,
                                                 boost::property_tree::ptree& display);

    // Device to service. The display conversions throw std::out_of_range for a field type that
    // has no service id; convertDeviceToTree catches it.
    bool convertDeviceCustomModeToTree(boost::property_tree::ptree& deviceTree,
                                       boost::property_tree::ptree& tree);
    bool convertDeviceSportModeToTree(boost::property_tree::ptree& deviceTree,
                                      boost::property_tree::ptree& tree);
    bool convertDeviceCustomModeRulesToTree(const boost::property_tree::ptree& rules,
                                            boost::property_tree::ptree& mode);
    bool convertDeviceCustomModeSettingToTree(const boost::property_tree::ptree& setting,
                                              boost::property_tree::ptree& mode);
    bool convertDeviceCustomModeDisplaysToTree(const boost::property_tree::ptree& displays,
                                               boost::property_tree::ptree& mode);
    bool convertDeviceCustomModeDisplayToTree(const boost::property_tree::ptree& device,
                                              boost::property_tree::ptree& display);
    bool parseDeviceCustomModeDisplay(const boost::property_tree::ptree& device,
                                      ExerciseModeDisplay& parsed);
    bool convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_4(
        const ExerciseModeDisplay& parsed, boost::property_tree::ptree& display);
    bool convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_5(
        const ExerciseModeDisplay& parsed, boost::property_tree::ptree& display);
    bool convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_6(
        const ExerciseModeDisplay& parsed, boost::property_tree::ptree& display);
    bool convertDeviceCustomModeDisplayForPID_RUNNER_GPS_TEMPLATE_1G_GRAPH(
        const ExerciseModeDisplay& parsed, boost::property_tree::ptree& display);
    static std::size_t getDisplayFieldCount(const ExerciseModeDisplay& parsed);
    static std::size_t getDisplayFieldShortcutCount(const ExerciseModeDisplay& parsed);

    std::map<std::uint32_t, std::uint16_t> mModeIndexById;
    std::map<std::uint16_t, std::uint32_t> mModeIdByIndex;
    boost::property_tree::ptree mDeviceTree;
    std::unique_ptr<std::uint8_t[]> mpBinary;
    std::uint32_t mBinarySize = 0;
    std::string mName;
    bool mUtf8 = false;

    // Whether the device's own model and software version keep texts in UTF-8.
    bool deviceUsesUtf8() const;
};

}  // namespace Wren
}  // namespace Parley
