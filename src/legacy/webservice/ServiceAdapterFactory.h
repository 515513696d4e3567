#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "core/common/Singleton.h"
#include "legacy/webservice/ServiceAdapter.h"

// The adapters of the adapter file by name. Filled once at start-up, before any conversion
// runs, and only read afterwards, so it takes no lock.
class ServiceAdapterFactory : public Util::Singleton<ServiceAdapterFactory> {
public:
    static ServiceAdapterFactory* appInstance();
    virtual ~ServiceAdapterFactory() = default;

    // Each loads the child `adapters`: every child element of it is one adapter, stored under
    // its `name` and replacing an adapter of that name; the others stay. XML parse errors and
    // the property tree's bad-path error (no `adapters`, an adapter or tree without `name`)
    // propagate; adapters loaded before the failing one stay.
    bool init(std::istream& in);
    bool init(const boost::property_tree::ptree& document);
    bool init(const std::string& text);
    bool initFromFile(const std::string& path);

    bool hasAdapter(const std::string& name) const;
    // Empty when no adapter of that name was loaded.
    std::shared_ptr<ServiceAdapter> getAdapter(const std::string& name) const;

private:
    ServiceAdapterFactory() = default;
    friend class Util::Singleton<ServiceAdapterFactory>;

    std::map<std::string, std::shared_ptr<ServiceAdapter>> mAdapters;
};
