#pragma once

#include "SimFraming.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace legacysim {

// The points of interest of a third-generation watch: one KBEM block, read as an answer chain
// (11/36) and written as a split write (11/37), with the count of 11/2 and the erase of 11/4.
// The simulator does not decode the block: a write makes the count 1 unless it was larger.
class SimMoaPois {
public:
    // The block served and the count reported; the POIs answer from then on.
    void set(Bytes block, std::uint16_t count);
    bool active() const;
    // The block a read answers now.
    Bytes block() const;
    // The blocks the computer wrote, each complete with its stream header.
    std::vector<Bytes> written() const;

    // Message 11 requests of the POIs; false for others, or while not active.
    bool request(const NspMessage& request, std::size_t portion, std::vector<NspMessage>& answers);

private:
    mutable std::mutex mMutex;
    bool mActive = false;
    Bytes mBlock;
    std::uint16_t mCount = 0;
    Bytes mPending;
    std::vector<Bytes> mWritten;
};

}  // namespace legacysim
