#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/scoped_array.hpp>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "legacy/binaryarea/BinaryBlockInfo.h"
#include "legacy/device/nspdevice/NspRequestHandler.h"
#include "legacy/device/nspdevice/TarnDevice.h"

namespace Parley {
class ProtocolHost;
}

namespace BKFL {
class KflParser;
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
    static const std::string kBinaryDataAreasKey;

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
    // The serial a client is shown: the real one, or while that is unknown (a watch in its boot
    // loader, a refused read) the one the watch answers with, as the watch is listed (without a
    // leading "#"), so that a client can always find it.
    std::string getVisibleSerial();

    // Installs (or, with null, removes) the receiver of the watch's own requests. Call it
    // while no request can come in: before start, or after listening stopped.
    void setRequestCallback(RequestCallback callback, void* context);
    // What the request handler calls: the installed callback's answer, false without one.
    static bool nspRequestCB(void* device, bool isSet, const std::string& request,
                             std::string& response);
    // The member form of nspRequestCB; the first argument is not used.
    bool handleNspRequest(void* unused, bool isSet, const std::string& request,
                          std::string& response);

    // Logbook and moves. The logbook read from the watch is kept in the device tree at
    // kLogBookKey; a log is named everywhere by its Time text.
    DeviceResult loadLogbook(std::string& out, const ltjson::Json& request) override;
    DeviceResult loadLogEntry(unsigned index, std::string& out) override;
    DeviceResult loadLogEntryToStreams(unsigned index, std::ostream& out,
                                       std::ostream* second) override;
    // Reads the logbook anew and stores the moves the log library lacks.
    DeviceResult loadMoves() override;
    // Readies the descriptors, then reads the logbook into `tree` at kLogBookKey.
    virtual DeviceResult loadLogBookInfo(boost::property_tree::ptree& tree);
    DeviceResult loadKflLogBookInfo(boost::property_tree::ptree& tree);
    // `tree` becomes the watch's answer to a KFL path query such as "<kfl.DeviceLogBook/>".
    virtual DeviceResult loadKflTree(const std::string& query, boost::property_tree::ptree& tree);
    // `bytes` holds what was read of the log so far and everything read afterwards, also
    // after a failure, so a second call reads only the rest.
    virtual DeviceResult loadLogEntry(unsigned index, std::vector<std::uint8_t>& bytes,
                                      std::string& out);
    virtual DeviceResult loadLogEntryToStreams(unsigned index, std::vector<std::uint8_t>& bytes,
                                               std::ostream& out, std::ostream* second);
    // `logbook` is the subtree at kLogBookKey; `address` is zeroed by the caller.
    DeviceResult getMoveAddress(const boost::property_tree::ptree& logbook, const std::string& time,
                                MoveAddress& address);
    // Appends what the raw read delivers, also when it fails.
    DeviceResult readLogBlockFromMemory(std::uint32_t address, std::uint64_t size,
                                        std::vector<std::uint8_t>& out);
    DeviceResult readLogFromMemory(MoveAddress& address, std::vector<std::uint8_t>& out);
    // Whether the cached logbook lists a log of this time.
    virtual bool logExists(const std::string& time);
    // Loads moves of `tree`'s logbook (read into it when missing) into the log library.
    virtual DeviceResult loadMoves(boost::property_tree::ptree& tree);
    virtual DeviceResult loadNewMoves(boost::property_tree::ptree& tree);
    virtual DeviceResult loadLatestUnsyncedMove(boost::property_tree::ptree& tree);
    DeviceResult loadMoves(boost::property_tree::ptree& tree, MoveLoadFilter filter);
    // The load plan of an entry list (the Summary.Entries subtree): one "Entry" per log to
    // read with its segments and FileName, then TotalCount and TotalSize. Adds FileName to
    // the planned entries of `entries`.
    boost::property_tree::ptree getLogsToLoad(boost::property_tree::ptree& entries,
                                              MoveLoadFilter filter);
    // The time of the latest unsynced log the library lacks; empty when there is none.
    std::string getLatestUnsyncedLogTime(const boost::property_tree::ptree& entries);
    // Reads the segments of one planned entry with progress into `buffer`.
    DeviceResult readLogMemory(const boost::property_tree::ptree& entry,
                               std::vector<std::uint8_t>& buffer);
    // The synced-to-the-web-service flag of one log, read from and written to the watch.
    virtual DeviceResult getLogSyncState(const std::string& time, bool& synced);
    virtual DeviceResult markLogSyncState(const std::string& time, bool synced);
    // Writes the flag of every entry of `tree`'s logbook that is synced and was stored;
    // an entry the watch refused gets MarkedToDevice "false".
    virtual void markTransferredLogsSynced(boost::property_tree::ptree& tree);
    // The decoded EventLog area; empty when there is none or it cannot be read.
    virtual boost::property_tree::ptree loadEventLog();

