/*
 * Runs one bypass from set-up to teardown. init() moves to the provider's execution context, where
 * a local INT32 resource is mounted or an existing one reused, this object becomes its provider,
 * and doBypass() asks the device to forward its resource there. Forwarded requests then arrive at
 * the on... handlers, which share mStoredValue. mBypassStatus links the steps: it is -1 until a
 * request to the device has been answered and again after unregistering, and otherwise holds the
 * status of the last answer. Teardown goes the other way, first the provider and then the mounted
 * metadata.
 */
#include "lattice/glue/BypassedResource.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "core/common/DebugLog.h"
#include "core/common/Settings.h"
#include "core/kdx/LatticeBase.h"
#include "lattice/client/Value.h"
#include "lattice/glue/BypassRouter.h"
#include "lattice/middleware/base/Identifier.h"
#include "lattice/middleware/engine/DpcFunctor.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/metadata/MetadataMap.h"
#include "lattice/middleware/resources/MetadataBuilder.h"

namespace KDX {
namespace LT {

const char* const BypassedResource::sRootPathName = "RemoteBypass";

namespace {

constexpr const char* kBypassUri = "/Lattice/test/bypass";
constexpr std::uint64_t kDeviceTimeoutMs = 3000;
constexpr std::uint8_t kNoContextOfItsOwn = 15;
constexpr std::uint32_t kSecurityMask = 0x1;
// Type ids from here on are structures.
constexpr std::uint16_t kStructureTypes = 15;

// Text logged as it stands: it carries client and device data, which must never act as a
// format.
void debugText(LogLevel level, const char* file, int line, const std::string& text) {
    ____debugOut(level, file, line, "%s", text.c_str());
}

// Read means the fixed-width type of T's size and sign, which the value reads into.
template <typename T, typename Read = T>
std::unique_ptr<ltclient::ValueBase> holderOf(const lattice::Value& value) {
    // Where std::int64_t is long, it is a different type from long long although both have 64
    // bits; the value is therefore read as the one and cast to the other.
    return std::make_unique<ltclient::Value<T>>(static_cast<T>(value.castTo<Read>()));
}

}  // namespace

// Registers nothing yet; that is left to init(). The stored value starts as a default bool holder,
// so mStoredValue is never null and a GET that comes before the first PUT can still call
// getValue() on it.
BypassedResource::BypassedResource(const std::string& serial, const std::string& bypassPath,
                                   const Server* server, std::weak_ptr<TaskManager> taskManager,
                                   std::weak_ptr<LatticeBase> lattice)
    : ServerNode(bypassPath, server, true),
      lattice::ResourceProvider(bypassPath.c_str(), kExecutionContext),
      mTaskManager(std::move(taskManager)),
      mLattice(std::move(lattice)),
      mSerial(serial),
      mBypassPath(bypassPath),
      mStoredValue(std::make_unique<ltclient::Value<bool>>()) {
    debugText(LOG_LEVEL_DEBUG, __FILE__, __LINE__, bypassPath + " - ctor");
}

// Catches a bypass that was not released before. Once the steps of release() have run, the status
// is -1 and mMetadata is empty, so neither step is done a second time.
BypassedResource::~BypassedResource() {
    debugText(LOG_LEVEL_DEBUG, __FILE__, __LINE__, getFullName() + " - dtor");
    if (mBypassStatus != -1) runOnContext(&BypassedResource::unregisterResources);
    if (mMetadata) runOnContext(&BypassedResource::unmountMetadata);
}

// The provider gives up the resource id before the metadata that defines this id leaves the tree.
// A bypass that reused an existing resource has no mMetadata and leaves the mounted subtree alone.
void BypassedResource::release() {
    runOnContext(&BypassedResource::unregisterResources);
    if (mMetadata) runOnContext(&BypassedResource::unmountMetadata);
}

void BypassedResource::unmountMetadata() {
    if (!mMetadata) return;
    // The call takes the map by reference, so the map has to live until the subtree is out of the
    // tree; only then is it freed.
    lattice::ResourceTree::unregisterResourceSubtree(*mMetadata);
    mMetadata.reset();
}

// Carries a member step over to execution context 2, where the middleware state and mStoredValue
// are handled. A step that did not run is only logged, so a caller has to look at what the step
// would have changed, as init() does by returning mBypassStatus.
void BypassedResource::runOnContext(void (BypassedResource::*step)()) {
    auto call = [this, step] { (this->*step)(); };
    lattice::DpcFunctor::SyncDpcFunctionCallWrapper run(kExecutionContext, call, false);
    if (!run.wasRun()) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[KDX bypass] execution context %d did not run", kExecutionContext);
    }
}

// Registers only while the status is -1. If the set-up failed before the device answered, the
// status is still -1 and another call tries again. Once the device has answered, even with a
// refusal, further calls just return that status, and doBypass() is the way to ask again.
std::int64_t BypassedResource::init() {
    if (mBypassStatus == -1) runOnContext(&BypassedResource::registerResources);
    return mBypassStatus;
}

std::string BypassedResource::getContent() const {
    std::lock_guard<std::mutex> lock(mContentLock);
    return mContent;
}

void BypassedResource::registerResources() {
    // The path as the client sent it, so that a leading "/" shows as a doubled "_".
    mLocalName = mSerial + "/" + mBypassPath;
    // The name must be a single path segment, because it is added as one child of RemoteBypass.
    // Serial "S1" and path "/Dev/X" give "S1//Dev/X", then "S1__Dev_X", and the local path
    // "/RemoteBypass/S1__Dev_X".
    std::replace(mLocalName.begin(), mLocalName.end(), '/', '_');
    const std::string localPath = std::string("/") + sRootPathName + "/" + mLocalName;

    lattice::ResourceId existing;
    // A resource that is already mounted at this path is taken over by its id. Nothing is built,
    // and mMetadata is not set, so this object will not unmount what it did not mount.
    if (getLocalResource(localPath.c_str(), existing) == lattice::kOk) {
        mLocalResourceId = existing.getLocalResourceId();
        debugText(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                  mBypassPath + " - re-use already existing resource");
    } else {
        lattice::Lattice& instance = lattice::Lattice::getInstance();
        lattice::MetadataBuilder builder(instance.getNextAvailableApiId());
        namespace md = lattice::metadata;
        // Each add call returns an id that later calls refer to, so the description is built from
        // the bottom up: type, parameter, lists, operations and last the resources.
        const std::uint16_t int32 = builder.addScalarDataType(lattice::INT32, unit::kDefaultInfo);
        const std::uint16_t value = builder.addParameter(builder.addString("value"), true, int32);
        const std::uint16_t none = builder.addParameterList();
        const std::uint16_t ok = builder.addResponseList(builder.addResponse(200, md::kNone));
        // GET answers 200 with an INT32, while PUT takes one INT32 parameter named "value".
        const std::uint16_t get = builder.addOperation(
            md::OPERATION_GET, none, builder.addResponseList(builder.addResponse(200, int32)),
            kSecurityMask);
        const std::uint16_t put = builder.addOperation(
            md::OPERATION_PUT, builder.addParameterList(value), ok, kSecurityMask);
        const std::uint16_t subscribe =
            builder.addOperation(md::OPERATION_SUBSCRIBE, none, ok, kSecurityMask);
        const std::uint16_t unsubscribe =
            builder.addOperation(md::OPERATION_UNSUBSCRIBE, none, ok, kSecurityMask);
        // The operations are told apart by their position in this call, so the two md::kNone must
        // stay in place to keep subscribe and unsubscribe in the fifth and sixth slots.
        const std::uint16_t operations =
            builder.addOperationList(get, put, md::kNone, md::kNone, subscribe, unsubscribe);
        const std::uint16_t root = builder.addRoot();
        // The RemoteBypass node is only a parent and has no operations. The leaf below it carries
        // them and is bound to this provider's execution context.
        const std::uint16_t bypassRoot = builder.addResource(
            builder.addString(sRootPathName), kNoContextOfItsOwn, root, md::kNone, 0, md::kNone);
        const std::uint16_t local =
            builder.addResource(builder.addString(mLocalName.c_str()), getExecutionContextId(),
                                bypassRoot, operations, 0, md::kNone);
        std::unique_ptr<lattice::DynamicMetadataMap> built = builder.finish();
        // A builder that yields no map is turned into an error result, so that a failed build and
        // a failed mount leave through the same branch below.
        const lattice::Result mounted =
            built ? lattice::ResourceTree::registerResourceSubtree(
                        lattice::ResourceId(lattice::ID_ROOT_RESOURCE), *built)
                  : lattice::kInternalError;
        if (mounted != lattice::kOk) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[KDX %s] setting up resource failed!", mLocalName.c_str());
            return;
        }
        // Kept only after the mount succeeded, so a non-empty mMetadata means that there is a
        // subtree to unmount. On the failure path above, the map is dropped and the status stays
        // -1.
        mMetadata = std::move(built);
        mLocalResourceId = local;
        debugText(LOG_LEVEL_DEBUG, __FILE__, __LINE__, mBypassPath + " - new resource registered");
    }
    // This object has to be the provider before the device is asked, since the device may start
    // forwarding as soon as it accepts, and its requests need a handler by then.
    if (registerProviderResources(1, &mLocalResourceId) == lattice::kOk) {
        mBypassStatus = doBypass();
    } else {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "[KDX %s] setting up resource failed!",
                     mLocalName.c_str());
    }
}

