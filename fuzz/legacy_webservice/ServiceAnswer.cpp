// A web-service answer as it may arrive: read as firmware version answers are (straight into a
// tree) and as firmware information answers are (object, then tree), then converted by the
// shipped adapter file's trees as the web-service client converts them. Text that is no JSON
// object is the only failure allowed out.
#include "core/common/DebugLog.h"
#include "legacy/webservice/JSONAdapter.h"
#include "legacy/webservice/ServiceAdapterFactory.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using boost::property_tree::ptree;
using Tether::JSONAdapter;

const ServiceAdapter& shippedAdapter() {
    static const std::shared_ptr<ServiceAdapter> adapter = [] {
        Vellum::setDebugLevel(LOG_LEVEL_ERROR + 1);
        ServiceAdapterFactory::appInstance()->initFromFile(KDX_SOURCE_DIR
                                                           "/config/ServiceAdapter.xml");
        return ServiceAdapterFactory::appInstance()->getAdapter("Ravenmark");
    }();
    return *adapter;
}

// The answer's tree, or nothing for text that is no JSON object.
template <typename Read>
std::optional<ptree> read(Read&& readAnswer) {
    try {
        return readAnswer();
    } catch (const boost::property_tree::ptree_error&) {
        throw;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

void convert(const char* treeName, const std::optional<ptree>& answer) {
    if (!answer) return;
    ptree result;
    shippedAdapter().getAdapter(treeName)->convert(result, *answer, true, "");
    result.get<std::string>("hardware.firmware.version", "");
    result.get<std::string>("hardware.firmware.uri", "");
    result.get<std::string>("firmware.binaryUri", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    convert("hardware", read([&] { return JSONAdapter::deserializeToPtree(text, false); }));
    convert("firmware",
            read([&] { return JSONAdapter::convert(JSONAdapter::deserialize(text), false); }));
    return 0;
}
