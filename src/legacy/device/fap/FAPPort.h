#pragma once

#include "legacy/parley/base/PortBase.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class FAPHost;

// The port of the device behind a factory programming adapter: writes go to the adapter as
// slave reports, the slave's data arrives through the adapter's host thread.
class FAPPort : public Parley::PortBase {
public:
    FAPPort(std::weak_ptr<FAPHost> host, const Parley::PortInfo* info);

    bool configure() override { return true; }
    bool open() override { return true; }
    void close() override {}
    bool write(const std::uint8_t* data, unsigned length, unsigned* written) override;
    bool read(std::uint8_t* buffer, unsigned capacity, unsigned* received) override;
    const char* getName() override { return "FAPPort"; }
    bool isAlive() override { return !mDisconnected; }

    void addData(const std::uint8_t* data, std::size_t count);
    void setDisconnected() { mDisconnected = true; }

private:
    // Weak: the port outlives its adapter when the adapter goes first, and then reaches no
    // host at all.
    std::weak_ptr<FAPHost> mHost;
    std::atomic<bool> mDisconnected{false};
    std::mutex mMutex;
    std::deque<std::uint8_t> mQueue;
};
