/*
 * Checks the dictionary that holds a configuration's entries in numbered slots. A section is
 * stored under its bare name with no value, and a key under section, tab and key name. Each test
 * that needs a dictionary builds its own, so no state passes between tests. Slot numbers are
 * asserted along with values, because they show where a new entry lands and that a change leaves
 * an entry in its place.
 */
#include "libconf/ini/dictionary.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace {

// Frees the dictionary even when a failed ASSERT returns from the test early.
struct DictDeleter {
    void operator()(dictionary* d) const { dictionary_del(d); }
};
using DictPtr = std::unique_ptr<dictionary, DictDeleter>;

DictPtr make_dict() { return DictPtr(dictionary_new(0)); }

}  // namespace

// The expected values pin signedness: 0xC3 must be added as -61, not 195.
TEST(DictionaryTest, HashIsOneAtATimeOverSignedBytes) {
    struct Case {
        const char* key;
        uint32_t hash;
    } const cases[] = {
        {"", 0x0},
        {"a", 0xca2e9442},
        {"log\tfile_size", 0x7b1e8658},
        {"\xc3\xa9", 0x019148ae},  // bytes above 0x7F are added as negative values
    };
    for (const auto& c : cases) EXPECT_EQ(dictionary_hash(c.key), c.hash) << c.key;
}

TEST(DictionaryTest, SetReplacesValueButKeepsSlotAndComment) {
    auto d = make_dict();
    ASSERT_EQ(d->size, 128);
    ASSERT_EQ(dictionary_set(d.get(), "s", nullptr, "# sec\n"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "s\tk", "1", "# first\n"), 0);
    ASSERT_EQ(dictionary_set(d.get(), "s\tk", "2", "# ignored\n"), 0);
    EXPECT_EQ(d->n, 2);
    EXPECT_STREQ(dictionary_get(d.get(), "s\tk", "def"), "2");
    // The section took slot 0, so its first key sits in slot 1.
    EXPECT_EQ(dictionary_find(d.get(), "s\tk"), 1);
    EXPECT_STREQ(d->comment[1], "# first\n");
    // A section entry has no value: NULL, not the default.
    EXPECT_EQ(dictionary_get(d.get(), "s", "def"), nullptr);
    EXPECT_STREQ(dictionary_get(d.get(), "S\tk", "def"), "def");  // names compare exactly
    EXPECT_EQ(dictionary_set(d.get(), nullptr, "v", nullptr), -1);
    EXPECT_EQ(dictionary_set(nullptr, "k", "v", nullptr), -1);
}

TEST(DictionaryTest, GrowsWhenFullAndReusesFreedSlots) {
    auto d = make_dict();
    for (int i = 0; i < 300; ++i) {
        const std::string k = "s\t" + std::to_string(i);
        ASSERT_EQ(dictionary_set(d.get(), k.c_str(), std::to_string(i * 7).c_str(), nullptr), 0);
    }
    // 300 entries fit neither 128 nor 256 slots.
    EXPECT_EQ(d->size, 512);
    EXPECT_EQ(d->n, 300);
    for (int i = 0; i < 300; ++i) {
        const std::string k = "s\t" + std::to_string(i);
        ASSERT_STREQ(dictionary_get(d.get(), k.c_str(), nullptr), std::to_string(i * 7).c_str());
    }
    // The search for a free slot starts at the entry count, past the freed one.
    ASSERT_EQ(dictionary_unset(d.get(), "s\t5"), 0);
    EXPECT_EQ(dictionary_unset(d.get(), "s\t5"), -1);
    ASSERT_EQ(dictionary_set(d.get(), "new", nullptr, nullptr), 0);
    // With 299 entries left the search starts at slot 299, still held by "s\t299", and so takes
    // 300 instead of slot 5.
    EXPECT_EQ(dictionary_find(d.get(), "new"), 300);
}

TEST(DictionaryTest, FreeSlotSearchWrapsToTheStart) {
    auto d = make_dict();
    for (int i = 0; i < 128; ++i) ASSERT_EQ(dictionary_set(d.get(), std::to_string(i).c_str(), "v", nullptr), 0);
    ASSERT_EQ(dictionary_unset(d.get(), "3"), 0);
    // 127 entries remain, so the search starts at the occupied slot 127, wraps to 0 and stops at
    // 3.
    ASSERT_EQ(dictionary_set(d.get(), "x", "v", nullptr), 0);
    EXPECT_EQ(dictionary_find(d.get(), "x"), 3);
    EXPECT_EQ(d->size, 128);
}

TEST(DictionaryTest, SectionRename) {
    auto d = make_dict();
    for (const char* k : {"a", "a\tk1", "a\tk2", "ab", "ab\tk", "b"}) ASSERT_EQ(dictionary_set(d.get(), k, nullptr, nullptr), 0);
    ASSERT_EQ(dictionary_set(d.get(), "a\tk1", "v1", nullptr), 0);

    LogCapture cap;
    EXPECT_EQ(dictionary_secrename(d.get(), "a", "b"), -1);
    EXPECT_TRUE(cap.contains("nsec=b exist error"));
    EXPECT_EQ(dictionary_secrename(d.get(), "zz", "c"), -2);

    ASSERT_EQ(dictionary_secrename(d.get(), "a", "c"), 0);
    EXPECT_STREQ(dictionary_get(d.get(), "c\tk1", nullptr), "v1");
    // Looked up by slot because k2 has no value: a get with a NULL default would return NULL
    // whether or not it exists.
    EXPECT_GE(dictionary_find(d.get(), "c\tk2"), 0);
    EXPECT_EQ(dictionary_find(d.get(), "a\tk1"), -1);
    EXPECT_EQ(dictionary_find(d.get(), "c"), 0);  // slot kept
    // "ab" only starts with "a": untouched.
    EXPECT_GE(dictionary_find(d.get(), "ab\tk"), 0);
}
