#pragma once

#include "legacy/wrenmodes/BXmlNameMap.h"

namespace Parley {
namespace Wren {

// The tag names of the device tree and the tag numbers that stand for them in a BXml image.
class BXmlTagMapping : public BXmlNameMap {
public:
    BXmlTagMapping();

    // The table is fixed and only read once built: one instance serves every caller.
    static const BXmlTagMapping& shared();
};

}  // namespace Wren
}  // namespace Parley
