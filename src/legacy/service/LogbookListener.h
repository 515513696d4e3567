#pragma once

#include <string>

namespace Vellum {

// Hears the progress of a logbook read.
class LogbookListener {
public:
    virtual ~LogbookListener() = default;
    virtual void doUpdateProgress(int percent, const std::string& serial) = 0;
};

}  // namespace Vellum
