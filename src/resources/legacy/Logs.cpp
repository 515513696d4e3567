/*
 * Answers a GET with the debug log inside a JSON object, and a PUT by gathering files in a
 * feedback folder and zipping them. put holds the mutex and turns exceptions into error answers,
 * while collect works in fixed stages: measure the attachments, empty the folder, fetch from the
 * watch, copy the service's files, copy the attachments, zip, delete the folder. The stages share
 * that folder, so two PUTs must not overlap. Files that cannot be copied are skipped, but an
 * attachment that is too large refuses the request.
 */
#include "resources/legacy/Logs.h"

#include "core/common/DebugLog.h"
#include "core/common/FileHelpers.h"
#include "core/common/FileReplace.h"
#include "core/common/Paths.h"
#include "lattice/glue/Filesystem.h"
#include "lattice/glue/Sync.h"
#include "legacy/model/timeline/LogbookUtil.h"
#include "legacy/webservice/LogArchive.h"
#include "platform/file/RegularFile.h"
#include "resources/devices/ConnectedDevices.h"
#include "resources/devices/ConnectionTypeText.h"
#include "resources/devices/Device.h"
#include "resources/legacy/LogFiles.h"
#include "resources/legacy/SystemEvents.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <ostream>
#include <set>
#include <vector>

namespace KDX {

namespace fs = boost::filesystem;

namespace {

const char* const kFeedbackFolder = "feedback";
const char* const kDumpFile = "wui-dump.bin";
const char* const kBinExtension = ".bin";
const char* const kCollected[] = {".log", ".kfl", ".xml", ".json", ".gz", ".dmp"};

// Compares the last extension alone and by exact case: "a.log.gz" counts through ".gz", while
// "a.log.1" and "A.LOG" do not.
bool collected(const fs::path& path) {
    const std::string extension = path.extension().string();
    for (const char* each : kCollected) {
        if (extension == each) return true;
    }
    return false;
}

// Copies a regular file into the folder under its own name; anything else, or a copy that
// fails, is skipped. Answers the name copied, empty when skipped.
std::string copyInto(const fs::path& file, const fs::path& folder) {
    boost::system::error_code error;
    const fs::path name = file.filename();
    // A path ending in a slash has an empty name or ".", which would make the target the folder
    // itself. The error code keeps a file that vanished after the listing from throwing and ending
    // the whole collection.
    if (name.empty() || name == "." || name == ".." || !fs::is_regular_file(file, error)) {
        return {};
    }
    fs::copy_file(file, folder / name, fs::copy_options::overwrite_existing, error);
    return error ? std::string() : name.string();
}

enum class Attached { kCopied, kSkipped, kTooLarge };

// Copies a client's attachment into the folder under its own name, reading it once and
// bounded by its own bound and by what `room` leaves of the attachments' together: anything
// but a regular file is skipped at once, as is a copy that fails. The copy takes its name only
// once it is whole, so a failed read or write leaves none behind. A copy kept takes its size
// off `room`.
Attached attach(const fs::path& file, const fs::path& folder, std::uint64_t& room) {
    const fs::path name = file.filename();
    if (name.empty() || name == "." || name == "..") return Attached::kSkipped;
    // Starts as a failure, so that if replaceFile gives up before calling the writer, the tests
    // below do not take the file for one that was read.
    auto outcome = RegularFile::Outcome::kUnreadable;
    std::uint64_t copied = 0;
    const auto copy = [&](std::ostream& out) {
        const auto sink = [&out, &copied](const std::uint8_t* bytes, std::size_t count) {
            out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
            copied += count;
            return static_cast<bool>(out);
        };
        // The tighter bound wins: with 200 MiB already kept, `room` is 56 MiB and a file of 60 MiB
        // is too large, though well under its own 256 MiB.
        outcome =
            RegularFile::readInto(file.string(), std::min(Logs::kMaxAttachmentSize, room), sink);
        // Failing the stream tells replaceFile that the contents are not whole, even when every
        // write so far went well.
        if (outcome != RegularFile::Outcome::kRead) out.setstate(std::ios::failbit);
    };
    const auto written = Util::replaceFile(folder / name, copy, std::ios::binary);
    // Asked before the write's result, because a file that is too large fails the write as well
    // and would otherwise pass for a skipped one.
    if (outcome == RegularFile::Outcome::kTooLarge) return Attached::kTooLarge;
    if (written != Util::FileWriteResult::kOk) return Attached::kSkipped;
    room -= copied;
    return Attached::kCopied;
}

Response tooLarge(const fs::path& file) {
    return Response::makeError(REQUEST_TOO_LARGE, "File in \"" + file.string() + "\" is too large");
}

// The service's own files: those of the data directory with a collected extension, and the
// logbook's binary logs.
std::vector<fs::path> serviceFiles(const fs::path& data) {
    std::vector<fs::path> files;
    boost::system::error_code error;
    // Neither listing enters subfolders, so the feedback folder inside the data directory is not
    // collected into itself. A directory that cannot be read ends its loop with what was found so
    // far.
    for (fs::directory_iterator it(data, error), end; !error && it != end; it.increment(error)) {
        if (collected(it->path())) files.push_back(it->path());
    }
    const fs::path logbook = data / Vellum::LogbookUtil::BIN_DIR;
    if (fs::is_directory(logbook, error)) {
        for (fs::directory_iterator it(logbook, error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == kBinExtension) files.push_back(it->path());
        }
    }
    return files;
}

std::string attachmentPath(std::string path) {
    for (auto at = path.find(Util::kFileUriPrefix); at != std::string::npos;
         at = path.find(Util::kFileUriPrefix)) {
        path.erase(at, std::string(Util::kFileUriPrefix).size());
    }
    Util::deSlash(path);
    return path;
}

}  // namespace

// Members are initialised in the order of their declaration, mLattice before mSync, so the pointer
// is copied before it is moved from. The default log path is a function, so the path is asked for
// again at each GET.
Logs::Logs(const Server* server, std::weak_ptr<ConnectedDevices> connectedDevices,
           std::weak_ptr<LT::Lattice> lattice, LogPath logPath)
    : ServerNode<JsonBody>("Logs", server),
      mConnectedDevices(std::move(connectedDevices)),
      mLattice(lattice),
      mSync(std::make_unique<LT::Sync<JsonBody>>(
          std::move(lattice), std::set<Status>{OK, CREATED, ACCEPTED, BAD_GATEWAY, GATEWAY_TIMEOUT},
          3, 0)),
      mLogPath(logPath ? std::move(logPath)
                       : LogPath([] { return fs::path(Vellum::getDebugOutputFilePath()); })) {}

Logs::~Logs() = default;

Response Logs::get() {
    std::string content;
    if (!getContent(mLogPath(), content)) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "No log found");
    }
    const ltjson::Json answer(ltjson::Json::object{{"Description", ltjson::Json("output")},
                                                   {"Content", ltjson::Json(std::move(content))}});
    return Response(OK, answer.dump(), {}, {});
}

