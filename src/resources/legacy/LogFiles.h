#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

namespace KDX {

// The file of rotation `index` of a log: the log itself below 1, else its folder, stem, ".",
// the index and its extension ("kelvorapp.2.log").
boost::filesystem::path getFilePath(const boost::filesystem::path& path, int index);

// Appends the log's rotations, oldest first, and then the log itself to `out`; false when not
// even the log itself can be read.
bool getContent(const boost::filesystem::path& path, std::string& out);

// For the desktop application's data file ("tidewell_data.json" in the name; other names are
// left alone): every e-mail address in the file in `folder` becomes "***" and its lines are
// joined. False when the file could not be scrubbed; it is then deleted, so that no address
// leaves in it.
bool parseTidewellData(const std::string& name, const boost::filesystem::path& folder);

}  // namespace KDX