    // Begins the bookkeeping of an operation of `total` weight, reporting to the caller's
    // progress callback, or to getProgress when none is installed.
    void setupProgress(std::uint32_t total);
    ProgressHandler& progressHandler() { return mProgressHandler; }

    // Whether a size the watch gives for one of its areas or log segments can be real: none is
    // larger than the external flash. Every buffer sized from the watch is checked with it,
    // so a corrupt table cannot make the driver allocate or read gigabytes.
    bool isValidWatchSize(std::uint64_t size);

    // Binary data areas. The area table is cached at kBinaryDataAreasKey of the device tree;
    // each entry holds Name, Address, Size and Checksum as text.

    // Makes the descriptors ready, then reads the table into `tree`.
    virtual DeviceResult getBinaryAreas(boost::property_tree::ptree& tree);
    // Reads the table from the watch into `tree`, replacing the one there.
    DeviceResult getKflBinaryAreas(boost::property_tree::ptree& tree);
    // The first entry named `name`; `tree` itself, with `found` false, when there is none.
    static boost::property_tree::ptree& findBinaryArea(bool& found,
                                                       boost::property_tree::ptree& tree,
                                                       const std::string& name);
    // A copy of the entry named `name`, empty when there is none.
    static boost::property_tree::ptree getBinaryArea(const boost::property_tree::ptree& tree,
                                                     const std::string& name);
    // The entry in the device tree, reading the table into it once when it is missing.
    boost::property_tree::ptree& getBinaryAreaInfo(const std::string& name, bool& found);
    // Reads the parts of the area that its header says carry data (0xFF elsewhere); an area
    // of no known layout is read whole.
    DeviceResult readBinaryArea(std::string name, std::vector<unsigned char>& out);
    // Reads `length` bytes at `address` + `offset` into `out` at `offset`.
    DeviceResult readBinaryBlock(unsigned int address, unsigned int offset, unsigned long length,
                                 std::vector<unsigned char>& out);
    // Writes the blocks of `image` (all of it without blocks) into the area of `entry` and
    // finalizes it with the checksum of its first `checksumLength` bytes, which goes to
    // `checksum` and the entry's Checksum.
    DeviceResult writeBinaryArea(boost::property_tree::ptree& entry,
                                 const std::vector<unsigned char>& image,
                                 const std::vector<Vellum::BinaryBlockInfo>& blocks,
                                 unsigned long checksumLength, std::string& checksum);
    // The area's Checksum, from the cached table unless `refresh` (or the area is not cached).
    virtual DeviceResult getBinAreaChecksum(const std::string& name, bool refresh,
                                            std::string& checksum);
    // Helpers of the settings-tree road and of diagnosis.
    DeviceResult getBinaryAreaTree(boost::property_tree::ptree& tree);
    DeviceResult setBinaryAreaFile(boost::property_tree::ptree& tree, const std::string& name,
                                   const std::string& path);
    DeviceResult loadBinaryAreaToFile(boost::property_tree::ptree& tree, const std::string& name,
                                      const std::string& path);
    void printBinaryAreas();

