#pragma once

#include "core/common/Singleton.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace Vellum {

// The settings tree read from "VellumSettings.xml" in the configuration directory.
class Settings : public Util::Singleton<Settings> {
public:
    virtual ~Settings();

    // The subtree "vellum.settings", or the whole document when it has none. While the tree is
    // empty (no file yet, or an unreadable one) the file is looked for again on every call.
    // The reference stays valid for the whole run, also across `reset`.
    static boost::property_tree::ptree& getSettings();
    // The next `getSettings` reads the file again.
    static void reset();

private:
    friend class Util::Singleton<Settings>;
    Settings();

    boost::property_tree::ptree& settingsLocked();

    std::mutex mMutex;
    // Every tree ever handed out stays alive: readers keep references into them without a lock.
    std::vector<std::unique_ptr<boost::property_tree::ptree>> mSnapshots;
};

}  // namespace Vellum
