#pragma once

#include "legacy/wrenmodes/BXmlNameMap.h"

namespace Parley {
namespace Wren {

// The value names of the device tree (mode types, field types, display templates) and their
// numbers in a BXml image. The three families share one number space, so a few names that
// repeat an earlier number have none.
class BXmlIdMapping : public BXmlNameMap {
public:
    BXmlIdMapping();

    // The table is fixed and only read once built: one instance serves every caller.
    static const BXmlIdMapping& shared();
};

}  // namespace Wren
}  // namespace Parley
