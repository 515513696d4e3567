/*
 * Drives the trimix model: its own log header, settings and history, alarms, tissue setting, gas
 * mixtures and dive plan. Nearly every device call builds a short-lived CspDiveRecords through
 * records() and adds the model's gas list or plan description where one is needed. The tree calls
 * pass the DeviceResult on, while most of the typed calls reduce it to true or false. The alarm
 * ids set at construction decide which alarms can be read or written.
 */
#include "legacy/dive/vintage/Nereid.h"

#include "legacy/dive/headers/NereidLogHeader.h"
#include "legacy/dive/vintage/VintageRecords.h"

namespace {

const std::vector<std::int32_t>& alarmIds() {
    // The ids are neither contiguous nor sorted: 12 and 15 to 21 are missing, and 22 to 25 stand
    // last. A request for id 12 is therefore refused with nothing sent. Ids 8 and 9 have to stay,
    // as the dive plan uses them for dive time and maximum depth.
    static const std::vector<std::int32_t> ids = {0,  1,  2,  3,  4,  5,  6,  7,  8,
                                                  9,  10, 11, 13, 14, 26, 27, 28, 29,
                                                  30, 31, 32, 33, 22, 23, 24, 25};
    return ids;
}

}  // namespace

Nereid::Nereid(std::shared_ptr<Parley::CspHost> host) : DiveAbs(std::move(host)) {
    // The list is a member of the base class, so it is assigned in the body; each constructor must
    // do so, or the object would lack this model's alarm ids.
    mAlarmIds = alarmIds();
}

Nereid::Nereid(std::shared_ptr<Parley::CspHost> host, DeviceInfoCache& cache)
    : DiveAbs(std::move(host), cache) {
    mAlarmIds = alarmIds();
}

Nereid::Nereid(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::CspHost> host)
    : DiveAbs(info, std::move(host)) {
    mAlarmIds = alarmIds();
}

Nereid::~Nereid() = default;

std::unique_ptr<EndDevice> Nereid::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                          DeviceInfoCache& cache) {
    auto csp = cspHostFor(host, "Nereid");
    if (!csp) return nullptr;
    return std::make_unique<Nereid>(std::move(csp), cache);
}

std::string Nereid::getClassName() { return "Nereid"; }

std::string Nereid::getDeviceFamily() { return "Nereid"; }

unsigned Nereid::getRamSize() { return kMemorySize; }

unsigned Nereid::getFlashSize() { return 0; }

unsigned Nereid::getExtFlashSize() { return 0; }

unsigned Nereid::getEepromSize() { return kMemorySize; }

const DiveAbs::configM* Nereid::GetDeviceConfig() const {
    static const configM config{"Nereid", kMemorySize, 35, 400, 32366, 240, 333};
    return &config;
}

std::uint16_t Nereid::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining, DiveLog& log) {
    return NereidLogHeader::ParseLogHeader(*this, offset, remaining, log);
}

DeviceResult Nereid::loadDiveLogs() { return loadDevice(); }

CspDiveRecords Nereid::records() {
    return CspDiveRecords(*this, VintageRecords::layout(6, nullptr), getDeviceFamily());
}

// Eight gases; a gas without a state is passed over.
QmGasList Nereid::gases() {
    // The mixture calls and, through layout(), the plan document both use this description, so a
    // change here reaches both.
    return QmGasList({8, 0, {"Off", "Primary", "Secondary", "Diluent", "Air"}, true});
}

QmPlanDocument Nereid::planDocument() {
    QmPlanDocument::Model model{"Nereid", "Kelvor Technical RGBM", false, gases().layout()};
    // The plan takes its gas layout from gases() rather than repeating it, which keeps the two in
    // step.
    model.writesDiveMode = false;
    return QmPlanDocument(model);
}

DeviceResult Nereid::loadSettings(boost::property_tree::ptree& settings) {
    return records().loadSettings(settings);
}

DeviceResult Nereid::saveSettings(const boost::property_tree::ptree& settings) {
    return records().saveSettings(settings);
}

DeviceResult Nereid::loadHistory(boost::property_tree::ptree& history) {
    return records().loadHistory(history);
}

DeviceResult Nereid::loadPlans(boost::property_tree::ptree& plans) {
    return records().loadPlans(planDocument(), plans);
}

DeviceResult Nereid::savePlans(const boost::property_tree::ptree& plans) {
    // Conversion comes first, so a plan that cannot be converted changes nothing on the device. A
    // write refused later ends the save after earlier ones have already gone out.
    return records().savePlans(planDocument(), plans);
}

DeviceResult Nereid::loadMixtures(boost::property_tree::ptree& list) {
    return records().loadMixtures(gases(), list);
}

DeviceResult Nereid::saveMixtures(const boost::property_tree::ptree& list) {
    return records().saveMixtures(gases(), list);
}

bool Nereid::getPersonalInfo(PersonalInfo& value) { return records().getPersonalInfo(value); }

bool Nereid::setPersonalInfo(const PersonalInfo& value) { return records().setPersonalInfo(value); }

bool Nereid::getDiveHistory(DiveHistory& value) {
    return records().readDiveHistory(value) == DEVICE_RESULT_OK;
}

bool Nereid::getTissueCalcSetting(TissueCalcSetting& value) {
    // On false the caller's earlier setting is gone, replaced by the fallback, unlike
    // getPersonalInfo(), which leaves its record untouched.
    return records().readTissueCalcData(value) == DEVICE_RESULT_OK;
}

bool Nereid::setTissueCalcSetting(const TissueCalcSetting& value) {
    return records().writeTissueCalcData(value) == DEVICE_RESULT_OK;
}

bool Nereid::getAlarmData(int id, AlarmData& value) {
    return records().readAlarmData(id, value) == DEVICE_RESULT_OK;
}

bool Nereid::setAlarmData(int id, const AlarmData& value) {
    // False covers both a value or id refused before sending and a write that failed.
    return records().writeAlarmData(id, value) == DEVICE_RESULT_OK;
}

// Goes straight to the device's own write, since the plan document leaves the mode out.
bool Nereid::setDiveMode(std::uint8_t mode) { return writeDiveMode(mode) == DEVICE_RESULT_OK; }

bool Nereid::getMixtures(MixtureSet& set) {
    // After false the set may be partly filled: gases whose read failed keep the values of a new
    // set.
    return records().readMixtureSet(gases(), set) == DEVICE_RESULT_OK;
}

bool Nereid::setMixtures(const MixtureSet& set) {
    return records().writeMixtureSet(gases(), set) == DEVICE_RESULT_OK;
}
