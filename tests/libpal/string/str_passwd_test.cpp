/*
 * Tests the random password generator through properties of its output, since the text itself
 * cannot be predicted. The character pools below restate which characters may come out, and the
 * first two tests compare generated text with them. The last test covers requests that cannot be
 * met, which empty the output and log a refusal, and a buffer with no room, which is left alone.
 */
#include "libpal/string/str_passwd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "support/log_capture.h"

namespace {

// Together the pools leave out 0, 1, 2, i, l, o, z, I, O and Z; the first test searches for
// exactly these.
const std::string kDigits = "3456789";
const std::string kLower = "abcdefghjkmnpqrstuvwxy";
const std::string kUpper = "ABCDEFGHJKLMNPQRSTUVWXY";
const std::string kPunct = "!$&()*+,-._~";

bool has_any(const std::string& s, const std::string& set) { return s.find_first_of(set) != std::string::npos; }

TEST(RandPasswd, HoldsEveryRequestedClassAndNoLookAlikes) {
    struct Case {
        int classes;
        const char* extra;
        size_t size;
    } cases[] = {
        {0x7, nullptr, 17},
        {0xF, nullptr, 5},  // as many classes as characters
        {0x1, "#%", 3},
        {0x2 | 0x8, "", 9},  // empty extras are no extras
        {0x27, nullptr, 12},  // bits above the classes are ignored
    };
    for (const auto& c : cases) {
        std::string pool = c.extra ? c.extra : "";
        if (c.classes & 0x1) pool += kDigits;
        if (c.classes & 0x2) pool += kLower;
        if (c.classes & 0x4) pool += kUpper;
        if (c.classes & 0x8) pool += kPunct;
        // One good draw proves little. With size 5 and classes 0xF the four characters must come
        // one from each class.
        for (int round = 0; round < 50; ++round) {
            char out[32];
            // The fill makes a write at out[c.size] visible.
            memset(out, '#', sizeof out);
            str_rand_passwd(out, c.size, c.extra, c.classes);
            const std::string p = out;
            ASSERT_EQ(c.size - 1, p.size()) << c.classes;
            EXPECT_EQ(std::string::npos, p.find_first_not_of(pool)) << p;
            EXPECT_FALSE(has_any(p, "012ilozIOZ")) << p;
            if (c.classes & 0x1) {
                EXPECT_TRUE(has_any(p, kDigits)) << p;
            }
            if (c.classes & 0x2) {
                EXPECT_TRUE(has_any(p, kLower)) << p;
            }
            if (c.classes & 0x4) {
                EXPECT_TRUE(has_any(p, kUpper)) << p;
            }
            if (c.classes & 0x8) {
                EXPECT_TRUE(has_any(p, kPunct)) << p;
            }
            if (c.extra && *c.extra) {
                EXPECT_TRUE(has_any(p, c.extra)) << p;
            }
            EXPECT_EQ('#', out[c.size]);
        }
    }
}

TEST(RandPasswd, DrawsEveryCharacterOfThePool) {
    char out[2001];
    // 2000 draws from 22 letters make a missing letter practically impossible if draws are even.
    str_rand_passwd(out, sizeof out, nullptr, 0x2);
    EXPECT_EQ(std::set<char>(kLower.begin(), kLower.end()), std::set<char>(out, out + strlen(out)));
}

TEST(RandPasswd, RefusesRequestsThatCannotBeMet) {
    // 250 extras and 7 digits make 257, above the limit of 254.
    const std::string long_extra(250, '#');
    struct Case {
        const char* name;
        size_t size;
        const char* extra;
        int classes;
    } cases[] = {
        {"more classes than characters", 3, nullptr, 0xF},
        {"extras counted as a class", 2, "#", 0x1},
        {"nothing to draw from", 8, nullptr, 0},
        {"extra class without extras", 8, nullptr, 0x11},
        {"pool above 254 characters", 8, long_extra.c_str(), 0x1},
    };
    for (const auto& c : cases) {
        LogCapture cap;
        char out[16] = "previous";
        str_rand_passwd(out, c.size, c.extra, c.classes);
        EXPECT_STREQ("", out) << c.name;
        EXPECT_TRUE(cap.contains("passwd request refused")) << c.name;
    }
    char out[4] = "ab";
    // Unlike a refusal, size 1 leaves even the old text in place.
    str_rand_passwd(out, 1, nullptr, 0x7);  // no room for a character
    EXPECT_STREQ("ab", out);
}

}  // namespace
