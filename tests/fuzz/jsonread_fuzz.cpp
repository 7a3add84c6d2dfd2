// The JSON reader (qemu-img's answers): input = one byte choosing which
// allocation of a second parse is refused, then the text.
// Properties, for every input:
//   - a parse either gives a tree or nothing (-148 for bad text, -8 only
//     when an allocation was refused), never both
//   - every string of a tree holds exactly its count of bytes and no NUL
//   - a tree written back compactly parses again into the same text
//   - the same parse with one allocation refused gives -8 and nothing (a
//     leak ends the sanitized run), or, when that allocation was never
//     made, the same tree
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/string/json_read.h"

namespace {

[[noreturn]] void broke(const char* what, const std::string& detail = "") {
    fprintf(stderr, "jsonread_fuzz: %s [%s]\n", what, detail.c_str());
    abort();
}

void text(const char* s, uint32_t n, std::string* out) {
    if (strlen(s) != n) broke("a string's count is not its length");
    *out += '"';
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            *out += esc;
        } else {
            *out += static_cast<char>(c);
        }
    }
    *out += '"';
}

void write(const json_value_t& v, std::string* out) {
    switch (v.kind) {
    case JSON_NULL: *out += "null"; return;
    case JSON_FALSE: *out += "false"; return;
    case JSON_TRUE: *out += "true"; return;
    case JSON_NUMBER:
        if (strlen(v.text) != v.count) broke("a number's count is not its length");
        out->append(v.text, v.count);
        return;
    case JSON_STRING: text(v.text, v.count, out); return;
    case JSON_ARRAY:
        *out += '[';
        for (uint32_t i = 0; i < v.count; ++i) {
            if (i) *out += ',';
            write(v.items[i], out);
        }
        *out += ']';
        return;
    case JSON_OBJECT:
        *out += '{';
        for (uint32_t i = 0; i < v.count; ++i) {
            if (i) *out += ',';
            text(v.members[i].key, static_cast<uint32_t>(strlen(v.members[i].key)), out);
            *out += ':';
            write(v.members[i].value, out);
        }
        *out += '}';
        return;
    }
    broke("a value of no kind");
}

// One parse: its code and, for a tree, the tree written back.
int parse(const std::string& in, std::string* out) {
    json_value_t* v = reinterpret_cast<json_value_t*>(1);
    pl_err_t err{};
    const int rc = json_read_parse(in.data(), in.size(), &v, &err);
    if (rc == 0) {
        if (!v) broke("no tree for a parse that succeeded");
        write(*v, out);
        json_read_free(v);
    } else if (v || err.eno != rc) {
        broke("a failed parse handed something over", in);
    }
    return rc;
}

// The allocation hooks of the second parse: the nth is refused.
long g_left = -1;
bool g_refused = false;
void* refusing_malloc(size_t n) {
    if (g_left >= 0 && g_left-- == 0) {
        g_refused = true;
        return nullptr;
    }
    return malloc(n);
}
void* refusing_realloc(void* p, size_t n) {
    if (g_left >= 0 && g_left-- == 0) {
        g_refused = true;
        return nullptr;
    }
    return realloc(p, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > 1 << 16) return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string first;
    const int rc = parse(in, &first);
    if (rc != 0 && rc != VERR_INVALID_FILE_DATA) broke("a parse failed with another code", std::to_string(rc));
    if (rc == 0) {
        std::string again;
        if (parse(first, &again) != 0 || again != first) broke("a tree written back reads otherwise", first);
    }
    g_left = data[0];
    g_refused = false;
    pl_malloc_init(refusing_malloc, refusing_realloc, free);
    std::string refused;
    const int rc2 = parse(in, &refused);
    pl_malloc_init(malloc, realloc, free);
    g_left = -1;
    if (g_refused ? rc2 != VERR_NO_MEMORY : rc2 != rc || refused != first)
        broke("a refused allocation was not reported as -8", std::to_string(rc2));
    return 0;
}
