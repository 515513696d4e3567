#pragma once

#include <string>
#include <vector>

#include "core/common/Json.h"
#include "legacy/binaryarea/BinaryBlockInfo.h"

namespace Vellum {

// The custom modes area of a watch and the app references in its JSON custom modes. The area
// holds one BXml image of the device tree: the custom modes and, but on "Wren" and "SkyCuff",
// the sport-mode groups. In JSON: {"CustomModes": [...], "CustomModeGroups": [...]}; a display
// field shows an app when its "KelvorApp" member is an object.
class CustomModesAreaConverter {
public:
    // Always offset 0, size 4: the root container's tag and length.
    static void getHeaderPosition(unsigned int& offset, unsigned long& size);
    // The body after the header; offset 0, size 0 for a short or erased header.
    static void getDataPosition(const std::vector<unsigned char>& bytes, unsigned int& offset,
                                unsigned long& size);

    // The custom-modes object; null when the image does not read.
    static ltjson::Json parse(const std::string& model, const std::vector<unsigned char>& image);
    // An image of `areaSize` bytes (0xFF filler) and one block at offset 0 over the BXml image.
    // False, with image and blocks untouched, for invalid input and for an image that does not
    // fit the area.
    static bool createBinary(const std::string& model, const ltjson::Json& json,
                             unsigned long areaSize, std::vector<unsigned char>& image,
                             std::vector<BinaryBlockInfo>& blocks);
    // The same, with the image the watch holds now (as read, its model's layout): what the
    // JSON of a mode does not carry comes back as it was read (see keepModeValuesAsRead). An
    // image that does not read is no base, and the JSON alone is written; one that reads but
    // that its records do not give back whole (see keepsWhole) is refused, and so is a save that
    // would lose a user display of it that the writer cannot make while the JSON still gives it.
    static bool createBinary(const std::string& model, const ltjson::Json& json,
                             unsigned long areaSize, std::vector<unsigned char>& image,
                             std::vector<BinaryBlockInfo>& blocks,
                             const std::vector<unsigned char>& asRead);

    // The member of a mode of the JSON custom modes that holds its place among the modes of the
    // store the watch holds, from 1. The sport-mode service keeps it in its own document and
    // never shows it; a save over the store as read matches each mode written to the mode at
    // that place, wherever the mode now stands (see keepModeValuesAsRead).
    static constexpr const char* kPlaceAsReadKey = "PlaceAsRead";
    // The document with each custom mode given its place among the modes as that member.
    static ltjson::Json withPlacesAsRead(const ltjson::Json& json);

    // Whether the area as read holds no store: its header is erased (all 0xFF).
    static bool isErased(const std::vector<unsigned char>& bytes);
    // Whether a save can build on the area as read and keep what the JSON does not carry: the
    // reader takes it, and its records, written back as they were read, give every byte of it.
    static bool keepsWhole(const std::string& model, const std::vector<unsigned char>& asRead);

    // Whether some field or sub-field of some custom mode references an app.
    static bool containsApps(const ltjson::Json& json);
    // The apps to write to the apps area: those the fields reference, once per custom mode.
    static std::vector<ltjson::Json> getAppsFromCustomModes(const ltjson::Json& json);
    // The custom modes with each reference {"Index": n} replaced by the n-th of `apps`, whose
    // "Index" becomes its place among the distinct apps; a reference to no app is removed.
    static ltjson::Json addAppsToCustomModes(const ltjson::Json& json,
                                             const std::vector<ltjson::Json>& apps);
    // The same for the references alone that carry no code (see carriesCode): modes read while
    // their apps could not be read show them. Apps that carry their code stay as given.
    static ltjson::Json addAppsToReferences(const ltjson::Json& json,
                                            const std::vector<ltjson::Json>& apps);
    // Whether an app of a display field carries its code ("Binary", an array); a bare
    // reference {"Index": n} does not.
    static bool carriesCode(const ltjson::Json::map& app);

private:
    static ltjson::Json withApps(const ltjson::Json& json, const std::vector<ltjson::Json>& apps,
                                 bool referencesOnly);
};

}  // namespace Vellum
