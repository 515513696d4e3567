#pragma once

#include "support/LogCapture.h"

namespace modeltest {

using testsupport::LogCapture;

}  // namespace modeltest
