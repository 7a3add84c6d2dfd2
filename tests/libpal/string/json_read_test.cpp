// The JSON reader: documents read back as Python's json module reads them
// (the oracle), qemu-img's own answers for images it made, texts that are
// no JSON refused with the byte where they go wrong, and every allocation
// of a parse refused in turn.
#include "libpal/string/json_read.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "support/alloc_hooks.h"
#include "support/text_oracle.h"

namespace {

using alloc_hooks::AllocHooks;

// A tree written back compactly, as Python's json.dumps(...,
// ensure_ascii=False, separators=(",", ":")) writes a document.
void write(const json_value_t& v, std::string* out);

void write_text(const char* s, uint32_t n, std::string* out) {
    *out += '"';
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                *out += esc;
            } else {
                *out += static_cast<char>(c);
            }
        }
    }
    *out += '"';
}

void write(const json_value_t& v, std::string* out) {
    switch (v.kind) {
    case JSON_NULL: *out += "null"; break;
    case JSON_FALSE: *out += "false"; break;
    case JSON_TRUE: *out += "true"; break;
    case JSON_NUMBER: out->append(v.text, v.count); break;
    case JSON_STRING: write_text(v.text, v.count, out); break;
    case JSON_ARRAY:
        *out += '[';
        for (uint32_t i = 0; i < v.count; ++i) {
            if (i) *out += ',';
            write(v.items[i], out);
        }
        *out += ']';
        break;
    case JSON_OBJECT:
        *out += '{';
        for (uint32_t i = 0; i < v.count; ++i) {
            if (i) *out += ',';
            write_text(v.members[i].key, static_cast<uint32_t>(strlen(v.members[i].key)), out);
            *out += ':';
            write(v.members[i].value, out);
        }
        *out += '}';
        break;
    }
}

// Our reading of text written back, or "error <code>: <message>".
std::string ours(const std::string& text) {
    json_value_t* v = nullptr;
    pl_err_t err{};
    const int rc = json_read_parse(text.data(), text.size(), &v, &err);
    if (rc != 0) return "error " + std::to_string(rc) + ": " + pl_err_msg(&err);
    std::string out;
    write(*v, &out);
    json_read_free(v);
    return out;
}

constexpr const char* kPythonWrite =
    "import json, sys\n"
    "for line in sys.stdin.read().split('\\x1e'):\n"
    "    print(json.dumps(json.loads(line), ensure_ascii=False, separators=(',', ':')))\n";

