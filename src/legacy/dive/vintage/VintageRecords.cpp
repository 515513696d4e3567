/*
 * Fills the tables that tell the record code where a model's records lie.
 */
#include "legacy/dive/vintage/VintageRecords.h"

CspDiveRecords::Layout VintageRecords::layout(std::uint8_t checkXor,
                                              const CspDiveRecords::FreeDiveLayout* freeDive) {
    return {kPersonalInfoAddress, kDiveHistoryAddress, kDiveHistorySize, checkXor, freeDive};
}

const CspDiveRecords::FreeDiveLayout* VintageRecords::q22FreeDive() {
    // Values are matched by position, so their order must follow the members of FreeDiveLayout.
    static const CspDiveRecords::FreeDiveLayout layout{
        kFreeDiveHistoryAddress, kFreeDiveHistorySize, 0, 2, 5, 7, 10, 14, false, true};
    return &layout;
}
