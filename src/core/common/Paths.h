#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace Vellum {

// Stores the three directories, creates any that are missing, points the debug log at
// "kelvorapp.log" in the data directory and sets the log level from the settings.
// Throws VellumException when a directory cannot be created or is not set.
void setPaths(const boost::filesystem::path& dataDirectory,
              const boost::filesystem::path& configDirectory,
              const boost::filesystem::path& tmpDirectory);
void setPaths(const std::string& dataDirectory, const std::string& configDirectory,
              const std::string& tmpDirectory);
void checkPaths();

boost::filesystem::path getDataDirectory();
boost::filesystem::path getConfigDirectory();
boost::filesystem::path getTmpDirectory();
void setDataDirectory(const boost::filesystem::path& directory);
void setDataDirectory(const std::string& directory);
void setConfigDirectory(const boost::filesystem::path& directory);
void setConfigDirectory(const std::string& directory);
void setTmpDirectory(const boost::filesystem::path& directory);
void setTmpDirectory(const std::string& directory);

// The configuration directory joined with the name.
std::string getConfigFile(const std::string& name);

void setApiRoot(std::string apiRoot);
std::string getApiRoot();

}  // namespace Vellum
