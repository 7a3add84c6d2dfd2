#define LOG_TAG "conf"

#include "libconf/ini/iniparser.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_text.h"
#include "libpal/vfile/kxfile.h"
#include "liblog/liblog.h"

namespace {

// Line buffer of the parser: INI_LINE_MAX characters, the line feed and the
// terminating NUL.
constexpr int kLineBuf = static_cast<int>(INI_LINE_MAX) + 2;

int default_errback(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return r;
}

iniparser_errback_t g_errback = default_errback;

std::string trimmed(const char* text) {
    std::string s(text);
    str_trim(s.data());
    s.resize(strlen(s.c_str()));
    return s;
}

bool is_blank(char c) { return chr_is_space(static_cast<unsigned char>(c)) != 0; }

// A key line: the key and value it gives, per the patterns tried in order.
bool parse_key_line(const char* line, std::string* key, std::string* val) {
    char k[kLineBuf];
    char v[kLineBuf];
    if (sscanf(line, "%1023[^=] = \"%1023[^\"]\"", k, v) == 2 ||
        sscanf(line, "%1023[^=] = '%1023[^']'", k, v) == 2) {
        *val = v;
    } else if (sscanf(line, "%1023[^=] = %1023[^;#]", k, v) == 2) {
        *val = trimmed(v);
        if (*val == "\"\"" || *val == "''") val->clear();
    } else if (sscanf(line, "%1023[^=] = %1023[;#]", k, v) == 2 || sscanf(line, "%1023[^=] %1023[=]", k, v) == 2) {
        val->clear();
    } else {
        return false;
    }
    *key = trimmed(k);
    return true;
}

const char* comment_or_null(const std::string& pending) { return pending.empty() ? nullptr : pending.c_str(); }

// True when the line of key and an unquoted val would read as a section
// header: a key that begins with "[" and a value that ends in "]" (an entry
// read from such a line with a comment after it).
bool reads_as_header(const char* key, const char* val) {
    const size_t len = strlen(val);
    return key[strspn(key, "\t ")] == '[' && len > 0 && val[len - 1] == ']';
}

// The quote a value is written with after key: iniparser_value_quote's, and
// one too when the plain line would read as a section header. -1 when no
// form reads back as this entry.
int entry_quote(const char* key, const char* val) {
    const int q = iniparser_value_quote(val);
    if (q != 0 || !reads_as_header(key, val)) return q;
    return !strchr(val, '"') ? '"' : !strchr(val, '\'') ? '\'' : -1;
}

// Appends "key<sep>value" and a line feed. An entry that no quote can save
// and whose plain line would change other entries (a section header, or a
// trailing "\\" that joins the next line to it) is left out.
void append_entry(std::string* out, const char* key, const char* sep, const char* val) {
    const int q = val ? entry_quote(key, val) : 0;
    if (q < 0 && (reads_as_header(key, val) || val[strlen(val) - 1] == '\\')) return;
    *out += key;
    *out += sep;
    if (q > 0) *out += static_cast<char>(q);
    *out += val ? val : "";
    if (q > 0) *out += static_cast<char>(q);
    *out += '\n';
}

}  // namespace

void iniparser_set_error_callback(iniparser_errback_t errback) { g_errback = errback ? errback : default_errback; }

dictionary* iniparser_load_all(kxfile_t* in) {
    if (!in) return nullptr;
    dictionary* d = dictionary_new(0);
    if (!d) {
        log_error("memory allocation failure\n");
        return nullptr;
    }
    char line[kLineBuf];
    int last = 0;
    std::string pending;
    std::string section;
    line[0] = '\0';
    while (kxfile_gets(line + last, kLineBuf - last, in)) {
        int len = static_cast<int>(strlen(line)) - 1;
        if (len <= 0) {
            pending += '\n';
            continue;
        }
        if (line[len] != '\n' && !kxfile_eof(in)) {
            dictionary_del(d);  // line too long
            return nullptr;
        }
        while (len >= 0 && is_blank(line[len])) line[len--] = '\0';
        if (len >= 0 && line[len] == '\\') {
            last = len;  // continuation: the next line overwrites the backslash
            continue;
        }
        last = 0;

        const std::string copy = trimmed(line);
        if (copy.empty()) {
            pending += '\n';
        } else if (copy[0] == '#' || copy[0] == ';') {
            pending += line;
            pending += '\n';
        } else if (copy[0] == '[' && copy.back() == ']') {
            char name[kLineBuf];
            if (sscanf(copy.c_str(), "[%1023[^]]", name) != 1) name[0] = '\0';
            // An entry key holds one TAB, between section and key: a section
            // name with a TAB would read as a key of another section. Such a
            // header is dropped like a line that matches nothing.
            const std::string header = trimmed(name);
            if (header.find('\t') != std::string::npos) continue;
            section = header;
            if (dictionary_set(d, section.c_str(), nullptr, comment_or_null(pending)) != 0) {
                log_error("memory allocation failure\n");
                break;
            }
            pending.clear();
        } else {
            std::string key, val;
            if (!parse_key_line(copy.c_str(), &key, &val)) continue;  // kept nowhere
            const std::string entry = section + '\t' + key;
            if (dictionary_set(d, entry.c_str(), val.c_str(), comment_or_null(pending)) != 0) {
                log_error("memory allocation failure\n");
                break;
            }
            pending.clear();
        }
    }
    if (kxfile_error(in)) {
        dictionary_del(d);
        return nullptr;
    }
    if (dictionary_set_tail(d, comment_or_null(pending)) != 0) log_error("memory allocation failure\n");
    return d;
}

