#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "legacy/device/base/NspCommandTask.h"

namespace Task {
namespace NSP {

// The device keeps one open file and one open directory; the tasks carry no handles.

// A file command whose request carries a path at data byte 4, with its terminating zero.
class FilePathCommand : public NspCommandTask {
public:
    FilePathCommand(std::uint8_t subId, const std::string& path, EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_FILE, subId, device), mPath(path) {}
    void preparePacket(Parley::NspPacket& packet) override;

protected:
    std::string mPath;
};

class FileOpen : public FilePathCommand {
public:
    // Mode 0 opens for reading, 1 for writing.
    FileOpen(const std::string& path, std::uint8_t mode, EndDevice* device)
        : FilePathCommand(Parley::NSP_MSG_SUBID_FILE_OPEN, path, device), mMode(mode) {}
    std::string getName() const override { return "NSP::FileOpen"; }
    void preparePacket(Parley::NspPacket& packet) override;

private:
    std::uint8_t mMode;
};

class FileDelete : public FilePathCommand {
public:
    FileDelete(const std::string& path, EndDevice* device)
        : FilePathCommand(Parley::NSP_MSG_SUBID_FILE_DELETE, path, device) {}
    std::string getName() const override { return "NSP::FileDelete"; }
};

class DirectoryOpen : public FilePathCommand {
public:
    DirectoryOpen(const char* path, EndDevice* device)
        : FilePathCommand(Parley::NSP_MSG_SUBID_FILE_DIRECTORY_OPEN, path ? path : "", device) {}
    std::string getName() const override { return "NSP::DirectoryOpen"; }
};

// The file message has no operation of its own for this; the sub-id is the device's and is
// given by whoever makes the task.
class DirectoryCreate : public FilePathCommand {
public:
    DirectoryCreate(std::uint8_t subId, const std::string& path, EndDevice* device)
        : FilePathCommand(subId, path, device) {}
    std::string getName() const override { return "NSP::DirectoryCreate"; }
};

class FileWrite : public NspCommandTask {
public:
    FileWrite(const std::uint8_t* data, std::uint32_t length, EndDevice* device);
    std::string getName() const override { return "NSP::FileWrite"; }
    void preparePacket(Parley::NspPacket& packet) override;

private:
    std::vector<std::uint8_t> mData;
};

class FileSeek : public NspCommandTask {
public:
    FileSeek(std::uint32_t position, EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_FILE, Parley::NSP_MSG_SUBID_FILE_SEEK, device),
          mPosition(position) {}
    std::string getName() const override { return "NSP::FileSeek"; }
    void preparePacket(Parley::NspPacket& packet) override;

private:
    std::uint32_t mPosition;
};

class FileClose : public NspCommandTask {
public:
    explicit FileClose(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_FILE, Parley::NSP_MSG_SUBID_FILE_CLOSE, device) {}
    std::string getName() const override { return "NSP::FileClose"; }
};

class DirectoryClose : public NspCommandTask {
public:
    explicit DirectoryClose(EndDevice* device)
        : NspCommandTask(Parley::NSP_MSG_ID_FILE, Parley::NSP_MSG_SUBID_FILE_DIRECTORY_CLOSE,
                         device) {}
    std::string getName() const override { return "NSP::DirectoryClose"; }
};

// The size of the open file.
class FileSize : public NspTask {
public:
    explicit FileSize(EndDevice* device) : NspTask(Parley::NSP_MSG_ID_FILE, device) {}
    std::string getName() const override { return "NSP::FileSize"; }
    void preparePacket(Parley::NspPacket& packet) override;
    bool processResponsePacket(Parley::NspPacket& packet) override;
    std::uint32_t getSize() const { return mSize; }

private:
    std::uint32_t mSize = 0;
};

// Reads `size` bytes of the open file in requests of at most the device's maximum data size.
// Offsets are relative to the task's own buffer.
class FileRead : public NspTask {
public:
    static constexpr std::uint32_t kDefaultReadTimeout = 2000;

    FileRead(std::uint32_t size, EndDevice* device);
    int runTask() override;
    std::string getName() const override { return "NSP::FileRead"; }
    bool processResponsePacket(Parley::NspPacket& packet) override;
    // Copies min(length, size) bytes of the buffer.
    void getData(std::uint8_t* destination, std::uint32_t length) const;

private:
    std::uint32_t mSize;
    std::vector<std::uint8_t> mBuffer;
    std::uint32_t mBaseOffset = 0;
    std::uint32_t mChunkLimit = 0;
    std::uint32_t mRemaining;
    std::uint32_t mReceived = 0;
    bool mAnswerReceived = false;
};

// Lists the open directory; the device may deliver the listing over several answers.
class DirectoryRead : public NspTask {
public:
    struct DirEntry {
        std::int32_t type = 0;
        std::string name;
    };

    explicit DirectoryRead(EndDevice* device) : NspTask(Parley::NSP_MSG_ID_FILE, device) {}
    int runTask() override;
    std::string getName() const override { return "NSP::DirectoryRead"; }
    bool processResponsePacket(Parley::NspPacket& packet) override;
    const std::vector<DirEntry>& getEntries() const { return mEntries; }

private:
    std::vector<DirEntry> mEntries;
    bool mAnswerReceived = false;
    std::uint64_t mAnswerBytes = 0;
    std::size_t mAnswers = 0;
};

}  // namespace NSP
}  // namespace Task
