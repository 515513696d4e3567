/*
 * Plays the watch writing its sleep history or system events to a file on request. onGetRequest
 * turns the requested file name into a path below mRoot, logs the request, picks a status from the
 * control files in mFolder and, for 201, copies the scripted bytes to that path before it answers.
 * The two resources differ only in where their parameters stand and in which control files they
 * use. Nothing is remembered between requests except what lies in the two folders.
 */
#include "SimSleep.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "SimDescriptors.h"
#include "SimFileSystem.h"
#include "SimMetadata.h"
#include "SimResources.h"

namespace lattice::peer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPaths[] = {
    "/Daily/Sleep/Timeline/Data",
    "/Analytics/Data",
};
// Indexed by Resource like kPaths; each entry is the start of the resource's .kbm and .status file
// names.
constexpr const char* kNames[] = {"sleep", "analytics"};

bool readBytes(const fs::path& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    bytes = out.str();
    return true;
}

}  // namespace

std::vector<std::uint8_t> SimSleep::descriptorSet(const std::string& id) {
    const std::string header = "<PTH>Samples.Sample.Attributes.kelvor/kfl/247/sleep.Header.";
    if (id == "SLEEP247") {
        return SimDescriptors::message({{1, {"<PTH>Samples+Sample.TimeISO8601", "<FRM>utf8"}},
                                        {2, {header + "Quality", "<FRM>uint8"}},
                                        {3, {header + "Duration", "<FRM>uint32"}},
                                        {4, {header + "SleepQuality", "<FRM>uint8"}}},
                                       "0113");
    }
    if (id == "SYSEVENTS") {
        return SimDescriptors::message({{1, {"<PTH>Events+Event.Time", "<FRM>uint32"}},
                                        {2, {"<PTH>Events.Event.Type", "<FRM>uint16"}},
                                        {3, {"<PTH>Events.Event.Text", "<FRM>utf8"}}},
                                       "0113");
    }
    return {};
}

SimSleep::SimSleep(fs::path folder, fs::path fileSystemRoot)
    : SimPathProvider("simsleep", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mFolder(std::move(folder)),
      mRoot(std::move(fileSystemRoot)) {}

void SimSleep::log(const std::string& line) const {
    std::ofstream(mFolder / "requests", std::ios::app) << line << "\n";
}

void SimSleep::onGetRequest(Request& request, const ParameterList& parameters) {
    const int resource = which(request);
    if (resource < 0) {
        returnResult(request, kNotImplemented);
        return;
    }
    std::string line = std::string("GET ") + kPaths[resource];
    // A sleep request has the timestamp as parameter 0 and the file name as parameter 1; an
    // analytics request has the file name as parameter 0.
    std::size_t nameIndex = 0;
    if (resource == SLEEP) {
        const Value* timestamp = givenParameter(parameters, 0);
        if (timestamp != nullptr) {
            line += " timestamp=" + std::to_string(timestamp->castTo<std::int64_t>());
        }
        nameIndex = 1;
    }
    const char* name = textParameter(parameters, nameIndex);
    fs::path target;
    // A missing name, or one that resolve() turns down, is still logged, but without "filename=".
    if (name == nullptr || !SimFileSystem::resolve(mRoot, name, target)) {
        log(line);
        returnResult(request, kBadRequest);
        return;
    }
    line += std::string(" filename=") + name;
    std::error_code ignored;
    // Looked up before the write below, after which the request's own file would count as present.
    if (fs::exists(target, ignored)) line += " present";
    log(line);

    const std::string base = kNames[resource];
    std::string bytes;
    const bool have = readBytes(mFolder / (base + ".kbm"), bytes);
    // The .kbm file decides as long as no .status file does: 201 when it can be read, even if it
    // is empty, else 204.
    std::uint32_t status = have ? 201 : 204;
    std::string text;
    if (readBytes(mFolder / (base + ".status"), text)) {
        status = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    }
    // Goes by the final status, not by have: a scripted 201 without a .kbm file writes an empty
    // file, and a scripted 404 writes none even if there are bytes. The file is written before the
    // answer, so whoever gets the 201 can read it at once.
    if (status == 201) {
        fs::create_directories(target.parent_path(), ignored);
        std::ofstream(target, std::ios::binary | std::ios::trunc) << bytes;
    }
    returnResult(request, static_cast<Result>(status));
}

}  // namespace lattice::peer
