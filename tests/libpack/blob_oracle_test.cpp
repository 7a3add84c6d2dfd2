// Bodies built here against the tests' own Python codec (tests/python/kxblob.py),
// byte for byte both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpack/blobmsg.h"
#include "support/text_oracle.h"

namespace {

// One field of a body as both sides describe it.
struct F {
    std::string name;
    int type;
    uint64_t num = 0;       // integer types (the low bits of the width)
    std::string bytes;      // binary, unspecified and string (without the NUL)
    std::vector<F> kids;    // array and table
    size_t reserve = 0;     // built through a reservation of this size (last of its parent)
};

// Zero doubles as "not an integer": put(), json() and decode() test the width before they turn to
// bytes or kids.
int width(int type) {
    switch (type) {
    case BLOBMSG_TYPE_INT64: return 8;
    case BLOBMSG_TYPE_INT32: return 4;
    case BLOBMSG_TYPE_INT16: return 2;
    case BLOBMSG_TYPE_INT8: return 1;
    default: return 0;
    }
}

F num(const std::string& name, int type, int64_t v) {
    const int w = width(type);
    // Shifting a 64-bit value by 64 is undefined, so the 8-byte width gets its own mask. For int16
    // the mask is 0xFFFF; an int64 of -2 is kept as 0xFFFFFFFFFFFFFFFE, and json() prints it
    // unsigned.
    const uint64_t mask = w == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * w)) - 1;
    return {name, type, static_cast<uint64_t>(v) & mask, {}, {}, 0};
}
F bin(const std::string& name, const std::string& v, size_t reserve = 0) {
    return {name, BLOBMSG_TYPE_BINARY, 0, v, {}, reserve};
}
F str(const std::string& name, const std::string& v, size_t reserve = 0) {
    return {name, BLOBMSG_TYPE_STRING, 0, v, {}, reserve};
}
F nest(const std::string& name, int type, std::vector<F> kids) { return {name, type, 0, {}, std::move(kids), 0}; }

// Appends one field, calling itself for the kids of an array or table. A failed ASSERT returns
// from this call alone; the caller carries on with the failure recorded.
void put(blob_buf_t* b, const F& f) {
    const char* name = f.name.c_str();
    if (const int w = width(f.type)) {
        uint8_t be[8];
        for (int i = 0; i < w; ++i) be[i] = static_cast<uint8_t>(f.num >> (8 * (w - 1 - i)));
        ASSERT_EQ(blobmsg_add_field(b, f.type, name, be, static_cast<size_t>(w)), 0);
    } else if (f.type == BLOBMSG_TYPE_ARRAY || f.type == BLOBMSG_TYPE_TABLE) {
        // The kids are appended between open and end, which puts them inside this field. The
        // cookie is an integer and not a pointer because an append can move the buffer.
        const uintptr_t cookie = blobmsg_open_nested(b, name, f.type == BLOBMSG_TYPE_ARRAY);
        ASSERT_NE(cookie, 0u);
        for (const F& k : f.kids) put(b, k);
        ASSERT_EQ(blob_nest_end(b, cookie), 0);
    } else if (f.type == BLOBMSG_TYPE_STRING && f.reserve) {
        char* text = static_cast<char*>(blobmsg_alloc_string_buffer(b, name, f.reserve));
        ASSERT_NE(text, nullptr);
        // The NUL goes along because blobmsg_add_string_buffer refuses text without one. The
        // reservation must hold the text plus that byte: "hello" takes 6 of its 64.
        memcpy(text, f.bytes.c_str(), f.bytes.size() + 1);
        ASSERT_EQ(blobmsg_add_string_buffer(b), 0);
    } else if (f.type == BLOBMSG_TYPE_STRING) {
        ASSERT_EQ(blobmsg_add_field(b, f.type, name, f.bytes.c_str(), f.bytes.size() + 1), 0);
    } else if (f.reserve) {
        void* data = nullptr;
        blob_attr_t* a = blobmsg_alloc_binary_buffer(b, name, f.reserve, &data);
        ASSERT_NE(a, nullptr);
        // Leftovers of the reservation must not show up in the body. "xyz" named "data" ends after
        // 4 + 8 + 3 = 15 bytes, and the pad byte behind it stays 0xEE unless the library clears
        // it.
        memset(data, 0xEE, f.reserve);
        memcpy(data, f.bytes.data(), f.bytes.size());
        ASSERT_EQ(blobmsg_add_binary_buffer(b, a, f.bytes.size()), 0);
    } else {
        ASSERT_EQ(blobmsg_add_field(b, f.type, name, f.bytes.data(), f.bytes.size()), 0);
    }
}