void BypassedResource::unregisterResources() {
    // Reset whatever the result below is: from here on get() answers with PRECOND_FAILED, and a
    // later init() registers again.
    mBypassStatus = -1;
    const lattice::Result result = unregisterProviderResources(1, &mLocalResourceId);
    debugText(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
              mBypassPath + " - unregisterResources(): " + std::to_string(result));
}

std::int64_t BypassedResource::doBypass() {
    const auto lattice = mLattice.lock();
    // Without the lattice nothing can be sent, and the status from before stands.
    if (!lattice) return mBypassStatus;
    const std::string latticeSerial =
        Vellum::Settings::getSettings().get<std::string>("latticeSerial", "ECSD00000000");
    // This is the way back from the device to the local resource. With no latticeSerial in the
    // settings and the local name "S1__Dev_X", it is "/net/ECSD00000000/RemoteBypass/S1__Dev_X".
    const std::string remotePath =
        "/net/" + latticeSerial + "/" + sRootPathName + "/" + mLocalName;
    const std::string contract =
        ltjson::Json(ltjson::Json::object{{BypassRouter::bypassPathKey, mBypassPath},
                                          {BypassRouter::remotePathKey, remotePath}})
            .dump();
    debugText(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
              "bypass request: uri=" + mSerial + kBypassUri + ", contract=" + contract);
    const Response answer =
        lattice->sync(LatticeBase::kPut, mSerial, kBypassUri, contract, kDeviceTimeoutMs, true);
    // Stored for a refusal as well, which replaces the -1 and thereby keeps init() from
    // registering a second time.
    mBypassStatus = static_cast<std::int64_t>(answer.status());
    // ACCEPTED is the one status that counts as success, here and in get(). With any other,
    // mContent keeps its earlier text.
    if (answer.status() == ACCEPTED) {
        std::string error;
        const ltjson::Json parsed = ltjson::Json::parse(answer.message(), error);
        {
            std::lock_guard<std::mutex> lock(mContentLock);
            // An answer that does not parse as JSON is kept word for word; from one that does,
            // only "Content" is taken. The lock covers just this assignment, as getContent() may
            // read the text from another thread.
            mContent = error.empty() ? parsed["Content"].string_value() : answer.message();
        }
        debugText(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "bypass done: " + answer.message());
    } else {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "[KDX bypass] failure: %s",
                     answer.errorText().c_str());
    }
    return mBypassStatus;
}

