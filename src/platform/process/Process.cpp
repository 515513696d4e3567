/*
 * Answers questions about processes by reading /proc anew on each call, with no state kept in
 * between. The two listing methods walk the directory names that are process ids. For command
 * lines, the argument list is taken first and the short name stands in when it is empty. A search
 * by name first picks candidates by their short name, then confirms each through its executable
 * link. Failed reads become empty or skipped results, since a process may end between any two
 * steps.
 */
#include "platform/process/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

const char* const kProcRoot = "/proc";
const char* const kDeletedSuffix = " (deleted)";

// Accepts only a plain decimal id that fits an int: "42" passes, while "self", "042" and "42x" do
// not. The first-character test also keeps out the blanks and signs that strtol would skip or
// take. pid is written only on success.
bool isPid(const char* text, int& pid) {
    if (*text < '1' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || value <= 0 || value > 0x7FFFFFFF) return false;
    pid = static_cast<int>(value);
    return true;
}

std::string procPath(int pid, const char* entry) {
    return std::string(kProcRoot) + "/" + std::to_string(pid) + "/" + entry;
}

// Reads a whole /proc entry. A process may end while it is read: the read then fails (ESRCH)
// and the entry counts as unreadable, never as an exception.
bool readProcEntry(int pid, const char* entry, std::string& text) {
    const int fd = open(procPath(pid, entry).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Cleared only once the entry is open, so a failed open leaves the caller's text as it was,
    // while a failed read may leave part of the entry in it.
    text.clear();
    char buffer[4096];
    bool ok = true;
    for (;;) {
        // Read until a count of 0, because /proc entries do not tell their length beforehand.
        const ssize_t count = read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            ok = count == 0;
            break;
        }
    }
    close(fd);
    return ok;
}

// The kernel's short command name: the first 15 bytes of the executable's file name (or what
// the process set for itself), cheap to read for every process.
bool shortName(int pid, std::string& name) {
    if (!readProcEntry(pid, "comm", name)) return false;
    const auto end = name.find('\n');
    if (end != std::string::npos) name.resize(end);
    return true;
}

// Lets a unique_ptr close the directory on every way out; it is not called for a null pointer, so
// a failed opendir needs no special case.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// A binary that was replaced or removed while running still gives its own name.
std::string executableName(int pid) {
    const std::string link = std::string(kProcRoot) + "/" + std::to_string(pid) + "/exe";
    std::string target(4096, '\0');
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    // readlink adds no terminator and cuts a long target silently, so a completely filled buffer
    // counts as a failure: at most 4095 bytes are accepted.
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(length));

    const std::string suffix = kDeletedSuffix;
    // For "/opt/tool (deleted)" the last 10 of 19 bytes go, and the part after the last slash
    // gives "tool".
    if (target.size() > suffix.size() &&
        target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0) {
        target.resize(target.size() - suffix.size());
    }
    const auto slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

bool isZombie(int pid) {
    std::string stat;
    if (!readProcEntry(pid, "stat", stat)) return false;
    // The state follows the name in parentheses, which may itself hold ") ".
    const auto close = stat.rfind(')');
    // In "42 (a) Z 1" the last parenthesis is at index 5, so the state is at index 7, past one
    // blank.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

std::string Process::commandLine(int pid) {
    std::string text;
    if (!readProcEntry(pid, "cmdline", text)) return {};
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // Only an argument list with nothing but terminators gets here; a zombie named sh then reads
    // "[sh] <defunct>".
    if (text.empty()) {
        std::string name;
        if (!shortName(pid, name)) return {};
        return "[" + name + "]" + (isZombie(pid) ? " <defunct>" : "");
    }
    // The inner terminators separate the arguments, so "ls", "-l" becomes "ls -l". The cast keeps
    // bytes from 0x80 up, such as UTF-8 text, from comparing as negative and turning into "?".
    for (char& c : text) {
        if (c == '\0') {
            c = ' ';
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

std::vector<Process::CommandLine> Process::commandLines() {
    std::vector<CommandLine> lines;
    std::unique_ptr<DIR, DirCloser> dir(opendir(kProcRoot));
    if (!dir) return lines;
    while (const dirent* entry = readdir(dir.get())) {
        int pid = 0;
        if (!isPid(entry->d_name, pid)) continue;
        std::string text = commandLine(pid);
        if (!text.empty()) lines.push_back({pid, std::move(text)});
    }
    return lines;
}

std::string Process::workingDirectory(int pid) {
    if (pid <= 0) return {};
    std::string target(4096, '\0');
    const ssize_t length = readlink(procPath(pid, "cwd").c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(length));
    return target;
}

int Process::find(const std::string& name) {
    const std::vector<int> found = find_all(name);
    return found.empty() ? 0 : found.front();
}

std::vector<int> Process::find_all(const std::string& name) {
    std::vector<int> found;
    // An unreadable executable link also gives an empty name, so an empty search would match such
    // processes.
    if (name.empty()) return found;

    std::vector<int> candidates;
    {
        std::unique_ptr<DIR, DirCloser> dir(opendir(kProcRoot));
        if (!dir) return found;
        while (const dirent* entry = readdir(dir.get())) {
            int pid = 0;
            if (!isPid(entry->d_name, pid)) continue;
            std::string comm;
            if (!shortName(pid, comm)) continue;
            // The short name may be cut to 15 bytes, so it is looked for inside the wanted name:
            // "configuration-d" keeps a candidate for "configuration-daemon". Chance matches are
            // dropped by the exact comparison below.
            if (name.find(comm) != std::string::npos) candidates.push_back(pid);
        }
    }

    for (const int pid : candidates) {
        if (executableName(pid) == name) found.push_back(pid);
    }
    return found;
}

// The 0 asks for no spare room to be kept at the top of the heap.
void Process::releaseFreeMemory() { malloc_trim(0); }
