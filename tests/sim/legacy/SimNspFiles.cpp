/*
 * Keeps a device's files and folders in memory and answers the requests a computer makes on them.
 * fileRequest picks the operation by the request's subId and keeps the state between requests: the
 * open file with its read position, and the directory listing with how far it was read. entryQuery
 * serves log files by name out of the same map, and settingsWrite joins the blocks of a split
 * write. encodeLog and logDescriptors are static and build log contents to store with addFile. One
 * mutex guards the state, so tests can change files while requests are being answered.
 */
#include "SimNspFiles.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <initializer_list>

#include "SimBytes.h"
#include "SimNspDevice.h"
#include "kbem/KflParser.h"

namespace legacysim {

namespace {

constexpr std::uint8_t kFlagFailed = 0x01;
constexpr std::uint8_t kFlagRefused = 0x02;

constexpr std::uint8_t kOpen = 0, kRead = 1, kWrite = 2, kDelete = 4, kClose = 5, kSize = 7,
                       kDirOpen = 8, kDirRead = 9, kDirClose = 10;
constexpr std::int32_t kTypeFile = 1, kTypeFolder = 2;
// What one listing answer holds at most, entries included.
constexpr std::size_t kListingBytes = 1000;
// The split write's block: position, final, first, stream header, records.
constexpr std::size_t kWriteOverhead = 14;

// The text at data byte 4 up to its terminating zero; the device takes a run of slashes as
// one ("0://ERROR.TXT" is "0:/ERROR.TXT").
std::string pathOf(const NspMessage& request) {
    // Four bytes or fewer hold no path, and the iterator below must not start past the end. A text
    // without a terminating zero runs to the end of the data. A single trailing slash is kept, so
    // "0:/dives/" does not match the folder "0:/dives".
    if (request.data.size() <= 4) return std::string();
    const auto begin = request.data.begin() + 4;
    const auto end = std::find(begin, request.data.end(), 0);
    std::string path;
    for (auto it = begin; it != end; ++it) {
        if (*it == '/' && !path.empty() && path.back() == '/') continue;
        path.push_back(static_cast<char>(*it));
    }
    return path;
}

// The drive itself, which holds the top folders and files.
constexpr const char* kDrive = "0:";

NspMessage ack(const NspMessage& request, Bytes data = {}) {
    NspMessage answer = SimNspDevice::answerTo(request, request.subId);
    answer.data = std::move(data);
    return answer;
}

// A refusal is still an answer: it goes out under the request's own subId, with both flag fields
// set and no data added here.
NspMessage failed(const NspMessage& request) {
    NspMessage answer = SimNspDevice::answerTo(request, request.subId);
    answer.flags = kFlagRefused;
    answer.errorFlags = kFlagFailed;
    return answer;
}

// A descriptor chunk of a KBEM message: chunk id 0, then the descriptor's id and its lines.
void addDescriptor(Bytes& message, std::uint16_t id, std::initializer_list<std::string> lines) {
    // The payload is built first because its size, the two id bytes included, has to precede it.
    // "<PTH>]" gives 2 + 6 + 1 = 9, so the chunk starts with 0 and 9.
    Bytes payload;
    put16(payload, id);
    for (const std::string& line : lines) {
        payload.insert(payload.end(), line.begin(), line.end());
        payload.push_back('\n');
    }
    message.push_back(0);
    // 0xFF in the size byte announces a four-byte size, so a payload of exactly 255 bytes must
    // take the long form as well; 254 is the largest that fits the short one.
    if (payload.size() >= 0xFF) {
        message.push_back(0xFF);
        put32(message, static_cast<std::uint32_t>(payload.size()));
    } else {
        message.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    message.insert(message.end(), payload.begin(), payload.end());
}

// Goes over the input once, so the ampersand a replacement brings in is not escaped again.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string lower(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

Bytes SimNspFiles::logDescriptors() {
    Bytes message{'K', 'B', 'E', 'M', '0', '1', '1', '3'};
    // Ids are handed out in the order of the calls, 1 to 23. A descriptor put in the middle
    // renumbers those after it, which matters to whatever relies on a fixed id.
    std::uint16_t id = 1;
    addDescriptor(message, id++, {"<PTH>]"});
    addDescriptor(message, id++, {"<PTH>,"});
    addDescriptor(message, id++, {"<PTH>Sample.Time", "<FRM>uint32"});
    addDescriptor(message, id++, {"<PTH>Sample.Depth", "<FRM>uint16"});
    for (const char* root : {"DeviceLog", "DeviceDebugLog", "RnDLog"}) {
        const std::string base = std::string("<PTH>kfl.") + root;
        addDescriptor(message, id++, {base + ".Header.DateTime", "<FRM>utf8"});
        addDescriptor(message, id++, {base + ".Header.Duration", "<FRM>uint32"});
        addDescriptor(message, id++, {base + ".Header.ActivityType", "<FRM>uint8"});
        addDescriptor(message, id++, {base + ".Device.SerialNumber", "<FRM>utf8"});
        addDescriptor(message, id++, {base + ".Samples[Sample"});
    }
    addDescriptor(message, id++, {"<PTH>kfl.DeviceLogBook", "<FRM>none"});
    addDescriptor(message, id++, {"<PTH>kfl.DeviceLogBook.Summary.Entries[Entry"});
    addDescriptor(message, id++, {"<PTH>Entry.LogId", "<FRM>utf8"});
    // The query for one entry names it by its file.
    addDescriptor(message, id++,
                  {"<PTH>kfl.DeviceLogBook.Summary.Entries.Entry.LogId", "<FRM>utf8"});
    return message;
}

// Writes the log as XML, lets the parser turn that into binary data, and appends the data to the
// descriptors. With the default 3 samples the duration is 30, the times are 0, 10 and 20 and the
// depths 100, 101 and 102. The root goes into the XML unescaped, so it must be a plain element
// name that logDescriptors covers.
Bytes SimNspFiles::encodeLog(const Log& log) {
    std::string xml = "<kfl><" + log.root + "><Header>";
    if (!log.dateTime.empty()) xml += "<DateTime>" + escaped(log.dateTime) + "</DateTime>";
    xml += "<Duration>" + std::to_string(log.samples * 10) +
           "</Duration><ActivityType>3</ActivityType></Header>";
    if (!log.serial.empty())
        xml += "<Device><SerialNumber>" + escaped(log.serial) + "</SerialNumber></Device>";
    xml += "<Samples>";
    for (unsigned i = 0; i < log.samples; ++i)
        xml += "<Sample><Time>" + std::to_string(i * 10) + "</Time><Depth>" +
               std::to_string(100 + i) + "</Depth></Sample>";
    xml += "</Samples></" + log.root + "></kfl>";

    Bytes message = logDescriptors();
    // The parser is given the same descriptors the message carries before it encodes, so that the
    // ids in the data agree with them.
    BKFL::KflParser parser;
    parser.decode(message.data(), message.size());
    const std::size_t size = parser.encode(xml, std::string(), 0);
    // The data follows the descriptors in the same message, without a header of its own.
    if (size > 8)
        message.insert(message.end(), parser.data().begin() + 8, parser.data().begin() + size);
    return message;
}

// Cuts at the last slash: "0:/dives/1A.LOG" gives "0:/dives", that gives "0:", and "0:" gives an
// empty text, which ends a walk upwards.
std::string SimNspFiles::parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Adds the folder and those above it: "0:/a/b" enters "0:/a/b" and "0:/a", then stops at the two
// characters of "0:". The caller must hold mMutex, which is not recursive.
void SimNspFiles::addFolderLocked(const std::string& path) {
    // "0:" is the drive: every folder hangs below it.
    for (std::string folder = path; folder.size() > 2; folder = parentOf(folder))
        mFolders.insert(folder);
}

void SimNspFiles::addFolder(const std::string& path) {
    std::lock_guard<std::mutex> guard(mMutex);
    addFolderLocked(path);
}

void SimNspFiles::addFile(const std::string& path, Bytes bytes) {
    std::lock_guard<std::mutex> guard(mMutex);
    addFolderLocked(parentOf(path));
    mFiles[path] = std::move(bytes);
}

// Takes no lock itself, because addFile locks for each file and a second lock on the same thread
// would deadlock. The folders come into being as parents of the files.
void SimNspFiles::addLogFolders() {
    for (const char* folder : kLogFolders)
        addFile(std::string(folder) + "/FILECNT.DAT", Bytes{0, 0});
}

void SimNspFiles::remove(const std::string& path) {
    std::lock_guard<std::mutex> guard(mMutex);
    for (auto it = mFiles.begin(); it != mFiles.end();) {
        // The slash added to the prefix keeps the match to whole path parts: removing "0:/dives"
        // takes "0:/dives/1A.LOG" but leaves "0:/dives2" alone.
        if (it->first == path || it->first.rfind(path + "/", 0) == 0)
            it = mFiles.erase(it);
        else
            ++it;
    }
    for (auto it = mFolders.begin(); it != mFolders.end();) {
        if (*it == path || it->rfind(path + "/", 0) == 0)
            it = mFolders.erase(it);
        else
            ++it;
    }
}

bool SimNspFiles::hasFile(const std::string& path) const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mFiles.count(path) != 0;
}

// Returns a copy, so the result stays valid when the file changes later. A missing file and an
// empty one look the same here; hasFile tells them apart.
Bytes SimNspFiles::file(const std::string& path) const {
    std::lock_guard<std::mutex> guard(mMutex);
    const auto it = mFiles.find(path);
    return it == mFiles.end() ? Bytes() : it->second;
}

void SimNspFiles::setReportedSize(std::optional<std::uint32_t> size) {
    std::lock_guard<std::mutex> guard(mMutex);
    mReportedSize = size;
}

void SimNspFiles::setEmptyReads(bool empty) {
    std::lock_guard<std::mutex> guard(mMutex);
    mEmptyReads = empty;
}

std::vector<Bytes> SimNspFiles::writtenSettings() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mWrittenSettings;
}

// Returning true means an answer was added, be it a refusal. A case that breaks out of the switch
// ends in the refusal at the bottom, while an unknown subId returns false and adds nothing.
bool SimNspFiles::fileRequest(const NspMessage& request, std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    switch (request.subId) {
        case kOpen: {
            const std::string path = pathOf(request);
            const bool write = get32(request.data, 0) == 1;
            // Opening for writing in a known folder creates the file or empties an existing one.
            // In the other cases the file must already exist, and a refused open leaves the
            // previously opened file as it was.
            if (write && mFolders.count(parentOf(path))) {
                mFiles[path].clear();
            } else if (!mFiles.count(path)) {
                answers.push_back(failed(request));
                return true;
            }
            mOpen = path;
            mWriting = write;
            mPosition = 0;
            mWindowStart = 0;
            answers.push_back(ack(request));
            return true;
        }
        case kSize: {
            // The open file may have been deleted since, by a request or by remove, so its
            // presence is checked again instead of keeping a pointer to it.
            if (!mFiles.count(mOpen)) break;
            Bytes data(4, 0);
            put32(data, mReportedSize ? *mReportedSize
                                      : static_cast<std::uint32_t>(mFiles[mOpen].size()));
            answers.push_back(ack(request, data));
            return true;
        }
        case kRead: {
            if (!mFiles.count(mOpen)) break;
            // Offsets count from where a request for offset 0 found the file.
            const Bytes& file = mFiles[mOpen];
            const std::uint32_t offset = get32(request.data, 0);
            // A request for offset 0 does not rewind, it starts a new window where the last read
            // ended. Reading 300 bytes at offset 0 and 300 at offset 300 leaves the position at
            // 600; the next request for offset 0 then reads from byte 600. Only opening the file
            // sets it back to 0.
            if (offset == 0) mWindowStart = mPosition;
            // The sum is made in 64 bits so that a large offset cannot wrap round, then held to
            // the file's size. A read at or past the end thus answers with a count of 0, not a
            // refusal.
            const std::uint64_t from =
                std::min<std::uint64_t>(std::uint64_t{mWindowStart} + offset, file.size());
            std::uint64_t count =
                std::min<std::uint64_t>(get32(request.data, 4), file.size() - from);
            if (mEmptyReads) count = 0;
            Bytes data;
            put32(data, offset);
            put32(data, static_cast<std::uint32_t>(count));
            data.insert(data.end(), file.begin() + static_cast<std::ptrdiff_t>(from),
                        file.begin() + static_cast<std::ptrdiff_t>(from + count));
            mPosition = static_cast<std::uint32_t>(from + count);
            answers.push_back(ack(request, data));
            return true;
        }
        case kWrite: {
            if (!mWriting || !mFiles.count(mOpen)) break;
            // The length the request claims is held to the bytes that follow its 8-byte head. The
            // bytes go to the end of the file; the first word of the request is not looked at.
            const std::size_t length = std::min<std::size_t>(
                get32(request.data, 4),
                request.data.size() - std::min<std::size_t>(8, request.data.size()));
            Bytes& file = mFiles[mOpen];
            file.insert(file.end(), request.data.begin() + 8, request.data.begin() + 8 + length);
            answers.push_back(ack(request));
            return true;
        }
        case kClose:
            mOpen.clear();
            mWriting = false;
            answers.push_back(ack(request));
            return true;
        case kDelete: {
            // Only files are deleted this way; a folder's path is refused because it is not in
            // mFiles.
            if (!mFiles.erase(pathOf(request))) break;
            answers.push_back(ack(request));
            return true;
        }
        case kDirOpen: {
            const std::string path = pathOf(request);
            // The drive never enters mFolders, so it is let through by name.
            if (path != kDrive && !mFolders.count(path)) break;
            mListing.clear();
            mListed = 0;
            // The listing is a snapshot: folders first, then files, each in the order of their
            // paths. Files added or removed later do not show until the directory is opened again.
            // Names are cut after the folder and its slash, so "0:/dives/1A.LOG" is listed as
            // "1A.LOG".
            for (const std::string& folder : mFolders)
                if (parentOf(folder) == path)
                    mListing.emplace_back(kTypeFolder, folder.substr(path.size() + 1));
            for (const auto& file : mFiles)
                if (parentOf(file.first) == path)
                    mListing.emplace_back(kTypeFile, file.first.substr(path.size() + 1));
            answers.push_back(ack(request));
            return true;
        }
        case kDirRead: {
            // As many entries as fit one answer; the last answer carries the final bit.
            Bytes entries;
            std::uint32_t count = 0;
            // An entry takes 9 bytes besides its name: type, name length and a terminating zero.
            // With 11-character names that is 20 bytes, so 50 entries fill the 1000; a listing of
            // 120 goes out as 50, 50 and 20.
            while (mListed < mListing.size() &&
                   entries.size() + 9 + mListing[mListed].second.size() <= kListingBytes) {
                const auto& entry = mListing[mListed++];
                put32(entries, static_cast<std::uint32_t>(entry.first));
                put32(entries, static_cast<std::uint32_t>(entry.second.size()));
                entries.insert(entries.end(), entry.second.begin(), entry.second.end());
                entries.push_back(0);
                ++count;
            }
            Bytes data;
            put32(data, count);
            // An empty folder answers at once with count 0 and the final bit. Three zero bytes
            // then pad the head to 8.
            data.push_back(mListed >= mListing.size() ? 1 : 0);
            data.resize(8, 0);
            data.insert(data.end(), entries.begin(), entries.end());
            answers.push_back(ack(request, data));
            return true;
        }
        case kDirClose:
            answers.push_back(ack(request));
            return true;
        default:
            return false;
    }
    answers.push_back(failed(request));
    return true;
}

// Gives one portion for each call: the request carries the position to start at, and the answer
// the position to ask for next. A log of 250 bytes in portions of 100 answers with 100, 200 and
// 250, the last with the final flag.
bool SimNspFiles::entryQuery(const NspMessage& request, std::size_t portion,
                             std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    const std::size_t length =
        std::min<std::size_t>(get16(request.data, 6),
                              request.data.size() - std::min<std::size_t>(8, request.data.size()));
    const std::string query =
        lower(std::string(request.data.begin() + 8, request.data.begin() + 8 + length));
    const Bytes* log = nullptr;
    for (const auto& file : mFiles) {
        if (parentOf(file.first) != "0:/dives") continue;
        // 9 is the length of "0:/dives/". Both sides are in lower case, so the case of the name in
        // the query does not matter. When several names occur in the query, the last in the map's
        // order is taken.
        const std::string name = lower(file.first.substr(9));
        if (query.find(name) != std::string::npos) log = &file.second;
    }
    if (!log) return false;
    const std::size_t at = std::min<std::size_t>(get32(request.data, 0), log->size());
    // At least one byte is sent while some are left, so a portion of 0 cannot stall the chain. A
    // position at or past the end gives no bytes and the final flag.
    const std::size_t n = std::min(std::max<std::size_t>(1, portion), log->size() - at);
    Bytes data;
    put32(data, static_cast<std::uint32_t>(at + n));
    put16(data, at + n == log->size() ? 1 : 0);
    data.insert(data.end(), log->begin() + static_cast<std::ptrdiff_t>(at),
                log->begin() + static_cast<std::ptrdiff_t>(at + n));
    answers.push_back(ack(request, data));
    return true;
}

bool SimNspFiles::settingsWrite(const NspMessage& request, std::vector<NspMessage>& answers) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (request.data.size() < kWriteOverhead) return false;
    const bool final = request.data[4] != 0;
    const bool first = request.data[5] != 0;
    // The first block starts the settings afresh with the 8 bytes of its stream header; in later
    // blocks those bytes are skipped. Two blocks with 100 and 50 bytes of records join to 8 + 150
    // = 158 bytes.
    if (first) mSettings.assign(request.data.begin() + 6, request.data.begin() + 14);
    mSettings.insert(mSettings.end(), request.data.begin() + kWriteOverhead, request.data.end());
    if (final) mWrittenSettings.push_back(mSettings);
    answers.push_back(ack(request));
    return true;
}

}  // namespace legacysim
