#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <string>

#include "legacy/device/base/DeviceResult.h"
#include "legacy/dive/model/DiveComputer.h"
#include "legacy/dive/plans/QmGasList.h"

// The dive plan of a QM-upgrade model as one KFL document: gases, algorithm, dive mode, set
// points (rebreather only), altitude, conservatism, the maximum-depth and dive-time alarms
// and the device's identity, built from the device's values and read back into them. Talks
// to no device.
class QmPlanDocument {
public:
    struct Model {
        std::string name;       // "Device.Name", written and required
        const char* algorithm;  // "Algorithm"
        bool rebreather;        // set points, and "CCR" as a dive mode
        QmGasList::Layout gases;
        // Whether a save reads "DiveMode" and sends it; a model without it keeps its mode.
        bool writesDiveMode = true;
    };

    // The values a plan is made of, in the device's units.
    struct Values {
        QmGasList::MixtureSet mixtures;
        Kelvor::DiveComputer::SetPoint setPoint;
        Kelvor::DiveComputer::TissueCalcSetting tissue;
        Kelvor::DiveComputer::AlarmData maxDepth;  // centimetres
        Kelvor::DiveComputer::AlarmData diveTime;  // minutes
        std::uint8_t diveMode = 0;
    };

    explicit QmPlanDocument(Model model) : mModel(std::move(model)), mGases(mModel.gases) {}

    // Appends the document as a new "kfl" child of the tree, `device` as its "Device" group,
    // and returns that child (without the root's attributes).
    boost::property_tree::ptree& build(const boost::property_tree::ptree& device,
                                       const Values& values,
                                       boost::property_tree::ptree& tree) const;
    // The values the document asks for, every one read and converted before any is refused.
    // DEVICE_RESULT_NOT_VALID_DATA for another model's document (nothing else read),
    // DEVICE_RESULT_INVALID_INPUT for a value outside its device field; a missing key or one
    // that is not of its type raises the tree's error.
    DeviceResult read(const boost::property_tree::ptree& document, Values& values) const;

    // The dive-mode byte of a mode name; names the model does not know give 0 ("Air").
    std::uint8_t diveModeCode(const std::string& name) const;

    const QmGasList& gases() const { return mGases; }
    const Model& model() const { return mModel; }

private:
    Model mModel;
    QmGasList mGases;
};
