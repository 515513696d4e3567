#include "resources/legacy/LegacyDeviceService.h"

#include "core/common/Paths.h"
#include "core/kdx/Node.h"
#include "core/kdx/ServerImpl.h"
#include "legacy/service/KelvorDeviceServiceImplementation.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include <memory>
#include <string>
#include <vector>

namespace KDX {
namespace {

namespace fs = boost::filesystem;

class LegacyDeviceServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-legacy-node-%%%%%%%%");
        fs::create_directories(mDir);
        server = std::make_unique<ServerImpl>(mDir.string(), mDir.string(), mDir.string(), "KDX");
        service = std::make_shared<LegacyDeviceService::Service>(mDir, mDir, mDir);
    }
    void TearDown() override {
        // The server goes before the directories it was given are deleted.
        server.reset();
        // The API root outlives the fixture, so a test that changes it would otherwise affect the
        // next one.
        Vellum::setApiRoot("KDX");
        boost::system::error_code ignored;
        fs::remove_all(mDir, ignored);
    }

    // A child maker that notes its call and checks what it is handed.
    LegacyDeviceService::ChildMaker child(const std::string& name) {
        // The maker captures this, so it must not be called after the fixture is gone.
        return [this, name](const Server* boundTo,
                            const std::shared_ptr<LegacyDeviceService::Service>& given) {
            made.push_back(name);
            EXPECT_EQ(server.get(), boundTo);
            EXPECT_EQ(service, given);
            return std::make_shared<ServerNode<JsonBody>>(name, boundTo);
        };
    }
    LegacyDeviceService::Children children() {
        return {child("Access"), child("Logbook"), child("Routes"), child("SportMode"),
                child("LegacyPOI")};
    }

    fs::path mDir;
    std::unique_ptr<ServerImpl> server;
    std::shared_ptr<LegacyDeviceService::Service> service;
    std::vector<std::string> made;
};

TEST_F(LegacyDeviceServiceTest, MakesItsChildrenOnceRegisteredInOrder) {
    const auto node = std::make_shared<LegacyDeviceService>(service, children());
    EXPECT_EQ("LegacyDevice", node->getName());
    // Construction alone must call no maker; there is no server to bind the children to yet.
    EXPECT_TRUE(made.empty());
    ASSERT_TRUE(server->addResource(node, ""));
    EXPECT_EQ((std::vector<std::string>{"Access", "Logbook", "Routes", "SportMode", "LegacyPOI"}),
              made);
    for (const char* path : {"LegacyDevice/Access", "LegacyDevice/Logbook", "LegacyDevice/Routes",
                             "LegacyDevice/SportMode", "KDX/LegacyPOI"}) {
        EXPECT_NE(nullptr, node->find(path, false)) << path;
    }
    // LegacyPOI is made by this node but hangs under the API root, not beside its siblings.
    EXPECT_EQ(nullptr, node->find("LegacyDevice/LegacyPOI", false));
}

TEST_F(LegacyDeviceServiceTest, WithoutTheApiRootNodeNoPointsOfInterestNode) {
    // The server was created with the root KDX, so no node matches this name and the fifth maker
    // is not called.
    Vellum::setApiRoot("Elsewhere");
    const auto node = std::make_shared<LegacyDeviceService>(service, children());
    ASSERT_TRUE(server->addResource(node, ""));
    EXPECT_EQ((std::vector<std::string>{"Access", "Logbook", "Routes", "SportMode"}), made);
    EXPECT_EQ(nullptr, node->find("KDX/LegacyPOI", false));
}

}  // namespace
}  // namespace KDX
