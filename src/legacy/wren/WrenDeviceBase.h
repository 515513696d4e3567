#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "legacy/device/base/TaskResult.h"
#include "legacy/device/nspdevice/TarnDevice.h"
#include "legacy/wren/KeptBytes.h"
#include "legacy/wren/NspTaskAppSettings.h"

// The base of the Wren watch family: the hardware test, the memory sizes, the exercise logbook
// walked live on the watch's PMEM slices, and single exercises cut out of a cached copy of the
// log memory, read raw or from the log file of the external flash's FAT volume. Settings and
// the whole-device load and save are each driver's.
class WrenDeviceBase : public TarnDevice {
public:
    // Log memory as the exercise decoder addresses it: the PMEM area at 1000000, 2750000 bytes.
    static constexpr std::uint32_t kPmemAddress = 1000000;
    static constexpr std::uint32_t kPmemLength = 2750000;
    static constexpr std::uint32_t kLogImageSize = 3750000;
    // The FAT volume of the external flash, behind the Tarn image offset.
    static constexpr std::uint32_t kVolumeLength = 3932160;
    static constexpr const char* kDumpDirectory = "logbook";
    static constexpr int kDumpFiles = 10;

    // No host: never talks to a watch; only lends its image builders to other drivers.
    WrenDeviceBase();
    explicit WrenDeviceBase(std::shared_ptr<Parley::NspHost> host);
    WrenDeviceBase(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache);
    WrenDeviceBase(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host);
    ~WrenDeviceBase() override;

    using TarnDevice::loadSettings;
    using TarnDevice::saveSettings;

    bool isValid() override;
    bool initLogbook() override;
    DeviceResult loadLogbook(std::string& out, const ltjson::Json& request) override;
    DeviceResult loadLogEntryToStreams(unsigned id, std::ostream& out,
                                       std::ostream* extra) override;
    unsigned getRamSize() override;
    unsigned getFlashSize() override;
    unsigned getExtFlashSize() override;
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override = 0;
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override = 0;
    DeviceResult loadDevice() override = 0;
    DeviceResult saveDevice() override = 0;
    // Whether a save of a settings tree writes the custom modes it carries ("custom_modes" or
    // the store's kept bytes): only the drivers whose watches keep their modes in the store of
    // message 11 do.
    virtual bool savesKeptCustomModes() const { return false; }

    // The PMEM area of the cached log memory as it was loaded; false when none could be
    // loaded or it ends before the area.
    bool readLogData(std::vector<std::uint8_t>& out);
    // Writes the bytes over the watch's PMEM area; never on a watch read through its dump.
    bool writeLogData(const std::vector<std::uint8_t>& data);

    // Fills `image` with the log memory, raw or from the log file; false when it cannot.
    virtual bool loadMemory(std::vector<std::uint8_t>& image);

    // Reads a settings structure of the family whole (11/0). On failure the structure is left
    // as it was and the task's result is answered.
    template <typename T>
    static DeviceResult readSettings(EndDevice* device, T& settings) {
        Task::NSP::NspTaskAppReadSettings<T> task(device);
        if (auto* wren = dynamic_cast<WrenDeviceBase*>(device)) wren->prepareTask(task, false);
        const int result = task.runTask();
        if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);
        std::memcpy(&settings, task.getBuffer(), sizeof(T));
        return DEVICE_RESULT_OK;
    }

