#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "legacy/device/base/DeviceResult.h"
#include "legacy/dive/plans/QmGasList.h"

// The dive plan of a QM-upgrade model as one KFL document: gases, algorithm, dive mode, set
// points (rebreather only), altitude, conservatism, the maximum-depth and dive-time alarms
// and the device's identity, built from the device records and read back into them. Talks
// to no device.
class QmPlanDocument {
public:
    // The alarm ids of the two plan alarms.
    static constexpr int kDiveTimeAlarm = 8;
    static constexpr int kMaxDepthAlarm = 9;

    struct Model {
        std::string name;       // "Device.Name", written and required
        const char* algorithm;  // "Algorithm"
        bool rebreather;        // set points, and "CCR" as a dive mode
        QmGasList::Layout gases;
        // The device alarm numbers of the two alarms; -1 when the model lacks one.
        int diveTimeAlarm;
        int maxDepthAlarm;
    };

    struct Identity {
        std::string serialNumber;
        std::string software;  // major.minor.patch
    };

    // The device records a plan is made of, as they travel.
    struct Records {
        QmGasList::MixtureSet mixtures;
        std::array<std::uint8_t, 8> setPoint{};
        std::array<std::uint8_t, 3> tissue{{0, 0, 2}};
        std::array<std::uint8_t, 4> maxDepthAlarm{};
        std::array<std::uint8_t, 4> diveTimeAlarm{};
        std::uint8_t diveMode = 0;
    };

    explicit QmPlanDocument(Model model) : mModel(std::move(model)), mGases(mModel.gases) {}

    // Records whose alarm records name the model's alarm numbers, the rest empty.
    Records emptyRecords() const;
    // Appends the document as a new "kfl" child of the tree.
    void build(const Identity& identity, const Records& records,
               boost::property_tree::ptree& tree) const;
    // The records the document asks for, every value read and converted. DEVICE_RESULT_NOT_VALID_DATA
    // for another model's document, DEVICE_RESULT_INVALID_INPUT for a value outside its field;
    // a missing key or one that is not of its type raises the tree's error.
    DeviceResult read(const boost::property_tree::ptree& document, Records& records) const;

    // The dive-mode byte of a mode name; names the model does not know give 0 ("Air").
    std::uint8_t diveModeCode(const std::string& name) const;

    const QmGasList& gases() const { return mGases; }

private:
    Model mModel;
    QmGasList mGases;
};