TEST(JsonRead, DocumentsReadAsPythonReadsThem) {
    // Numbers are written as they stand (Python writes back those of this
    // table unchanged).
    const std::vector<std::string> docs = {
        "{}", "[]", "0", "12", "-1.5", "\"\"", "true", "false", "null", "  [ 1 , 2 ]\n\t",
        R"({"a":{"b":[1,{"c":null}],"d":"e"},"f":[[],[[]],{}]})",
        R"(["\"\\\/\b\f\n\r\t","\u00e9\u20ac","\ud83d\ude00","tab\u0009x","caf\u00c3","\u007f"])",
        "[\"raw \xc3\xa9 bytes\"]",
        R"({"format-specific":{"type":"vmdk","data":{"extents":[{"filename":"/a/x-s001.vmdk"},{"filename":"b"}]}}})",
        R"({"virtual-size":1073741824,"filename":"a b.qcow2","format":"qcow2","backing-filename":"base.raw"})",
    };
    std::string input;
    for (size_t i = 0; i < docs.size(); ++i) input += (i ? "\x1e" : "") + docs[i];
    std::string oracle;
    ASSERT_TRUE(text_oracle::run_python(kPythonWrite, input, &oracle));
    const std::vector<std::string> want = text_oracle::split_lines(oracle);
    ASSERT_EQ(want.size(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(ours(docs[i]), want[i]) << docs[i];
}

// A repeated key is kept; the getters take its last value, as Python's
// reader and json-c do.
TEST(JsonRead, RepeatedKeysAndGetters) {
    const std::string text = R"({"format":"raw","n":1,"format":"qcow2","o":{"k":"v"}})";
    json_value_t* v = nullptr;
    ASSERT_EQ(json_read_parse(text.data(), text.size(), &v, nullptr), 0);
    EXPECT_EQ(v->count, 4u);
    EXPECT_STREQ(json_read_str_member(v, "format"), "qcow2");
    EXPECT_EQ(json_read_str_member(v, "n"), nullptr);
    EXPECT_EQ(json_read_str_member(v, "missing"), nullptr);
    EXPECT_STREQ(json_read_str_member(json_read_get(v, "o"), "k"), "v");
    EXPECT_EQ(json_read_get(json_read_get(v, "n"), "k"), nullptr);
    EXPECT_EQ(json_read_str(nullptr), nullptr);
    json_read_free(v);
}

// A text that is no JSON value alone: -148, naming the byte where it goes
// wrong and why; nothing is handed over.
TEST(JsonRead, BadTextsSayWhereAndWhy) {
    struct Case {
        std::string text;
        const char* why;  // "at byte N: ..." part of the message
    } const cases[] = {
        {"", "at byte 0: a value expected"},
        {" \n", "at byte 2: a value expected"},
        {"{", "at byte 1: a member name expected"},
        {"[1,]", "at byte 3: an unexpected character 0x5d"},
        {"[1 2]", "at byte 3: \",\" or \"]\" expected"},
        {R"({"a" 1})", "at byte 5: \":\" expected"},
        {R"({"a":1,})", "at byte 7: a member name expected"},
        {R"({"a":1 "b":2})", "at byte 7: \",\" or \"}\" expected"},
        {"\"abc", "at byte 1: a string that does not end"},
        {R"("\x")", "at byte 2: an unknown escape \"\\x\""},
        {R"("\u12")", "at byte 3: \"\\u\" without four hexadecimal digits"},
        {R"("\ud800")", "at byte 7: a high surrogate without its low one"},
        {R"("\udc00x")", "at byte 7: a low surrogate without its high one"},
        {R"("a\u0000b")", "at byte 8: a NUL character in a string"},
        {"\"a\tb\"", "at byte 2: a control character 0x09 in a string"},
        {"01", "at byte 1: more after the value"},
        {"1 2", "at byte 2: more after the value"},
        {"-", "at byte 1: a number without digits"},
        {"1.", "at byte 2: a fraction without digits"},
        {"1e+", "at byte 3: an exponent without digits"},
        {"tru", "at byte 0: an unexpected character 0x74"},
        {"nan", "at byte 0: an unexpected character 0x6e"},
        {std::string(65, '[') + std::string(65, ']'), "at byte 64: nested deeper than 64"},
        {std::string("[\0]", 3), "at byte 1: an unexpected character 0x00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        json_value_t* v = reinterpret_cast<json_value_t*>(1);
        pl_err_t err{};
        EXPECT_EQ(json_read_parse(c.text.data(), c.text.size(), &v, &err), VERR_INVALID_FILE_DATA);
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(err.eno, VERR_INVALID_FILE_DATA);
        EXPECT_EQ(std::string(pl_err_msg(&err)), std::string("not JSON ") + c.why);
    }
    // Nesting up to the bound is read.
    EXPECT_EQ(ours(std::string(64, '[') + std::string(64, ']')), std::string(64, '[') + std::string(64, ']'));
}

// What qemu-img prints for images it made, and the members the qemu back
// end reads of it (format, backing file and its format, the files the
// format names: extents, a data file), against Python's reading.
TEST(JsonRead, QemuImgAnswers) {
    if (!text_oracle::tool_available("/usr/bin/qemu-img")) GTEST_SKIP() << "needs qemu-img";
    text_oracle::TempDir tmp;
    const std::string d = tmp.path().string();
    const std::vector<std::string> made = {
        "qemu-img create -q -f raw '" + d + "/base.raw' 1M",
        "qemu-img create -q -f qcow2 -b base.raw -F raw '" + d + "/top.qcow2'",
        "qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse '" + d + "/split.vmdk' 5G",
        "qemu-img create -q -f qcow2 -o data_file='" + d + "/data.raw' '" + d + "/ext.qcow2' 1M",
    };
    for (const std::string& cmd : made) ASSERT_EQ(text_oracle::run_status(cmd), 0) << cmd;
    constexpr const char* kFields =
        "import json, sys\n"
        "d = json.loads(sys.stdin.read())\n"
        "def files(o, out):\n"
        "    if isinstance(o, list):\n"
        "        for x in o: files(x, out)\n"
        "    elif isinstance(o, dict):\n"
        "        for k, v in o.items():\n"
        "            if k in ('filename', 'data-file') and isinstance(v, str): out.append(v)\n"
        "            else: files(v, out)\n"
        "    return out\n"
        "for k in ('format', 'backing-filename', 'backing-filename-format', 'full-backing-filename'):\n"
        "    print(k, d.get(k, '-'))\n"
        "print('files', files(d.get('format-specific'), []))\n";
    for (const char* image : {"top.qcow2", "split.vmdk", "ext.qcow2", "base.raw"}) {
        SCOPED_TRACE(image);
        std::string text;
        ASSERT_EQ(text_oracle::run_status("qemu-img info --output=json '" + d + "/" + image + "'", {}, &text), 0);
        std::string want;
        ASSERT_TRUE(text_oracle::run_python(kFields, text, &want));
        json_value_t* v = nullptr;
        ASSERT_EQ(json_read_parse(text.data(), text.size(), &v, nullptr), 0) << text;
        std::string got;
        for (const char* k : {"format", "backing-filename", "backing-filename-format", "full-backing-filename"}) {
            const char* s = json_read_str_member(v, k);
            got += std::string(k) + " " + (s ? s : "-") + "\n";
        }
        std::vector<std::string> files;
        // The same walk as Python's, depth first in the text's order.
        std::function<void(const json_value_t*)> walk = [&](const json_value_t* o) {
            if (!o) return;
            if (o->kind == JSON_ARRAY)
                for (uint32_t i = 0; i < o->count; ++i) walk(&o->items[i]);
            if (o->kind != JSON_OBJECT) return;
            for (uint32_t i = 0; i < o->count; ++i) {
                const json_member_t& m = o->members[i];
                if ((strcmp(m.key, "filename") == 0 || strcmp(m.key, "data-file") == 0) && m.value.kind == JSON_STRING)
                    files.push_back(m.value.text);
                else
                    walk(&m.value);
            }
        };
        walk(json_read_get(v, "format-specific"));
        got += "files [";
        for (size_t i = 0; i < files.size(); ++i) got += (i ? ", '" : "'") + files[i] + "'";
        got += "]\n";
        EXPECT_EQ(got, want);
        json_read_free(v);
    }
}

// Each allocation of a parse refused in turn (the nth for n = 1, 2, ...
// until the parse succeeds): -8 and nothing handed over (a leak would end
// the sanitized run), then the whole tree.
TEST(JsonRead, RefusedAllocationsGiveNoMemory) {
    const std::string text =
        R"({"virtual-size":5368709120,"filename":"split.vmdk","format":"vmdk","format-specific":{"type":"vmdk",)"
        R"("data":{"cid":1,"extents":[{"filename":"split-s001.vmdk","cluster-size":65536},)"
        R"({"filename":"split-s002.vmdk","compressed":false},{"filename":"split-s003.vmdk"}]}},"dirty-flag":false,)"
        R"("list":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18],"esc":"\u00e9\n"})";
    const std::string want = ours(text);
    ASSERT_EQ(want.rfind("error", 0), std::string::npos) << want;
    bool done = false;
    long n = 1;
    for (; !done && n < 10000; ++n) {
        json_value_t* v = reinterpret_cast<json_value_t*>(1);
        pl_err_t err{};
        int rc;
        {
            AllocHooks hooks;
            hooks.fail_nth(n);
            rc = json_read_parse(text.data(), text.size(), &v, &err);
            done = !hooks.refused();
        }
        if (done) {
            ASSERT_EQ(rc, 0);
            std::string got;
            write(*v, &got);
            EXPECT_EQ(got, want);
            json_read_free(v);
        } else {
            EXPECT_EQ(rc, VERR_NO_MEMORY) << "n=" << n;
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(err.eno, VERR_NO_MEMORY);
        }
    }
    EXPECT_TRUE(done);
    EXPECT_GT(n, 30);  // the tree took many allocations, each refused once
}

}  // namespace
