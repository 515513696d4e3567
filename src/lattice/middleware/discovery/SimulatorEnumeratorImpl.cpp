/*
 * Turns the list of running processes into simulator descriptions. enumDevices() picks processes
 * by their command line, directoryOf() derives the directory to look in, firstLine() reads the
 * announcement there, and parseAnnouncement() splits it or refuses it. Nothing is kept between
 * calls, so a simulator whose announcement cannot be used now is left out and can be found by a
 * later call.
 */
#include "lattice/middleware/discovery/SimulatorEnumeratorImpl.h"

#include <charconv>
#include <chrono>

#include "lattice/middleware/base/KelvorSerial.h"
#include "platform/file/RegularFile.h"
#include "platform/process/Process.h"

namespace lattice::device_discovery {

namespace {

const std::string kFsrootArgument = " --fsroot ";
// The announcement is one short line; anything longer is not one.
constexpr std::size_t kMaxLineLength = 4095;
constexpr double kDefaultIntervalMs = 10000;
constexpr double kSettleMs = 1000;

// Skips leading blanks and one '+', neither of which from_chars accepts. Text after the number is
// ignored, so " 12x" gives 12; on failure value keeps what it had.
bool readNumber(const std::string& text, double& value) {
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string::npos) return false;
    const char* first = text.data() + start;
    if (*first == '+') ++first;
    return std::from_chars(first, text.data() + text.size(), value).ec == std::errc();
}

bool hasNonBlank(const std::string& text) {
    return text.find_first_not_of(' ') != std::string::npos;
}

// The first line of the file, or empty. Only a regular file is read, so a pipe or device in its
// place cannot stall the poll.
std::string firstLine(const std::string& path) {
    // Asking for one byte more than the limit tells a line of exactly 4095 characters from a
    // longer one, which the check below refuses.
    std::string text = RegularFile::readHead(path, kMaxLineLength + 1);
    const auto end = text.find('\n');
    if (end == std::string::npos && text.size() > kMaxLineLength) return {};
    text.resize(end == std::string::npos ? text.size() : end);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

}  // namespace

std::string SimulatorEnumeratorImpl::directoryOf(int pid, const std::string& commandLine) {
    const auto at = commandLine.find(kFsrootArgument);
    if (at != std::string::npos && at > 0 && at + kFsrootArgument.size() < commandLine.size()) {
        // The value (the last argument) names the simulator's file-system folder; the folder
        // that holds it holds the announcement, whatever the folder is called.
        std::string value = commandLine.substr(at + kFsrootArgument.size());
        // A trailing slash would make rfind() stop at the folder itself instead of its parent.
        // With "/opt/run/fs/" the value becomes "/opt/run/fs", the last slash is at 8, and the
        // directory is "/opt/run/".
        while (!value.empty() && (value.back() == '/' || value.back() == ' ')) {
            value.pop_back();
        }
        const auto last = value.rfind('/');
        if (!value.empty() && last != 0) {
            // A bare "fs" leaves this empty, so the result is the working directory itself: "/srv"
            // gives "/srv/", while "run/fs" gives "/srv/run/".
            const std::string directory =
                last == std::string::npos ? std::string() : value.substr(0, last + 1);
            if (!directory.empty() && directory[0] == '/') {
                return directory;
            }
            // Relative to the simulator's own working directory.
            const std::string cwd = Process::workingDirectory(pid);
            if (!cwd.empty() && cwd[0] == '/') {
                return cwd + (cwd.back() == '/' ? "" : "/") + directory;
            }
        }
    }
    const std::string cwd = Process::workingDirectory(pid);
    // Cutting after the last slash gives the parent: "/srv/run" becomes "/srv/". An unknown
    // working directory has no slash and gives an empty result.
    const auto first = cwd.find('/');
    const auto last = cwd.rfind('/');
    if (first == std::string::npos) return {};
    return cwd.substr(first, last - first + 1);
}

bool SimulatorEnumeratorImpl::parseAnnouncement(const std::string& line, double nowMs,
                                                DeviceInfo& out) {
    const auto colons = line.find("::");
    if (colons == std::string::npos) return false;
    // After this check a '#' lies at colons + 2 or later, so the length of the interval text below
    // cannot wrap around.
    const auto hash = line.find('#');
    if (hash != std::string::npos && hash < colons) return false;

    double interval = kDefaultIntervalMs;
    double timestamp = 0;
    bool intervalRead = true;
    if (hash != std::string::npos &&
        !readNumber(line.substr(colons + 2, hash - colons - 2), interval)) {
        interval = kDefaultIntervalMs;
        intervalRead = false;
    }
    // An unreadable interval falls back to 10000, which passes the settle check by itself; an
    // unreadable timestamp becomes 0, which counts as long ago. Otherwise "5000::500#" is refused
    // at nowMs 5800, being 800 ms old, and accepted from 6001 on.
    if (!intervalRead || !readNumber(line.substr(0, colons), timestamp)) {
        timestamp = 0;
    }
    // A simulator announcing a short interval is taken only once its announcement settled.
    if (!(interval > kSettleMs || nowMs - timestamp > kSettleMs)) return false;

    if (hash == std::string::npos) return false;
    const auto firstSlash = line.find('/', hash);
    // The first slash of the whole line must follow the '#'; one in the time or interval part
    // makes the line malformed.
    if (firstSlash == std::string::npos || line.find('/') < hash) return false;
    const auto secondSlash = line.find('/', firstSlash + 1);
    if (secondSlash == std::string::npos) return false;

    DeviceInfo info;
    info.description = line.substr(hash + 1, firstSlash - hash - 1);
    info.address = line.substr(firstSlash + 1, secondSlash - firstSlash - 1);
    // The serial takes the whole rest of the line, further slashes and trailing blanks included,
    // and isValid() judges it as it stands.
    info.serial = line.substr(secondSlash + 1);
    if (!hasNonBlank(info.description) || !hasNonBlank(info.address) || !hasNonBlank(info.serial)) {
        return false;
    }
    // A serial that cannot be packed would never match its device and flap at every poll.
    if (!KelvorSerial::isValid(info.serial.c_str())) return false;
    out = std::move(info);
    return true;
}

void SimulatorEnumeratorImpl::enumDevices(std::vector<DeviceInfo>& devices) const {
    std::vector<std::string> directories;
    for (const auto& process : Process::commandLines()) {
        if (process.text.find(kSimulatorName) == std::string::npos) continue;
        // A grep for the simulator carries its name on its own command line and would pass for
        // one.
        if (process.text.find("grep") != std::string::npos) continue;
        std::string directory = directoryOf(process.pid, process.text);
        // Drops the empty result and a bare "/".
        if (directory.size() > 1) directories.push_back(std::move(directory));
    }

    const double nowMs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    for (const auto& directory : directories) {
        const std::string line = firstLine(directory + kAnnouncementFile);
        if (line.empty()) continue;
        DeviceInfo info;
        if (parseAnnouncement(line, nowMs, info)) devices.push_back(std::move(info));
    }
}

}  // namespace lattice::device_discovery
