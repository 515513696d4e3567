/*
 * Answers a GET with a JSON object that holds the program's version and build date, with the
 * middleware's version and protocol numbers in a nested object.
 */
#include "core/kdx/Version.h"

#include "core/common/Version.h"

namespace KDX {
namespace {

const char* const kLatticeVersion = "4.1.2-00000000";
const int kLatticeProtocol = 9;

}  // namespace

Version::Version(const Server* server) : ServerNode<NullBody>("Version", server, false) {}

Response Version::get() {
    ltjson::Json::map lattice;
    lattice["Version"] = kLatticeVersion;
    lattice["Protocol"] = kLatticeProtocol;
    // The lowest and the current protocol share one constant, so the range told to clients is a
    // single protocol.
    lattice["ProtocolMinimum"] = kLatticeProtocol;
    ltjson::Json::map answer;
    answer["Version"] = Vellum::getVersionString();
    answer["BuildDate"] = Vellum::getBuildDate();
    answer["Lattice"] = ltjson::Json(std::move(lattice));
    return Response::makePost(OK, {}, ltjson::Json(std::move(answer)).dump());
}

}  // namespace KDX
