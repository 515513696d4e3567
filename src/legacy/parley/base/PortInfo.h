#pragma once

#include "legacy/parley/base/PortType.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <vector>

namespace Parley {

class MatchPort;

// Describes one port that a port host found; catalogue port rules are matched against the
// tree that createMatchTree builds.
class PortInfo {
public:
    explicit PortInfo(PortType type = PORT_TYPE_UNKNOWN) : mPortType(type) {}
    PortInfo(const PortInfo&) = delete;
    virtual ~PortInfo();

    // True when both describe the same port; the matched port rule takes no part.
    virtual bool compare(const PortInfo* other) const;
    virtual void copyTo(PortInfo& target) const;
    virtual bool operator==(const PortInfo& other) const;
    virtual PortInfo& operator=(const PortInfo& other);
    virtual void createMatchTree(boost::property_tree::ptree& tree) const;

    PortType getPortType() const { return mPortType; }
    const std::shared_ptr<MatchPort>& getMatchedPort() const { return mMatchedPort; }
    void setMatchedPort(std::shared_ptr<MatchPort> rule) { mMatchedPort = std::move(rule); }

protected:
    PortType mPortType;

private:
    std::shared_ptr<MatchPort> mMatchedPort;
};

using PortInfoArray = std::vector<std::shared_ptr<PortInfo>>;

}  // namespace Parley
