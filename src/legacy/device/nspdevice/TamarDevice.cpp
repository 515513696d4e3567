/*
 * Runs file, log entry and settings operations for a device reached through an NSP host, mostly by
 * building a task, passing it to prepareTask, running it and translating its result into a
 * DeviceResult. File transfers follow a fixed sequence of open, chunks, close. mImage is the state
 * that changes the route: while an image is mounted, directory listings, existence checks and file
 * loads are answered from it, whereas saves and deletes still go out as tasks. Log entries and
 * settings are KBEM data, so those methods obtain the device's descriptors before they encode or
 * decode anything.
 */
#include "legacy/device/nspdevice/TamarDevice.h"

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <exception>
#include <ostream>
#include <stdexcept>

#include "core/common/DebugLog.h"
#include "kbem/KflDescriptor.h"
#include "kbem/KflParser.h"
#include "legacy/device/fat/FatFS.h"
#include "legacy/device/nsp/NspContinuationTasks.h"
#include "legacy/device/nsp/NspPathTasks.h"
#include "legacy/device/nsp/NspStreamWriteTasks.h"
#include "legacy/model/containers/LogContainerJsonImpl.h"
#include "legacy/model/timeline/MoveFormatter.h"
#include "legacy/parley/protocols/NspHost.h"
#include "platform/json/JsonText.h"

using boost::property_tree::ptree;

namespace {

constexpr unsigned kEepromSize = 0x20000;
constexpr unsigned kFlashSize = 0x100000;
// Besides being the reported size, this is the ceiling that loadFile and loadImageFile put on a
// file's claimed length before they allocate memory for it.
constexpr unsigned kExtFlashSize = 0x4000000;
constexpr unsigned kRamSize = 0x20000;
// A file chunk travels behind the read's offset and count.
constexpr std::uint32_t kFileChunkOverhead = 8;
constexpr std::uint8_t kReadMode = 0;
constexpr std::uint8_t kWriteMode = 1;
// Type values given to entries that are listed from a mounted image; entries listed by the device
// keep whatever the read task supplied.
constexpr std::int32_t kTypeFile = 1;
constexpr std::int32_t kTypeDirectory = 2;
// A KBEM message is an 8-byte header; an encoding of no more found nothing to encode.
constexpr std::size_t kKbemHeaderSize = 8;

// A failed size or chunk read, carrying the task's result; the file is closed before it is
// reported.
class FileException : public std::exception {
public:
    // Holds a task result rather than a DeviceResult; the catching method translates it only after
    // its close task has run. saveFile throws it for a failed chunk write as well.
    explicit FileException(int result) : mResult(result) {}
    const char* what() const noexcept override { return "File exception"; }
    int result() const { return mResult; }

private:
    int mResult;
};

// The "/"-separated elements of a path, empty ones left out; the drive counts as one.
std::vector<std::string> pathElements(const std::string& path) {
    std::vector<std::string> elements;
    std::string element;
    for (char c : path) {
        if (c != '/') {
            element += c;
        } else if (!element.empty()) {
            elements.push_back(element);
            element.clear();
        }
    }
    if (!element.empty()) elements.push_back(element);
    return elements;
}

// Rebuilds a path from the first count elements, without a leading slash: "0:", "A", "B" with
// count 2 gives "0:/A", and count 0 gives an empty string. The count must not exceed the number of
// elements.
std::string joined(const std::vector<std::string>& elements, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + elements[i];
    return path;
}

// Throws when the container is null or of another implementation, because the cast yields null in
// both cases. The caller needs a handler for std::exception, as loadLogEntryToStreams has.
void writeJson(const std::shared_ptr<Vellum::LogContainer>& container, std::ostream& out) {
    const auto* json = dynamic_cast<const Vellum::LogContainerJsonImpl*>(container.get());
    if (!json) throw std::runtime_error("not a JSON container");
    sjson::write(*json->mpValue, out);
}

}  // namespace

TamarDevice::TamarDevice(std::shared_ptr<Parley::NspHost> host, bool noQuery)
    : NspEndDevice(std::move(host), noQuery) {}

TamarDevice::TamarDevice(std::shared_ptr<Parley::NspHost> host, DeviceInfoCache& cache)
    : NspEndDevice(std::move(host), cache) {}

TamarDevice::TamarDevice(const NspExtendedDeviceInfo& info, std::shared_ptr<Parley::NspHost> host)
    : NspEndDevice(info, std::move(host)) {}

// Files and iterators of the image go before the image itself.
TamarDevice::~TamarDevice() = default;

