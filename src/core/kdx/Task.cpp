/*
 * Builds the task for one request and holds the location it may come to own. The URI is parsed
 * first, so no task exists without a URL; the constructor then logs the request as it was sent and
 * moves a private URL to the public scheme, leaving a flag that picks the worker pool. The
 * location can change later and has its own lock.
 */
#include "core/kdx/Task.h"

#include "core/common/DebugLog.h"
#include "core/common/Paths.h"
#include "core/kdx/Protocol.h"

#include <sstream>

namespace KDX {

std::shared_ptr<Task> Task::create(std::uint32_t id, CallType type, const std::string& uri,
                                   std::string body, Callback callback) {
    auto url = platform::Url::parse(uri);
    if (!url) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Task::create() malformed uri: %s",
                     uri.c_str());
        // TaskManager::post turns this into id 0, and the callback is never called.
        return nullptr;
    }
    return std::make_shared<Task>(Token{}, id, type, std::move(*url), std::move(body),
                                  std::move(callback));
}

Task::Task(Token, std::uint32_t id, CallType type, platform::Url url, std::string body,
           Callback callback)
    : mId(id),
      mCallType(type),
      mUrl(std::move(url)),
      mBody(std::move(body)),
      mCallback(std::move(callback)) {
    // Only a line that passes the threshold is worth writing the URL out.
    if (Vellum::getDebugLevel() <= LOG_LEVEL_INFO) logTask(mCallType, mUrl.toString(), mBody);
    if (mUrl.scheme() == kPrivateScheme) {
        // Recorded before the scheme is replaced, as poolFor could not tell from the URL
        // afterwards.
        mPrivate = true;
        // From here on a private task addresses the same paths as a public one.
        std::string text =
            mUrl.toString(platform::Url::kScheme | platform::Url::kHost | platform::Url::kPath);
        // mUrl still has the private scheme here, so its length marks the prefix to swap. If the
        // result does not parse, resolveRequestHandler answers BAD_REQUEST.
        text.replace(0, mUrl.scheme().size(), kPublicScheme);
        if (auto rewritten = platform::Url::parse(text)) mUrl = std::move(*rewritten);
    }
}

void Task::logTask(CallType type, const std::string& uri, const std::string& body) {
    std::ostringstream line;
    line << "[KDX REQUEST] type: " << type << " uri: " << uri;
    if (!body.empty()) {
        line << " contract: ";
        if (uri.find("Device/Connectivity/Ble/Ancs/Notification/Add") != std::string::npos) {
            line << "***";
        } else if (uri.find(Vellum::getApiRoot() + "/Notification/") != std::string::npos &&
                   Vellum::getDebugLevel() >= LOG_LEVEL_INFO) {
            // From the constructor, reached only at exactly LOG_LEVEL_INFO; lower levels write the
            // body out.
            line << "***";
        } else {
            line << body;
        }
    }
    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s", line.str().c_str());
}

void Task::setLocation(std::string location) {
    std::lock_guard<std::mutex> guard(mLocationLock);
    mLocation = std::move(location);
}

// Returns a copy, since a reference would be read after the lock is released.
std::string Task::getLocation() const {
    std::lock_guard<std::mutex> guard(mLocationLock);
    return mLocation;
}

}  // namespace KDX
