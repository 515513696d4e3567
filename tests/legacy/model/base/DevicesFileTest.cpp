/*
 * Checks that the devices file path is the configured directory plus Devices.xml; the directory
 * must be set before the path is read.
 */
#include "legacy/model/base/DevicesFile.h"

#include "core/common/Paths.h"

#include <gtest/gtest.h>
#include <boost/filesystem/path.hpp>

namespace {

TEST(DevicesFileTest, NamesTheCatalogueInTheConfigurationDirectory) {
    Vellum::setConfigDirectory(boost::filesystem::path("/srv/kdx/config"));
    EXPECT_EQ("/srv/kdx/config/Devices.xml", Vellum::getDevicesFile());
}

}  // namespace
