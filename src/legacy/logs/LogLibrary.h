#pragma once

#include "core/common/Singleton.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct NspVersion;

namespace Vellum {

class LogContainer;

// The catalogue's version test: whether `device` stands in the relation `op` ("eq", "ne",
// "lt", "gt", "lte", "gte") to `required`; false for any other word.
bool versionMatch(const std::string& op, NspVersion device, NspVersion required);

// The index of every legacy device met: its stored logs, synchronisation times, the firmware
// images downloaded for it and the settings saved before a firmware update. It lives in
// "library.xml" in the library directory, beside the files it names. One recursive lock
// guards the document; results handed out are copies.
class LogLibrary : public Util::Singleton<LogLibrary> {
public:
    using ptree = boost::property_tree::ptree;

    // Synchronisation groups; a set of groups is the sum of their numbers.
    enum SyncGroup { kSyncMove = 1, kSyncSettings = 2, kSyncSgee = 4, kSyncGlonass = 8 };

    // What findNodeForFile answers with.
    enum NodeType { DEVICE_NODE = 0, LOG_NODE = 1 };

    static LogLibrary* appInstance();
    // The process's stop: the library is never destroyed, so what was added without a save
    // (addDeviceLog) is saved here. A library that was never made stays unmade.
    static void saveOnStop();

    virtual ~LogLibrary();

    // Sets the directory when `directory` is not empty and reads "library.xml" from it.
    void load(const boost::filesystem::path& directory);
    void save();

    ptree* findDeviceNode(const std::string& serial);  // under the lock only
    bool hasDevice(const std::string& serial);
    void updateDevice(const ptree& deviceInfo);
    ptree getDeviceInfo(const std::string& serial);

    // Does not save: drivers add a batch and save once.
    void addDeviceLog(const ptree& deviceInfo, const ptree& log);
    ptree* findLogNode(const std::string& serial, const std::string& logTime);  // under the lock
    bool hasLog(const ptree& deviceInfo, const boost::posix_time::ptime& logTime);
    bool hasLog(const ptree& deviceInfo, const std::string& logTime);
    bool hasLog(const std::string& serial, const std::string& logTime);
    ptree getDeviceLog(const std::string& serial, const std::string& logTime);
    // The `LogTime` of every stored log of the device: for a load that asks about many logs.
    std::set<std::string> getDeviceLogTimes(const std::string& serial);
    ptree getDeviceLogs();
    virtual ptree getDeviceLogs(const ptree& deviceInfo);
    ptree getDeviceLogs(const std::string& serial);

    void removeDevice(const std::string& serial);
    std::vector<std::string> getDevices();
    ptree getDevicesTree();

    void getLastSyncStatus(const std::string& serial, int group, bool success, std::string& time);
    void setLastSyncStatus(const std::string& serial, int groups, bool success,
                           const std::string& time);
    void setLastSyncStatus(const std::string& serial, const std::string& group, bool success,
                           const std::string& time);

    ptree getDeviceData(const std::string& serial);
    bool updateDeviceData(const std::string& serial, const ptree& data);
    bool updateOrAddDevice(const ptree& data);

    // Firmware images and settings backups.
    std::string resolveLegacyFirmwareFilename(const std::string& endpoint, const std::string& model,
                                              const std::string& hwVersion,
                                              const std::string& swVersion) const;
    std::string resolveFirmwareFilename(std::string uri) const;
    std::string resolveServiceFilename(std::string url) const;
    std::string getFwImagePath(const std::string& filename) const;
    std::string resolveFirmwarePath(const ptree& firmware);
    ptree* findFirmwareNode(const std::string& url, const std::string& model,
                            const std::string& hwVersion, const std::string& swVersion);
    bool getFirmwareInfo(const std::string& url, const std::string& model,
                         const std::string& hwVersion, const std::string& swVersion, ptree& info);
    bool saveFirmware(const std::string& url, const std::string& model,
                      const std::string& hwVersion, const std::string& swVersion,
                      const std::uint8_t* data, std::size_t size, const std::string& uri);
    bool removeFirmware(const std::string& path);
    // The image's "file://" URI and its software version.
    std::optional<std::pair<std::string, std::string>> isNewFirmwareAvailable(
        const std::string& url, const std::string& serial, const std::string& maxVersion,
        bool allowAny);
    // Keeps the settings read from a device before a firmware update, in a copy that is read
    // back and found to hold the very tree before it replaces the last one. False when that
    // cannot be done; `unkept`, when given, then says why a tree no copy can hold is refused
    // (empty for any other failure).
    bool setFirmwareSettingsData(const std::string& serial, const ptree& settings,
                                 std::string* unkept = nullptr);
    bool getFirmwareSettingsData(const std::string& serial, ptree& settings);
    bool setFirmwareSettingsNode(const std::string& serial, const std::string& node,
                                 const std::string& data);
    bool getFirmwareSettingsNode(std::string serial, const std::string& node, std::string& data);
    // Whether the kept settings still wait for a restore that succeeded: while they do, they
    // are the copy an update puts back, not what a half-restored device holds.
    bool setFirmwareRestorePending(const std::string& serial, bool pending);
    bool isFirmwareRestorePending(const std::string& serial);
    // Copies the device's kept settings, read under firmware `version`, to a file of their own
    // named by the serial, that version and the time now (UTC), which no later copy replaces:
    // an update that could not put them back whole keeps them so. Its path, or empty when the
    // copy cannot be made; then the device's kept settings are replaced by no later copy until
    // a later attempt has set them aside.
    std::string setAsideFirmwareSettings(const std::string& serial, const std::string& version);

