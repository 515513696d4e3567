#pragma once

#include "core/kdx/ServerNode.h"
#include "resources/firmware/FirmwareTransporter.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace KDX {

class ConnectedDevices;
class Device;

namespace LT {
class Lattice;
}

// The node "Transfer" below the firmware node: copies a KOF image file to a middleware device.
// POST <serial> {"FirmwareFileURI"} starts (or resumes the same image), GET <serial> tells
// where the device's transfer stands, PUT <serial>/pause {"State"} pauses or resumes, DEL
// <serial> cancels. Progress and the end of each transfer are PUT as events on
// <serial>/Status below the node on the private scheme, where update flows subscribe.
class FirmwareTransfer : public ServerNode<JsonBody> {
public:
    // The running engines by serial; destroying it stops them all.
    class TransporterStorage {
    public:
        TransporterStorage() = default;
        virtual ~TransporterStorage();

        TransporterStorage(const TransporterStorage&) = delete;
        TransporterStorage& operator=(const TransporterStorage&) = delete;

        virtual void add(const std::string& serial, std::shared_ptr<FirmwareTransporter> engine);
        virtual void remove(const std::string& serial);
        virtual std::shared_ptr<FirmwareTransporter> get(const std::string& serial);

    private:
        std::mutex mMutex;
        std::map<std::string, std::shared_ptr<FirmwareTransporter>> mEngines;
    };

    enum TransferSubResource { Invalid = 0, Transfer = 1, Status = 2, Pause = 3 };

    static constexpr std::uint64_t kEventTimeoutMs = 5000;

    FirmwareTransfer(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
                     std::weak_ptr<LT::Lattice> lattice,
                     std::shared_ptr<TransporterStorage> storage);
    ~FirmwareTransfer() override;

    // The path of the node under the API root, where the update flows find it.
    static std::string transferPath();

    // How long each engine leaves the device alone after Finalize; 10 s unless set.
    void setFinalizationWaitTime(std::chrono::milliseconds wait);
    // The retry waits of each new engine.
    void setTransferTiming(const FirmwareTransporter::Timing& timing);

    // The format digit of a KOF image, 0 for anything else.
    static std::uint8_t getKOFFormat(const std::vector<std::uint8_t>& data);
    static std::string getDescriptor(const std::string& uri, const std::vector<std::uint8_t>& data);
    static std::uint32_t getPackageId(const std::string& uri,
                                      const std::vector<std::uint8_t>& data);
    static std::uint32_t getPackageId(std::uint8_t format, const std::vector<std::uint8_t>& data);
    // From the file name: the hexadecimal number after the stem's last "-".
    static std::uint32_t getPackageId(const std::string& uri);

protected:
    using ServerNode<JsonBody>::post;
    using ServerNode<JsonBody>::get;
    using ServerNode<JsonBody>::put;
    using ServerNode<JsonBody>::del;
    Response post(const Header& header, const ltjson::Json& body) override;
    Response get(const Header& header, const ltjson::Json& body) override;
    Response put(const Header& header, const ltjson::Json& body) override;
    Response del(const Header& header, const ltjson::Json& body) override;

    void parsePath(const Header& header, std::string& serial,
                   TransferSubResource& subResource) const;
    std::shared_ptr<Device> findDevice(const std::string& serial) const;
    Response readFile(const std::string& uri, std::vector<std::uint8_t>& data) const;
    Response start(const std::shared_ptr<Device>& device, const std::string& serial,
                   const std::string& uri, std::vector<std::uint8_t>&& data);
    Response pause(const std::string& serial);
    Response resume(const std::string& serial);
    Response getInfo(const std::string& serial) const;

private:
    // Holds the POSTs and DELs of one serial (any letter case) one after the other.
    class SerialTurn {
    public:
        SerialTurn(FirmwareTransfer& owner, const std::string& serial);
        ~SerialTurn();

    private:
        FirmwareTransfer& mOwner;
        std::string mKey;
    };

    // The answer to a request at a path this method does not serve there; empty when it does.
    Response refusal(const Header& header, TransferSubResource served, std::string& serial) const;
    Response cancel(const std::string& serial);
    std::string statusUri(const std::string& serial) const;
    void sendEvent(const std::string& serial, const ltjson::Json& event) const;
    std::shared_ptr<FirmwareTransporter> makeEngine(const std::string& serial);

    std::weak_ptr<ConnectedDevices> mConnectedDevices;
    std::weak_ptr<LT::Lattice> mLattice;
    std::shared_ptr<TransporterStorage> mStorage;
    std::chrono::milliseconds mFinalizationWaitTime{10000};
    FirmwareTransporter::Timing mTiming;

    std::mutex mTurnMutex;
    std::condition_variable mTurnDone;
    std::set<std::string> mTurns;
};

}  // namespace KDX