    // KFL settings, sync flags and points of interest. The settings block (NSP 17/0, 17/1)
    // and the POI block (NSP 11/36, 11/37) are KBEM over the watch's own descriptors; single
    // values go through KFL path requests.

    // Reads the settings block into `tree` at kDeviceSettingsKey.
    DeviceResult loadKflSettings(boost::property_tree::ptree& tree);
    // Writes kDeviceSettingsKey of `tree` as the settings block; none writes nothing.
    DeviceResult saveKflSettings(const boost::property_tree::ptree& tree);
    // Writes `settings` as kfl.DeviceSettings with the caller's parser.
    DeviceResult writeSettingsToDevice(BKFL::KflParser& parser, const sjson::Object& settings);
    // One KFL value of the watch; `out` is assigned only on success. T is std::string, bool
    // or std::uint16_t.
    template <typename T>
    DeviceResult getValueFromPath(const std::string& path, T& out);
    virtual DeviceResult getSettingsSyncTimestamp(std::string& timestamp);
    virtual DeviceResult setSettingsSyncTimestamp(const std::string& timestamp);
    virtual DeviceResult getPoisSyncTimestamp(std::string& timestamp);
    virtual DeviceResult setPoisSyncTimestamp(const std::string& timestamp);
    // 0 when the logbook counts no log or a count cannot be read.
    virtual int getLogBookInfoUnSyncedRvkLogCount();
    virtual DeviceResult setSettingsRvkSyncedStatus(bool& synced);
    virtual DeviceResult getSettingsRvkSyncedStatus(bool& synced);
    virtual DeviceResult getPoisRvkSyncedStatus(bool& synced);
    virtual DeviceResult setPoisRvkSyncedStatus(bool synced);
    bool hasNewLogs() override;
    // Whether a settings block read so far held Customizations.
    bool hasKflCustomizations() const { return mHasKflCustomizations; }

    // The settings tree: KFL settings, logbook, points of interest and the area table, as the
    // flags pick them (1 settings, 2 points of interest, 4 logbook, 8 area table); the plain
    // form takes all four.
    static constexpr unsigned kLoadKflSettings = 1;
    static constexpr unsigned kLoadPois = 2;
    static constexpr unsigned kLoadLogBook = 4;
    static constexpr unsigned kLoadBinaryAreas = 8;
    DeviceResult loadSettings(boost::property_tree::ptree& settings) override;
    virtual DeviceResult loadSettings(boost::property_tree::ptree& settings, unsigned flags);
    // Brings the watch in line with the tree: the images of the service sections whose areas
    // the tree's table lists go to files when they differ from the watch's checksums, then the
    // KFL settings and points of interest are written, then the changed areas, finalized.
    DeviceResult saveSettings(const boost::property_tree::ptree& settings) override;
    // The whole watch: identity, settings tree and the moves of the filter into the log
    // library; the save writes a copy of the device tree.
    DeviceResult loadDevice() override;
    DeviceResult loadDevice(MoveLoadFilter filter);
    DeviceResult saveDevice() override;

