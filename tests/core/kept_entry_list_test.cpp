#include "core/kept_entry_list.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velquist {
namespace {

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (const int value : values) bytes.push_back(static_cast<char>(value));
    return bytes;
}

// Lists as the scans make them come back whole, whatever order they were given in: natural
// positions over pages, paid slots that start again in the right column, address ids past one
// byte and far past any int.
TEST(KeptEntryList, ListsComeBackAsTheyWereKept) {
    const std::int64_t large = std::int64_t{1} << 40;
    const struct {
        const char* name;
        std::vector<PackedKeptEntry> given;
        std::vector<PackedKeptEntry> kept;
    } cases[] = {
        {"empty", {}, {}},
        {"natural over two pages",
         {{7, 1, 1}, {300, 1, 2}, {7, 2, 3}, {20000, 2, 4}},
         {{7, 1, 1}, {300, 1, 2}, {7, 2, 3}, {20000, 2, 4}}},
        {"paid: the right column starts at slot 1 again",
         {{5, 2, 1}, {3, 1, 2}, {4, 1, 1}, {large, 2, 2}},
         {{4, 1, 1}, {3, 1, 2}, {5, 2, 1}, {large, 2, 2}}},
        {"places far apart and at the ends of an int",
         {{0, 0, 0},
          {1, 9, std::numeric_limits<int>::max()},
          {2, 10, std::numeric_limits<int>::min()}},
         {{0, 0, 0},
          {1, 9, std::numeric_limits<int>::max()},
          {2, 10, std::numeric_limits<int>::min()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packed = PackKeptEntries(c.given);
        ASSERT_TRUE(packed);
        std::string error;
        const auto entries =
            UnpackKeptEntries(*packed, static_cast<std::int64_t>(c.kept.size()), &error);
        ASSERT_TRUE(entries) << error;
        EXPECT_EQ(*entries, c.kept);
    }
    // A natural entry with an address id under 128 takes three bytes.
    EXPECT_EQ(PackKeptEntries({{7, 1, 1}, {8, 1, 2}})->size(), 6u);
}

TEST(KeptEntryList, WhatNoListMayHoldIsNotPacked) {
    EXPECT_FALSE(PackKeptEntries({{1, 1, 1}, {2, 1, 1}})) << "two entries in one place";
    EXPECT_FALSE(PackKeptEntries({{-1, 1, 1}})) << "a negative address id";
}

// A damaged list is an error that says so, never an entry read from past its end or a place
// out of order.
TEST(KeptEntryList, DamagedListsAreRefusedWithAReason) {
    const struct {
        const char* name;
        std::string packed;
        std::int64_t count;
        const char* reason;
    } cases[] = {
        {"empty but counted", "", 1, "holds 0 entries where 1 are counted"},
        {"more entries than counted", Bytes({1, 2, 2, 2, 0, 2}), 1,
         "holds 2 entries where 1 are counted"},
        {"ends inside an address id", Bytes({0x81}), 1, "ends inside the address id"},
        {"ends after the address id", Bytes({5}), 1, "ends inside the page"},
        {"ends after the page", Bytes({5, 2}), 1, "ends inside the position"},
        {"ends inside the second entry", Bytes({5, 2, 2, 6, 0}), 2, "ends inside the position"},
        {"a number of eleven bytes",
         Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 2, 2}), 1,
         "the address id is too long"},
        {"an address id past the largest",
         Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 2, 2}), 1,
         "the address id is out of range"},
        {"a page past an int", Bytes({1, 0x80, 0x80, 0x80, 0x80, 0x10, 2}), 1,
         "a page or position is out of range"},
        {"the same place twice", Bytes({1, 2, 2, 2, 0, 0}), 2, "out of order"},
        {"a position stepping back on its page", Bytes({1, 2, 4, 2, 0, 1}), 2, "out of order"},
        {"a page stepping back", Bytes({1, 4, 2, 2, 1, 2}), 2, "out of order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(UnpackKeptEntries(c.packed, c.count, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find("damaged list of kept entries"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace velquist
