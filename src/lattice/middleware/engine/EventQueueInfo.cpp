/*
 * Takes a snapshot of how loaded the event queues are, for one dispatch type at a time. It walks
 * the local contexts by id, then adds the communication context, and reads the figures from each
 * processor's statistics and metadata. No lock is taken here, so counters read one after another
 * may belong to slightly different moments.
 */
#include "lattice/middleware/engine/EventQueueInfo.h"

#include "lattice/middleware/engine/EventProcessor.h"
#include "lattice/middleware/engine/ExecutionContext.h"
#include "lattice/middleware/engine/Lattice.h"
#include "lattice/middleware/engine/LocalExecutionContext.h"
#include "lattice/middleware/pool/PointerWrapperHelper.h"

namespace lattice {

namespace {

constexpr std::uint8_t kLastLocalContextId = 14;

void fill(IExecutionContext& context, DispatchType type, EventQueueInfo& info) {
    EventProcessor& processor = context.getEventProcessor();
    const metadata::ExecutionContext& metadata = processor.getMetadata();
    info.name = PointerWrapperHelper::allocate(const_cast<char*>(context.getName()));
    info.size = type == DISPATCH_CRITICAL ? metadata.numberOfRequests : metadata.numberOfResponses;
    // The counters of one kind lie side by side, one per dispatch type, so adding the type to the
    // kind's first index selects the right one.
    info.used = processor.getStatistic(EventProcessor::STAT_QUEUED + type);
    info.total = processor.getStatistic(EventProcessor::STAT_HANDLED + type);
    info.highWaterMark = processor.getStatistic(EventProcessor::STAT_HIGHEST + type);
    info.slow = processor.getStatistic(EventProcessor::STAT_SLOW + type);
    info.verySlow = processor.getStatistic(EventProcessor::STAT_VERY_SLOW + type);
    info.failed = processor.getStatistic(EventProcessor::STAT_REFUSED + type);
}

}  // namespace

std::uint16_t copyEventQueueInfos(EventQueueInfo* infos, DispatchType type) {
    return copyEventQueueInfos(Lattice::getInstance(), infos, type);
}

std::uint16_t copyEventQueueInfos(Lattice& instance, EventQueueInfo* infos, DispatchType type) {
    std::uint16_t filled = 0;
    for (std::uint8_t id = 0; id <= kLastLocalContextId; ++id) {
        LocalExecutionContext* context = instance.getExecutionContextById(id);
        if (context != nullptr) {
            // Records are packed: with only contexts 0 and 4 present they land in infos[0] and
            // infos[1], so a position is no context id.
            fill(*context, type, infos[filled++]);
        }
    }
    IExecutionContext* communication = instance.getExecutionContext(IExecutionContext::kNoContext);
    if (communication != nullptr) {
        fill(*communication, type, infos[filled++]);
    }
    return filled;
}

}  // namespace lattice