// Returns null instead of throwing when the host is null or speaks another protocol, so callers
// must test the result before using it.
std::unique_ptr<EndDevice> TamarDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host) {
    auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
    if (!nsp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TamarDevice::create: Invalid protocol, expected NspHost");
        return nullptr;
    }
    return std::make_unique<TamarDevice>(nsp);
}

std::unique_ptr<EndDevice> TamarDevice::create(const std::shared_ptr<Parley::ProtocolHost>& host,
                                               DeviceInfoCache& cache) {
    auto nsp = std::dynamic_pointer_cast<Parley::NspHost>(host);
    if (!nsp) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TamarDevice::create: Invalid protocol, expected NspHost");
        return nullptr;
    }
    return std::make_unique<TamarDevice>(nsp, cache);
}

bool TamarDevice::isValid() { return true; }

// Sends a status request purely to see how it ends; the flag and value it fills are discarded. A
// result saying that the request is unsupported or not implemented still counts as alive, and any
// other failure does not. The timeout is reset only on the alive path.
bool TamarDevice::isAlive() {
    bool flag = false;
    unsigned value = 0;
    const DeviceResult result = appStatus(flag, value);
    if (result != DEVICE_RESULT_OK && result != DEVICE_RESULT_NOT_SUPPORTED &&
        result != DEVICE_RESULT_NOT_IMPLEMENTED)
        return false;
    resetTimeout();
    return true;
}

std::string TamarDevice::getClassName() { return kClassName; }
std::string TamarDevice::getDeviceFamily() { return "Tamar"; }

DeviceResult TamarDevice::loadLogbook(std::string& out, const ltjson::Json& request) {
    return loadKbemLogbook(out, request);
}

// Leaves the buffer untouched, as readFlash does, so callers must check the result before looking
// at the bytes.
DeviceResult TamarDevice::readRam(std::uint32_t, std::uint8_t*, std::uint32_t) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

DeviceResult TamarDevice::readFlash(std::uint32_t, std::uint8_t*, std::uint32_t) {
    return DEVICE_RESULT_NOT_IMPLEMENTED;
}

// Replaces the held copy, or just drops it when data is null. The old copy is released before the
// new one is made, so data must not point into it. The caller keeps ownership of its own buffer.
DeviceResult TamarDevice::setExtFlash(const std::uint8_t* data, std::uint32_t length) {
    mExtFlash.reset();
    if (data) {
        mExtFlash = std::make_unique<std::uint8_t[]>(length);
        std::copy(data, data + length, mExtFlash.get());
    }
    return DEVICE_RESULT_OK;
}

unsigned TamarDevice::getEepromSize() { return kEepromSize; }
unsigned TamarDevice::getFlashSize() { return kFlashSize; }
unsigned TamarDevice::getExtFlashSize() { return kExtFlashSize; }
unsigned TamarDevice::getRamSize() { return kRamSize; }

DeviceResult TamarDevice::saveDevice() { return DEVICE_RESULT_NOT_IMPLEMENTED; }

// The image file.

bool TamarDevice::setImageFile(const std::string& path) {
    mImageFile = path;
    mImage.reset();
    if (path.empty()) return false;
    try {
        auto image = std::make_unique<Vellum::FatFS>(path.c_str());
        if (image->isMounted()) mImage = std::move(image);
    } catch (const std::exception& e) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TamarDevice::setImageFile: cannot mount %s (%s)", path.c_str(), e.what());
    }
    return mImage != nullptr;
}

// Files.

DeviceResult TamarDevice::listDirectory(const std::string& directory,
                                        std::vector<DirEntry>& entries) {
    Task::NSP::DirectoryOpen open(directory.c_str(), this);
    prepareTask(open, false);
    int result = open.runTask();
    if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);
    Task::NSP::DirectoryRead read(this);
    prepareTask(read, false);
    result = read.runTask();
    if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);
    Task::NSP::DirectoryClose close(this);
    prepareTask(close, false);
    result = close.runTask();
    if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);
    entries = read.getEntries();
    return DEVICE_RESULT_OK;
}

DeviceResult TamarDevice::getDirectoryEntries(const std::string& directory,
                                              std::vector<DirEntry>& entries) {
    // Cleared before either route is taken, so a failed listing leaves the caller an empty vector
    // and not the entries of an earlier call.
    entries.clear();
    if (!mImage) return listDirectory(directory, entries);
    // The iterator is advanced before each end test, the first included, so the position readDir
    // returns is never taken as an entry. Moving the increment to the end of the loop would change
    // which entries are listed.
    for (Vellum::FatFS::iterator it = mImage->readDir(directory.c_str()); !(++it).isEnd();) {
        DirEntry entry;
        entry.type = it.isDir() ? kTypeDirectory : kTypeFile;
        entry.name = it.fileName();
        entries.push_back(std::move(entry));
    }
    return DEVICE_RESULT_OK;
}