// Integers go out as unsigned decimals and bytes as hex. Names are not escaped, so they must hold
// no quote or backslash. The reserve size is left out, so a field built through a reservation
// compares equal to its decoded form.
std::string json(const std::vector<F>& fields) {
    std::string s = "[";
    for (const F& f : fields) {
        if (s.size() > 1) s += ",";
        s += "{\"name\":\"" + f.name + "\",\"type\":" + std::to_string(f.type) + ",\"value\":";
        if (width(f.type))
            s += std::to_string(f.num);
        else if (f.type == BLOBMSG_TYPE_ARRAY || f.type == BLOBMSG_TYPE_TABLE)
            s += json(f.kids);
        else
            s += "\"" + text_oracle::to_hex(f.bytes) + "\"";
        s += "}";
    }
    return s + "]";
}

// The fields of a table payload, read back through the checked accessors.
std::vector<F> decode(const void* data, size_t len) {
    std::vector<F> out;
    blob_walk_t walk;
    blob_walk_init(&walk, data, len);
    for (blob_attr_t* a; (a = blob_walk_next(&walk));) {
        // Passes false because array elements and some fields of the cases have an empty name,
        // which the stricter check refuses.
        EXPECT_TRUE(blobmsg_check_attr(a, false));
        F f{std::string(blobmsg_name(a), blobmsg_namelen(a)), blobmsg_type(a), 0, {}, {}, 0};
        const auto* v = static_cast<const uint8_t*>(blobmsg_data(a));
        const auto n = static_cast<size_t>(blobmsg_data_len(a));
        if (width(f.type)) {
            for (size_t i = 0; i < n; ++i) f.num = (f.num << 8) | v[i];
        } else if (f.type == BLOBMSG_TYPE_ARRAY || f.type == BLOBMSG_TYPE_TABLE) {
            f.kids = decode(v, n);
        } else {
            // F keeps strings without their NUL, so the last payload byte is dropped: "abc"
            // arrives as 4 bytes.
            f.bytes.assign(reinterpret_cast<const char*>(v), f.type == BLOBMSG_TYPE_STRING ? n - 1 : n);
        }
        out.push_back(std::move(f));
    }
    return out;
}

