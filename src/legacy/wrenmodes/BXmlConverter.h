#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <string>

namespace Parley {
namespace Wren {

class BXmlTagMapping;
class BXmlIdMapping;

// The byte conversions of a custom-mode memory: the writer turns any device tree whose node
// names are tag names into a BXml image (little-endian tag, length, content), the reader
// rebuilds the device tree from an image by the record layouts of the watch model, and the
// Dialgram export folds a tree's records into text. Filled by its caller for one conversion;
// the tables are not owned and must outlive it.
struct BXmlConverter {
    // The value kinds that a record of an image holds.
    enum BinaryDataType {
        UINT8 = 0,
        UINT16 = 1,
        UINT32 = 2,
        STRING16 = 3,
        STRING24 = 4,
        STRING64 = 5
    };

    bool mUtf8 = false;
    // Read only by the reader: "Wren" and "SkyCuff" have layouts of their own.
    std::string mModel;
    const BXmlTagMapping* mpTagMapping = nullptr;
    const BXmlIdMapping* mpIdMapping = nullptr;

    // Writes the content of `tree` at `buffer`; the number of bytes written, or exactly `limit`
    // when it did not fit (the bytes written so far stay). Throws boost::bad_lexical_cast for
    // a string record whose width is not a number.
    std::uint32_t convertTreeToBinary(const boost::property_tree::ptree& tree, std::uint8_t* buffer,
                                      std::uint32_t limit) const;

    // Reads the image of `size` bytes into the empty `tree`: the number of bytes consumed, 0
    // when the image is not a readable custom-mode image (what was read stays in the tree).
    // Never reads at or past `size`.
    std::uint32_t convertBinaryToTree(const std::uint8_t* image, boost::property_tree::ptree& tree,
                                      std::uint32_t size) const;

    // Rewrites the tree in place: the records of each node become one line of text in image
    // order. Throws boost::bad_lexical_cast as the writer does.
    void convertTreeToDialgramXml(boost::property_tree::ptree& tree) const;

private:
    struct Header {
        std::int32_t tag = 0;
        std::uint32_t length = 0;
        std::string name;
    };

    bool parseBinaryTag(const std::uint8_t* image, std::uint32_t position, Header& header,
                        std::uint32_t size) const;
    bool checkBinaryTagValid(Header& header, std::uint32_t size) const;
    bool checkAddBinaryTag(const std::uint8_t* image, boost::property_tree::ptree& parent,
                           std::uint32_t& position, Header& header,
                           boost::property_tree::ptree*& child, std::uint32_t size) const;
    bool checkAddBinaryNode(const std::uint8_t* image, boost::property_tree::ptree& parent,
                            std::uint32_t& position, std::uint32_t size) const;
    bool addBinaryData(boost::property_tree::ptree& parent, const std::uint8_t* image,
                       std::uint32_t& position, const char* name, BinaryDataType type,
                       std::uint32_t& counter, std::uint32_t size) const;

    bool convertExerciseModesBinaryToTree(const std::uint8_t* image, std::uint32_t& position,
                                          boost::property_tree::ptree& parent,
                                          std::uint32_t size) const;
    bool convertExerciseModesSettingBinaryToTree(const std::uint8_t* image, std::uint32_t& position,
                                                 boost::property_tree::ptree& mode,
                                                 std::uint32_t size) const;
    bool convertExerciseModesDisplaysBinaryToTree(const std::uint8_t* image,
                                                  std::uint32_t& position,
                                                  boost::property_tree::ptree& mode,
                                                  std::uint32_t size) const;
    bool convertExerciseModesDisplaySettingBinaryToTree(const std::uint8_t* image,
                                                        std::uint32_t& position,
                                                        boost::property_tree::ptree& display,
                                                        std::uint32_t size) const;
    bool convertExerciseModesDisplayFieldBinaryToTree(const std::uint8_t* image,
                                                      std::uint32_t& position,
                                                      boost::property_tree::ptree& display,
                                                      std::uint32_t size) const;
    bool convertExerciseModesRulesBinaryToTree(const std::uint8_t* image, std::uint32_t& position,
                                               boost::property_tree::ptree& mode,
                                               std::uint32_t size) const;
    bool convertExerciseModesRuleBinaryToTree(const std::uint8_t* image, std::uint32_t& position,
                                              boost::property_tree::ptree& rules,
                                              std::uint32_t& length, std::uint32_t size) const;
    bool convertSportModesBinaryToTree(const std::uint8_t* image, std::uint32_t& position,
                                       boost::property_tree::ptree& parent,
                                       std::uint32_t size) const;
    bool convertSportModeBinaryToTree(const std::uint8_t* image, std::uint32_t& position,
                                      boost::property_tree::ptree& sportMode, std::uint32_t length,
                                      std::uint32_t size) const;
};

}  // namespace Wren
}  // namespace Parley
