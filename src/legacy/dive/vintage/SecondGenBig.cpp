/*
 * Routes the parsing of log headers and alarms to the shared FirstGenLogHeader routines, with
 * Kind::SecondGen picking the variant. The offset and remaining length go in unchanged, and the
 * routine's result is returned as it is.
 */
#include "legacy/dive/vintage/SecondGenBig.h"

#include "legacy/dive/headers/FirstGenLogHeader.h"

SecondGenBig::~SecondGenBig() = default;

std::uint16_t SecondGenBig::ParseLogHeader(std::uint16_t offset, std::uint16_t remaining,
                                           DiveLog& log) {
    return FirstGenLogHeader::ParseLogHeader(*this, FirstGenLogHeader::Kind::SecondGen, offset,
                                             remaining, log);
}

std::uint16_t SecondGenBig::ParseAlarm(std::uint16_t offset, std::uint16_t remaining,
                                       DiveLog& log) const {
    return FirstGenLogHeader::ParseAlarm(*this, FirstGenLogHeader::Kind::SecondGen, offset,
                                         remaining, log);
}