// The device found must bear exactly the serial asked for, since the client's text goes into the
// path and the file names. An expired device list or an empty serial counts as no.
bool Logs::isMiddlewareDevice(const std::string& serial) const {
    const auto devices = mConnectedDevices.lock();
    if (serial.empty() || !devices) return false;
    const auto device = devices->findDevice(serial, true);
    return device && device->getSerial() == serial && device->getType() != LT::kLegacyConnection;
}

// Pages through the watch's log: each request asks from the number after the highest one seen,
// until the watch answers no events. With 5, 6 and 7 in the first answer, n becomes 7 and the next
// request starts from 8. A failed request also ends the loop, and the lines gathered before it are
// still returned.
std::string Logs::getLatticeSystemEvents(const std::string& serial) {
    std::string text;
    std::uint64_t n = 0;
    std::uint64_t from = 0;
    const std::string path = "/net/" + serial + "/Device/SystemEvent";
    for (;;) {
        const std::string contract =
            ltjson::Json(
                ltjson::Json::object{
                    {"SequenceNumber", ltjson::Json(static_cast<unsigned long long>(from))}})
                .dump();
        const auto answer =
            mSync->op(ltclient::Operation::GET, path, contract, kSystemEventTimeoutMs);
        if (answer.status() != OK) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Failed to retrieve systemevent log of lattice device %s", serial.c_str());
            break;
        }
        const ltjson::Json::array& events = answer.mBody["Content"]["events"].array_items();
        if (events.empty()) {
            if (n == 0) ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "No system events");
            break;
        }
        bool advanced = false;
        for (const ltjson::Json& event : events) {
            const std::uint64_t sequence = event["sequenceNumber"].uint_value();
            text += SystemEvents::line(sequence, event["timestamp"].uint_value(),
                                       static_cast<std::uint16_t>(event["moduleID"].uint_value()),
                                       event["event"].string_value());
            // A lower number is reported, but n never falls, so the next request does not go
            // backwards. The line itself is already in the text.
            if (sequence < n) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "Warning: Invalid sequence number received!");
            } else {
                n = sequence;
            }
            // One event at or past the number asked for is progress. If a watch asked from 8 sends
            // 5, 6 and 7 again, none reaches 8 and the loop ends.
            if (sequence >= from) advanced = true;
        }
        // A watch that only repeats what it sent would be asked again for ever.
        if (!advanced) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "No new system events from lattice device %s after %llu", serial.c_str(),
                         static_cast<unsigned long long>(n));
            break;
        }
        from = n + 1;
    }
    return text;
}

void Logs::saveFile(const std::string& serial, const std::string& fileName,
                    const fs::path& folder) {
    std::vector<std::uint8_t> data;
    const Status status = LT::Filesystem().readFile(serial, fileName, data);
    if (status == OK) {
        // An empty file leaves nothing in the folder, as does one the watch does not have; neither
        // is logged as an error.
        if (data.empty()) return;
        const fs::path name(fileName);
        // For serial 123, "wui-dump.bin" is stored as "123-wui-dump.bin"; stem() drops leading
        // directories of the name.
        const std::string target =
            name.has_extension() ? serial + "-" + name.stem().string() + name.extension().string()
                                 : serial + "-" + fileName;
        if (!Util::writeFileFromBuffer(folder / target, data.data(), data.size())) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "Error writing %s from lattice device %s", fileName.c_str(),
                         serial.c_str());
        }
    } else if (status != NOT_FOUND) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "Failed to read %s from lattice device %s", fileName.c_str(), serial.c_str());
    }
}

