// Finding, downloading and keeping new firmware against the local web-service stand-in.
#include "legacy/webservice/WebService.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "WebServiceTestSupport.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/webservice/ServiceAdapterFactory.h"
#include "sim/webservice/WebServiceStub.h"

namespace {

namespace fs = boost::filesystem;
namespace json = boost::json;

// Gives every test its own local server, service and empty library directory. The adapter factory
// and the log library are single instances for the process, so SetUp must load them anew, or a
// test would find the firmware that an earlier one kept. A test first calls offer to set the
// server's answers, then calls the service, and then reads back the requests the server saw.
class FirmwareFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ServiceAdapterFactory::appInstance()->initFromFile(
            webservicetest::shippedAdapterFile()));
        // Each % becomes a random hexadecimal digit, so test processes running side by side do not
        // share a directory.
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-fwfetch-%%%%%%%%");
        fs::create_directories(mDir);
        Vellum::LogLibrary::appInstance()->load(mDir);
        service = Tether::WebService::create("K", stub.httpUrl());
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // the clean-up.
        boost::system::error_code error;
        fs::remove_all(mDir, error);
    }

    // The web service offers `version` at `location`; the firmware id "fw-200" names an image
    // of `size` bytes.
    void offer(const std::string& version, const std::string& location, int size = 4096) {
        json::array routes;
        // The location may be a firmware id, which takes a second request to find the image's
        // address, or a full address, which is fetched directly.
        json::object answer{
            {"hardware", {{"release", {{"version", version}, {"location", location}}}}}};
        // The tests ask for "Tamar3" with hardware "B", and that request arrives under this path.
        routes.push_back({{"path", "/devices/Q25/B"}, {"body", json::serialize(answer)}});
        json::object info{{"image", {{"location", stub.httpUrl() + "/images/fw-200.kfi"}}}};
        routes.push_back({{"path", "/devices/fw-200"}, {"body", json::serialize(info)}});
        routes.push_back({{"path", "/images/fw-200.kfi"}, {"size", size}});
        // The route carries the encoded name, the form in which the request for "new image.kfi"
        // arrives.
        routes.push_back({{"path", "/images/new%20image.kfi"}, {"size", size}});
        stub.setRoutes(json::serialize(routes));
    }

    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& request : stub.requests()) out.push_back(request.path);
        return out;
    }

    // Members are destroyed in reverse order, so the service goes before the server it talks to.
    webstub::WebServiceStub stub;
    std::unique_ptr<Tether::WebService> service;
    fs::path mDir;
};

using Paths = std::vector<std::string>;

// The first call needs three requests: the offer, the id's address and the image. The second call
// asks for the offer again, finds 2.0.0 in the library and downloads nothing, which makes four in
// all.
TEST_F(FirmwareFetchTest, NewFirmwareIsDownloadedOnceAndKept) {
    offer("2.0.0", "fw-200");
    const auto first =
        service->downloadAndSaveNewFirmware("Tamar3", "B", "1.9.300", "", false, false);
    ASSERT_TRUE(first);
    EXPECT_EQ("2.0.0", first->version);
    ASSERT_TRUE(first->downloadSeconds);
    EXPECT_GE(*first->downloadSeconds, 0.0);
    EXPECT_EQ((Paths{"/devices/Q25/B", "/devices/fw-200", "/images/fw-200.kfi"}), paths());

    boost::property_tree::ptree entry;
    ASSERT_TRUE(Vellum::LogLibrary::appInstance()->getFirmwareInfo(stub.httpUrl(), "Tamar3", "B",
                                                                   "2.0.0", entry));
    // The library records the file name relative to its own directory.
    const fs::path image = mDir / entry.get<std::string>("Filename");
    ASSERT_EQ(4096u, fs::file_size(image));
    const std::string bytes = webservicetest::readFile(image.string());
    // The served bytes count up to 250 and start again at 0, so these two neighbours show that the
    // content arrived in place. The size check before them must be fatal, or the indexes could run
    // past the end.
    EXPECT_EQ(char(250), bytes[250]);
    EXPECT_EQ(char(0), bytes[251]);

    const auto second =
        service->downloadAndSaveNewFirmware("Tamar3", "B", "1.9.300", "", false, false);
    ASSERT_TRUE(second);
    EXPECT_EQ("2.0.0", second->version);
    // The seconds are set only by a real download; an empty value tells the caller that the kept
    // image was used.
    EXPECT_FALSE(second->downloadSeconds);
    EXPECT_EQ(4u, paths().size());
}

