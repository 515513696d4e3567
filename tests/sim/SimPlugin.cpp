/*
 * Answers the install aid request with a record of two fields, location and free space, read from
 * small text files each time, unless a scripted status replaces the answer.
 */
#include "SimPlugin.h"

#include "SimMetadata.h"
#include "SimResources.h"
#include "lattice/middleware/value/AlienStructure.h"

namespace lattice::peer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPaths[] = {"/Plugin/InstallAid"};

}  // namespace

SimPlugin::SimPlugin(fs::path folder)
    : SimPathProvider("simplugin", SIM_CONTEXT_DEVICE, kPaths, RESOURCE_COUNT),
      mFolder(std::move(folder)) {}

void SimPlugin::onGetRequest(Request& request, const ParameterList&) {
    if (which(request) != INSTALL_AID) {
        returnResult(request, kNotImplemented);
        return;
    }
    mFolder.log("GET /Plugin/InstallAid");
    // A result of zero means nothing is forced, and the request goes on to the record.
    if (const Result forced = mFolder.scripted("aid.status")) {
        returnResult(request, forced);
        return;
    }
    if (!mFolder.read("location", mLocation)) mLocation = "plugins";
    std::string space;
    // std::stoll throws on text that does not begin with a number, so a space file has to hold
    // one.
    const std::int64_t free = mFolder.read("space", space) ? std::stoll(space) : 0;
    const MetadataMap* map = nullptr;
    std::uint16_t typeId = metadata::kNone;
    if (!answerType(mIds[INSTALL_AID], REQUEST_GET, map, typeId)) {
        returnResult(request, kInternalError);
        return;
    }
    mFields.clear();
    // Location first, then the free bytes: the order is the record's layout.
    mFields.property(mLocation.c_str()).property(free);
    const AlienStructure structure(*map, mFields.accessor(), typeId);
    returnResultInternal(request, kOk, Value(structure));
}

}  // namespace lattice::peer
