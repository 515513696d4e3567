/*
 * Holds a copy of the log definition beside the log being filled, and supplies defaults that
 * ignore data buffers and report success on finalizing, so a decoder overrides only what it needs.
 */
#include "legacy/logs/PMemParser.h"

#include "legacy/model/containers/LogContainerPtreeImpl.h"

namespace Logging {

PMemParser::PMemParser(const boost::property_tree::ptree& logDefinition)
    : mLogDefinition(logDefinition), mLog(std::make_shared<Vellum::LogContainerPtreeImpl>()) {}

PMemParser::PMemParser(const boost::property_tree::ptree& logDefinition,
                       std::shared_ptr<Vellum::LogContainer> log)
    : mLogDefinition(logDefinition), mLog(std::move(log)) {}

PMemParser::~PMemParser() = default;

void PMemParser::processDataBuffer(const void*, unsigned) {}

bool PMemParser::finalize() { return true; }

// Ownership is shared: later changes made through mLog show in the log returned here.
std::shared_ptr<Vellum::LogContainer> PMemParser::getLog() const { return mLog; }

const boost::property_tree::ptree& PMemParser::getSchema() const { return mLogDefinition; }

}  // namespace Logging