    // The steps of the settings save; `work` holds the copy of the table that they mark.
    // Each answers true when there was nothing to do or its image was built.
    bool handleRVKServiceCustomModes(const boost::property_tree::ptree& input,
                                     boost::property_tree::ptree& work);
    bool handleRVKServiceRoutes(const boost::property_tree::ptree& input,
                                boost::property_tree::ptree& work);
    bool handleRVKServiceRules(const boost::property_tree::ptree& input,
                               boost::property_tree::ptree& work);
    bool handleRVKServiceTrainingProgram(const boost::property_tree::ptree& input,
                                         boost::property_tree::ptree& work);
    // Marks the area in `work` and puts the image into its file when the image differs from
    // the watch's contents.
    void handleBinArea(boost::property_tree::ptree& work, std::string name,
                       const unsigned char* image, unsigned long length);
    // Where the image of an area waits to be written: <serial>-<area>.bin in the data folder.
    std::string binaryAreaFilePath(const std::string& name);
    // The waypoints area image (16384 bytes) of the tree's waypoint children; false, with
    // nothing built, when they are more than the image holds.
    static bool waypointsTreeToBinArray(const boost::property_tree::ptree& waypoints,
                                        boost::scoped_array<unsigned char>& image,
                                        unsigned long& length, const std::string& model,
                                        const std::string& version);
    // The sum of the sizes of the files the marked areas name.
    std::uint64_t getBinarySettingsTotalSize(const boost::property_tree::ptree& work);
    // Writes the marked areas and finalizes them in one request, or one request an area when
    // the watch lacks it.
    DeviceResult saveBinarySettings(boost::property_tree::ptree& work);
    DeviceResult legacyFinalizeBinarySettings(boost::property_tree::ptree& work);

    // The service's settings object (the watch's DeviceSettings, reshaped) and back.
    using TarnDevice::loadSettings;
    using TarnDevice::saveSettings;
    DeviceResult loadSettings(sjson::Object& settings) override;
    DeviceResult saveSettings(const sjson::Object& settings) override;
    // Apply the service's cuff members to the watch's cuff list `cuffs`.
    DeviceResult updateBikeCuffs(sjson::Array& cuffs, const sjson::Value& bikeCuffs);
    DeviceResult updatePowerCuff(sjson::Array& cuffs, const sjson::Value& powerCuff);
    // The watch's settings block as it stands, decoded (throws on a block that does not decode).
    DeviceResult readWatchSettings(BKFL::KflParser& parser, sjson::Value& current);
    // The birth day the watch holds now; "" when it holds none or its block cannot be read or
    // decoded.
    std::string watchBirthDay(BKFL::KflParser& parser);

    // Points of interest: the tree at kWayPointsKey and the JSON list of the web side.
    int getMaxPoiCount() const override;
    // A block that does not decode, or that its list does not give back whole, is also put in
    // the tree as its bytes (KeptBytes::kPoisKey).
    DeviceResult loadKflPOIs(boost::property_tree::ptree& tree);
    // Completes and encodes first, then replaces the watch's POIs, with the kept bytes where
    // the tree holds them; a tree with neither list nor kept bytes leaves them alone.
    DeviceResult saveKflPOIs(const boost::property_tree::ptree& tree);
    virtual DeviceResult loadPois(boost::property_tree::ptree& tree);
    virtual DeviceResult savePois(const boost::property_tree::ptree& tree);
    DeviceResult loadPOIs(ltjson::Json& points) override;
    DeviceResult savePOIs(const ltjson::Json& points) override;
    // The texts of the descriptors the POI block is encoded over (those at or below the POI
    // record's path and the groups that list them, with those they refer to), in id order;
    // empty when none are loaded. Without `listingGroups`, the groups are left out, as copies
    // kept before they were noted digest the set.
    std::vector<std::string> getPoiDescriptors(bool listingGroups = true);
    // Each POI below the parent of `prefix` with every field the descriptors list below
    // `prefix`, in the watch's form; throws on a Timestamp that does not parse.
    boost::property_tree::ptree addMissingTags(const std::string& prefix,
                                               const boost::property_tree::ptree& tree);
    // At most 15 bytes, never ending inside a character on a watch with UTF-8.
    std::string getShortPoiName(const std::string& name);
    // The first 15 bytes of `name`, whatever the watch's encoding; the second text is not used.
    std::string getShortPoiName(const std::string& name, const std::string& other);

    // A field of an area entry as an unsigned 32-bit number; missing or not a number gives 0.
    static std::uint64_t areaNumber(const boost::property_tree::ptree& entry, const char* key);

