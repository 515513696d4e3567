#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lattice/middleware/engine/ResourceProvider.h"

namespace lattice::peer {

// The watch's file system under /Dev/FileSystem, kept in a folder of the computer: files read
// in parts from an offset, written in parts at an offset, directories listed in pages, made
// and deleted, files deleted. Names come from peers, so every one is kept inside the folder.
// Lives on the device context.
class SimFileSystem final : public ResourceProvider {
public:
    // Bytes of one answer part: as many as a serial frame carries with the part's headers, so
    // that a file takes as few turns of the line as it can.
    static constexpr std::uint32_t kPartSize = 448;
    // Text of one listing page at most.
    static constexpr std::size_t kPageText = 320;

    explicit SimFileSystem(std::filesystem::path root);

    bool registerResources();
    void unregisterResources();

    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;
    // A PUT of Stream carries the file name and offset, then its parts, each asked for with
    // 100, follow as PUTs of the stream alone. A PUT with all three in one is taken too.
    void onPutStream(Request& request, const Value& stream) override;

    // The place of a peer's name inside the root; false for a name that leaves it.
    static bool resolve(const std::filesystem::path& root, const std::string& name,
                        std::filesystem::path& out);
    // The listing pages of a folder's entries (dirs and files, each sorted), as the JSON texts
    // {"dirs": [...], "files": [...]} of at most kPageText characters each (one page at least).
    static std::vector<std::string> listingPages(const std::vector<std::string>& dirs,
                                                 const std::vector<std::string>& files);

private:
    enum Resource : std::size_t {
        STREAM,
        DIRECTORY_LIST,
        DIRECTORY_CREATE,
        DIRECTORY_DELETE,
        FILE_DELETE,
        RESOURCE_COUNT,
    };

    int which(const Request& request) const;
    void readPart(Request& request, const ParameterList& parameters);
    // data null: the first PUT of a stream in parts.
    void writePart(Request& request, const ParameterList& parameters, const Value* data);
    Result checkWrite(const ParameterList& parameters, std::filesystem::path& path,
                      std::uint64_t& offset) const;
    static Result writeBytes(const std::filesystem::path& path, std::uint64_t offset,
                             const std::uint8_t* bytes, std::uint32_t count);
    void list(Request& request, const ParameterList& parameters);

    std::filesystem::path mRoot;
    std::uint16_t mIds[RESOURCE_COUNT] = {};
    struct PendingWrite {
        bool active = false;
        std::uint32_t client = 0;
        std::filesystem::path path;
        std::uint64_t offset = 0;
    };
    // One stream write at a time: the one whose parts are coming.
    PendingWrite mPendingWrite;
    std::vector<std::uint8_t> mPart;
    std::string mText;
};

}  // namespace lattice::peer
