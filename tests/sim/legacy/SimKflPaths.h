#pragma once

#include "SimFraming.h"

#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace legacysim {

// Single KFL values of a third-generation watch, reached by path: a query (18/0) gets the
// value or group at its path, encoded by our codec over the watch's descriptors (an empty
// message when the watch holds nothing there); a set (18/1) takes the values it carries.
class SimKflPaths {
public:
    // Answers path requests from then on.
    void set(const std::string& path, const std::string& value);
    std::optional<std::string> get(const std::string& path) const;
    bool active() const;
    // The path of each query, in order.
    std::vector<std::string> queries() const;
    // Each complete set as our codec decodes it, in order.
    std::vector<boost::property_tree::ptree> sets() const;

    bool pathGet(const NspMessage& request, const Bytes& descriptors, std::size_t portion,
                 std::vector<NspMessage>& answers);
    bool pathSet(const NspMessage& request, const Bytes& descriptors,
                 std::vector<NspMessage>& answers);

private:
    mutable std::mutex mMutex;
    bool mActive = false;
    boost::property_tree::ptree mValues;
    std::vector<std::string> mQueries;
    std::vector<boost::property_tree::ptree> mSets;
    Bytes mPendingSet;
};

}  // namespace legacysim
