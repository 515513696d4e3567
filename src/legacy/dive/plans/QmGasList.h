#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "legacy/device/base/DeviceResult.h"
#include "legacy/dive/model/DiveProfile.h"

// The gases of a QM-upgrade model: how its 6-byte mixture records, a MixtureSet and the
// "Gases" list of a plan document convert into each other. Talks to no device.
class QmGasList {
public:
    using MixtureSet = Kelvor::DiveProfile::MixtureSet;
    using Message = std::vector<std::uint8_t>;

    static constexpr std::size_t kRecordSize = 6;
    static constexpr int kGasSlots = MixtureSet::kFirstDiluent;
    static constexpr int kDiluentSlots = MixtureSet::kCount - MixtureSet::kFirstDiluent;

    struct Layout {
        int gases;     // records of the gas message: 1, 3 or 8
        int diluents;  // records of the diluent message: 3 on the rebreather, else none
        // The model's names of the state numbers 0 to 4.
        std::array<const char*, 5> states;
        // A gas without "State" is passed over instead of refused.
        bool missingStateIsOff;
    };

    explicit QmGasList(const Layout& layout) : mLayout(layout) {}

    const Layout& layout() const { return mLayout; }

    // Read buffers hold new-set records, so that what a failed read leaves reads as defaults.
    Message gasBuffer() const;
    Message diluentBuffer() const;
    // The set of the messages read: the model's gases, then its diluents; the gas entries the
    // model lacks hold zeros, the diluent entries it lacks the new-set default.
    MixtureSet fromMessages(const Message& gases, const Message& diluents) const;
    // The model's records of the set; false when a value does not fit its field (a per cent
    // above 100, a byte, the reserved 16 bits).
    bool toMessages(const MixtureSet& set, Message& gases, Message& diluents) const;

    // Appends one "Gas" per record of the model, diluents last.
    void toTree(const MixtureSet& set, boost::property_tree::ptree& list) const;
    // The set the list gives, gases in list order without gaps. DEVICE_RESULT_INVALID_INPUT
    // for a value outside its field; a gas without "State" (unless the model passes it over)
    // or without a number in "Oxygen" or "Helium" raises the tree's error.
    DeviceResult fromTree(const boost::property_tree::ptree& list, MixtureSet& set) const;

private:
    Layout mLayout;
};
