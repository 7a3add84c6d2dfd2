/*
 * Checks the splitting, ownership, growth, lookup and sorting of the string vector and string
 * array, then the zz lists (items ended by NUL, the list by an empty item) and the plain sorts.
 * The vector's split tests run tables of cases through a fresh Vec each, turn the result into
 * std::string items and compare. Whether items are borrowed or owned depends on PL_MODE_COPY_KEY:
 * borrowed items point into the split copy, the caller's buffer or the pushed text, so that
 * storage must outlive them. Several tests therefore compare pointers as well as text. Log
 * messages are checked through a LogCapture, which has to exist before the call that logs.
 */
#include "libpal/string/str_vector.h"

#include <gtest/gtest.h>

#include "support/death_test.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_sort.h"
#include "support/log_capture.h"

namespace {

using Items = std::vector<std::string>;

// Uses count, not the NULL terminator, as the end. A NULL item within count must not reach this,
// since std::string cannot be built from a null pointer.
Items items_of(const str_vector_t& v) { return Items(v.items, v.items + v.count); }
Items items_of(const str_array_t& a) { return Items(a.items, a.items + a.count); }

// A vector on the stack that is always destroyed.
struct Vec : str_vector_t {
    explicit Vec(pl_mode_t mode) { str_vector_init(this, mode); }
    // A failed ASSERT_ returns from the test body at once; the destructor still releases the
    // vector then.
    ~Vec() { str_vector_destroy(this); }
};

// ---- splitting --------------------------------------------------------------

struct SplitCase {
    const char* name;
    std::string text;
    const char* seps;
    // Upper limit on the number of items; 0 or a negative value means no limit. The last permitted
    // item takes the rest uncut: "k=v=w" with 2 gives "k" and "v=w".
    int n;
    pl_mode_t mode;
    Items want;
};

// Shared by the copying and the in-place split, so a row added here must give the same items both
// ways.
const SplitCase kSplitCases[] = {
    {"empty field kept", "a,,b", ",", 0, 0, {"a", "", "b"}},
    {"empty field skipped", "a,,b", ",", 0, PL_MODE_SKIP_EMPTY, {"a", "b"}},
    {"separators at both ends", ",a,", ",", 0, 0, {"", "a", ""}},
    {"separators at both ends skipped", ",a,", ",", 0, PL_MODE_SKIP_EMPTY, {"a"}},
    {"every separator character", "a b;c", " ;", 0, 0, {"a", "b", "c"}},
    {"no separator", "abc", ",", 0, 0, {"abc"}},
    {"empty text", "", ",", 0, 0, {""}},
    {"empty text skipped", "", ",", 0, PL_MODE_SKIP_EMPTY, {}},
    {"only separators", ",,", ",", 0, 0, {"", "", ""}},
    {"limit 2", "k=v=w", "=", 2, 0, {"k", "v=w"}},
    {"limit 2 without separator", "k", "=", 2, 0, {"k"}},
    {"limit 2 rest after a last separator", "a,", ",", 2, 0, {"a", ""}},
    {"limit 1 whole text", "a,b", ",", 1, 0, {"a,b"}},
    {"limit 3", "a,b,c,d", ",", 3, 0, {"a", "b", "c,d"}},
    {"limit above count", "a,b", ",", 5, 0, {"a", "b"}},
    {"negative limit", "a,b,c", ",", -1, 0, {"a", "b", "c"}},
    {"no duplicates", "x,y,x,y,z", ",", 0, PL_MODE_NO_DUP, {"x", "y", "z"}},
    {"no duplicates ignoring case", "A,b,a,B", ",", 0, PL_MODE_NO_DUP | PL_MODE_NOCASE, {"A", "b"}},
    {"skip empty and duplicates", "a,,a,b,", ",", 0, PL_MODE_SKIP_EMPTY | PL_MODE_NO_DUP, {"a", "b"}},
    {"owned copies", "a,,b", ",", 0, PL_MODE_COPY_KEY | PL_MODE_SKIP_EMPTY, {"a", "b"}},
};

TEST(StrVector, SplitCopiesAndEndsTheItemsWithNull) {
    for (const auto& c : kSplitCases) {
        Vec v(c.mode);
        const std::string before = c.text;
        ASSERT_EQ(str_split_n(c.text.c_str(), c.seps, c.n, &v), 0) << c.name;
        EXPECT_EQ(items_of(v), c.want) << c.name;
        // Has to stop the test on failure: the next line reads items[count], which is a valid slot
        // only while count is below alloc.
        ASSERT_LT(v.count, v.alloc) << c.name;
        EXPECT_EQ(v.items[v.count], nullptr) << c.name;
        EXPECT_EQ(c.text, before) << c.name;
        for (uint32_t i = 0; i < v.count; ++i) {
            // A borrowed item lies inside split_copy, while an owned one has its own allocation
            // outside it. For "a,,b" without flags the items start at offsets 0, 2 and 3 of the
            // copy.
            bool in_copy = v.items[i] >= v.split_copy && v.items[i] < v.split_copy + v.copy_size;
            EXPECT_EQ(in_copy, !(c.mode & PL_MODE_COPY_KEY)) << c.name << " item " << i;
        }
    }
}

TEST(StrVector, SplitInPlaceCutsTheCallersText) {
    for (const auto& c : kSplitCases) {
        Vec v(c.mode);
        // The split writes NULs over separators, so it needs a writable buffer with its own
        // terminator instead of the table's const text.
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        ASSERT_EQ(str_split_inplace_n(text.data(), c.seps, c.n, &v), 0) << c.name;
        EXPECT_EQ(items_of(v), c.want) << c.name;
        EXPECT_EQ(v.items[v.count], nullptr) << c.name;
        EXPECT_EQ(v.split_copy, nullptr) << c.name;
        if (!(c.mode & PL_MODE_COPY_KEY) && v.count > 0) {
            EXPECT_GE(v.items[0], text.data()) << c.name;
            // The bound includes the terminator: for the empty text the single item "" points at
            // that NUL, at offset 0 of a buffer of size 1.
            EXPECT_LT(v.items[0], text.data() + text.size()) << c.name;
        }
    }
}

// copy_size counts the terminator: 9 characters need 10 bytes. "c,d" needs 4, so the buffer and
// its recorded size stay; the 12 characters of the third text need 13 and force a larger one.
TEST(StrVector, SplitReusesItsCopyWhenLargeEnough) {
    Vec v(0);
    ASSERT_EQ(str_split("aaaa,bbbb", ",", &v), 0);
    char* first = v.split_copy;
    EXPECT_EQ(v.copy_size, 10u);
    ASSERT_EQ(str_split("c,d", ",", &v), 0);
    EXPECT_EQ(v.split_copy, first);
    EXPECT_EQ(v.copy_size, 10u);
    EXPECT_EQ(items_of(v), (Items{"c", "d"}));
    ASSERT_EQ(str_split("eeee,ffff,gg", ",", &v), 0);
    EXPECT_EQ(v.copy_size, 13u);
    EXPECT_EQ(items_of(v), (Items{"eeee", "ffff", "gg"}));
}

TEST(StrVector, ResplitOfItsOwnItem) {
    // The text of a split may be an item of the vector itself; an owning
    // vector releases its earlier items (LeakSanitizer checks).
    for (pl_mode_t mode : {pl_mode_t{0}, PL_MODE_COPY_KEY}) {
        Vec v(mode);
        ASSERT_EQ(str_split("x;a,b,c", ";", &v), 0);
        // The text passed in is storage the vector holds: part of split_copy in mode 0, a separate
        // allocation with PL_MODE_COPY_KEY. A split that released or overwrote it before reading
        // "a,b,c" would fail here.
        ASSERT_EQ(str_split(v.items[1], ",", &v), 0);
        EXPECT_EQ(items_of(v), (Items{"a", "b", "c"})) << mode;
        ASSERT_EQ(str_split_escape(v.items[2], ",", "\"", &v), 0);
        EXPECT_EQ(items_of(v), (Items{"c"})) << mode;
        // In mode 0 the new item points into the text given, here the old item's own storage, so
        // an in-place split must not release that storage. With PL_MODE_COPY_KEY the text must be
        // copied before the old item goes.
        ASSERT_EQ(str_split_inplace(v.items[0], ",", &v), 0);
        EXPECT_EQ(items_of(v), (Items{"c"})) << mode;
    }
}

struct EscapeCase {
    const char* name;
    const char* text;
    const char* seps;
    const char* quotes;
    pl_mode_t mode;
    // Expected return value. With -1 the test also requires a "syntax error" message and ignores
    // want.
    int ret;
    Items want;
};

// Quotes are stripped only when the same character stands at both ends of an item. In "\"a' b" the
// ' ends the quote, so the space separates, yet both marks stay. A trailing empty item depends on
// the path taken: "a,b," has no quote and keeps it as a plain split would, while "a \"b\" " drops
// it.
TEST(StrVector, SplitEscapeHonoursQuotes) {
    const EscapeCase cases[] = {
        {"both quote kinds", "a \"b c\" 'd'", " ", "\"'", 0, 0, {"a", "b c", "d"}},
        {"separator inside quotes", "x,\"a,b\"", ",", "\"", 0, 0, {"x", "a,b"}},
        {"odd quote count", "\"a\" \"b", " ", "\"", 0, -1, {}},
        {"no quote in text: plain split", "a,b,", ",", "\"", 0, 0, {"a", "b", ""}},
        {"no quote set: plain split", "a,\"b,c\"", ",", nullptr, 0, 0, {"a", "\"b", "c\""}},
        {"last empty item not pushed", "a \"b\" ", " ", "\"", 0, 0, {"a", "b"}},
        {"empty middle item", "a,,\"b\"", ",", "\"", 0, 0, {"a", "", "b"}},
        {"empty middle item skipped", "a,,\"b\"", ",", "\"", PL_MODE_SKIP_EMPTY, 0, {"a", "b"}},
        {"quotes inside an item stay", "k=\"v w\";x", ";", "\"", 0, 0, {"k=\"v w\"", "x"}},
        {"different quotes are not stripped", "\"a' b", " ", "\"'", 0, 0, {"\"a'", "b"}},
        {"other quote inside", "\"it's\" x", " ", "\"", 0, 0, {"it's", "x"}},
        {"owned copies", "a;'b;c'", ";", "'", PL_MODE_COPY_KEY, 0, {"a", "b;c"}},
        // A quote right after the one that opened keeps the quote open.
        {"doubled quote after opening", "a \"\" b", " ", "\"", 0, 0, {"a", "\"\" b"}},
    };
    for (const auto& c : cases) {
        Vec v(c.mode);
        LogCapture cap;
        ASSERT_EQ(str_split_escape(c.text, c.seps, c.quotes, &v), c.ret) << c.name;
        // Compares both ways, so a message logged on a successful split fails as well.
        EXPECT_EQ(cap.contains("syntax error"), c.ret != 0) << c.name;
        if (c.ret != 0) continue;
        EXPECT_EQ(items_of(v), c.want) << c.name;
        EXPECT_EQ(v.items[v.count], nullptr) << c.name;
    }
}

// The quoted split keeps every quote, and each of its items split again
// as a line gives what the whole text gives.
TEST(StrVector, SplitQuotedKeepsTheQuotes) {
    const struct {
        const char* text;
        int ret;
        Items want;
    } cases[] = {
        {"run \"sleep 1; echo x\";echo y", 0, {"run \"sleep 1; echo x\"", "echo y"}},
        {"\"echo a;b\";'c;d'", 0, {"\"echo a;b\"", "'c;d'"}},
        {"a;;b", 0, {"a", "", "b"}},
        {"plain;text", 0, {"plain", "text"}},
        {"run \"sleep 1; echo x", -1, {}},
    };
    for (const auto& c : cases) {
        Vec v(0);
        LogCapture cap;
        ASSERT_EQ(str_split_quoted(c.text, ";", "\"'", &v), c.ret) << c.text;
        if (c.ret != 0) continue;
        EXPECT_EQ(items_of(v), c.want) << c.text;
        EXPECT_EQ(v.items[v.count], nullptr) << c.text;
        // PL_MODE_SKIP_EMPTY is set here and on each piece so that the empty item of "a;;b" adds
        // nothing on either side of the comparison.
        Vec whole(PL_MODE_SKIP_EMPTY);
        ASSERT_EQ(str_split_escape(c.text, ";", "\"'", &whole), 0) << c.text;
        Items again;
        for (const std::string& item : items_of(v)) {
            Vec one(PL_MODE_SKIP_EMPTY);
            // Works only because the item still has its quotes: "\"echo a;b\"" comes back as the
            // one piece "echo a;b", whereas without them it would be cut at the semicolon.
            ASSERT_EQ(str_split_escape(item.c_str(), ";", "\"'", &one), 0) << item;
            for (const std::string& piece : items_of(one)) again.push_back(piece);
        }
        EXPECT_EQ(again, items_of(whole)) << c.text;
    }
}

TEST(StrVector, SplitZzVector) {
    const char list[] = "a\0bc\0\0zz";
    // With -1 the empty item ends the list, so "zz" is not reached. Otherwise len is a byte count,
    // and an item counts only if its NUL lies inside: "bc" has its NUL at offset 4, so 4 bytes
    // drop it and 5 include it.
    struct Case { long len; Items want; } cases[] = {
        {-1, {"a", "bc"}}, {2, {"a"}}, {4, {"a"}}, {5, {"a", "bc"}}, {0, {}},
    };
    for (const auto& c : cases) {
        Vec v(0);
        ASSERT_EQ(str_split_zz_vector(list, c.len, &v), 0) << c.len;
        EXPECT_EQ(items_of(v), c.want) << c.len;
        // Holds for length 0 too, so even an empty result has an item array with a terminator.
        EXPECT_EQ(v.items[v.count], nullptr);
        if (v.count) {
            // Pointer comparison: the items refer to the caller's list directly, with no copy
            // made.
            EXPECT_EQ(v.items[0], list);
        }
    }
}

TEST(StrVector, ListSplit) {
    char** list = str_list_split("a:b::c", ":");
    ASSERT_NE(list, nullptr);
    // The count gets no length, so the list itself must mark its end.
    EXPECT_EQ(str_list_count(list), 4);
    EXPECT_EQ(Items(list, list + 4), (Items{"a", "b", "", "c"}));
    str_list_free(list);
}

// ---- vector operations ------------------------------------------------------

TEST(StrVector, PushRefusesNull) {
    Vec v(0);
    LogCapture cap;
    EXPECT_EQ(str_vector_push_back(&v, nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[str!=NULL]: chk_assert failed")) << cap.text();
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(str_split(nullptr, ",", &v), -1);
    EXPECT_EQ(str_split_escape(nullptr, ",", "'", &v), -1);
}

TEST(StrVector, PushOwnedWithoutDuplicates) {
    Vec v(PL_MODE_COPY_KEY | PL_MODE_NO_DUP);
    char text[] = "same";
    EXPECT_EQ(str_vector_push_back(&v, text), 0);
    // A dropped duplicate also returns 0, so the return value doesn't tell whether an item was
    // added; only count does.
    EXPECT_EQ(str_vector_push_back(&v, text), 0);
    ASSERT_EQ(v.count, 1u);
    EXPECT_NE(v.items[0], text);
    text[0] = 'S';
    EXPECT_STREQ(v.items[0], "same");
}

TEST(StrVector, GrowthAndNullEnd) {
    Vec v(0);
    ASSERT_EQ(str_vector_null_end(&v), 0);
    EXPECT_EQ(v.alloc, 16u);
    // The vector must be usable again after this without another init, and the destructor later
    // destroys it a second time.
    str_vector_destroy(&v);
    std::vector<std::string> texts;
    // All texts are made before the first push because the vector borrows their c_str(). Growing
    // this std::vector afterwards could move the strings and leave the stored pointers dangling.
    for (int i = 0; i < 65; ++i) texts.push_back(std::to_string(i));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(str_vector_push_back(&v, texts[i].c_str()), 0);
    EXPECT_EQ(v.alloc, 64u);
    ASSERT_EQ(str_vector_null_end(&v), 0);  // full: the terminator slot doubles it
    EXPECT_EQ(v.alloc, 128u);
    EXPECT_EQ(v.items[64], nullptr);
    // The terminator isn't part of count, so item 65 takes slot 64 and overwrites it. After such a
    // push the end has to be set again before the items are read as a NULL-ended list.
    ASSERT_EQ(str_vector_push_back(&v, texts[64].c_str()), 0);
    EXPECT_EQ(v.alloc, 128u);
}

TEST(StrVector, FindAndRemove) {
    Vec v(PL_MODE_COPY_KEY);
    for (const char* s : {"a", "B", "a", "c", "a"}) ASSERT_EQ(str_vector_push_back(&v, s), 0);
    EXPECT_EQ(str_vector_find(&v, "c"), 3);
    EXPECT_EQ(str_vector_find(&v, "b"), -1);
    EXPECT_EQ(str_vector_find_nocase(&v, "b"), 1);
    // Removes every match, here positions 0, 2 and 4, and keeps the order of the rest. The result
    // is -1 only when nothing matched.
    EXPECT_EQ(str_vector_remove(&v, "a"), 0);
    EXPECT_EQ(items_of(v), (Items{"B", "c"}));
    EXPECT_EQ(str_vector_remove(&v, "a"), -1);
    // The text to remove may be the stored copy itself.
    EXPECT_EQ(str_vector_remove(&v, v.items[0]), 0);
    EXPECT_EQ(items_of(v), (Items{"c"}));

    Vec nocase(PL_MODE_NOCASE);
    for (const char* s : {"X", "y", "x"}) ASSERT_EQ(str_vector_push_back(&nocase, s), 0);
    // With PL_MODE_NOCASE the plain find and remove ignore case too: "x" finds "X" at 0, and the
    // removal takes both "X" and "x".
    EXPECT_EQ(str_vector_find(&nocase, "x"), 0);
    EXPECT_EQ(str_vector_remove(&nocase, "x"), 0);
    EXPECT_EQ(items_of(nocase), (Items{"y"}));
}

TEST(StrVector, SortAndUnique) {
    Vec v(PL_MODE_COPY_KEY);
    for (const char* s : {"b", "a", "c", "a", "b"}) ASSERT_EQ(str_vector_push_back(&v, s), 0);
    str_vector_unique(&v);  // unsorted: only neighbours collapse
    EXPECT_EQ(v.count, 5u);
    str_vector_sort(&v);
    EXPECT_EQ(items_of(v), (Items{"a", "a", "b", "b", "c"}));
    str_vector_unique(&v);
    EXPECT_EQ(items_of(v), (Items{"a", "b", "c"}));

    Vec ci(PL_MODE_NOCASE);
    for (const char* s : {"b", "A", "a", "C"}) ASSERT_EQ(str_vector_push_back(&ci, s), 0);
    // The order must ignore case as well, because unique compares only neighbours. Byte order
    // would give A, C, a, b and leave "A" and "a" apart.
    str_vector_sort(&ci);
    str_vector_unique(&ci);
    ASSERT_EQ(ci.count, 3u);
    // "A" and "a" are equal to this sort, so either may come first and survive; the check accepts
    // both.
    EXPECT_EQ(strcasecmp(ci.items[0], "a"), 0);
    EXPECT_STREQ(ci.items[1], "b");
    EXPECT_STREQ(ci.items[2], "C");
}

TEST(StrVector, ClearKeepsCapacityDestroyReleases) {
    str_vector_t* v = str_vector_new(PL_MODE_COPY_KEY);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->heap, 1u);
    ASSERT_EQ(str_split("a,b", ",", v), 0);
    // Drops the items and the split copy but keeps the item array with its 64 slots, so the next
    // split can fill it again.
    str_vector_clear(v);
    EXPECT_EQ(v->count, 0u);
    EXPECT_EQ(v->split_copy, nullptr);
    EXPECT_NE(v->items, nullptr);
    EXPECT_EQ(v->alloc, 64u);
    ASSERT_EQ(str_split("c", ",", v), 0);
    str_vector_free(v);
    str_vector_free(nullptr);
}

TEST(StrVector, DupListIsIndependent) {
    Vec v(0);
    ASSERT_EQ(str_split("p q", " ", &v), 0);
    char** list = str_vector_dup_list(&v);
    ASSERT_NE(list, nullptr);
    // The items of v lie in its split copy, which this releases. The list stays readable only if
    // it has copies of the strings, not just of the pointers.
    str_vector_clear(&v);
    EXPECT_STREQ(list[0], "p");
    EXPECT_STREQ(list[1], "q");
    EXPECT_EQ(list[2], nullptr);
    str_list_free(list);
}

TEST(StrVector, Dump) {
    Vec v(PL_MODE_SKIP_EMPTY);
    ASSERT_EQ(str_split("a,b", ",", &v), 0);
    LogCapture cap;
    str_vector_dump(&v);
    // The mode is printed in hex; 0x100 is PL_MODE_SKIP_EMPTY, the one flag set on this vector.
    EXPECT_TRUE(cap.contains("str_array: count=2 alloc=64 mode=0x100")) << cap.text();
    EXPECT_TRUE(cap.contains("  [1] b")) << cap.text();
}

// ---- string array -----------------------------------------------------------

TEST(StrArray, PushTruncateGrow) {
    str_array_t* a = str_array_new(2, PL_MODE_COPY_KEY);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->alloc, 2u);
    for (const char* s : {"x", "y", "z"}) ASSERT_EQ(str_array_push_back(a, s), 0);
    // The third push finds both slots taken, and the array grows from 2 to 8 rather than to 4.
    EXPECT_EQ(a->alloc, 8u);
    EXPECT_EQ(items_of(*a), (Items{"x", "y", "z"}));
    // A length above count changes nothing; truncation cannot extend the array.
    str_array_truncate(a, 5);
    EXPECT_EQ(a->count, 3u);
    str_array_truncate(a, 1);
    EXPECT_EQ(items_of(*a), (Items{"x"}));
    EXPECT_EQ(a->items[1], nullptr);
    str_array_free(a);
    str_array_free(nullptr);
}

TEST(StrArray, SortUniqueOwned) {
    str_array_t* a = str_array_new(0, PL_MODE_COPY_KEY);
    ASSERT_NE(a, nullptr);
    for (const char* s : {"b", "a", "a"}) ASSERT_EQ(str_array_push_back(a, s), 0);
    str_array_sort(a);
    str_array_unique(a);
    EXPECT_EQ(items_of(*a), (Items{"a", "b"}));
    // After the duplicate is dropped the terminator must move down to the new count, from slot 3
    // to slot 2.
    EXPECT_EQ(a->items[2], nullptr);
    str_array_free(a);
}

TEST(StrArray, BorrowedItemsAndDump) {
    const char* names[] = {"n1", "n2"};
    str_array_t* a = str_array_new(4, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(str_array_push_back(a, names[0]), 0);
    // Unlike the vector, the array accepts NULL as an item. In such an array the first NULL does
    // not mark the end, so count has to be used.
    ASSERT_EQ(str_array_push_back(a, nullptr), 0);
    EXPECT_EQ(a->items[0], names[0]);
    LogCapture cap;
    str_array_dump(a);
    EXPECT_TRUE(cap.contains("str_array: count=2 alloc=4 mode=0x0")) << cap.text();
    EXPECT_TRUE(cap.contains("  [0] n1")) << cap.text();
    EXPECT_TRUE(cap.contains("  [1] (null)")) << cap.text();
    str_array_free(a);
}

TEST(StrArray, SplitKeepsEmptyFields) {
    const char* text = "a,,b;";
    str_array_t* a = str_array_split(text, ",;");
    ASSERT_NE(a, nullptr);
    // The array owns copies of the fields, which is why the text can be a literal and stays
    // unchanged.
    EXPECT_EQ(a->mode, PL_MODE_COPY_KEY);
    EXPECT_EQ(items_of(*a), (Items{"a", "", "b", ""}));
    EXPECT_STREQ(text, "a,,b;");
    str_array_free(a);
}

// ---- zz lists ---------------------------------------------------------------

TEST(StrZz, SplitZz) {
    const char list[] = "a\0b\0";  // a, NUL, b, NUL, NUL
    const char* items[4] = {};
    size_t size = 0;
    LogCapture cap;
    // Room for one item only: finding "b" with no slot left is an error, not a shortened result.
    EXPECT_EQ(str_split_zz(list, items, 1, &size), -1);
    EXPECT_TRUE(cap.contains("[a] error: more '0' sep, max_sep=1")) << cap.text();
    EXPECT_EQ(str_split_zz(list, items, 2, &size), 2);
    // The size covers the whole list with its closing NUL: "a", NUL, "b", NUL, NUL makes 5 bytes.
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(items[0], list);
    EXPECT_EQ(items[1], list + 2);
    size = 0;
    // Without an output array the call returns 0 yet still measures the list. size is reset above
    // to show that this call sets it.
    EXPECT_EQ(str_split_zz(list, nullptr, 0, &size), 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(str_split_zz("", items, 0, &size), 0);
    EXPECT_EQ(size, 1u);
}

TEST(StrZz, Len) {
    // The result is the offset of the first NUL of the closing pair, and limit 0 means unbounded.
    // In "a\0b\0\0" the pair is at offsets 3 and 4, giving 3; a limit of 4 sees only the first of
    // them, giving -1.
    struct Case { std::string bytes; size_t limit; long want; } cases[] = {
        {std::string("a\0b\0\0", 5), 0, 3},
        {std::string("\0b\0\0", 4), 0, 2},  // an empty first item does not end it
        {std::string("\0\0", 2), 0, 0},
        {std::string("a\0b\0\0", 5), 4, -1},  // the pair must lie within the limit
        {std::string("ab\0c", 4), 4, -1},
    };
    for (const auto& c : cases) {
        // A heap copy of exactly these bytes lets a memory checker catch a read past the end;
        // std::string would hide it behind its own extra NUL.
        std::vector<char> exact(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(str_zz_len(exact.data(), c.limit), c.want) << c.limit;
    }
}

TEST(StrZz, Dup) {
    const char list[] = "ab\0c\0";
    char* copy = str_zz_dup(list, 2);
    ASSERT_NE(copy, nullptr);
    // Six bytes: both items with their NULs (3 + 2) and the closing NUL, which the copy must
    // include.
    EXPECT_EQ(memcmp(copy, list, 6), 0);
    os_free(copy);
    LogCapture cap;
    EXPECT_EQ(str_zz_dup(list, 1), nullptr);
}

// ---- plain sorts ------------------------------------------------------------

TEST(PlainSort, CharsStrsRefsPtrs) {
    char bytes[] = {'\x7f', '\x01', '\x80', '\x00', '\xff'};
    pl_sort_chars(bytes, sizeof(bytes));
    // The bytes sort as signed values, so '\x80' (-128) and '\xff' (-1) come before 0.
    EXPECT_EQ(std::vector<int>(bytes, bytes + 5), (std::vector<int>{-128, -1, 0, 1, 127}));

    const char* strs[] = {"pear", "apple", "fig"};
    // The cast is acceptable only because the sort moves the pointers; the texts are literals and
    // must not be written.
    pl_sort_strs(const_cast<char**>(strs), 3);
    EXPECT_EQ(Items(strs, strs + 3), (Items{"apple", "fig", "pear"}));

    // The sort gets only pointers to the records, so it reads the string pointer at the start of
    // each one; name has to stay the first member.
    struct Rec { const char* name; int n; } r1{"m", 1}, r2{"c", 2}, r3{"x", 3};
    void* refs[] = {&r1, &r2, &r3};
    pl_sort_strs_by_ref(refs, 3);
    EXPECT_EQ(refs[0], &r2);
    EXPECT_EQ(refs[1], &r1);
    EXPECT_EQ(refs[2], &r3);

    // Only the addresses are compared, so the cells need no values; elements of one array have a
    // defined address order.
    int cells[3];
    void* ptrs[] = {&cells[2], &cells[0], &cells[1]};
    pl_sort_ptrs(ptrs, 3);
    EXPECT_EQ(ptrs[0], &cells[0]);
    EXPECT_EQ(ptrs[2], &cells[2]);
}

using StrZzDeathTest = ThreadsafeDeathTest;

// A null list is fatal here, unlike the null text refused with -1 by the vector. The pattern is a
// regular expression, hence the escaped brackets, and ": assert failed" does not match the milder
// ": chk_assert failed".
TEST_F(StrZzDeathTest, NullListStopsTheProcess) {
    EXPECT_FATAL((void)str_split_zz(nullptr, nullptr, 0, nullptr),
                 "expr\\[str!=NULL\\]: assert failed");
}

}  // namespace
