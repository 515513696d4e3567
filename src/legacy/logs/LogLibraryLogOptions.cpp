// Log options: the device catalogue's log definition of a model and software version.
#include "legacy/logs/LogLibrary.h"

#include "core/common/DebugLog.h"
#include "legacy/model/base/DevicesFile.h"
#include "legacy/model/base/NspVersion.h"
#include "legacy/model/base/Utf8Support.h"

#include <boost/property_tree/xml_parser.hpp>

#include <exception>

namespace Vellum {

namespace pt = boost::property_tree;
using ptree = LogLibrary::ptree;

namespace {

// The cache is keyed by the model and the version texts as they are: keyed by a dotted path,
// 1.6 would find the node on the way to 1.6.7 and storing it would drop 1.6.7.
const ptree* cachedOptions(const ptree& cache, const std::string& model,
                           const std::string& version) {
    // find() compares direct child keys as whole texts and does not split at dots, unlike
    // get_child(), so "1.6.7" is one key here.
    const auto byModel = cache.find(model);
    if (byModel == cache.not_found()) return nullptr;
    const auto byVersion = byModel->second.find(version);
    if (byVersion == byModel->second.not_found()) return nullptr;
    return &byVersion->second;
}

// Adds the model's node on first use and appends the version below it without looking for an equal
// one. That holds because readLogOptions() calls this only after a miss in cachedOptions(), under
// the same lock.
void cacheOptions(ptree& cache, const std::string& model, const std::string& version,
                  const ptree& options) {
    auto byModel = cache.find(model);
    ptree& versions = byModel == cache.not_found()
                          ? cache.push_back(ptree::value_type(model, ptree()))->second
                          : byModel->second;
    versions.push_back(ptree::value_type(version, options));
}

void noOptions(const std::string& model) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "LogLibrary::readLogOptions failed - no options for model %s", model.c_str());
}

}  // namespace

// The device's version is the left side of the test and the catalogue's the right. When
// satisfies() gives no answer the result is false, so the catalogue entry is passed over.
bool versionMatch(const std::string& op, NspVersion device, NspVersion required) {
    return device.satisfies(op, required).value_or(false);
}

// Searches the cache, then the catalogue from top to bottom, where the first entry that fits
// decides. Successful results alone are cached, so a model without options has the catalogue
// parsed again on each call. `out` is written on success only.
bool LogLibrary::readLogOptions(const std::string& model, const std::string& swVersion,
                                ptree& out) {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    if (const ptree* cached = cachedOptions(mLogOptionsCache, model, swVersion)) {
        out = *cached;
        return true;
    }

    ptree catalogue;
    pt::read_xml(getDevicesFile(), catalogue);
    const auto devices = catalogue.get_child_optional("devices");
    if (!devices) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "LogLibrary::readLogOptions failed");
        return false;
    }
    try {
        for (const auto& device : *devices) {
            // The parser also stores comments and attributes as children, under names of their
            // own; these are not devices.
            if (device.first != "device") continue;
            const ptree& entry = device.second;
            const auto modelAttribute = entry.get_optional<std::string>("<xmlattr>.model");
            // The attribute is a first filter: when it is missing or empty the entry goes on to
            // the host.match test, which has to name the model in any case.
            if (modelAttribute && !modelAttribute->empty() && *modelAttribute != model) continue;
            const auto match = entry.get_child_optional("host.match");
            if (!match || match->empty()) continue;
            const auto matchDevice = match->get_child_optional("device");
            if (!matchDevice || matchDevice->data() != model) continue;
            // Without a software version the test is left out, so the model's first entry is taken
            // whichever version it is meant for.
            if (!swVersion.empty()) {
                // Only the first version test counts.
                if (const auto test = match->get_child_optional("swVersion")) {
                    NspVersion required;
                    NspVersion given;
                    required.fromString(test->data());
                    given.fromString(swVersion);
                    // A test without an operator means equality. A failed one moves on to the next
                    // entry, while an exception from the parsing above it ends the whole search,
                    // as the handler lies outside the loop.
                    if (!versionMatch(test->get("<xmlattr>.op", "eq"), given, required)) continue;
                }
            }

            // An entry that matched but has no log options ends the search with false; entries
            // further down are not tried.
            const auto options = entry.get_child_optional("options.log");
            if (!options) {
                noOptions(model);
                return false;
            }
            ptree copy = *options;
            // Raises "2.0" to "2.0.1" for devices that support UTF-8; another version, or a
            // missing one read as "1.0", stays. The change is made before caching, so later calls
            // get the same tree as this one.
            if (supportsUtf8Encoding(model, swVersion) &&
                copy.get("<xmlattr>.version", "1.0") == "2.0") {
                copy.put("<xmlattr>.version", "2.0.1");
            }
            cacheOptions(mLogOptionsCache, model, swVersion, copy);
            out = copy;
            return true;
        }
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "LogLibrary::readLogOptions %s",
                     e.what());
        return false;
    }
    noOptions(model);
    return false;
}

}  // namespace Vellum
