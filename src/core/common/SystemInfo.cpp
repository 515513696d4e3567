/*
 * Collects the hardware model, operating-system version and processor name from text files whose
 * paths come in a `SystemInfoSources`. The public function passes a default-constructed one to the
 * `detail` version, which does the work and can be given other paths. Each output is assigned only
 * when a non-empty value is found, so the caller's earlier contents serve as defaults.
 */
#include "core/common/SystemInfo.h"

#include "core/common/DebugLog.h"

#include <fstream>
#include <sstream>

namespace {

bool readWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // `content` is replaced only after a good read; on failure it keeps its old text.
    if (in.bad()) return false;
    content = buffer.str();
    return true;
}

std::string trim(const std::string& text) {
    const char* const kSpace = " \t\r\n";
    const size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Strips one matching pair only: "12" in quotes becomes 12, while a lone or mixed quote stays.
std::string unquote(const std::string& text) {
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front()) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

// The trimmed value of the first line "key<separator>value" whose trimmed key matches.
bool findValue(const std::string& content, const std::string& key, char separator,
               std::string& value) {
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(separator);
        // Splits at the first separator, so the value may contain more of them.
        if (at == std::string::npos || trim(line.substr(0, at)) != key) continue;
        value = trim(line.substr(at + 1));
        return true;
    }
    return false;
}

}  // namespace

namespace Vellum {

void getSystemInfo(std::string& model, std::string& osVersion, std::string& cpu) {
    detail::getSystemInfo(model, osVersion, cpu, detail::SystemInfoSources{});
}

namespace detail {

void getSystemInfo(std::string& model, std::string& osVersion, std::string& cpu,
                   const SystemInfoSources& sources) {
    std::string content;
    std::string value;
    // Without the operating-system description nothing else is reported either.
    if (!readWholeFile(sources.osRelease, content)) return;
    if (findValue(content, "VERSION_ID", '=', value) && !unquote(value).empty()) {
        osVersion = unquote(value);
    }
    if (readWholeFile(sources.productName, content) && !trim(content).empty()) {
        model = trim(content);
    }
    // If the key occurs several times, the first line wins.
    if (readWholeFile(sources.cpuInfo, content) && findValue(content, "model name", ':', value) &&
        !value.empty()) {
        cpu = value;
    }
}

}  // namespace detail
}  // namespace Vellum