Response Logs::put(const ltjson::Json& body) {
    // Held until the answer is ready, since collect deletes the feedback folder at its start and
    // its end and would take another PUT's files with it.
    std::lock_guard<std::mutex> lock(mFeedbackMutex);
    try {
        return collect(body);
    } catch (const fs::filesystem_error& error) {
        // This handler has to precede the next one: filesystem_error derives from std::exception
        // and would otherwise lose its own text.
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Error creating log zip: %s",
                     error.what());
        return Response::makeError(INTERNAL_SERVER_ERROR, error.what());
    } catch (const std::exception&) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "unexpected zip file generation error");
    }
}

// Must run under mFeedbackMutex. File system calls without an error code throw here, which put
// turns into a 500.
Response Logs::collect(const ltjson::Json& body) {
    const std::string serial = body["Serial"].string_value();
    // An attachment past its bound, or one that takes the attachments together past theirs,
    // refuses the PUT before anything is collected.
    std::vector<fs::path> attachments;
    // Two files of 150 MiB each pass their own bound, but the second brings the total to 300 MiB,
    // past 256, and is the one named in the refusal.
    std::uint64_t total = 0;
    for (const ltjson::Json& attachment : body["Attachments"].array_items()) {
        attachments.emplace_back(attachmentPath(attachment.string_value()));
        std::uint64_t size = 0;
        const auto outcome =
            RegularFile::check(attachments.back().string(), kMaxAttachmentSize, &size);
        if (outcome == RegularFile::Outcome::kTooLarge) return tooLarge(attachments.back());
        // Not counted, yet it stays in the list: attach looks at it again later and skips it if it
        // still cannot be read.
        if (outcome != RegularFile::Outcome::kRead) continue;
        total += size;
        if (total > kMaxAttachmentsTotalSize) return tooLarge(attachments.back());
    }
    const fs::path data = Vellum::getDataDirectory();
    const fs::path feedback = data / kFeedbackFolder;
    // What an interrupted PUT left behind belongs to no archive.
    fs::remove_all(feedback);
    fs::create_directories(feedback);

    if (isMiddlewareDevice(serial)) {
        const std::string events = getLatticeSystemEvents(serial);
        if (!events.empty()) {
            Util::writeFileFromBuffer(feedback / ("systemevent-" + serial + ".log"),
                                      reinterpret_cast<const std::uint8_t*>(events.data()),
                                      events.size());
        }
        saveFile(serial, kDumpFile, feedback);
    }

    for (const fs::path& file : serviceFiles(data)) {
        const std::string name = copyInto(file, feedback);
        // parseTidewellData works on the copy's name and the feedback folder; when it answers
        // false the copy is removed, while the file in the data directory stays. Attachments are
        // copied after this loop and do not go through it.
        if (!name.empty() && !parseTidewellData(name, feedback)) {
            boost::system::error_code ignored;
            fs::remove(feedback / name, ignored);
        }
    }
    // One that grew past its bound since, or took the attachments past theirs, is refused all
    // the same.
    const fs::path* grown = nullptr;
    // Starts from the full bound rather than from `total`, because attach counts the bytes it
    // really copies. `grown` points into the list of attachments, which must not change until the
    // answer is made.
    std::uint64_t room = kMaxAttachmentsTotalSize;
    for (const fs::path& attachment : attachments) {
        if (attach(attachment, feedback, room) == Attached::kTooLarge) {
            grown = &attachment;
            break;
        }
    }

    // A refused PUT skips the zip but not the clean-up below, so its copies do not stay behind.
    const std::string archive =
        grown ? std::string() : Tether::makeLogZip(Vellum::getTmpDirectory(), feedback, nullptr);

    // With an error code a folder that cannot be deleted is only logged and the finished archive
    // is still answered; the next PUT empties the folder before using it.
    boost::system::error_code removal;
    fs::remove_all(feedback, removal);
    if (removal) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Error deleting feedback directory: %s",
                     removal.message().c_str());
    }

    if (grown) return tooLarge(*grown);
    boost::system::error_code error;
    if (archive.empty() || !fs::exists(archive, error)) {
        return Response::makeError(INTERNAL_SERVER_ERROR, "Couldn't generate zip file");
    }
    const std::string uri = Util::toUri(Util::pathToUtf8(fs::absolute(archive)));
    // A steady clock does not run backwards, so a later PUT of the same process gets no smaller
    // id. The number is not a time of day.
    const auto id = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    const ltjson::Json answer(ltjson::Json::object{{"FileURI", ltjson::Json(uri)},
                                                   {"LogId", ltjson::Json(std::to_string(id))}});
    return Response(OK, answer.dump(), {}, {});
}

}  // namespace KDX
