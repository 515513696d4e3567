/*
 * Appends text and numbers to one buffer, skipping null text, and the destructor passes the result
 * to ErrorLogger::debug_trace.
 */
#include "legacy/dive/errorlog/DebugTrace.h"

#include "legacy/dive/errorlog/ErrorLogger.h"

namespace Kelvor {

DebugTrace::~DebugTrace() { ErrorLogger::debug_trace(mText.str().c_str()); }

DebugTrace& DebugTrace::operator<<(const char* text) {
    if (text) mText << text;
    return *this;
}

DebugTrace& DebugTrace::operator<<(int value) {
    mText << value;
    return *this;
}

}  // namespace Kelvor
