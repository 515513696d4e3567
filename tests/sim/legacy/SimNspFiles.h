#pragma once

#include "SimFraming.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace legacysim {

// What a dive computer adds to the simulated watch: a file system reached with message 16
// (open, read, write, size, delete, directory open, read and close), logbook entries answered
// to a KFL path query by their file name, and the settings block the computer writes (17/1).
// Paths are full device paths with the drive ("0:/dives/1A.LOG"), a run of slashes read as
// one; folders are made as files are added, and the drive "0:" lists what lies at its top.
// The device keeps one open file and one open directory, as the real one does.
class SimNspFiles {
public:
    static constexpr const char* kLogFolders[] = {"0:/dives", "0:/taevlog", "0:/rndlogs"};

    // One log as the computer records it.
    struct Log {
        std::string root = "DeviceLog";  // "DeviceLog", "DeviceDebugLog" or "RnDLog"
        std::string serial = "SIM0000000000001";
        std::string dateTime = "2021-03-04T05:06:07";
        unsigned samples = 3;
    };

    // A KBEM log made by our encoder: its descriptors, then the log's header, device and
    // samples. Empty texts are left out of the log.
    static Bytes encodeLog(const Log& log);
    // The descriptors every log of `encodeLog` carries (path descriptors of the three roots
    // and of the logbook query).
    static Bytes logDescriptors();

    void addFolder(const std::string& path);
    void addFile(const std::string& path, Bytes bytes);
    // The three log folders, each holding a "FILECNT.DAT".
    void addLogFolders();
    void remove(const std::string& path);
    bool hasFile(const std::string& path) const;
    Bytes file(const std::string& path) const;

    // The size answer reports this instead of the file's size.
    void setReportedSize(std::optional<std::uint32_t> size);
    // Read answers carry no bytes.
    void setEmptyReads(bool empty);

    // The settings blocks the computer wrote, each complete with its stream header.
    std::vector<Bytes> writtenSettings() const;

    // Message 16; false for a request it does not know.
    bool fileRequest(const NspMessage& request, std::vector<NspMessage>& answers);
    // A path query (18/0) naming a log file of the dive folder: its bytes as an answer chain,
    // `portion` bytes an answer. False when the query names no such file.
    bool entryQuery(const NspMessage& request, std::size_t portion,
                    std::vector<NspMessage>& answers);
    // A split write of the settings block (17/1).
    bool settingsWrite(const NspMessage& request, std::vector<NspMessage>& answers);

private:
    static std::string parentOf(const std::string& path);
    void addFolderLocked(const std::string& path);

    mutable std::mutex mMutex;
    std::set<std::string> mFolders;
    std::map<std::string, Bytes> mFiles;
    std::string mOpen;
    bool mWriting = false;
    std::uint32_t mPosition = 0;
    std::uint32_t mWindowStart = 0;
    std::vector<std::pair<std::int32_t, std::string>> mListing;
    std::size_t mListed = 0;
    std::optional<std::uint32_t> mReportedSize;
    bool mEmptyReads = false;
    Bytes mSettings;
    std::vector<Bytes> mWrittenSettings;
};

}  // namespace legacysim
