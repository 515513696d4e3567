#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/plans/QmGasList.h"

class QmPlanDocument;

// The base of the QM-upgrade dive computers: a DiveAbs whose models supply their configuration
// and log headers. The family answers isValid itself: the catalogue's host match already
// refuses a computer whose query failed (its name stays empty).
class QmUpgradeDevice : public DiveAbs {
public:
    explicit QmUpgradeDevice(std::shared_ptr<Parley::CspHost> host);
    QmUpgradeDevice(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache);
    QmUpgradeDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host);
    ~QmUpgradeDevice() override;

    bool isValid() override;
    std::string getClassName() override;
    std::string getDeviceFamily() override;
    unsigned getRamSize() override;
    unsigned getEepromSize() override;
    // The logbook's store of new logs.
    DeviceResult loadDiveLogs() override;
    DeviceResult saveDevice() override;
    DeviceResult readEeprom(std::uint32_t address, std::uint8_t* buffer,
                            std::uint32_t length) override;
    // Whole degrees, where the base form reads half degrees.
    std::uint16_t ParseBookmark(std::uint16_t offset, std::uint16_t remaining,
                                DiveLog& log) const override;

    // The gases, and the rebreather's diluents, one device message each. The getter answers
    // false when a read failed (what it missed keeps the new-set values); the setter false
    // when a write failed or a value does not fit its field, then sending nothing.
    bool getMixtures(Kelvor::DiveProfile::MixtureSet& set);
    bool setMixtures(const Kelvor::DiveProfile::MixtureSet& set);
    // The "Gases" list of a plan. A load builds the whole list and answers the first failed
    // read; a save converts every gas first, then stops at the first failed write.
    virtual DeviceResult loadMixtures(boost::property_tree::ptree& list);
    virtual DeviceResult saveMixtures(const boost::property_tree::ptree& list);
    // The dive plan document, as loadMixtures and saveMixtures do it.
    DeviceResult loadPlans(boost::property_tree::ptree& plans) override;
    DeviceResult savePlans(const boost::property_tree::ptree& plans) override;

protected:
    // What the models differ in for gases and plans.
    virtual QmGasList::Layout gasLayout() const = 0;
    // Diluents, set points, the "CCR" dive mode and the blended algorithm.
    virtual bool isRebreather() const { return false; }

    // Every model's memory, RAM and EEPROM alike.
    static constexpr unsigned kMemorySize = 65536;

    // The 26 alarm ids every model knows; the QM adds two.
    static const std::vector<std::int32_t>& familyAlarms();

private:
    QmPlanDocument planDocument();
    DeviceResult readMixtureSet(Kelvor::DiveProfile::MixtureSet& set);
    DeviceResult writeMessages(const QmGasList::Message& gases,
                               const QmGasList::Message& diluents);
};
