// The logbook's entry list against a device whose pages the test makes up.
#include "resources/data/Logbook.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "DataTestServer.h"
#include "lattice/glue/Sync.h"

namespace KDX {
namespace {

using ltjson::Json;

// Answers every middleware request with the test's function and counts them.
class FakeSync : public LT::Sync<JsonBody> {
public:
    using Handler = std::function<std::pair<Status, Json>(const std::string& body)>;

    FakeSync() : LT::Sync<JsonBody>({}, {}, 1, 0) {}

    void answer(Handler handler) {
        std::lock_guard<std::mutex> lock(mLock);
        mHandler = std::move(handler);
        mAsked = 0;
    }

    TResponse op(ltclient::Operation, const std::string& path, const std::string& body,
                 unsigned long) override {
        std::lock_guard<std::mutex> lock(mLock);
        ++mAsked;
        const auto answer = mHandler ? mHandler(body) : std::make_pair(NOT_FOUND, Json());
        return TResponse(Header(answer.first, path, 0, {}, 0), answer.second);
    }

    std::size_t asked() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mAsked;
    }

private:
    mutable std::mutex mLock;
    Handler mHandler;
    std::size_t mAsked = 0;
};

class LogbookEntriesTest : public test::DataServerTest {
protected:
    void SetUp() override {
        auto sync = std::make_unique<FakeSync>();
        device = sync.get();
        start([&sync](const Server* server, const std::shared_ptr<Node>& root) {
            root->createChild(std::make_shared<Logbook>(server, std::move(sync)));
        });
    }

    FakeSync* device = nullptr;
};

// Pages whose ids go on growing are read up to the bounds only; past them the fake would say
// "done".
TEST_F(LogbookEntriesTest, GrowingIdsEndAtTheBounds) {
    struct Case {
        const char* name;
        std::int64_t perPage;
        std::size_t pagesBeforeDone;
        Status status;
        std::size_t asked;
    };
    const Case cases[] = {
        {"one entry a page", 1, Logbook::kMaxEntryPages, INTERNAL_SERVER_ERROR,
         Logbook::kMaxEntryPages},
        {"full pages", 1000, Logbook::kMaxEntries / 1000 + 1, INTERNAL_SERVER_ERROR,
         Logbook::kMaxEntries / 1000 + 1},
        {"a long list within the bounds", 1, 300, OK, 301},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t pages = 0;
        device->answer([&](const std::string& body) {
            std::string error;
            const std::int64_t after = Json::parse(body, error)["StartAfterId"].int_value();
            Json::array elements;
            for (std::int64_t id = after + 1; id <= after + c.perPage; ++id) {
                elements.push_back(Json::object{{"Id", Json(id)}});
            }
            const bool done = ++pages > c.pagesBeforeDone;
            return std::make_pair(
                done ? OK : CONTINUE,
                Json(Json::object{{"Content", Json::object{{"elements", std::move(elements)}}}}));
        });
        // A million entries take half a minute on an idle machine: the wait is for a loaded one.
        const auto answer = request(GET, "kelvor://KDX/Logbook/LB0001/entries", "", 600000);
        EXPECT_EQ(c.status, answer.status);
        if (c.status == OK) {
            EXPECT_EQ(c.pagesBeforeDone + 1, answer.body["elements"].array_items().size());
        } else {
            EXPECT_EQ("Invalid response", answer.reason);
        }
        EXPECT_EQ(c.asked, device->asked());
    }
}

}  // namespace
}  // namespace KDX
