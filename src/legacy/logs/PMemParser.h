#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "legacy/model/containers/LogContainer.h"

namespace Logging {

namespace PMEM {

// One entry of an exercise's descriptor block: where a periodic field lies in its records.
struct ParamDescriptor {
    std::uint16_t dataId;
    std::uint16_t offset;
    std::uint16_t size;
};

}  // namespace PMEM

// Base of the PMEM log decoders: holds the log definition (the `log` element of the device's
// catalogue entry) and the log being built.
class PMemParser {
public:
    // A new, empty property-tree log.
    explicit PMemParser(const boost::property_tree::ptree& logDefinition);
    PMemParser(const boost::property_tree::ptree& logDefinition,
               std::shared_ptr<Vellum::LogContainer> log);
    virtual ~PMemParser();
    PMemParser(const PMemParser&) = delete;
    PMemParser& operator=(const PMemParser&) = delete;

    virtual void processDataBuffer(const void* data, unsigned length);
    virtual bool finalize();
    virtual std::shared_ptr<Vellum::LogContainer> getLog() const;
    virtual const boost::property_tree::ptree& getSchema() const;

protected:
    boost::property_tree::ptree mLogDefinition;
    std::shared_ptr<Vellum::LogContainer> mLog;
    // One per periodic field in descriptor-block order, with a copy of its `sample` element.
    std::vector<std::pair<PMEM::ParamDescriptor, boost::property_tree::ptree>> mDescriptors;
};

}  // namespace Logging
