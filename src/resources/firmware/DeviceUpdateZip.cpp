#include "resources/firmware/DeviceUpdateZip.h"

#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "core/common/Settings.h"
#include "platform/zip/ZipFile.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <istream>

namespace KDX {
namespace {

const std::string kManifest = "manifest.json";
// A manifest names a handful of images; anything this large is not one, and reading it
// whole would let a package make the service hold gigabytes.
constexpr std::uint64_t kMaxManifestSize = 1024 * 1024;
// The provider holds an image whole while the device fetches it: an entry that says it
// inflates to more is refused before a byte of it is inflated. Images are a few MiB.
constexpr const char* kMaxImageSizeKey = "firmwareImageMaxSize";
constexpr std::uint64_t kDefaultMaxImageSize = 64 * 1024 * 1024;

std::uint64_t maxImageSize() {
    try {
        return Vellum::Settings::getSettings().get<std::uint64_t>(kMaxImageSizeKey,
                                                                  kDefaultMaxImageSize);
    } catch (const std::exception&) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "DeviceUpdateZip: %s is not a number, using %llu", kMaxImageSizeKey,
                     static_cast<unsigned long long>(kDefaultMaxImageSize));
        return kDefaultMaxImageSize;
    }
}

std::string toLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool usable(const std::shared_ptr<platform::ZipArchiveEntry>& entry) {
    return entry && entry->CanExtract() && !entry->IsDirectory();
}

// The whole text of the entry, or false when it cannot be read completely (damaged data).
bool readManifest(const platform::ZipArchiveEntry& entry, std::string& text) {
    if (entry.GetSize() > kMaxManifestSize) return false;
    const auto stream = entry.GetDecompressionStream();
    if (!stream || !stream->good()) return false;
    text.resize(static_cast<std::size_t>(entry.GetSize()));
    stream->read(text.data(), static_cast<std::streamsize>(text.size()));
    return !stream->bad() && static_cast<std::size_t>(stream->gcount()) == text.size();
}

}  // namespace

DeviceUpdateZip::DeviceUpdateZip(std::string path) : mPath(std::move(path)) {}

DeviceUpdateZip::~DeviceUpdateZip() = default;

std::uint64_t DeviceUpdateZip::getTotalSize() const { return mTotalSize; }

std::shared_ptr<DeviceUpdateZip::StepMap> DeviceUpdateZip::getStepMap() const { return mStepMap; }

void DeviceUpdateZip::reset(const std::string& path) {
    mPath = path;
    mArchive.reset();
    mStepMap.reset();
    mTotalSize = 0;
}

Response DeviceUpdateZip::process(const std::string& hwCompatibilityId) {
    try {
        mArchive = platform::ZipFile::Open(mPath);
    } catch (const std::exception&) {
        // The reader answers bad files with no archive; anything it still throws (memory)
        // is the same refusal to the caller.
        mArchive.reset();
    }
    if (!mArchive) return Response::makeError(BAD_REQUEST, "Failed to open firmware zip image.");
    Response response = checkManifest(hwCompatibilityId);
    if (response.status() != OK) {
        const std::string path = mPath;
        reset(path);
        return response;
    }
    return Response(OK, {}, {}, {});
}

Response DeviceUpdateZip::checkManifest(std::string hwCompatibilityId) {
    if (!mStepMap) mStepMap = std::make_shared<StepMap>();

    const auto manifestEntry = mArchive->GetEntry(kManifest);
    std::string text;
    if (usable(manifestEntry) && readManifest(*manifestEntry, text)) {
        if (text.size() <= 2) {
            return Response::makeError(BAD_REQUEST, "Firmware zip " + kManifest + " was empty.");
        }
        // Bytes before the object (a byte-order mark, say) are skipped; a text without any
        // "{" is parsed whole, so it gets the parser's own message.
        const std::size_t brace = text.find('{');
        if (brace != std::string::npos) text.erase(0, brace);
        std::string error;
        const ltjson::Json manifest = ltjson::Json::parse(text, error);
        if (!error.empty()) {
            return Response::makeError(BAD_REQUEST,
                                       "Firmware zip " + kManifest + " parsing error: " + error);
        }
        if (toLower(manifest["HwVersion"].string_value()) != toLower(hwCompatibilityId)) {
            return Response::makeError(BAD_REQUEST,
                                       "Firmware zip is not compatible with the device.");
        }
        const std::uint64_t maxSize = maxImageSize();
        for (const ltjson::Json& image : manifest["Images"].array_items()) {
            const auto entry = mArchive->GetEntry(image["Filename"].string_value());
            if (!usable(entry)) continue;
            if (entry->GetSize() > maxSize) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                             "DeviceUpdateZip: image %s inflates to %llu bytes, above %llu",
                             image["Filename"].string_value().c_str(),
                             static_cast<unsigned long long>(entry->GetSize()),
                             static_cast<unsigned long long>(maxSize));
                mStepMap->clear();
                return Response::makeError(BAD_REQUEST, "Firmware zip image was not valid.");
            }
            mTotalSize += entry->GetSize();
            (*mStepMap)[image["Resource"].string_value()] =
                LT::FirmwareSequencer::Zip{entry, image["Version"].string_value()};
        }
    }
    if (mStepMap->empty()) {
        return Response::makeError(BAD_REQUEST, "Firmware zip image was not valid.");
    }
    return Response(OK, {}, {}, {});
}

}  // namespace KDX
