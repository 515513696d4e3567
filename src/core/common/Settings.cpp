/*
 * Keeps the parsed settings document in a list of trees of which the last is current, and hands
 * out references into it. `getSettings` answers from memory once the current tree has content;
 * otherwise it reads the file into a new tree and appends that. `reset` appends an empty tree,
 * which sends the next `getSettings` back to the file. One mutex guards the list, but not the
 * trees behind references already returned.
 */
#include "core/common/Settings.h"

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

namespace pt = boost::property_tree;

namespace Vellum {

// The list must never be empty: the other methods call `mSnapshots.back()` without checking.
Settings::Settings() { mSnapshots.push_back(std::make_unique<pt::ptree>()); }

Settings::~Settings() = default;

// The caller must hold `mMutex`, since this looks at the end of the list.
pt::ptree& Settings::settingsLocked() {
    pt::ptree& tree = *mSnapshots.back();
    if (auto child = tree.get_child_optional("vellum.settings")) return *child;
    return tree;
}

pt::ptree& Settings::getSettings() {
    Settings& self = *instance();
    {
        std::lock_guard<std::mutex> lock(self.mMutex);
        if (!self.mSnapshots.back()->empty()) return self.settingsLocked();
    }

    // Found empty: look for the file (again). The log is written outside the settings lock.
    const std::string file = getConfigFile("VellumSettings.xml");
    enum class Outcome { Read, Missing, Failed } outcome = Outcome::Read;
    pt::ptree* result;
    {
        std::lock_guard<std::mutex> lock(self.mMutex);
        // Another thread may have read it meanwhile.
        if (self.mSnapshots.back()->empty()) {
            try {
                if (!boost::filesystem::exists(file)) {
                    outcome = Outcome::Missing;
                } else {
                    // A fresh tree: references into the current one stay valid and unchanged.
                    auto tree = std::make_unique<pt::ptree>();
                    // If parsing throws, the half-filled local tree is discarded and the current
                    // one stays in use.
                    pt::read_xml(boost::filesystem::absolute(file).string(), *tree,
                                 pt::xml_parser::trim_whitespace);
                    if (!tree->empty()) self.mSnapshots.push_back(std::move(tree));
                }
            } catch (...) {
                outcome = Outcome::Failed;
            }
        }
        result = &self.settingsLocked();
    }
    if (outcome == Outcome::Missing) {
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                     "VellumSettings.xml file is missing. Using default values instead.");
    } else if (outcome == Outcome::Failed) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "VellumSettings.xml xml read error. Using default values instead.");
    }
    return *result;
}

void Settings::reset() {
    Settings& self = *instance();
    std::lock_guard<std::mutex> lock(self.mMutex);
    // Skipped when the current tree is already empty, so repeated resets don't lengthen the list.
    if (!self.mSnapshots.back()->empty()) self.mSnapshots.push_back(std::make_unique<pt::ptree>());
}

}  // namespace Vellum
