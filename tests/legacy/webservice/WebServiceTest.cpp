// The facade's firmware decisions over a scripted web service: what is asked for, what counts
// as an update, and what is fetched.
#include "legacy/webservice/WebService.h"

#include <gtest/gtest.h>
#include <boost/property_tree/ptree.hpp>

#include <string>
#include <vector>

namespace {

using boost::property_tree::ptree;
using Tether::ServiceCode;
using Tether::WebService;

// Replaces the steps that would reach the network and records what they were asked, so that the
// logic inherited from WebService runs unchanged between a test's call and these answers.
class ScriptedService : public WebService {
public:
    using WebService::getFirmwareVersion;

    Ravenmark::ServiceType getServiceType() override { return Ravenmark::UNKNOWN; }
    std::string getServerUrl() override { return "http://ws.example"; }
    std::string getServiceTypeStr() override { return "unknown"; }
    std::string getAppKey() override { return "K"; }
    void setAdditionalUserAgent(const std::string&) override {}
    // Hands out a single byte, enough for a fetch to count as successful with length 1.
    ServiceCode downloadFile(const std::string& uri, Bytes& data, std::uint32_t& length) override {
        downloads.push_back(uri);
        data.reset(new std::uint8_t[1]{7});
        length = 1;
        return Tether::ServiceOk;
    }
    // Overriding this overload hides the others of the same name, hence the using declaration
    // above: the model test calls the five-argument one, which ends up here. Reading device.model
    // throws if the caller did not put it in the tree.
    ServiceCode getFirmwareVersion(ptree& out, const std::string& maxVersion, bool,
                                   const ptree& device) override {
        askedModel = device.get<std::string>("device.model");
        askedMax = maxVersion;
        // On a failed query the output stays empty, and only the code tells the caller.
        if (code == Tether::ServiceOk) out = answer;
        return code;
    }
    ServiceCode getFirmwareInfo(ptree& out, const std::string& id) override {
        infoIds.push_back(id);
        out.put("firmware.binaryUri", "http://ws.example/images/" + id + ".zip");
        return Tether::ServiceOk;
    }

    // Clears the former answer first, so an empty version means that the version node is absent,
    // not that it is blank.
    void offer(const std::string& version, const std::string& uri = "http://ws.example/fw.zip") {
        answer.clear();
        if (!version.empty()) answer.put("hardware.firmware.version", version);
        answer.put("hardware.firmware.uri", uri);
    }

