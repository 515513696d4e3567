// Two callers on one CSP dive computer at once: a store of its logs and a logbook read, or two
// stores. The second waits for the memory the first reads; neither sees a half-read image.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <utility>

#include "DiveDataFolder.h"
#include "DiveTestSupport.h"
#include "core/common/Json.h"
#include "legacy/device/base/SerialDeviceRig.h"
#include "legacy/logs/LogLibrary.h"
#include "legacy/parley/protocols/CspHost.h"
#include "legacy/parley/protocols/CspProtocol.h"
#include "sim/legacy/SimCspDevice.h"
#include "support/WaitFor.h"

using namespace divetest;
using legacysim::SimCspDevice;
using testsupport::waitFor;

namespace {

// The library files stored dives under this serial, so the model's answer and the lookup in
// storedStarts() must use the same value.
const std::string kSerial = "2468";

// On a 9600 baud line each write waits, so the rig's gate can hold a read in the middle.
boost::property_tree::ptree slowRow() {
    boost::property_tree::ptree options;
    options.put("stopbits", "1");
    options.put("baudrate", "9600");
    options.put("parity", "n");
    options.put("flow", "none");
    options.put("bits", "8");
    options.put("duplex", "duplex");
    return options;
}

struct Rig : devicetest::SerialDeviceRig<Parley::CspHost, Parley::CspProtocol> {
    explicit Rig(SimCspDevice& computer) : SerialDeviceRig(computer, slowRow()) {}
};

// The test model with a serial and a duration in each header, as the logbook needs.
class Model : public TestDiveModel {
public:
    // The logbook works out the end of a dive from its start and this duration. One fixed value
    // for each dive is enough here, because the tests count the entries and do not look at their
    // end times.
    explicit Model(std::shared_ptr<Parley::CspHost> host) : TestDiveModel(std::move(host)) {
        decorateHeader = [](Vellum::LogContainer& header, std::uint8_t) {
            header.setDouble("Duration", 600.0);
        };
    }
    std::string getSerialNumber() override { return kSerial; }
};

struct Computer {
    Computer() {
        DiveImageBuilder builder;
        for (std::uint8_t m = 1; m <= 3; ++m) builder.addLog(dive(m));
        image = builder.image();
        sim.setEeprom(0, image);
    }
    // Bytes asked for with the memory reads, all together.
    std::uint32_t bytesRead() const {
        // Sums the lengths asked for, not the number of requests, so the chunk size does not
        // matter. One pass over the image gives 65536; a second pass by the other caller would
        // give 131072.
        std::uint32_t total = 0;
        for (const auto& r : sim.requests())
            if (r.id == 5) total += r.length();
        return total;
    }
    SimCspDevice sim;
    Bytes image;
};

// A multiset keeps equal start times apart, so a dive stored twice makes four entries and fails
// the comparison with kThreeDives. A plain set would hide the duplicate.
std::multiset<std::string> storedStarts() {
    std::multiset<std::string> out;
    for (const auto& entry : Vellum::LogLibrary::appInstance()->getDeviceLogs(kSerial))
        out.insert(entry.second.get<std::string>("LogTime", ""));
    return out;
}

const std::multiset<std::string> kThreeDives = {"2024-05-17T09:01:00", "2024-05-17T09:02:00",
                                                "2024-05-17T09:03:00"};

}  // namespace

TEST(DiveDownloadTogether, AStoreAndALogbookReadShareOneReadOfTheMemory) {
    DiveDataFolder data;
    Computer computer;
    Rig rig(computer.sim);
    ASSERT_TRUE(rig.configured);
    Model model(rig.host);

    // The gate is closed before the store starts, and the wait for holding() proves that the store
    // is inside its memory read. Without that wait the logbook thread could get in first and the
    // test would no longer show what it means to.
    rig.gate.close();
    auto store = std::async(std::launch::async, [&] { return model.loadDevice(); });
    ASSERT_TRUE(waitFor([&] { return rig.gate.holding(); }));
    // Both tasks capture the locals by reference. The futures are declared after the model and the
    // rig, so they are destroyed first, and the destructor of a std::async future waits for its
    // thread to end.
    auto logbook = std::async(std::launch::async, [&] {
        const bool init = model.initLogbook();
        std::string list;
        const DeviceResult listed = model.loadLogbook(list, ltjson::Json());
        return std::make_pair(init && listed == DEVICE_RESULT_OK, list);
    });
    // A timeout here means the second caller is still blocked while the first read is held. The
    // gate may open only after this check, or the logbook could finish in time.
    EXPECT_EQ(std::future_status::timeout, logbook.wait_for(std::chrono::milliseconds(100)));
    rig.gate.open();

    EXPECT_EQ(DEVICE_RESULT_OK, store.get());
    const auto listed = logbook.get();
    ASSERT_TRUE(listed.first);
    std::string error;
    const ltjson::Json list = ltjson::Json::parse(listed.second, error);
    ASSERT_EQ("", error) << listed.second;
    EXPECT_EQ(3u, list["elements"].array_items().size()) << listed.second;
    EXPECT_EQ(kThreeDives, storedStarts());
    EXPECT_EQ(computer.image, model.getEeprom());
    // The logbook had its three entries without a second pass, as the byte count is that of one
    // image.
    EXPECT_EQ(65536u, computer.bytesRead());
}

// The second store begins while the first is still reading, so it cannot have found the dives in
// the library beforehand. Both must report success, yet each start time may appear once and the
// memory may be read once.
TEST(DiveDownloadTogether, TwoStoresAtOnceStoreEachDiveOnce) {
    DiveDataFolder data;
    Computer computer;
    Rig rig(computer.sim);
    ASSERT_TRUE(rig.configured);
    Model model(rig.host);

    rig.gate.close();
    auto first = std::async(std::launch::async, [&] { return model.loadDevice(); });
    ASSERT_TRUE(waitFor([&] { return rig.gate.holding(); }));
    auto second = std::async(std::launch::async, [&] { return model.loadDevice(); });
    EXPECT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(100)));
    rig.gate.open();
    EXPECT_EQ(DEVICE_RESULT_OK, first.get());
    EXPECT_EQ(DEVICE_RESULT_OK, second.get());
    EXPECT_EQ(kThreeDives, storedStarts());
    EXPECT_EQ(65536u, computer.bytesRead());
}
