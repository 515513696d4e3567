#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"

namespace Logging {

// Samples visited by the walks over a log's samples, every log together: their work, for tests.
inline std::atomic<std::uint64_t>& sampleVisits() {
    static std::atomic<std::uint64_t> visits{0};
    return visits;
}

inline void countSampleVisit() { sampleVisits().fetch_add(1, std::memory_order_relaxed); }

// Descriptors of periodic records looked at, every decoder together: their work, for tests.
inline std::atomic<std::uint64_t>& periodicFieldVisits() {
    static std::atomic<std::uint64_t> visits{0};
    return visits;
}

// Calls `visit(index, sample)` for every element of `samples` in order. The tree finds an
// element by index only from its front: both known kinds are walked by iterator.
template <typename Visit>
void forEachSample(Vellum::LogArray& samples, Visit&& visit) {
    if (auto* list = dynamic_cast<Vellum::LogArrayPtreeImpl*>(&samples)) {
        std::size_t index = 0;
        for (auto& child : *list->mpTree) {
            countSampleVisit();
            Vellum::LogContainerPtreeImpl sample(&child.second, false);
            visit(index++, static_cast<Vellum::LogContainer&>(sample));
        }
        return;
    }
    if (auto* list = dynamic_cast<Vellum::LogArrayJsonImpl*>(&samples)) {
        for (std::size_t index = 0; index < list->mpArray->size(); ++index) {
            countSampleVisit();
            Vellum::LogContainerJsonImpl sample(&(*list->mpArray)[index], false);
            visit(index, static_cast<Vellum::LogContainer&>(sample));
        }
        return;
    }
    for (std::size_t index = 0; index < samples.size(); ++index) {
        countSampleVisit();
        if (auto sample = samples.getContainer(index)) visit(index, *sample);
    }
}

// Drops the elements of `samples` marked in `removed`, in one pass.
inline void eraseSamples(Vellum::LogArray& samples, const std::vector<bool>& removed) {
    const auto marked = [&removed](std::size_t i) { return i < removed.size() && removed[i]; };
    if (auto* list = dynamic_cast<Vellum::LogArrayPtreeImpl*>(&samples)) {
        std::size_t i = 0;
        for (auto it = list->mpTree->begin(); it != list->mpTree->end(); ++i)
            it = marked(i) ? list->mpTree->erase(it) : std::next(it);
    } else if (auto* json = dynamic_cast<Vellum::LogArrayJsonImpl*>(&samples)) {
        sjson::Array& array = *json->mpArray;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < array.size(); ++i) {
            if (marked(i)) continue;
            if (kept != i) array[kept] = std::move(array[i]);
            ++kept;
        }
        array.erase(array.begin() + static_cast<std::ptrdiff_t>(kept), array.end());
    } else {
        for (std::size_t i = std::min(samples.size(), removed.size()); i-- > 0;)
            if (removed[i]) samples.erase(i);
    }
}

}  // namespace Logging
