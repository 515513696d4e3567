/*
 * Gives the library tests a fixture that points the one application-wide LogLibrary at a new
 * temporary directory before each test, plus builders for input trees and byte-exact file helpers.
 * Since that instance outlives the single test, the load() in SetUp is what moves it on to the new
 * directory. Tests call load(mDir) again to see what survives a restart.
 */
#pragma once

#include "legacy/logs/LogLibrary.h"

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace librarytest {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

// A library loaded from a fresh temporary directory, so that no save reaches another place.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDir = fs::temp_directory_path() / fs::unique_path("kdx-library-%%%%%%%%");
        fs::create_directories(mDir);
        lib().load(mDir);
    }
    void TearDown() override {
        boost::system::error_code error;
        fs::remove_all(mDir, error);
    }

    static Vellum::LogLibrary& lib() { return *Vellum::LogLibrary::appInstance(); }

    // Has the lower-case keys that updateDevice takes. The records given to updateOrAddDevice use
    // other keys, such as Serial and Model.
    static ptree info(const std::string& serial, const std::string& name = "Tern",
                      const std::string& model = "Tern", const std::string& software = "1.2.0",
                      const std::string& hardware = "A") {
        ptree tree;
        tree.put("serial", serial);
        tree.put("name", name);
        tree.put("model", model);
        tree.put("version.software", software);
        tree.put("version.hardware", hardware);
        return tree;
    }

    static ptree logEntry(const std::string& time, const std::string& file = "log.bin") {
        ptree log;
        log.put("LogTime", time);
        log.put("Filename", file);
        return log;
    }

    static std::string readText(const fs::path& path) {
        std::ifstream in(path.string(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void writeText(const fs::path& path, const std::string& text) {
        std::ofstream out(path.string(), std::ios::binary);
        out << text;
    }

    // The file the library saves itself to, as opposed to the blobs and copies beside it.
    fs::path libraryFile() const { return mDir / "library.xml"; }

    fs::path mDir;
};

}  // namespace librarytest