dictionary* ini_parse_file(const char* path) {
    if (!path) return nullptr;
    // A "*.dat" configuration is stored transformed and needs a content hook
    // to turn it back into text; this system installs none.
    if (pl_glob_match_list_nocase(path, "*.dat")) return nullptr;
    kxfile_t* in = kxfile_fopen(path, "r");
    if (!in) {
        g_errback("iniparser: cannot open %s\n", path);
        return nullptr;
    }
    dictionary* d = iniparser_load_all(in);
    kxclose(in);
    return d;
}

dictionary* ini_parse_text(const char* text) {
    if (!text) return nullptr;
    kxfile_t* in = kxfile_open_str(text);
    if (!in) {
        g_errback("iniparser: cannot open [str]\n");
        return nullptr;
    }
    dictionary* d = iniparser_load_all(in);
    kxclose(in);
    return d;
}

int iniparser_value_quote(const char* val) {
    if (!val || !*val) return 0;
    if (strchr(val, '\n')) return -1;
    const size_t len = strlen(val);
    const bool quote = is_blank(val[0]) || is_blank(val[len - 1]) || strpbrk(val, ";#") != nullptr ||
                       val[len - 1] == '\\' || val[0] == '"' || val[0] == '\'';
    if (!quote) return 0;
    if (!strchr(val, '"')) return '"';
    if (!strchr(val, '\'')) return '\'';
    return -1;
}

namespace {

bool blank_at_ends(const char* name) {
    const size_t len = strlen(name);
    return len > 0 && (is_blank(name[0]) || is_blank(name[len - 1]));
}

}  // namespace

int iniparser_section_name_ok(const char* name) {
    if (!name) return 0;
    return strpbrk(name, "\n\t]") || blank_at_ends(name) ? 0 : 1;
}

int iniparser_key_name_ok(const char* name) {
    if (!name || !*name) return 0;
    return strpbrk(name, "\n=") || strchr("#;", name[0]) || blank_at_ends(name) ? 0 : 1;
}

long iniparser_entry_line_len(const char* key, const char* val) {
    const int q = iniparser_value_quote(val);
    if (q < 0) return -1;
    const size_t vlen = strlen(val ? val : "");
    if (key && key[0] == '[' && q == 0 && vlen > 0 && val[vlen - 1] == ']') return -1;
    const size_t len = strlen(key ? key : "") + 1 + strlen(val ? val : "") + (q > 0 ? 2 : 0);
    return static_cast<long>(len);
}

char* iniparser_dump_str(const dictionary* d) {
    if (!d) return nullptr;
    std::string out;
    bool has_section = false;
    for (int32_t i = 0; i < d->size && !has_section; ++i) has_section = d->key[i] && !strchr(d->key[i], '\t');

    if (has_section) {
        bool first = true;
        for (int32_t i = 0; i < d->size; ++i) {
            const char* sec = d->key[i];
            if (!sec || strchr(sec, '\t')) continue;
            if (d->comment[i]) {
                out += d->comment[i];
            } else if (!first) {
                out += '\n';
            }
            first = false;
            out += '[';
            out += sec;
            out += "]\n";
            const size_t slen = strlen(sec);
            for (int32_t j = 0; j < d->size; ++j) {
                const char* k = d->key[j];
                if (!k || strncmp(k, sec, slen) != 0 || k[slen] != '\t') continue;
                if (d->comment[j]) out += d->comment[j];
                append_entry(&out, k + slen + 1, "=", d->val[j]);
            }
        }
        out += d->tail ? d->tail : "\n";
    } else {
        for (int32_t i = 0; i < d->size; ++i) {
            if (d->key[i]) append_entry(&out, d->key[i], " = ", d->val[i]);
        }
    }
    if (out.empty()) return nullptr;
    return static_cast<char*>(os_memdup(out.c_str(), out.size() + 1));
}