Response BypassedResource::post() { return Response(OK, {}, {}, {}); }

Response BypassedResource::get() {
    if (mBypassStatus != ACCEPTED) {
        return Response::makeError(PRECOND_FAILED, "Bypass initialization did not succeed");
    }
    return Response(OK, ltjson::Json(ltjson::Json::object{{"bypass", getContent()}}).dump(), {},
                    {});
}

Response BypassedResource::del() {
    debugText(LOG_LEVEL_DEBUG, __FILE__, __LINE__, getFullName() + " - del()");
    // Done before detaching, because the node may outlive its removal from the tree and would
    // otherwise go on holding the local resource.
    if (!mLattice.expired()) release();
    detachMe();
    return Response(OK, {}, {}, {});
}

bool BypassedResource::isLocal(const lattice::Request& request) const {
    return request.getResourceId().getLocalResourceId() == mLocalResourceId;
}

std::string BypassedResource::handleParams(const lattice::Value& value) {
    char text[64];
    // Type ids from 15 up fall together into one case, so an id of 200 becomes 15 and is shown as
    // "<structure>". Smaller ids without a case of their own are printed as a number by the
    // default branch.
    const std::uint16_t type = std::min<std::uint16_t>(value.getType(), kStructureTypes);
    switch (type) {
        case lattice::BOOL:
            return value.castToBool() ? "true" : "false";
        case lattice::INT8:
        case lattice::INT16:
        case lattice::INT32:
            std::snprintf(text, sizeof text, "%d", value.castTo<std::int32_t>());
            return text;
        case lattice::UINT8:
        case lattice::UINT16:
        case lattice::UINT32:
            std::snprintf(text, sizeof text, "%u", value.castTo<std::uint32_t>());
            return text;
        case lattice::INT64:
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value.castTo<std::int64_t>()));
            return text;
        case lattice::UINT64:
            std::snprintf(text, sizeof text, "%llu",
                          static_cast<unsigned long long>(value.castTo<std::uint64_t>()));
            return text;
        case lattice::FLOAT:
        case lattice::DOUBLE:
            // A large double in %f can run to more than 300 digits; snprintf cuts the text at 63
            // characters, which is enough for a log line.
            std::snprintf(text, sizeof text, "%f", value.castTo<double>());
            return text;
        case lattice::STRING:
            // A string value may come without data, and a std::string must not be built from a
            // null pointer.
            return value.getData() != nullptr ? static_cast<const char*>(value.getData()) : "";
        case kStructureTypes:
            return "<structure>";
        default:
            std::snprintf(text, sizeof text, "<value type: %i>", static_cast<int>(type));
            return text;
    }
}

