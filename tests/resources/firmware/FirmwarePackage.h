/*
 * Builds a real zip on disk and runs it through DeviceUpdateZip, so tests work with a package that
 * the production parser has accepted. The constructor does all the work: it names the image files,
 * writes the manifest to match, closes the archive and then processes it. Afterwards a test either
 * passes path() to code that opens the file itself or takes a single parsed image from image().
 * The folder and the parsed package live as long as the object.
 */
#pragma once

#include "resources/firmware/DeviceUpdateZip.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A firmware package written to a temporary folder for one test: a manifest for hardware
// "HW-T1" and one deflated image per resource. Removed with the object.
class FirmwarePackage {
public:
    struct Image {
        std::string resource;  // "LowPowerApplication", ...
        std::string content;
    };

    explicit FirmwarePackage(const std::vector<Image>& images) {
        std::random_device seed;
        mDir = std::filesystem::temp_directory_path() /
               ("fw-package-" + std::to_string(seed()) + std::to_string(seed()));
        std::filesystem::create_directories(mDir);
        mPath = (mDir / "package.zip").string();
        const std::string& path = mPath;
        std::string manifest = R"({"HwVersion":"HW-T1","Images":[)";
        std::vector<std::pair<std::string, std::string>> entries;
        for (std::size_t i = 0; i < images.size(); ++i) {
            const std::string file = "image" + std::to_string(i) + ".bin";
            // The comma goes before each entry but the first. The resource name is inserted
            // without escaping, so it must not contain quotes or backslashes.
            manifest += std::string(i ? "," : "") + R"({"Filename":")" + file +
                        R"(","Resource":")" + images[i].resource + R"(","Version":"1.2.3"})";
            entries.emplace_back(file, images[i].content);
        }
        manifest += "]}";
        // Added last, once the loop has completed its text.
        entries.emplace_back("manifest.json", manifest);
        zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(zip);
        for (const auto& e : entries) {
            zip_fileinfo info{};
            EXPECT_EQ(zipOpenNewFileInZip(zip, e.first.c_str(), &info, nullptr, 0, nullptr, 0,
                                          nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION),
                      ZIP_OK);
            if (!e.second.empty()) {
                EXPECT_EQ(zipWriteInFileInZip(zip, e.second.data(),
                                              static_cast<unsigned>(e.second.size())),
                          ZIP_OK);
            }
            EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
        }
        EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
        // Must follow zipClose, which writes the central directory a reader needs.
        mPackage = std::make_shared<KDX::DeviceUpdateZip>(path);
        EXPECT_EQ(mPackage->process("HW-T1").status(), KDX::OK);
    }
    ~FirmwarePackage() {
        // Released before the folder that holds its file is removed.
        mPackage.reset();
        std::error_code ignored;
        std::filesystem::remove_all(mDir, ignored);
    }
    // A copy would remove the same folder a second time, while the other object still used it.
    FirmwarePackage(const FirmwarePackage&) = delete;
    FirmwarePackage& operator=(const FirmwarePackage&) = delete;

    const std::string& path() const { return mPath; }

    // The image of a resource; without an entry when the package does not carry it.
    KDX::LT::FirmwareSequencer::Zip image(const std::string& resource) const {
        const auto map = mPackage->getStepMap();
        if (!map) return {};
        const auto found = map->find(resource);
        return found == map->end() ? KDX::LT::FirmwareSequencer::Zip{} : found->second;
    }

private:
    std::filesystem::path mDir;
    std::string mPath;
    std::shared_ptr<KDX::DeviceUpdateZip> mPackage;
};

}  // namespace testsupport