// The error reply has to stay first, as the test below measures ours[0].
std::vector<std::vector<F>> cases() {
    std::vector<std::vector<F>> c;
    c.push_back({num("errno", BLOBMSG_TYPE_INT32, 1),
                 str("errno_str", "unsupported commands, please upgrade kxsd to the latest version")});
    c.push_back({num("errno", BLOBMSG_TYPE_INT32, 0)});
    c.push_back({num("errno", BLOBMSG_TYPE_INT32, 0), str("errno_str", "")});
    c.push_back({{"u", BLOBMSG_TYPE_UNSPEC, 0, "any", {}, 0}, bin("empty", ""), bin("b", std::string("\0\1\2\3\4", 5)),
                 str("s", "abc"), num("i64", BLOBMSG_TYPE_INT64, -2), num("i32", BLOBMSG_TYPE_INT32, 0x12345678),
                 num("i16", BLOBMSG_TYPE_INT16, 0xBEEF), num("i8", BLOBMSG_TYPE_INT8, 0x7F)});
    std::vector<F> names;
    // Lengths 0 to 7 cover each remainder of the name header's padding; 255 and 256 cross from one
    // length byte to two. The value is the length cut to 8 bits, so 300 is stored as 44.
    for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 255, 256, 300}) {
        std::string name;
        for (size_t i = 0; i < n; ++i) name += static_cast<char>('a' + i % 26);
        names.push_back(num(name, BLOBMSG_TYPE_INT8, static_cast<int64_t>(n)));
    }
    c.push_back(names);
    std::vector<F> texts;
    // With the NUL the payloads are 1 to 8 bytes long, so each pad count from 0 to 3 occurs twice.
    for (size_t n = 0; n < 8; ++n) texts.push_back(str("t" + std::to_string(n), std::string(n, 'z')));
    c.push_back(texts);
    c.push_back({num("fd", BLOBMSG_TYPE_INT64, 0x1122334455667788),
                 nest("list", BLOBMSG_TYPE_ARRAY,
                      {num("", BLOBMSG_TYPE_INT16, 1), num("", BLOBMSG_TYPE_INT16, 2), str("", "three")}),
                 nest("t", BLOBMSG_TYPE_TABLE,
                      {nest("deeper", BLOBMSG_TYPE_TABLE, {num("x", BLOBMSG_TYPE_INT64, -1)}),
                       nest("none", BLOBMSG_TYPE_ARRAY, {}), nest("", BLOBMSG_TYPE_TABLE, {})})});
    c.push_back({num("len", BLOBMSG_TYPE_INT32, 3), bin("data", "xyz", 1000)});
    // Here the binary shrinks to nothing while its table is still open, and "info" is then
    // reserved right behind the closed table.
    c.push_back({nest("t", BLOBMSG_TYPE_TABLE, {num("a", BLOBMSG_TYPE_INT8, 1), bin("data", "", 50)}),
                 str("info", "hello", 64)});
    return c;
}

TEST(BlobOracle, PythonCodecAgreesBothWays) {
    const auto all = cases();
    std::vector<std::string> ours;
    std::string input;
    for (const auto& fields : all) {
        blob_buf_t b{};
        ASSERT_EQ(blob_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
        for (const F& f : fields) put(&b, f);
        const auto* root = static_cast<const blob_attr_t*>(b.buf);
        ours.emplace_back(static_cast<const char*>(b.buf), blob_pad_len(root));
        blob_buf_free(&b);
        // One line for each body: the JSON, a tab, the hex. A single Python process then checks
        // them all.
        input += json(fields) + "\t" + text_oracle::to_hex(ours.back()) + "\n";
    }
    std::string out;
    ASSERT_EQ(text_oracle::run_status("/usr/bin/python3 '" KX_PYTHON_DIR "/kxblob.py' check", input, &out), 0);
    const auto lines = text_oracle::split_lines(out);
    // The loop below indexes lines by case, so a short answer has to stop the test here.
    ASSERT_EQ(lines.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(json(all[i]));
        EXPECT_EQ(lines[i].substr(0, 3), "ok ") << lines[i];
        // The other way: what Python encoded, read here.
        const std::string theirs = text_oracle::from_hex(lines[i].substr(lines[i].find(' ') + 1, 2 * ours[i].size()));
        ASSERT_EQ(theirs.size(), ours[i].size());
        const auto* r = reinterpret_cast<const blob_attr_t*>(theirs.data());
        // This header was written by the other side, so its length is checked before decode()
        // walks the payload.
        ASSERT_LE(blob_pad_len(r), theirs.size());
        EXPECT_EQ(json(decode(blob_data(r), static_cast<size_t>(blob_len(r)))), json(all[i]));
    }
    EXPECT_EQ(ours[0].size() + 4, 104u);  // the error reply frame
}

}  // namespace