// Chooses the holder by the exact type id, without the clamp used for logging, so that integer
// widths and signs are preserved in the stored value.
std::unique_ptr<ltclient::ValueBase> BypassedResource::valueToValue(const lattice::Value& value) {
    switch (value.getType()) {
        case lattice::NONE:
            return std::make_unique<ltclient::Value<lattice::NoType>>(lattice::NoType());
        case lattice::BOOL:
            return std::make_unique<ltclient::Value<bool>>(value.castToBool());
        case lattice::INT8:
            return holderOf<signed char, std::int8_t>(value);
        case lattice::UINT8:
            return holderOf<unsigned char, std::uint8_t>(value);
        case lattice::INT16:
            return holderOf<short, std::int16_t>(value);
        case lattice::UINT16:
            return holderOf<unsigned short, std::uint16_t>(value);
        case lattice::INT32:
            return holderOf<int, std::int32_t>(value);
        case lattice::UINT32:
            return holderOf<unsigned int, std::uint32_t>(value);
        case lattice::INT64:
            return holderOf<long long, std::int64_t>(value);
        case lattice::UINT64:
            return holderOf<unsigned long long, std::uint64_t>(value);
        case lattice::FLOAT:
            return holderOf<float>(value);
        case lattice::DOUBLE:
            return holderOf<double>(value);
        case lattice::STRING:
            return std::make_unique<ltclient::Value<std::string>>(
                value.getData() != nullptr ? static_cast<const char*>(value.getData()) : "");
        default:
            // The local resource takes an INT32 only and the middleware checks requests
            // against it, so neither byte lists nor structures are kept.
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[KDX bypass] %s: cannot convert value type %i", mLocalName.c_str(),
                         static_cast<int>(std::min<std::uint16_t>(value.getType(),
                                                                  kStructureTypes)));
            // A default bool stands in for the value that could not be converted. The result is
            // thus never null, and onPutRequest() can use it without a check.
            return std::make_unique<ltclient::Value<bool>>();
    }
}

void BypassedResource::onGetRequest(lattice::Request& request, const lattice::ParameterList&) {
    if (!isLocal(request)) {
        returnResult(request, lattice::kNotAcceptable);
        return;
    }
    // Read without a lock, because mStoredValue is touched only on the provider's context. The
    // same holds for the write in onPutRequest().
    const lattice::Value stored = mStoredValue->getValue();
    debugText(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
              "bypass GET: value: " + handleParams(stored) + ", type: " +
                  std::to_string(std::min<std::uint16_t>(stored.getType(), kStructureTypes)));
    // A stored NONE has no data to send, so it is answered by a status alone.
    if (stored.getType() == lattice::NONE) {
        returnResult(request, lattice::kNoContent);
    } else {
        returnResultInternal(request, lattice::kOk, stored);
    }
}

void BypassedResource::onPutRequest(lattice::Request& request,
                                    const lattice::ParameterList& parameters) {
    // Only the last parameter counts: of three, the one at index 2 is taken. An empty list gives
    // null and is refused below together with a foreign resource id.
    const lattice::Value* last =
        parameters.getCount() > 0 ? parameters.getValue(parameters.getCount() - 1) : nullptr;
    if (!isLocal(request) || last == nullptr) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "[KDX %s] resource-id conflict!",
                     mLocalName.c_str());
        returnResultInternal(request, lattice::kNotAcceptable,
                             lattice::Value(lattice::NONE, lattice::Value::kLocalFlags, 0,
                                            nullptr));
        return;
    }
    debugText(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
              "bypass PUT: value: " + handleParams(*last) + ", type: " +
                  std::to_string(std::min<std::uint16_t>(last->getType(), kStructureTypes)));
    // The new holder replaces the old one before the answer goes out, and the answer is built from
    // it, so it shows what the next GET will read.
    mStoredValue = valueToValue(*last);
    returnResultInternal(request, lattice::kOk, mStoredValue->getValue());
}

void BypassedResource::onSubscribe(lattice::Request& request, const lattice::ParameterList&) {
    // Decided by the resource id alone; this class keeps no record of the subscriber.
    returnResult(request, isLocal(request) ? lattice::kOk : lattice::kNotAcceptable);
}

void BypassedResource::onUnsubscribe(lattice::Request& request, const lattice::ParameterList&) {
    returnResult(request, lattice::kNotAcceptable);
}

}  // namespace LT
}  // namespace KDX