// Looks the last element up in a listing of its parent directory. A missing parent is reported as
// OK with exists false; an error result means that a listing itself failed. A path without
// elements also gives OK and false.
DeviceResult TamarDevice::fileExists(const std::string& path, bool& exists) {
    exists = false;
    const std::vector<std::string> elements = pathElements(path);
    if (elements.empty()) return DEVICE_RESULT_OK;
    const std::string parent = joined(elements, elements.size() - 1);
    // Deeper parents are checked first, so that a missing one ends as "does not exist" and not as
    // a failed listing. For "0:/A/B/x" the parent "0:/A/B" has three elements, so it is looked up
    // by listing "0:/A"; that parent has only two and is listed without a further check.
    if (elements.size() - 1 > 2) {
        bool parentExists = false;
        const DeviceResult result = fileExists(parent, parentExists);
        if (result != DEVICE_RESULT_OK) return result;
        if (!parentExists) return DEVICE_RESULT_OK;
    }
    std::vector<DirEntry> entries;
    const DeviceResult result = getDirectoryEntries(parent, entries);
    if (result != DEVICE_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TamarDevice::fileExists: Failed to list directory %s: %s", parent.c_str(),
                     getResultStr(result).c_str());
        return result;
    }
    // The name must match exactly, including case. The entry's type is not examined, so
    // directories count as existing too, which the recursive parent check relies on.
    for (const DirEntry& entry : entries)
        if (entry.name == elements.back()) exists = true;
    return DEVICE_RESULT_OK;
}

DeviceResult TamarDevice::loadImageFile(const std::string& path,
                                        std::unique_ptr<std::uint8_t[]>& bytes,
                                        std::uint32_t& size) {
    // Needs a mounted image, because mImage is dereferenced without a test; loadFile calls this
    // only when there is one.
    std::unique_ptr<Vellum::FatFS::File> file = mImage->open(path.c_str());
    if (!file) return DEVICE_RESULT_ERROR;
    const unsigned long long length = file->size();
    // A damaged directory entry may claim any size: no file is larger than the device's flash.
    if (length > getExtFlashSize()) {
        file->close();
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    bytes = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(length));
    size = static_cast<std::uint32_t>(length);
    // An empty file skips the read and succeeds, as 0 equals the length of 0. For other files a
    // short read is reported as an error, although bytes and size are already set by then.
    const unsigned long long read = length ? file->read(bytes.get(), length) : 0;
    file->close();
    return read == length ? DEVICE_RESULT_OK : DEVICE_RESULT_ERROR;
}

DeviceResult TamarDevice::loadFile(const std::string& path, std::unique_ptr<std::uint8_t[]>& bytes,
                                   std::uint32_t& size) {
    // A mounted image takes over completely: a file missing from it is an error and is not looked
    // for on the device.
    if (mImage) return loadImageFile(path, bytes, size);
    bytes.reset();
    Task::NSP::FileOpen open(path, kReadMode, this);
    prepareTask(open, false);
    const int opened = open.runTask();
    if (opened != Task::TASK_RESULT_OK) return taskResultToDeviceResult(opened);
    int failure = Task::TASK_RESULT_OK;
    bool tooLarge = false;
    try {
        Task::NSP::FileSize sizeTask(this);
        prepareTask(sizeTask, false);
        const int sized = sizeTask.runTask();
        if (sized != Task::TASK_RESULT_OK) throw FileException(sized);
        const std::uint32_t total = sizeTask.getSize();
        // Checked before the allocation, so a bogus size cannot request a huge buffer; a file of
        // exactly the flash size is still accepted. The flag is used instead of a return so that
        // the file is closed first.
        if (total > getExtFlashSize()) {
            tooLarge = true;
        } else {
            bytes = std::make_unique<std::uint8_t[]>(total);
            size = total;
            // Leaves room for the overhead in each packet. The comparison guards the unsigned
            // subtraction, which would wrap around to a huge chunk for a limit below 8; a limit of
            // 8 or less falls back to single bytes, so the loop still advances.
            const std::uint32_t chunk =
                getMaxDataSize() > kFileChunkOverhead ? getMaxDataSize() - kFileChunkOverhead : 1;
            for (std::uint32_t at = 0; at < total;) {
                // The last chunk is cut to what remains, which keeps the copy inside the buffer.
                // With a data limit of 500 the chunk is 492, so a 1000-byte file takes reads of
                // 492, 492 and 16. The task gets a count but no offset, so the chunks have to be
                // requested in file order.
                const std::uint32_t n = std::min(chunk, total - at);
                Task::NSP::FileRead read(n, this);
                prepareTask(read, false);
                const int result = read.runTask();
                if (result != Task::TASK_RESULT_OK) throw FileException(result);
                read.getData(bytes.get() + at, n);
                at += n;
            }
        }
    } catch (const FileException& e) {
        // Only remembered here, so that the close task below still runs before the failure is
        // returned. After such a failure bytes may be partly filled, and the result decides
        // whether it can be used.
        failure = e.result();
    }
    Task::NSP::FileClose close(this);
    prepareTask(close, false);
    close.runTask();
    if (tooLarge) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TamarDevice::loadFile: %s is larger than the device's flash", path.c_str());
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return taskResultToDeviceResult(failure);
}

