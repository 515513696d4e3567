#pragma once

// A device for the data resources in this process: each middleware request is answered by a
// function the test gives, and every request is kept, so a test sees what was asked.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/Json.h"
#include "lattice/glue/SyncVerbs.h"

namespace KDX::test {

class FakeDevice : public LT::SyncVerbs<JsonBody> {
public:
    struct Asked {
        std::string path;
        std::string body;
    };
    using Answer = std::pair<Status, ltjson::Json>;
    using Handler = std::function<Answer(const std::string& path, const std::string& body)>;

    FakeDevice() : LT::SyncVerbs<JsonBody>(Retry{}, {}) {}

    void answer(Handler handler) {
        std::lock_guard<std::mutex> lock(mLock);
        mHandler = std::move(handler);
    }

    TResponse op(ltclient::Operation, const std::string& path, const std::string& body,
                 unsigned long) override {
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mAsked.push_back({path, body});
            handler = mHandler;
        }
        const Answer answer = handler ? handler(path, body) : Answer{NOT_FOUND, {}};
        return TResponse(Header(answer.first, path, 0, {}, 0), answer.second);
    }

    std::vector<Asked> asked() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mAsked;
    }
    // Requests whose path ends with the suffix.
    std::size_t count(const std::string& suffix) const {
        std::lock_guard<std::mutex> lock(mLock);
        std::size_t n = 0;
        for (const Asked& a : mAsked) {
            n += a.path.size() >= suffix.size() &&
                 a.path.compare(a.path.size() - suffix.size(), suffix.size(), suffix) == 0;
        }
        return n;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mLock);
        mAsked.clear();
    }

    // The device's value as a middleware answer carries it.
    static Answer content(ltjson::Json value, Status status = OK) {
        return {status, ltjson::Json::object{{"Content", std::move(value)}}};
    }

private:
    mutable std::mutex mLock;
    Handler mHandler;
    std::vector<Asked> mAsked;
};

}  // namespace KDX::test
