/*
 * Streams the text into a temporary DebugTrace; a null text writes nothing.
 */
#include "legacy/dive/errorlog/TraceMark.h"

#include "legacy/dive/errorlog/DebugTrace.h"

namespace Kelvor {

TraceMark::TraceMark(const char* text) {
    if (text) DebugTrace() << text;
}

}  // namespace Kelvor