DeviceResult TamarDevice::saveFile(const std::string& path, const std::uint8_t* bytes,
                                   std::uint32_t size) {
    // Goes to the device even while an image is mounted, so a file saved here does not show up in
    // loadFile or fileExists until the image is unset.
    Task::NSP::FileOpen open(path, kWriteMode, this);
    prepareTask(open, false);
    const int opened = open.runTask();
    if (opened != Task::TASK_RESULT_OK) return taskResultToDeviceResult(opened);
    int failure = Task::TASK_RESULT_OK;
    try {
        const std::uint32_t chunk =
            getMaxDataSize() > kFileChunkOverhead ? getMaxDataSize() - kFileChunkOverhead : 1;
        // With null bytes or a size of 0 the loop does not run, and the file is merely opened in
        // write mode and closed again.
        for (std::uint32_t at = 0; bytes && at < size;) {
            const std::uint32_t n = std::min(chunk, size - at);
            Task::NSP::FileWrite write(bytes + at, n, this);
            prepareTask(write, false);
            const int result = write.runTask();
            if (result != Task::TASK_RESULT_OK) throw FileException(result);
            at += n;
        }
    } catch (const FileException& e) {
        failure = e.result();
    }
    Task::NSP::FileClose close(this);
    prepareTask(close, false);
    close.runTask();
    return taskResultToDeviceResult(failure);
}

DeviceResult TamarDevice::deleteFile(const std::string& path) {
    Task::NSP::FileDelete task(path, this);
    prepareTask(task, false);
    const int result = task.runTask();
    // Any task failure becomes the general error; the specific task result appears only in the
    // log.
    if (result == Task::TASK_RESULT_OK) return DEVICE_RESULT_OK;
    ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                 "Failed to delete file '%s', NspTask result: %d", path.c_str(), result);
    return DEVICE_RESULT_ERROR;
}

// Log entries and settings.

DeviceResult TamarDevice::loadLogEntryToStreams(unsigned index, std::ostream& out,
                                                std::ostream* second) {
    // The descriptors must be in place before the query parser is built from getDescriptors, since
    // the query is encoded with them.
    DeviceResult result = loadDescriptor(false);
    if (result != DEVICE_RESULT_OK) return result;
    char name[16];
    // Entries are named by their index in lowercase hexadecimal without padding: index 26 gives
    // "1a.LOG". The longest name, eight digits plus ".LOG" and the terminator, takes 13 of the 16
    // bytes.
    std::snprintf(name, sizeof name, "%x.LOG", index);
    const std::string query =
        std::string("<kfl.DeviceLogBook.Summary.Entries.Entry.LogId>") + name + "</kfl>";
    BKFL::KflParser queryParser(getDescriptors());
    result = encodeKflQuery(queryParser, query.c_str());
    if (result != DEVICE_RESULT_OK) return result;
    const std::vector<std::uint8_t> encoded = queryParser.data();
    Task::NSP::PathGet task(encoded.data(), encoded.size(), this);
    prepareTask(task, true);
    const int taskResult = task.runTask();
    if (taskResult != Task::TASK_RESULT_OK) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TamarDevice::loadLogEntryToStreams: Failed to read log entry from the "
                     "device");
        return taskResultToDeviceResult(taskResult);
    }
    try {
        BKFL::KflParser parser;
        sjson::Value document = parser.decodeToJson(task.getData(), task.getDataSize(), false);
        // The container is given a pointer to document, which is declared first and therefore
        // outlives it within this block.
        auto container = std::make_shared<Vellum::LogContainerJsonImpl>(&document, false);
        if (!container->hasContainer("kfl.DeviceLog")) return DEVICE_RESULT_NOT_VALID_DATA;
        std::shared_ptr<Vellum::LogContainer> move = container->getContainer("kfl.DeviceLog");
        // Runs before anything is written, so changes it makes to the entry reach both streams.
        Vellum::MoveFormatter(move, false, getSerialNumber(), "", "", "").format();
        // With a second stream the entry is split, Data to out and Summary to second, and a part
        // that is absent is skipped without an error. Without one the whole entry goes to out. A
        // failure while writing Summary can leave Data already written to out.
        if (second) {
            if (move->hasContainer("Data")) writeJson(move->getContainer("Data"), out);
            if (move->hasContainer("Summary")) writeJson(move->getContainer("Summary"), *second);
        } else {
            writeJson(move, out);
        }
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TamarDevice::loadLogEntryToStreams: Failed to decode log entry content to "
                     "JSON");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    return DEVICE_RESULT_OK;
}

