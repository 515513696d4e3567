#pragma once

#include <cstdint>

#include "lattice/middleware/base/Config.h"
#include "lattice/middleware/base/Result.h"

namespace lattice {

class IContextFactory;
class Lattice;
class MetadataMap;

// Brings the whole middleware up for this process, with serial as its own serial number and
// metadata, when given, mounted besides the built-in map (config.mBuiltInMetadata, else
// LtMetadata). Answers the result of the last mount.
// contextSetup, when given, is asked for the options of each context that metadata defines.
Result initialize(const char* serial, const Config& config, const MetadataMap* metadata = nullptr,
                  IContextFactory* contextSetup = nullptr);
// Takes it down again, in the reverse order.
void shutdown();
// The diagnostic dump of the instance (once per run).
void crashDump();
void resetCrashDumpMark();
Lattice& getLatticeInstance();

}  // namespace lattice
