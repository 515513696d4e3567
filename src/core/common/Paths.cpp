/*
 * Keeps the process-wide data, config and temp directories and the API root string in one
 * mutex-guarded singleton, and hands out copies of them. The three-path setPaths stores the
 * directories, has checkPaths create those that do not exist, and only then points the debug log
 * at a file in the data directory and applies the level from the settings. The single setters just
 * store a value, so a directory set through them is neither checked nor created until checkPaths
 * runs.
 */
#include "core/common/Paths.h"

#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "core/common/Singleton.h"
#include "core/common/VellumException.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>

#include <mutex>

namespace fs = boost::filesystem;

namespace {

constexpr size_t kLogRotationThreshold = 1056784;
constexpr size_t kLogRotationAge = 3;

// Set at start-up, but the service sets them a second time while the resource server's
// workers may already read them; copies under a lock keep that safe.
struct PathState : Util::Singleton<PathState> {
    std::mutex mutex;
    fs::path dataDirectory;
    fs::path configDirectory;
    fs::path tmpDirectory;
    std::string apiRoot = "KDX";
};

PathState& pathState() { return *PathState::instance(); }

// The pointer to member selects the field, so one locked function serves all three directories.
void store(fs::path PathState::*member, const fs::path& value) {
    PathState& s = pathState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.*member = value;
}

// Returns by value: the copy is made while the lock is still held, so a later store cannot change
// what the caller has.
fs::path load(fs::path PathState::*member) {
    PathState& s = pathState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.*member;
}

// The error_code overload does not throw; a path whose status cannot be read counts as not
// existing.
bool pathExists(const fs::path& path) {
    boost::system::error_code ec;
    return fs::exists(path, ec) && !ec;
}

void checkDirectory(const fs::path& path) {
    if (!pathExists(path)) {
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "Vellum::path %s does not exist, creating...", path.string().c_str());
        boost::system::error_code ec;
        // An empty path is no error here; the second look below reports it.
        if (!path.empty()) fs::create_directories(path, ec);
        // For an empty path ec was never touched, so this is skipped and the check below throws
        // instead.
        if (ec) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Vellum::Failed to create directory %s (%s)", path.string().c_str(),
                         ec.message().c_str());
            throw VellumException("Failed to create required directory", 0);
        }
    }
    if (!pathExists(path)) throw VellumException("Required directory not set", 0);
}

// The position in kNames is the level, so "LOG_LEVEL_SUCCESS" gives 3; text that matches no name
// exactly, including an empty one, gives 5.
int logLevelFromSetting(const std::string& value) {
    static const char* const kNames[] = {"LOG_LEVEL_TRACE", "LOG_LEVEL_DEBUG", "LOG_LEVEL_INFO",
                                         "LOG_LEVEL_SUCCESS", "LOG_LEVEL_ERROR"};
    for (int level = 0; level < 5; ++level) {
        if (value == kNames[level]) return level;
    }
    return 5;
}

}  // namespace

namespace Vellum {

void setPaths(const fs::path& dataDirectory, const fs::path& configDirectory,
              const fs::path& tmpDirectory) {
    {
        // This block must end before checkPaths runs: the getters it calls lock the same mutex,
        // and std::mutex is not recursive, so holding it would deadlock.
        PathState& s = pathState();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.dataDirectory = dataDirectory;
        s.configDirectory = configDirectory;
        s.tmpDirectory = tmpDirectory;
    }
    checkPaths();
    // Comes after checkPaths so that the log's directory exists by now. If checkPaths throws, the
    // new paths stay stored but the log setup is not reached.
    setDebugOutput((dataDirectory / "kelvorapp.log").string(), kLogRotationThreshold,
                   kLogRotationAge);
    resetDebugOutput();
    const std::string level =
        Settings::getSettings().get<std::string>("debugLevel", "LOG_LEVEL_INFO");
    setDebugLevel(logLevelFromSetting(level));
}

void setPaths(const std::string& dataDirectory, const std::string& configDirectory,
              const std::string& tmpDirectory) {
    setPaths(fs::path(dataDirectory), fs::path(configDirectory), fs::path(tmpDirectory));
}

void checkPaths() {
    checkDirectory(getDataDirectory());
    checkDirectory(getConfigDirectory());
    checkDirectory(getTmpDirectory());
}

fs::path getDataDirectory() { return load(&PathState::dataDirectory); }
fs::path getConfigDirectory() { return load(&PathState::configDirectory); }
fs::path getTmpDirectory() { return load(&PathState::tmpDirectory); }

void setDataDirectory(const fs::path& directory) { store(&PathState::dataDirectory, directory); }
void setDataDirectory(const std::string& directory) { setDataDirectory(fs::path(directory)); }
void setConfigDirectory(const fs::path& directory) {
    store(&PathState::configDirectory, directory);
}
void setConfigDirectory(const std::string& directory) { setConfigDirectory(fs::path(directory)); }
void setTmpDirectory(const fs::path& directory) { store(&PathState::tmpDirectory, directory); }
void setTmpDirectory(const std::string& directory) { setTmpDirectory(fs::path(directory)); }

std::string getConfigFile(const std::string& name) {
    const std::string file = (getConfigDirectory() / name).string();
    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "ConfigFile: %s", file.c_str());
    return file;
}

// Taken by value, so a caller's string is copied before the lock and only moved while it is held.
void setApiRoot(std::string apiRoot) {
    PathState& s = pathState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.apiRoot = std::move(apiRoot);
}

// Gives "KDX" until setApiRoot has been called.
std::string getApiRoot() {
    PathState& s = pathState();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.apiRoot;
}

}  // namespace Vellum