TEST_F(FirmwareFetchTest, TheSameVersionIsNoUpdateButAMaximumOffersAnOlderOne) {
    offer("2.0.0", "fw-200");
    EXPECT_FALSE(service->downloadAndSaveNewFirmware("Tamar3", "B", "2.0.0", "", false, false));
    EXPECT_EQ((Paths{"/devices/Q25/B"}), paths());

    // With a maximum of 2.1.0, the offered 2.0.0 is accepted although the device already has
    // 3.0.0.
    const auto older =
        service->downloadAndSaveNewFirmware("Tamar3", "B", "3.0.0", "2.1.0", false, false);
    ASSERT_TRUE(older);
    EXPECT_EQ("2.0.0", older->version);
    const auto requests = stub.requests();
    // The first call sent a single request, so index 1 is the second call's question for the
    // offer.
    ASSERT_LE(2u, requests.size());
    EXPECT_EQ("appkey=K&maxfirmwareversion=2.1.0", requests[1].query);
}

TEST_F(FirmwareFetchTest, BlanksInTheImagesAddressAreEncoded) {
    offer("2.0.0", stub.httpUrl() + "/images/new image.kfi");
    std::string uri;
    std::string version;
    ASSERT_TRUE(
        service->isNewFirmwareAvailable("Tamar3", "B", "1.0.0", uri, version, "", false, false));
    EXPECT_EQ(stub.httpUrl() + "/images/new%20image.kfi", uri);
    ASSERT_TRUE(service->downloadAndSaveNewFirmware("Tamar3", "B", "1.0.0", "", false, false));
    EXPECT_EQ("/images/new%20image.kfi", paths().back());
}

// The transfer itself succeeds, so the exception carries the name "ServiceOk" although the call
// failed. An image without bytes must not enter the library, where later calls would take it for a
// kept one.
TEST_F(FirmwareFetchTest, AnEmptyImageIsAFailure) {
    offer("2.0.0", "fw-200", 0);
    try {
        service->downloadAndSaveNewFirmware("Tamar3", "B", "1.9.300", "", false, false);
        // Without this line a call that returns normally would skip the handler and let the test
        // pass.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("ServiceOk", e.what());
    }
    boost::property_tree::ptree entry;
    EXPECT_FALSE(Vellum::LogLibrary::appInstance()->getFirmwareInfo(stub.httpUrl(), "Tamar3", "B",
                                                                    "2.0.0", entry));
}

TEST_F(FirmwareFetchTest, AFailedDownloadThrowsItsCodesName) {
    // No route exists for this image, so the offer is answered but the download is not.
    offer("2.0.0", stub.httpUrl() + "/images/gone.kfi");
    try {
        service->downloadAndSaveNewFirmware("Tamar3", "B", "1.9.300", "", false, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("ServiceNotFound", e.what());
    }
}

TEST_F(FirmwareFetchTest, RequestsOnOneServiceTakeTurns) {
    // The firmware and the ephemeris updates may share a service: their requests must not
    // overlap on its one connection.
    stub.setRoutes(R"([{"path": "/slow", "body": "x", "delay": 0.4}])");
    // The clock starts before either request, so the time measured covers both.
    const auto start = std::chrono::steady_clock::now();
    // Each call has its own buffer and length; the two threads share only the service.
    auto fetch = [this] {
        Tether::WebService::Bytes data;
        std::uint32_t length = 0;
        return service->downloadFile("/slow", data, length);
    };
    // The async policy forces a second thread. By default the call might be deferred until get,
    // and the requests would take turns even without any locking.
    auto other = std::async(std::launch::async, fetch);
    EXPECT_EQ(Tether::ServiceOk, fetch());
    EXPECT_EQ(Tether::ServiceOk, other.get());
    // Two answers of 0.4 seconds in turn take at least 0.8, while overlapping ones could finish in
    // about half that. Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    EXPECT_EQ(2u, stub.requests().size());
}

}  // namespace