    // Stored logs. Names recorded in the document (`Filename`, `KflFilename`) count only by
    // their last component, inside the library directory.
    std::string buildLogFilename(const std::string& name) const;
    std::string buildJsonFilename(const std::string& serial, const std::string& name) const;
    // A name only: "timeline-" + serial + "-" + local time now + ".xml".
    std::string getTimelineFilename(std::string serial) const;
    // The file `name` in the library directory, read by its extension: ".bin" decoded, ".kfl"
    // in the short form (`header`, `Samples`, `Apps`, `R-R`), anything else as XML.
    bool loadLog(const std::string& name, ptree& out);
    // The stored log of one log entry, its KFL copy first. A failed read marks the entry's
    // `ContentStatus` ("suspicious", then "invalid") and saves. Holds the lock throughout.
    bool loadLog(const ptree& deviceInfo, const std::string& logTime, ptree& out);
    // Decodes a stored PMEM slice with the log options of its device's model and version.
    // Raises the XML reader's error when the device catalogue cannot be read.
    bool loadBinLog(const boost::filesystem::path& file, ptree& out, bool preferKfl);
    bool loadKflLog(const boost::filesystem::path& file, ptree& out, bool raw);
    // `streamed` parses the document without its samples and then each `Sample` on its own.
    bool loadRawLog(const boost::filesystem::path& file, ptree& out, bool streamed);
    // The log entry, or its device entry, whose log is stored as `name`; under the lock only.
    ptree* findNodeForFile(const std::string& name, NodeType type);
    // The catalogue's `options.log` of the model at that software version (any version when
    // empty), cached until the next `load`. Raises the XML reader's error for a catalogue that
    // cannot be read.
    bool readLogOptions(const std::string& model, const std::string& swVersion, ptree& out);
    // Decodes the slice stored in `file` into `log`; `wrapInDeviceLog` as the exercise parser.
    bool readBinaryLogFile(const ptree& options, const boost::filesystem::path& file,
                           const std::shared_ptr<LogContainer>& log, bool wrapInDeviceLog);
    // Writes the log as a KFL document beside it and records the name in its entry. The KFL
    // writer's errors pass on.
    bool saveAsKfl(const ptree& deviceInfo, const ptree& logEntry, ptree& log);

    // The device's encoded log descriptors, cached per serial and software version.
    bool getDeviceDescriptors(const std::string& serial, const std::string& version,
                              std::vector<std::uint8_t>& data);
    void setDeviceDescriptors(const std::string& serial, const std::string& version,
                              std::size_t size, const std::uint8_t* data);
    std::string getDescriptorsFilename(const std::string& serial);

    // The library directory; other components place their files in it. Set once by `load`.
    boost::filesystem::path mPath;

protected:
    LogLibrary() = default;
    friend class Util::Singleton<LogLibrary>;

    // A name or path read back from the document, which clients can write, as the file of
    // that name inside the library directory: only the last component counts. Nothing for an
    // empty name (logged at ERROR with `what`), ".", "..".
    std::optional<boost::filesystem::path> libraryFile(const std::string& recorded,
                                                       const char* what) const;

    std::recursive_mutex mMutex;
    ptree mTree;
    ptree mLogOptionsCache;

private:
    void updateDeviceNode(ptree& node, const ptree& deviceInfo);
    // The stored log of the device's entry with that `LogTime`, under the lock.
    const ptree* findDeviceLog(const std::string& serial, const std::string& logTime);
    // setAsideFirmwareSettings on the device's node, under the lock: false, with the device's
    // kept settings marked as still to be set aside, when the copy cannot be made; true with
    // `path` empty when there is nothing to set aside.
    bool setAsideSettingsCopy(ptree& device, const std::string& version, std::string& path);
    bool setAsideDamagedFile();

    // A "library.xml" that did not parse and is not yet copied to "library.xml.bad"; it is
    // not replaced until the copy exists.
    bool mDamagedFile = false;
};

}  // namespace Vellum
