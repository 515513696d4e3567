#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "legacy/device/nspdevice/NspEndDevice.h"
#include "platform/json/Value.h"

namespace ltjson {
class Json;
}

#pragma pack(push, 1)

// The ephemeris age exactly as the watch sends it: a non-zero first byte when the watch holds
// ephemeris data, then year (little-endian), month and day; the last four bytes are carried
// along unread.
struct sirfSgeeAge {
    std::uint8_t available = 0;
    std::uint16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t reserved[4] = {};
};

#pragma pack(pop)

static_assert(sizeof(sirfSgeeAge) == 9, "the ephemeris age is 9 bytes");

// The abstract base of the NSP watch family: capability tests by model and firmware version,
// the watch-data commands of message 11 (PMEM log slices, raw log memory, ephemeris ages,
// sync flags, application status) and interface operations that each driver overrides with
// what its watch has.
class TarnDevice : public NspEndDevice {
public:
    // RAM and flash reads of the family start at these offsets of the device's areas.
    static constexpr std::uint32_t kRamOffset = 0x1C00;
    static constexpr std::uint32_t kFlashOffset = 0xFC00;

    TarnDevice(std::shared_ptr<Parley::NspHost> host, bool noQuery = false);
    TarnDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache);
    TarnDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host);
    ~TarnDevice() override;

    using EndDevice::loadSettings;
    using EndDevice::saveSettings;

    bool isValid() override;
    std::string getClassName() override;
    std::string getDeviceFamily() override;
    DeviceResult readRam(std::uint32_t address, std::uint8_t* buffer,
                         std::uint32_t length) override;
    DeviceResult readFlash(std::uint32_t address, std::uint8_t* buffer,
                           std::uint32_t length) override;
    DeviceResult appStatus(bool& flag, unsigned& value) override;

    virtual bool needsWaypointMapping();
    virtual bool supportsUtf8Encoding();
    virtual bool supportsKflCustomModes();
    virtual bool supportAltiGraphRoutePoints();
    virtual bool supportsBinaryArea() const;
    virtual DeviceResult loadRoutes(ltjson::Json& routes);
    virtual DeviceResult saveRoutes(const ltjson::Json& routes, std::string& message);
    virtual int getMaxPoiCount() const;
    virtual DeviceResult loadPOIs(ltjson::Json& points);
    virtual DeviceResult savePOIs(const ltjson::Json& points);
    virtual DeviceResult loadCustomModes(ltjson::Json& modes);
    virtual DeviceResult saveCustomModes(const ltjson::Json& modes, std::string& first,
                                         std::string& second);
    virtual DeviceResult loadApps(ltjson::Json& apps, bool flag);
    virtual DeviceResult loadSettings(sjson::Object& settings);
    virtual DeviceResult saveSettings(const sjson::Object& settings);
    virtual DeviceResult updateSgee(const std::uint8_t* data, std::uint32_t length);
    virtual DeviceResult updateGlonass(const std::uint8_t* data, std::uint32_t length);
    // Tells the watch that its logs are stored. A watch without the command has nothing to
    // mark: that counts as done.
    virtual DeviceResult markLogsSynced();
    virtual DeviceResult setMSyncFlag(bool set);
    virtual DeviceResult getSgeeAge(sirfSgeeAge& age);
    virtual DeviceResult getGlonassAge(sirfSgeeAge& age);
    virtual void validateSettings(const boost::property_tree::ptree& settings);

    static bool needsWaypointAltitude(const std::string& model, const std::string& version);
    static bool needsWaypointMapping(const std::string& model, const std::string& version);
    static bool supportsUtf8Encoding(const std::string& model, const std::string& version);
    static bool supportsKflCustomModes(const std::string& model, const std::string& version);
    static bool supportAltiGraphRoutePoints(const std::string& model, const std::string& version);

    // The watch's PMEM log slices: begin, then per slice data-begin and data-next until -1,
    // then slice-next until it fails.
    int getPMemSliceCount();
    bool PMemSliceBegin();
    bool PMemSliceNext();
    int getPMemDataCount();
    bool PMemDataBegin();
    // The next block of the slice copied to the start of `out`, which grows to hold it and
    // never shrinks; the number of bytes, or -1 at the end or on failure.
    int PMemDataNext(std::vector<std::uint8_t>& out);

    // The exercise logs. Each decoded log is added to `out` as one more child "log"; a
    // catalogue entry without "log" options throws the tree's missing-path error before any
    // traffic. The image path reads the external-flash image once per device object and
    // then parses the log file inside it; the fast path reads the raw log memory; the slice
    // path walks the logs one by one.
    void loadExerciseLogsDump(boost::property_tree::ptree& out);
    void loadExerciseLogsDumpFast(boost::property_tree::ptree& out);
    void loadExerciseLogsIterator(boost::property_tree::ptree& out);
    // Reads the image from the watch unless the cache holds it; false when it cannot.
    bool loadExtMemory();
    // Fills the image cache from the caller: the volume's bytes, as many as fit.
    DeviceResult setExtFlash(const std::uint8_t* data, std::uint32_t length) override;
    // Whether the watch holds a log that the log library lacks.
    bool hasNewLogs() override;

    // `count` becomes the number of bytes read from the start, also when the read stops early.
    DeviceResult readRawMemory(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length,
                               std::uint32_t& count);
    // Each packet may take the watch up to kRawWriteTimeout ms (log memory is slow to write).
    DeviceResult writeRawMemory(std::uint32_t address, const std::uint8_t* data,
                                std::uint32_t length);
    static constexpr std::uint32_t kRawWriteTimeout = 200000;

protected:
    // "major.minor.patch" of the software version.
    std::string eswVersionText() const;
    // Progress of memory tasks: the device's callback when it has one, else the device's own.
    void prepareMemoryTask(Task::DeviceTask& task);
    DeviceResult ephemerisAge(std::uint8_t subId, const char* name, sirfSgeeAge& age);

    // A reported size beyond this means no image: the allocation and its fill alone could
    // get the process killed.
    static constexpr std::uint32_t kMaxImageSize = 64u * 1024 * 1024;

    // Log memory as the exercise parser addresses it: the logger header, the end of the
    // window and the length of the region.
    static constexpr std::uint32_t kLogAddress = 1000000;
    static constexpr std::uint32_t kLogWindowEnd = 3750000;
    static constexpr std::uint32_t kLogLength = 2750000;

    // Allocates the image when it is missing or too small and fills it with 0xFF; false, with
    // nothing allocated, when the device has no image or one larger than mMaxImageSize.
    bool prepareImage();
    // The bytes of the volume that lie inside the allocation.
    std::uint32_t imageVolumeSize() const;

    // The external-memory image of the exercise logs: the FAT volume of mImageSize bytes lies
    // at mImageOffset; the rest of the mImageBytes allocated holds 0xFF.
    std::uint32_t mImageOffset = 0x40000;
    std::uint32_t mImageSize = 0;
    std::unique_ptr<std::uint8_t[]> mImage;
    std::uint32_t mImageBytes = 0;
    bool mImageStale = true;
    std::uint32_t mMaxImageSize = kMaxImageSize;
};
