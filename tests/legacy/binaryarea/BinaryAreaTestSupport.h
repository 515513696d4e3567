#pragma once

#include <algorithm>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/common/Json.h"

namespace binaryareatest {

// A JSON value from text; the test fails on text that does not parse.
inline ltjson::Json json(const std::string& text) {
    std::string error;
    ltjson::Json value = ltjson::Json::parse(text, error);
    EXPECT_TRUE(error.empty()) << error << " in " << text;
    return value;
}

// The same value with every object's members sorted by key: objects built from an unordered
// map have no defined member order, so JSON is compared in this form.
inline ltjson::Json canonical(const ltjson::Json& value) {
    if (value.type() == ltjson::Json::ARRAY) {
        ltjson::Json::array items;
        for (const auto& item : value.array_items()) items.push_back(canonical(item));
        return ltjson::Json(std::move(items));
    }
    if (value.type() == ltjson::Json::OBJECT) {
        ltjson::Json::object members;
        for (const auto& member : value.object_items())
            members.emplace_back(member.first, canonical(member.second));
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        return ltjson::Json(std::move(members));
    }
    return value;
}

inline ::testing::AssertionResult sameJson(const ltjson::Json& actual,
                                           const ltjson::Json& expected) {
    const ltjson::Json a = canonical(actual);
    const ltjson::Json e = canonical(expected);
    if (a == e) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << a.dump() << "\nwant " << e.dump();
}

}  // namespace binaryareatest
