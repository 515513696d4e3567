#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "legacy/device/nspdevice/NspRequestHandler.h"
#include "legacy/device/nspdevice/TarnDevice.h"

namespace Parley {
class ProtocolHost;
}

// The driver of the third-generation watches (models Moa and Bunting, and their boot loader,
// which calls itself "BSL"). Its data is KFL, read and written through the watch's own
// descriptors, and named binary areas; this class holds the identity, sizes, clock, the
// progress of multi-step operations and the watch's own KFL requests.
class MoaDevice : public TarnDevice {
public:
    static constexpr const char* kClassName = "MoaDevice";

    // The watch's own KFL requests: (context, set request, request as KFL XML, answer as KFL
    // XML) -> whether the request was handled. An empty answer sends no answer data.
    using RequestCallback = bool (*)(void* context, bool isSet, const std::string& request,
                                     std::string& response);

    // Turns the progress of single NSP tasks into that of a whole operation made of weighted
    // steps. The unit of the weights is the caller's (a total of 100, or bytes).
    struct ProgressHandler {
        std::uint32_t total = 0;  // 0: no bookkeeping
        std::uint32_t stepWeight = 0;
        std::uint32_t weightDone = 0;
        ProgressCallback callback;
        void* context = nullptr;

        // Reports the step that ran as done, then starts one of weight `weight`.
        void beginStep(std::uint32_t weight);
        void clear();
        // The task callback of every step; `handler` is the ProgressHandler.
        static void progressCB(void* handler, Task::DeviceTask* task, float fraction);
    };

    // Which logs a load of moves takes.
    enum MoveLoadFilter { MOVE_LOAD_ALL = 0, MOVE_LOAD_NEW = 1, MOVE_LOAD_LATEST_UNSYNCED = 2 };

    // Where one log lies in log memory: one or two segments, a size of 0 meaning none.
    struct MoveAddress {
        std::uint32_t startAddress1 = 0;
        std::uint64_t size1 = 0;
        std::uint32_t startAddress2 = 0;
        std::uint64_t size2 = 0;
    };

    // KFL paths of the driver's data.
    static const std::string kDeviceSettingsKey;
    static const std::string kCustomizationsKey;
    static const std::string kSettingsStatusKey;
    static const std::string kIsRvkSyncedKey;
    static const std::string kRvkSyncTimestampKey;
    static const std::string kPoisRvkSyncedKey;
    static const std::string kPoisSyncStatusKey;
    static const std::string kPoisSyncTimestampKey;
    static const std::string kLogBookKey;
    static const std::string kLogBookSummaryKey;
    static const std::string kLogBookEntriesKey;
    static const std::string kLogCountKey;
    static const std::string kUnSyncedLogCountKey;
    static const std::string kLogBookEntriesEntryKey;
    static const std::string kLogBookEntriesEntryTimeKey;
    static const std::string kLogBookEntriesEntryIsRvkSyncedKey;
    static const std::string kWayPointsKey;

    // Only an NSP host carries the watch; any other gives none.
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                             DeviceInfoCache& cache);
    static std::unique_ptr<EndDevice> create(const std::shared_ptr<Parley::ProtocolHost>& host);

    explicit MoaDevice(std::shared_ptr<Parley::NspHost> host);
    MoaDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache);
    MoaDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host);
    ~MoaDevice() override;

    using NspEndDevice::setDateAndTime;

    // Reads the real serial, records the watch in the log library and, unless it is in its
    // boot loader, starts answering its own requests.
    void start() override;
    bool isValid() override;
    std::string getClassName() override;
    // Writes the local time with its offset from UTC as one KFL value; a watch that refuses
    // it gets the date and the time through the dedicated requests.
    DeviceResult setDateAndTime(const boost::posix_time::ptime& local,
                                const boost::posix_time::ptime& utc) override;
    unsigned getRamSize() override;
    unsigned getFlashSize() override;
    // 4 MiB on hardware before major 66, else 8 MiB.
    unsigned getExtFlashSize() override;
    bool binKflChunkMustFitIntoOneNspPacket() override;
    bool supportsBinaryArea() const override;

    // The real serial as read at start; empty before, and when the read failed.
    std::string getRealSerial() const;

    // Installs (or, with null, removes) the receiver of the watch's own requests. Call it
    // while no request can come in: before start, or after listening stopped.
    void setRequestCallback(RequestCallback callback, void* context);
    // What the request handler calls: the installed callback's answer, false without one.
    static bool nspRequestCB(void* device, bool isSet, const std::string& request,
                             std::string& response);
    // The member form of nspRequestCB; the first argument is not used.
    bool handleNspRequest(void* unused, bool isSet, const std::string& request,
                          std::string& response);

    // Begins the bookkeeping of an operation of `total` weight, reporting to the caller's
    // progress callback, or to getProgress when none is installed.
    void setupProgress(std::uint32_t total);
    ProgressHandler& progressHandler() { return mProgressHandler; }

protected:
    std::optional<std::string> getRealSerialForInfo() override;
    // Reads the real serial into mRealSerial; a watch in its boot loader is not asked.
    void queryRealSerial();

    // Set by the KFL settings load and read by the settings save.
    bool mHasKflCustomizations = false;

private:
    // The external flash less the area before the log volume.
    void setImageSizeFromFlash();

    std::string mRealSerial;
    ProgressHandler mProgressHandler;
    NspRequestHandler mRequestHandler;
    RequestCallback mRequestCallback = nullptr;
    void* mRequestContext = nullptr;
};
