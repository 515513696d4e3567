#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lattice/middleware/engine/ResourceClient.h"
#include "SimPathProvider.h"

namespace lattice::peer {

// The watch's image flashing (SimFlashImage.json). A PUT of /Dev/System/UpdateLpMiro,
// /Dev/System/UpdateLpApp or /Dev/System/UpdateLpFilesystem with {localResourceId, binarySize}
// is answered 200; then the watch, as a client of the node that asked, pulls the image from that
// node's resource (localResourceId on the host's execution context 1) by GETs with the chunk size
// (and a position when scripted), chunk after chunk while the answer is 100, until it is 200.
// An image pulled to the end is kept as <fsroot>/<resource name>.img (UpdateLpApp.img, ...).
// One pull at a time: a new start replaces a pull still running. The script and the record of
// the pulls are read and set through /SimFlashImage/{Script, Pulls, Reset} (see the JSON).
// Lives on the device context.
class SimFlashImage final : public SimPathProvider, public ResourceClient {
public:
    static constexpr std::uint16_t kDefaultChunkSize = 466;
    // The host serves its image resource on this execution context.
    static constexpr std::uint8_t kHostContext = 1;
    static constexpr std::uint32_t kRequestTimeoutMs = 5000;
    // Pulls kept for /SimFlashImage/Pulls.
    static constexpr std::size_t kKeptPulls = 16;

    explicit SimFlashImage(std::filesystem::path fsroot);
    ~SimFlashImage() override;

    // Provider side.
    void onGetRequest(Request& request, const ParameterList& parameters) override;
    void onPutRequest(Request& request, const ParameterList& parameters) override;

    // Client side: the host's answers.
    void onGetResult(std::uint16_t requestId, ResourceId resource, Result result,
                     const Value& value) override;
    // A paced pull asks for its next chunk.
    void onTimer(std::uint16_t timerId) override;

private:
    enum Resource : std::size_t {
        UPDATE_MIRO,
        UPDATE_APP,
        UPDATE_FILESYSTEM,
        SCRIPT,
        PULLS,
        RESET,
        RESOURCE_COUNT,
    };
    struct Script {
        std::uint16_t firstChunkSize = 0;
        std::uint16_t chunkSize = kDefaultChunkSize;
        std::uint16_t positionAfter = 0;
        std::uint32_t position = 0;
        // -1: never.
        std::int32_t stopAfter = -1;
        std::uint16_t refuseStatus = 0;
        // Go back to position after every positionAfter chunks, not only once.
        bool repeat = false;
        // The pause before each chunk after the first (0: none).
        std::uint32_t chunkPauseMs = 0;
    };
    // The request a paced pull makes when its pause is over.
    struct Paced {
        std::uint16_t chunkSize = 0;
        bool withPosition = false;
    };
    struct Pull {
        std::string image;
        std::uint32_t size = 0;
        // "running", "stopped", "refused", "replaced" or the status that ended it.
        std::string state = "running";
        std::vector<std::uint8_t> bytes;
        // Where the next chunk goes.
        std::uint32_t offset = 0;
        std::uint32_t chunks = 0;
        // Status and byte count of every answer, run-length coded: (status, bytes), count.
        std::vector<std::pair<std::pair<Result, std::uint32_t>, std::uint32_t>> answers;
        bool firstAnswered = false;
        bool positioned = false;
        ResourceId source;
        std::uint16_t requestId = 0;
    };

    void start(Request& request, const ParameterList& parameters, Resource resource);
    // Asks for the next chunk; ends the pull when the request cannot go out.
    void requestChunk(Pull& pull, std::uint16_t chunkSize, bool withPosition);
    // Asks for the next chunk now, or after the script's pause.
    void nextChunk(Pull& pull, std::uint16_t chunkSize, bool withPosition);
    void cancelPause();
    void finish(Pull& pull, const std::string& state);
    void keep(const Pull& pull) const;
    std::string describePulls() const;

    std::filesystem::path mFsroot;
    Script mScript;
    std::deque<Pull> mPulls;
    Paced mPaced;
    std::uint16_t mPauseTimer;
    std::string mText;
};

}  // namespace lattice::peer