DeviceResult TamarDevice::loadSettings(ptree& settings) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "TamarDevice::loadSettings");
    Task::NSP::DescriptorLoad descriptors(this);
    prepareTask(descriptors, true);
    int result = descriptors.runTask();
    if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);
    Task::NSP::SettingsLoad load(this);
    prepareTask(load, true);
    result = load.runTask();
    if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);
    BKFL::KflParser parser;
    try {
        // The returned tree is dropped on purpose: the call is made for the descriptors it leaves
        // in the parser, which the same parser then needs for decoding the settings below.
        parser.decode(descriptors.getData(), descriptors.getDataSize());
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TamarDevice::loadSettings: Failed to decode descriptors");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    ptree tree;
    try {
        tree = parser.decode(load.getData(), load.getDataSize());
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TamarDevice::loadSettings: Failed to decode content");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // Content without DeviceSettings leaves the caller's tree unchanged and still returns OK.
    // Otherwise the whole "kfl" subtree replaces the one in settings, not just its DeviceSettings
    // part.
    if (tree.get_child_optional("kfl.DeviceSettings"))
        settings.put_child("kfl", tree.get_child("kfl"));
    return DEVICE_RESULT_OK;
}

DeviceResult TamarDevice::writeSettingsBlock(BKFL::KflParser& parser, const ptree& settings,
                                             const char* failure) {
    // The parser must already have decoded the device's descriptors, as saveSettings arranges. The
    // returned size, not the length of the parser's buffer, says how many bytes belong to this
    // message.
    const std::size_t size = parser.encode(settings, std::string(), 0);
    if (size <= kKbemHeaderSize) {
        // Nothing was written: the caller must not take the settings as saved.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "%s", failure);
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    const std::vector<std::uint8_t> encoded(parser.data().begin(), parser.data().begin() + size);
    Task::NSP::SettingsSave save(encoded.data(), static_cast<std::uint32_t>(encoded.size()), this);
    prepareTask(save, true);
    return taskResultToDeviceResult(save.runTask());
}

DeviceResult TamarDevice::saveSettings(const ptree& settings) {
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "TamarDevice::saveSettings");
    Task::NSP::DescriptorLoad descriptors(this);
    prepareTask(descriptors, true);
    const int result = descriptors.runTask();
    if (result != Task::TASK_RESULT_OK) return taskResultToDeviceResult(result);
    BKFL::KflParser parser;
    try {
        parser.decode(descriptors.getData(), descriptors.getDataSize());
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "TamarDevice::saveSettings: Failed to decode descriptors");
        return DEVICE_RESULT_NOT_VALID_DATA;
    }
    // DeviceSettings is tested first, so a tree holding both it and Plans is sent once. Both
    // branches pass the complete tree; they differ only in the message logged when encoding fails.
    if (settings.get_child_optional("kfl.DeviceSettings"))
        return writeSettingsBlock(parser, settings,
                                  "TamarDevice::saveSettings: could not encode settings");
    if (settings.get_child_optional("kfl.Plans"))
        return writeSettingsBlock(parser, settings,
                                  "TamarDevice::saveSettings: could not encode plans");
    // A tree with neither part is not an error: nothing is sent, and the caller gets OK.
    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                 "TamarDevice::saveSettings: Not saving settings to device because they are not "
                 "available.");
    return DEVICE_RESULT_OK;
}
