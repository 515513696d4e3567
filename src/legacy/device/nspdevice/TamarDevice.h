#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "legacy/device/nsp/NspFileTasks.h"
#include "legacy/device/nspdevice/NspEndDevice.h"

namespace Parley {
class ProtocolHost;
}

namespace Vellum {
class FatFS;
}

// The NSP dive computer. Its logs are KBEM files on a file system inside the device, reached
// with the file commands of message 16 (or read from a FAT image file mounted in their
// place); new logs go to the log library as KFL files.
class TamarDevice : public NspEndDevice {
public:
    static constexpr const char* kClassName = "TamarDevice";
    using DirEntry = Task::NSP::DirectoryRead::DirEntry;

    TamarDevice(std::shared_ptr<Parley::NspHost> host, bool noQuery = false);
    TamarDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache);
    TamarDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host);
    ~TamarDevice() override;

    // Only an NSP host carries the device; any other gives none.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host);
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);

    bool isValid() override;
    bool isAlive() override;
    std::string getClassName() override;
    std::string getDeviceFamily() override;
    DeviceResult loadLogbook(std::string& out, const ltjson::Json& request) override;
    DeviceResult loadLogEntryToStreams(unsigned index, std::ostream& out,
                                       std::ostream* second) override;
    DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer,
                         std::uint32_t length) override;
    DeviceResult readFlash(std::uint32_t address, std::uint8_t* buffer,
                           std::uint32_t length) override;
    DeviceResult setExtFlash(const std::uint8_t* data, std::uint32_t length) override;
    unsigned getEepromSize() override;
    unsigned getFlashSize() override;
    unsigned getExtFlashSize() override;
    unsigned getRamSize() override;
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    DeviceResult loadDevice() override;
    DeviceResult loadEventLogs() override;
    DeviceResult loadRndLogs() override;
    DeviceResult loadDiveLogs() override;
    DeviceResult saveDevice() override;

    // Mounts the FAT image file at `path` in place of the device's file system (unmounts with
    // an empty path); true when an image is mounted afterwards.
    virtual bool setImageFile(const std::string& path);

    DeviceResult fileExists(const std::string& path, bool& exists);
    DeviceResult getDirectoryEntries(const std::string& directory, std::vector<DirEntry>& entries);
    // The caller owns `bytes` whenever it is set, also after a failure.
    DeviceResult loadFile(const std::string& path, std::unique_ptr<std::uint8_t[]>& bytes,
                          std::uint32_t& size);
    DeviceResult saveFile(const std::string& path, const std::uint8_t* bytes, std::uint32_t size);
    DeviceResult deleteFile(const std::string& path);
    // Stores every log of the directory the library does not have yet.
    DeviceResult processLogDirectory(const std::string& directory, const std::string& kind);
    bool processLog(const boost::property_tree::ptree& log);

private:
    // The data of one file chunk: what a packet holds behind the chunk's offset and count.
    std::uint32_t fileChunkSize();
    void closeFile();
    DeviceResult listDirectory(const std::string& directory, std::vector<DirEntry>& entries);
    DeviceResult loadImageFile(const std::string& path, std::unique_ptr<std::uint8_t[]>& bytes,
                               std::uint32_t& size);
    // Encodes the whole tree with the decoded descriptors and writes it as the settings block.
    DeviceResult writeSettingsBlock(BKFL::KflParser& parser,
                                    const boost::property_tree::ptree& settings,
                                    const char* failure);
    // What the library holds of the device, read once a walk: the device file names (in
    // upper case, as they match in any case) and the log times.
    struct StoredLogs {
        std::set<std::string> deviceFiles;
        std::set<std::string> times;
    };
    StoredLogs storedLogs();
    // One log of a directory walk; true when it was stored or is in the library already.
    // A log stored is added to `known`.
    bool storeLog(const std::string& directory, const std::string& name, const std::string& kind,
                  const std::string& root, StoredLogs& known);

    std::string mImageFile;
    std::unique_ptr<Vellum::FatFS> mImage;
    std::unique_ptr<std::uint8_t[]> mExtFlash;
};
