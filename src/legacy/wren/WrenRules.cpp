// The rule list of a Wren watch, packed into its rule store.
#include "core/common/DebugLog.h"
#include "legacy/wren/WrenDevice.h"
#include "legacy/wren/WrenRulesConverter.h"

DeviceResult WrenDevice::saveRules(const boost::property_tree::ptree& rules) {
    Parley::Wren::WrenRulesConverter converter(this);
    if (!converter.saveRuleTreeToDevice(rules)) return DEVICE_RESULT_NOT_VALID_DATA;
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "WrenDevice::saveRules: Validation ok, saving rule list done.");
    return DEVICE_RESULT_OK;
}