    // The JSON road of the areas: routes with their waypoints, custom modes with their apps,
    // and the training program. Each write finalizes its area and gives back its checksum.
    DeviceResult loadRoutes(ltjson::Json& routes) override;
    // `checksum` becomes the routes checksum followed by the waypoints checksum, empty on any
    // failure. Both images are built before either is written.
    DeviceResult saveRoutes(const ltjson::Json& routes, std::string& checksum) override;
    DeviceResult writeWaypointsBinaryArea(const ltjson::Json& waypoints, std::string& checksum);
    DeviceResult writeRoutesBinaryArea(const ltjson::Json& routes, std::string& checksum);
    DeviceResult loadCustomModes(ltjson::Json& modes) override;
    DeviceResult saveCustomModes(const ltjson::Json& modes, std::string& modesChecksum,
                                 std::string& appsChecksum) override;
    DeviceResult loadApps(ltjson::Json& apps, bool flag) override;
    // `raw` becomes the watch's zone limits, to be handed back to the save.
    virtual DeviceResult loadTrainingProgram(std::vector<unsigned char>& raw,
                                             ltjson::Json& program);
    virtual DeviceResult saveTrainingProgram(const std::vector<unsigned char>& raw,
                                             const ltjson::Json& program, std::string& checksum);

    // Ephemeris files go raw into the areas "GpsSGEE" and "GlonassSGEE", cut to the area's
    // Size, and are finalized with the checksum of the whole file.
    DeviceResult updateSgee(const std::uint8_t* data, std::uint32_t length) override;
    DeviceResult updateGlonass(const std::uint8_t* data, std::uint32_t length) override;
    DeviceResult updateSgeeFile(const unsigned char* data, unsigned long length,
                                const std::string& name);

private:
    // The Size of the named area for a write: -7 when the watch lists no such area (the table
    // is read once when the cache lacks it), -4 when the size cannot be real.
    DeviceResult areaSizeForWrite(const std::string& name, unsigned long& size);
    DeviceResult buildWaypointsImage(const ltjson::Json& waypoints,
                                     std::vector<unsigned char>& image,
                                     std::vector<Vellum::BinaryBlockInfo>& blocks);
    DeviceResult buildRoutesImage(const ltjson::Json& routes, std::vector<unsigned char>& image,
                                  std::vector<Vellum::BinaryBlockInfo>& blocks);
    // Writes into the cached entry of the named area, so that its Checksum follows.
    DeviceResult writeAreaImage(const std::string& name, const std::vector<unsigned char>& image,
                                const std::vector<Vellum::BinaryBlockInfo>& blocks,
                                unsigned long checksumLength, std::string& checksum);

protected:
    std::optional<std::string> getRealSerialForInfo() override;
    // Reads the real serial into mRealSerial; a watch in its boot loader is not asked.
    void queryRealSerial();

    // Set by the KFL settings load and read by the settings save.
    bool mHasKflCustomizations = false;

private:
    // The external flash less the area before the log volume.
    void setImageSizeFromFlash();
    // Encodes a KFL path query, reloading the descriptors once when they lack it, and
    // decodes the watch's answer. `name` names the caller in log lines.
    DeviceResult pathQuery(const char* name, const std::string& query,
                           boost::property_tree::ptree& decoded);
    // Segment 1 or 2 of a logbook entry's MemArea as start and size; none when it is not
    // valid.
    std::optional<std::pair<std::uint32_t, std::uint64_t>> logSegment(
        const boost::property_tree::ptree& entry, int n);
    // Where a move of this time is stored: "binlog_" + serial + "-" + time in the log
    // library's directory, both texts made safe as one file name.
    std::string binaryLogPath(const std::string& time);
    DeviceResult validateBinary(const std::vector<unsigned char>& image,
                                const std::vector<Vellum::BinaryBlockInfo>& blocks,
                                std::uint64_t size);

    std::string mRealSerial;
    ProgressHandler mProgressHandler;
    NspRequestHandler mRequestHandler;
    RequestCallback mRequestCallback = nullptr;
    void* mRequestContext = nullptr;
};
