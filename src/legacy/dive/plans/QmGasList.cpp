/*
 * Moves gas mixtures between device records, a MixtureSet and a property tree, guided by the
 * model's Layout. Gases occupy the set from index 0 and diluents from kGasSlots, and the
 * conversions keep that split. fromMessages() and toTree() lead from the device to the document,
 * fromTree() and toMessages() lead back. Fractions and pascals of the tree become whole device
 * steps on the way in, and toMessages() checks each record before its bytes are written.
 */
#include "legacy/dive/plans/QmGasList.h"

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cmath>
#include <string>

using boost::property_tree::ptree;
using Mixture = Kelvor::DiveProfile::Mixture;

namespace {

// A value brought to the nearest device step; false outside [0, max].
bool toStep(double steps, int max, std::int32_t& out) {
    // Rounding absorbs binary fractions: 0.29 * 100 comes out just below 29 and would be cut to 28
    // by the cast alone.
    steps = std::round(steps);
    // Written as a negation so that a NaN, which fails both comparisons, is refused before the
    // cast.
    if (!(steps >= 0 && steps <= max)) return false;
    out = static_cast<std::int32_t>(steps);
    return true;
}

// The casts cut silently, so values from outside must pass fits() first. The reserved word goes
// low byte first: 0x1234 is stored as 0x34, 0x12.
void putRecord(const Mixture& m, std::uint8_t* record) {
    record[0] = static_cast<std::uint8_t>(m.state);
    record[1] = static_cast<std::uint8_t>(m.oxygen);
    record[2] = static_cast<std::uint8_t>(m.helium);
    record[3] = static_cast<std::uint8_t>(m.po2);
    record[4] = static_cast<std::uint8_t>(m.reserved);
    record[5] = static_cast<std::uint8_t>(m.reserved >> 8);
}

Mixture getRecord(const std::uint8_t* record) {
    Mixture m;
    m.state = record[0];
    m.oxygen = record[1];
    m.helium = record[2];
    m.po2 = record[3];
    m.reserved = record[4] | record[5] << 8;
    return m;
}

bool fits(const Mixture& m) {
    auto byte = [](std::int32_t v) { return v >= 0 && v <= 0xFF; };
    return byte(m.state) && m.oxygen >= 0 && m.oxygen <= 100 && m.helium >= 0 && m.helium <= 100 &&
           byte(m.po2) && m.reserved >= 0 && m.reserved <= 0xFFFF;
}

// Each record starts as the default Mixture, the bytes 0, 21, 0, 14, 0, 0. A count of 0 gives an
// empty message.
QmGasList::Message buffer(int records) {
    QmGasList::Message message(records * QmGasList::kRecordSize);
    for (int i = 0; i < records; ++i) putRecord(Mixture(), &message[i * QmGasList::kRecordSize]);
    return message;
}

}  // namespace

QmGasList::Message QmGasList::gasBuffer() const { return buffer(mLayout.gases); }

QmGasList::Message QmGasList::diluentBuffer() const { return buffer(mLayout.diluents); }

QmGasList::MixtureSet QmGasList::fromMessages(const Message& gases, const Message& diluents) const {
    MixtureSet set;
    // Only a record that lies wholly inside the message is decoded. On a three-gas model a message
    // of 12 bytes fills slots 0 and 1, slot 2 keeps the Mixture defaults, and slots 3 to 7 are
    // zeroed.
    for (int i = 0; i < kGasSlots; ++i) {
        if (i >= mLayout.gases)
            set.mixtures[i] = Mixture{0, 0, 0, 0, 0};
        else if ((i + 1) * kRecordSize <= gases.size())
            set.mixtures[i] = getRecord(&gases[i * kRecordSize]);
    }
    for (int j = 0; j < mLayout.diluents && (j + 1) * kRecordSize <= diluents.size(); ++j)
        set.mixtures[kGasSlots + j] = getRecord(&diluents[j * kRecordSize]);
    return set;
}

// After a refusal the messages hold the records before the refused one and zeros behind them, so
// they must not be used.
bool QmGasList::toMessages(const MixtureSet& set, Message& gases, Message& diluents) const {
    gases.assign(mLayout.gases * kRecordSize, 0);
    diluents.assign(mLayout.diluents * kRecordSize, 0);
    for (int i = 0; i < mLayout.gases; ++i) {
        if (!fits(set.mixtures[i])) return false;
        putRecord(set.mixtures[i], &gases[i * kRecordSize]);
    }
    for (int j = 0; j < mLayout.diluents; ++j) {
        if (!fits(set.mixtures[kGasSlots + j])) return false;
        putRecord(set.mixtures[kGasSlots + j], &diluents[j * kRecordSize]);
    }
    return true;
}

void QmGasList::toTree(const MixtureSet& set, ptree& list) const {
    auto append = [&](const Mixture& m) {
        ptree gas;
        // A state read from a record can be as high as 255, so it is checked before it indexes the
        // five names. fromTree() gives an entry named "Unknow" no slot.
        const bool named = m.state >= 0 && m.state < static_cast<int>(mLayout.states.size());
        gas.put("State", named ? mLayout.states[m.state] : "Unknow");
        gas.put("Oxygen", m.oxygen / 100.0);
        gas.put("Helium", m.helium / 100.0);
        gas.put("PO2", static_cast<unsigned>(m.po2) * 10000u);
        list.add_child("Gas", gas);
    };
    for (int i = 0; i < mLayout.gases; ++i) append(set.mixtures[i]);
    for (int j = 0; j < mLayout.diluents; ++j) append(set.mixtures[kGasSlots + j]);
}

DeviceResult QmGasList::fromTree(const ptree& list, MixtureSet& set) const {
    MixtureSet built;
    bool outOfField = false;
    int gases = 0;
    int diluents = 0;
    for (const auto& child : list) {
        const ptree& gas = child.second;
        const std::string state = mLayout.missingStateIsOff ? gas.get<std::string>("State", "Off")
                                                            : gas.get<std::string>("State");
        Mixture* slot = nullptr;
        std::int32_t number = 0;
        // Entries passed over take no slot: "Off", "Primary", "Secondary" on a three-gas model put
        // state 1 in slot 0 and state 2 in slot 1. The state numbers are fixed here, not looked up
        // in the layout's names. Slots that stay unused keep the Mixture defaults.
        if ((state == "Primary" || state == "Secondary") && gases < mLayout.gases) {
            slot = &built.mixtures[gases++];
            number = state == "Primary" ? 1 : 2;
        } else if (state == "Diluent" && diluents < mLayout.diluents) {
            slot = &built.mixtures[kGasSlots + diluents++];
            number = 3;
        }
        if (!slot) continue;  // off, air, another model's state, or no slot left
        Mixture m;
        m.state = number;
        m.reserved = 0;
        const double oxygen = gas.get<double>("Oxygen");
        const double helium = gas.get<double>("Helium");
        // A pressure that is no number counts as none.
        const double po2 = gas.get_optional<double>("PO2").value_or(0.0);
        // Every value is read before any is refused: a missing key wins over a bad value.
        if (!toStep(oxygen * 100, 100, m.oxygen) || !toStep(helium * 100, 100, m.helium) ||
            !toStep(po2 / 10000, 0xFF, m.po2))
            outOfField = true;
        *slot = m;
    }
    if (outOfField) return DEVICE_RESULT_INVALID_INPUT;
    set = built;
    return DEVICE_RESULT_OK;
}
