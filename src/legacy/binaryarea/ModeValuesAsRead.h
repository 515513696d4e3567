#pragma once

#include <optional>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "core/common/Json.h"

namespace Vellum {

// A watch holds more in a custom mode than its JSON form carries: values outside what the JSON
// road knows (an auto-pause of 250 reads as true), records it does not read at all (auto-start,
// the interval groups' limits), values the writer would not make of what they read as (limits
// on a model without their switch, sensor bits without the bit that tells the watch to use
// sensors), fixed displays and rule switches. Writing a mode back from its JSON must not change
// them: each record of a mode of `tree` (built from `written`, the JSON modes in order) takes
// the value of the same mode of `previous` (the image as read from the watch) where the mode's
// JSON gives every member read from that record as that value reads; the stamps likewise; a
// display list with its rules that reads as the displays built, or as the JSON gives them, for
// the same sport, is taken whole. The modes of `tree` are those of `ids` (their JSON
// "CustomModeID"s, in order), matched to those of `previous`: a mode that carries its place as
// read (CustomModesAreaConverter::kPlaceAsReadKey) to the mode at that place, where that mode
// reads as its id, so that it keeps its own values when other modes are removed, added or
// moved; one that carries none beside modes that do is new. Otherwise by the id the reader
// gives (the stored one, or on a watch that stores none the mode's place from 1) where that id
// is one mode's alone; in a document that carries no places, where it is not, by place, and a
// mode at another place has no match. No mode as read goes to two modes written. A mode of
// another record layout, or new, stays as built. The list of modes keeps its type as read.
// False where a mode as read would lose a user display its JSON still gives but the writer does
// not make (a template it has no layout for): its displays as read do not go back, and the tree
// must not be written.
bool keepModeValuesAsRead(const boost::property_tree::ptree& previous,
                          boost::property_tree::ptree& tree,
                          const std::vector<ltjson::Json>& written, const std::vector<int>& ids,
                          bool utf8);

// For each mode of `previous` that the reader gives an id, in the order of those ids (the
// places a group as read names), the place among the modes written (from 0) of the mode that
// keepModeValuesAsRead matches to it, or -1 where no mode written is that mode. None where a
// mode as read holds more than one setting list, so that its places are not those of the ids.
std::optional<std::vector<int>> writtenPlacesOfModesAsRead(
    const boost::property_tree::ptree& previous, const std::vector<ltjson::Json>& written,
    const std::vector<int>& ids, bool utf8);

// The same value with every object's members in name order, so that readings compare by
// content, not by the order a map gave them.
ltjson::Json inNameOrder(const ltjson::Json& value);

}  // namespace Vellum
