#pragma once

#include <map>
#include <string>

namespace Sports {

// Names of the activity (sport) ids and swimming styles that devices store in logs and modes.
// A plain value object: build one where it is needed; it never changes after construction.
class SportType {
public:
    SportType();

    // An unknown name gives 1 ("Not Specified Sport"); names compare case-sensitively.
    int getActivityIdByStr(const std::string& name) const;
    // The first name in table order; 96 to 98 have a sport name that sorts before their
    // placeholder. An unknown id gives the first name of the table.
    const std::string& getActivityStrById(int id) const;
    // An unknown name gives 1 ("Butterfly").
    int getSwimmingIdByStr(const std::string& name) const;
    // An unknown id gives the first name of the table ("Backstroke").
    const std::string& getSwimmingStrById(int id) const;

private:
    std::map<std::string, int> mActivities;
    std::map<std::string, int> mSwimmingStyles;
};

}  // namespace Sports