protected:
    // Tells the application what became of a waypoint read from the watch, from the record's
    // flag byte (0x02 removed, 0x01 added on the watch): "action" is "delete" or "new", and
    // left out when nothing changed. The name is the stored one, for the log.
    static void putWaypointAction(boost::property_tree::ptree& waypoint, std::uint8_t flags,
                                  const std::string& name);

    // Writes an ephemeris image to the log flash and has the watch take it up: the road of the
    // older firmwares and of the SkyCuff.
    DeviceResult writeAndActivateSgee(const std::uint8_t* data, std::uint32_t length);

    // The custom-mode store of message 11 (read with 14), the road of the older firmwares and
    // of the SkyCuff, as the service's custom-mode tree ("custom_modes"). A read the watch
    // refuses answers the mapped task result; an image that does not convert answers
    // DEVICE_RESULT_NOT_VALID_DATA. `image`, when given, gets the bytes read.
    DeviceResult loadCustomModesTree(boost::property_tree::ptree& tree,
                                     std::vector<std::uint8_t>* image = nullptr);
    // The store's tree for a settings tree to carry, so that a save of that tree writes the
    // custom modes back as they were read: "custom_modes", or, for a store the reader cannot
    // convert, the store's bytes as text at kCustomModesImage; beside a "custom_modes" that
    // would not write the store as it was read, the store's bytes as text at
    // kCustomModesAsRead; a store that the tree with those bytes would not write back byte for
    // byte is kept as its bytes. An empty store (it reads as
    // zeros) leaves `modes` empty; a refused read is answered.
    DeviceResult loadKeptCustomModes(boost::property_tree::ptree& modes);
    // The same for the store's bytes as read, `image`.
    void keptCustomModes(const std::vector<std::uint8_t>& image,
                         boost::property_tree::ptree& modes);
    static constexpr const char* kCustomModesImage = KeptBytes::kCustomModesKey;
    static constexpr const char* kCustomModesAsRead = "custom_modes_as_read";
    // Whether `tree` carries custom modes for the store, converted or as its kept bytes.
    static bool carriesCustomModes(const boost::property_tree::ptree& tree);
    // The image a save of `tree` writes to the store: the converter's image of its
    // "custom_modes" (keeping the values of the store as read, `asRead` or else the tree's
    // kCustomModesAsRead, that the tree reads the same), else the kept bytes. False, logged,
    // when neither gives one.
    bool customModesImage(const boost::property_tree::ptree& tree, std::vector<std::uint8_t>& image,
                          const std::vector<std::uint8_t>& asRead = {});
    // The store's bytes up to its last one that is not zero, or to the end of its image's outer
    // container where that lies further (an image may end in zeros).
    DeviceResult readCustomModesImage(std::vector<std::uint8_t>& image);
    // How many of the store's bytes `image` (read whole) are the store's, by the same rule.
    static std::size_t storedLength(const std::vector<std::uint8_t>& image);
    // Whether a save of the store's tree `modes` with the store as read, `image`, as its base
    // writes that store back byte for byte (the zeros the store reads past its last other byte
    // aside); where it does not, the store is kept as its bytes.
    bool writesStoreBack(const boost::property_tree::ptree& modes,
                         const std::vector<std::uint8_t>& image);
    // Whether `image` are kept bytes of `tree` that the store holds already: nothing to write
    // (a store left as it was is not put at risk by an erase).
    bool keptImageInPlace(const boost::property_tree::ptree& tree,
                          const std::vector<std::uint8_t>& image);

    // Stores the exercises of `logs` (its children "log") that the log library does not have
    // yet, each as an XML file named by the serial, its start time and its number in this call,
    // with a library entry, and then saves the library. The header values named in
    // `droppedHeaderValues` are removed from every log first. A log without a usable start time
    // throws DeviceException, and so does one whose file cannot be written; what was stored
    // before stays, the library is not saved.
    void storeExerciseLogs(boost::property_tree::ptree& logs, const std::string& serial,
                           std::initializer_list<const char*> droppedHeaderValues);

    // The log memory, loaded once per driver object. The exercise decoder reads a full image,
    // so a shorter load is padded with erased bytes; mLoadedSize keeps what was loaded.
    std::vector<std::uint8_t> mLogMemory;
    std::size_t mLoadedSize = 0;

private:
    bool hasLogDefinition(const char* operation);
    bool loadRaw(std::vector<std::uint8_t>& image);
    bool loadDump(std::vector<std::uint8_t>& image);
};
