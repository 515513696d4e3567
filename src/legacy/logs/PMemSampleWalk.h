#pragma once

#include <cstddef>
#include <utility>

#include "legacy/model/containers/LogArray.h"
#include "legacy/model/containers/LogArrayJsonImpl.h"
#include "legacy/model/containers/LogArrayPtreeImpl.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/containers/LogContainerPtreeImpl.h"

namespace Logging {

// Calls `visit(index, sample)` for every element of `samples` in order. The tree finds an
// element by index only from its front: both known kinds are walked by iterator.
template <typename Visit>
void forEachSample(Vellum::LogArray& samples, Visit&& visit) {
    if (auto* list = dynamic_cast<Vellum::LogArrayPtreeImpl*>(&samples)) {
        std::size_t index = 0;
        for (auto& child : *list->mpTree) {
            Vellum::LogContainerPtreeImpl sample(&child.second, false);
            visit(index++, static_cast<Vellum::LogContainer&>(sample));
        }
        return;
    }
    if (auto* list = dynamic_cast<Vellum::LogArrayJsonImpl*>(&samples)) {
        for (std::size_t index = 0; index < list->mpArray->size(); ++index) {
            Vellum::LogContainerJsonImpl sample(&(*list->mpArray)[index], false);
            visit(index, static_cast<Vellum::LogContainer&>(sample));
        }
        return;
    }
    for (std::size_t index = 0; index < samples.size(); ++index)
        if (auto sample = samples.getContainer(index)) visit(index, *sample);
}

}  // namespace Logging