    ServiceCode code = Tether::ServiceOk;
    ptree answer;
    std::string askedModel;
    std::string askedMax;
    std::vector<std::string> downloads;
    std::vector<std::string> infoIds;
};

TEST(WebServiceTest, SomeModelsAreAskedForUnderTheServicesNames) {
    // The match is exact. Each renamed model is known in two spellings, such as Tamar3 and TAMAR3;
    // "tamar3" in lower case or "Tamar3 " with a trailing blank is sent as it stands.
    const struct {
        const char* model;
        const char* sent;
    } cases[] = {
        {"Tamar", "Velar alloy"},
        {"TAMAR", "Velar alloy"},
        {"TamarE", "Velar alloy black"},
        {"TAMARE", "Velar alloy black"},
        {"Tamar2", "Velar base"},
        {"TAMAR2", "Velar base"},
        {"Tamar3", "Q25"},
        {"TAMAR3", "Q25"},
        {"tamar3", "tamar3"},
        {"Tamar3 ", "Tamar3 "},
        {"Tern", "Tern"},
    };
    for (const auto& c : cases) {
        ScriptedService service;
        ptree out;
        service.getFirmwareVersion(c.model, "B", "", false, out);
        EXPECT_EQ(c.sent, service.askedModel) << c.model;
    }
}

TEST(WebServiceTest, AnUpdateIsANewerVersionOrAnyWhenForced) {
    // An unreadable or empty current version ranks as 0.0.0: 0.0.1 is an update for "garbage", but
    // 0.0.0 is not. With a maximum of 2.1.0, a device at 3.0.0 is offered 2.0.0 although that is
    // older. A maximum of 0.0.0 or one that cannot be parsed is dropped: the query goes out with
    // an empty maximum, and the older version is no update.
    const struct {
        const char* current;
        const char* offered;
        const char* maxVersion;
        bool forced;
        bool available;
        const char* askedMax;
    } cases[] = {
        {"1.9.300", "2.0.0", "", false, true, ""},
        {"1.9.300", "1.9.300", "", false, false, ""},
        {"2.0.0", "1.9.300", "", false, false, ""},
        {"2.0.0", "1.9.300", "", true, true, ""},
        {"garbage", "0.0.1", "", false, true, ""},
        {"", "0.0.1", "", false, true, ""},
        {"garbage", "0.0.0", "", false, false, ""},
        {"1.0.0", "", "", false, false, ""},
        {"3.0.0", "2.0.0", "2.1.0", false, true, "2.1.0"},
        {"3.0.0", "2.0.0", "0.0.0", false, false, ""},
        {"3.0.0", "2.0.0", "not.a.version", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + c.offered + " max " + c.maxVersion);
        ScriptedService service;
        service.offer(c.offered, "http://ws.example/fw files/new image.zip");
        // The two outputs are written only when there is an update, so a caller's values survive a
        // negative answer.
        std::string uri = "untouched";
        std::string version = "untouched";
        EXPECT_EQ(c.available, service.isNewFirmwareAvailable("Tern", "A", c.current, uri, version,
                                                              c.maxVersion, c.forced, false));
        EXPECT_EQ(c.askedMax, service.askedMax);
        if (c.available) {
            EXPECT_EQ("http://ws.example/fw%20files/new%20image.zip", uri);
            EXPECT_EQ(c.offered, version);
        } else {
            EXPECT_EQ("untouched", uri);
            EXPECT_EQ("untouched", version);
        }
    }
}

TEST(WebServiceTest, NoModelOrAFailedQueryIsNoUpdate) {
    ScriptedService service;
    service.offer("9.0.0");
    // Forced and with a high version on offer, so nothing but the missing argument can make the
    // answer negative.
    EXPECT_FALSE(service.isNewFirmwareAvailable("", "A", "1.0.0", true));
    EXPECT_FALSE(service.isNewFirmwareAvailable("Tern", "", "1.0.0", true));
    // The second call would have recorded "Tern", so an empty model means that it was turned down
    // before any query.
    EXPECT_TRUE(service.askedModel.empty());
    service.code = Tether::ServiceNotAvailable;
    // Forcing does not help when the query itself fails.
    EXPECT_FALSE(service.isNewFirmwareAvailable("Tern", "A", "1.0.0", true));
}

TEST(WebServiceTest, FetchingAnIdResolvesItsImageFirst) {
    // An empty info means that the text is downloaded directly, without a lookup. That holds for a
    // relative path and even for "xhttpx", which is no URL, whereas "fw-17" is looked up first and
    // the URI from the answer is downloaded.
    const struct {
        const char* text;
        const char* info;
        const char* downloaded;
    } cases[] = {
        {"fw-17", "fw-17", "http://ws.example/images/fw-17.zip"},
        {"images/fw.zip", "", "images/fw.zip"},
        {"https://other.example/fw.bin", "", "https://other.example/fw.bin"},
        {"xhttpx", "", "xhttpx"},
        // What is passed on is percent-encoded; an escape already made stays.
        {"fw 17", "fw 17", "http://ws.example/images/fw%2017.zip"},
        {"https://other.example/new image\xC3\xA9.zip", "",
         "https://other.example/new%20image%C3%A9.zip"},
        {"https://other.example/a%20b.zip", "", "https://other.example/a%20b.zip"},
    };
    for (const auto& c : cases) {
        ScriptedService service;
        const auto result = service.fetchFirmware(c.text);
        EXPECT_EQ(Tether::ServiceOk, result.code);
        EXPECT_TRUE(result.fetched);
        EXPECT_EQ(1u, result.length);
        // Fatal, since the next line reads the first element.
        ASSERT_EQ(1u, service.downloads.size());
        EXPECT_EQ(c.downloaded, service.downloads[0]);
        // Only the number of lookups is compared; the id itself shows in the downloaded URI.
        EXPECT_EQ(std::string(c.info).empty() ? 0u : 1u, service.infoIds.size());
    }
}

}  // namespace
