/*
 * Turns a four-byte bookmark block into a Bookmark event, placed by the block's own seconds after
 * the current sample time. The compass heading goes through a callback into the sample, in
 * radians. A shorter block returns 0 and adds nothing.
 */
#include "legacy/dive/headers/QmBookmark.h"

#include <boost/math/constants/constants.hpp>

#include "core/common/DebugLog.h"
#include "legacy/dive/base/DiveAbs.h"
#include "legacy/dive/base/DiveLog.h"
#include "legacy/model/containers/LogModelKinds.h"

using Vellum::LogContainer;

std::uint16_t QmBookmark::ParseBookmark(const DiveAbs& device, std::uint16_t offset,
                                        std::uint16_t length, DiveLog& log) {
    if (length < 4) return 0;
    std::uint8_t raw[4];
    device.ReadLog(raw, offset, 4);
    // Low byte first.
    const std::uint16_t compass = static_cast<std::uint16_t>(raw[2] | raw[3] << 8);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Bookmark nbr: %d, Compass: %d", raw[0],
                 compass);
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "Seconds from previous sample %d s", raw[1]);
    // 0xFFFF means no reading and becomes 0.0, for which the callback sets no Heading; 90 degrees
    // become about 1.571.
    const double heading =
        compass == 0xFFFF ? 0.0 : compass * boost::math::constants::pi<double>() / 180.0;
    log.addEvent(device.getSampleTime() + raw[1], "Bookmark",
                 Vellum::newLogContainer(log.getContainerType()),
                 [heading](std::shared_ptr<LogContainer>& sample) {
                     if (heading != 0.0) sample->setDouble("Heading", heading);
                 });
    return 4;
}
