// The device simulator's metadata and values, read over a TCP route by a plain middleware
// client, as the JSON client will read a device's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SimMetadata.h"
#include "SimulatorTcpLink.h"
#include "lattice/client/Base64.h"
#include "lattice/client/ClientTestSupport.h"
#include "lattice/client/MultiMetadataContainer.h"
#include "lattice/client/PlainClient.h"
#include "lattice/middleware/base/KelvorSerial.h"
#include "lattice/middleware/engine/EngineTestSupport.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LatticeCommunication.h"
#include "lattice/middleware/engine/Lifecycle.h"
#include "platform/ltport/LtPort.h"

namespace ltclient {
namespace {

namespace fs = std::filesystem;
using lattice::test::kKdx;
using lattice::test::onContext;

// A simulator of its own (folder, serial, port), this node linked to it by TCP.
class SimulatorMetadataTest : public ::testing::Test, protected lattice::test::SimulatorTcpLink {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(linkSimulator(
            "CL", "kdx-client-sim-", "CLIENTSIM1", {}, /*announce=*/false,
            [&] { onContext(kKdx, [&] { mClient = std::make_unique<test::PlainClient>(kKdx); }); }));
    }

    void TearDown() override {
        test::PlainClient::release(mClient);
        unlinkSimulator(/*expectCleanExit=*/false);
    }

    std::string path(const std::string& resource) const { return "/net/" + mSerial + resource; }

    // The device's whole metadata, as a container of its serial.
    std::shared_ptr<MetadataContainer> fetchMetadata() {
        mCache.add(mSerial, "HASH");
        mClient->feedStreamTo(&mCache, mSerial);
        lattice::ResourceId stream;
        EXPECT_EQ(mClient->resolve(path("/Meta/MetadataStream"), stream), 200u);
        const std::vector<lattice::Result> codes = test::readMetadataStream(*mClient, stream);
        EXPECT_EQ(codes.back(), 200u);
        mClient->feedStreamTo(nullptr, "");
        const std::shared_ptr<MetadataContainer> container = mCache.get(mSerial);
        container->doDataTypeCalculations();
        return container;
    }

    template <typename... Args>
    test::PlainAnswer get(const std::string& resource, const Args&... args) {
        lattice::ResourceId id;
        const lattice::Result found = mClient->resolve(path(resource), id);
        if (found != 200u) {
            test::PlainAnswer failed;
            failed.result = found;
            return failed;
        }
        return mClient->get(id, args...);
    }

    std::unique_ptr<test::PlainClient> mClient;
    MultiMetadataContainer<std::string> mCache{"", "4.1.0"};
};

std::string dumped(const std::string& text) {
    std::string error;
    return ltjson::Json::parse(text, error).dump();
}

TEST_F(SimulatorMetadataTest, StreamedMetadataMatchesTheSimulatorsBlob) {
    const std::shared_ptr<MetadataContainer> container = fetchMetadata();
    test::expectSameDataTypes(lattice::SimMetadata, *container);

    // Every resource of the blob, by id, with its name.
    const lattice::MetadataMap& map = lattice::SimMetadata;
    for (std::uint16_t index = 0; index < map.getResourceCount(); ++index) {
        std::uint16_t id = 0;
        const lattice::metadata::Path* resource = map.getResourceByIndex(index, id);
        ASSERT_NE(resource, nullptr);
        LT_RES::ResourceMetadata record;
        ASSERT_TRUE(container->get(lattice::ResourceId(id, 0, 0), record)) << id;
        EXPECT_STREQ(record.name, map.getString(resource->name)) << id;
    }

    // The device's cache file reads back to the same types.
    MetadataContainer loaded(mSerial, "HASH");
    ASSERT_TRUE(loaded.loadFrom(container->saveTo("4.1.0"), "4.1.0"));
    test::expectSameDataTypes(lattice::SimMetadata, loaded);
}

TEST_F(SimulatorMetadataTest, DeviceValuesPrintAsJson) {
    mClient->setContainer(fetchMetadata());

    // Structures with texts, an enumeration with an absent optional member, and a nested
    // record with an array and absent members at both levels.
    test::PlainAnswer answer = get("/Info");
    EXPECT_EQ(answer.result, 200u);
    EXPECT_EQ(answer.json, dumped(R"({"serial":")" + mSerial +
                                  R"(","manufacturerName":"Kelvor","variant":"Quarrymoor",)"
                                  R"("productName":"Quarrymoor watch","sw":"2.4.1","hw":"B2"})"));
    EXPECT_EQ(get("/System/Mode").json, dumped(R"({"current":5,"previous":null})"));
    EXPECT_EQ(get("/Dev/Sample").json,
              dumped(R"({"id":1,"kind":2,"position":{"latitude":601234567,)"
                     R"("longitude":249876543,"altitude":null},"heartRates":[120,135,150],)"
                     R"("note":null})"));
    EXPECT_EQ(get("/Dev/System/Memory/Free").json, "262144");

    // A byte stream: Base64 on one line.
    std::vector<std::uint8_t> bytes(300);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
    fs::create_directories(mRoot / "fsroot");
    std::ofstream(mRoot / "fsroot" / "log.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Read in parts: each part is the Base64 of its own bytes, on one line.
    std::size_t offset = 0;
    for (int part = 0; part < 10 && offset < bytes.size(); ++part) {
        answer = get("/Dev/FileSystem/Stream", "log.bin", static_cast<std::uint32_t>(offset));
        ASSERT_TRUE(answer.result == 100u || answer.result == 200u) << answer.result;
        EXPECT_EQ(answer.type, lattice::LIST_OF_BYTES);
        ASSERT_GT(answer.byteCount, 0u);
        ASSERT_LE(offset + answer.byteCount, bytes.size());
        EXPECT_EQ(answer.json, "\"" + encodeBase64(bytes.data() + offset, answer.byteCount) + "\"");
        EXPECT_EQ(answer.json.find('\n'), std::string::npos);
        offset += answer.byteCount;
        if (answer.result == 200u) {
            break;
        }
    }
    EXPECT_EQ(answer.result, 200u);
    EXPECT_EQ(offset, bytes.size());
}

}  // namespace
}  // namespace ltclient
