#define LOG_TAG "conf"

#include "libconf/ini/iniparser.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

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

namespace {

// A strict read: what it tells its caller of each line, and where each
// section and key stood first.
struct strict_read {
    ini_line_proc_t proc;
    void* arg;
    std::unordered_map<std::string, int> first;  // entry key -> line
};

// The name a line without "=" seems to set, for the report: its first word
// (never the rest, which may be a password).
std::string first_word(const std::string& line) { return line.substr(0, line.find_first_of(" \t:")); }

// The fault of a section header line in a strict read, "" for none. The
// header is taken all the same (name as the plain read takes it), so that
// the lines after it are told under their own section.
std::string header_fault(const std::string& copy, const std::string& name) {
    const std::string inner = copy.substr(1, copy.size() - 2);
    if (copy.back() != ']') return "is a section header followed by other text";
    if (inner.find(']') != std::string::npos) return "is a section header holding \"]\"";
    if (name.empty()) return "is a section header without a name";
    if (name.find('\t') != std::string::npos) return "is a section header holding a TAB";
    return "";
}

}  // namespace

// The line reader of both modes. A strict read (strict set) joins no lines
// and tells strict->proc of every entry and of every line it refuses.
static dictionary* load_lines(kxfile_t* in, strict_read* strict) {
    if (!in) return nullptr;
    dictionary* d = dictionary_new(0);
    if (!d) {
        log_error("memory allocation failure\n");
        return nullptr;
    }
    char line[kLineBuf];
    int last = 0;
    int number = 0;
    std::string pending;
    std::string section;
    line[0] = '\0';
    while (kxfile_gets(line + last, kLineBuf - last, in)) {
        ++number;
        int len = static_cast<int>(strlen(line)) - 1;
        // A last line of one character without its line feed is taken as a
        // blank line; the strict read refuses it unless it would be one
        // anyway (a blank or a comment mark).
        if (len < 0 || (len == 0 && (!strict || is_blank(line[0]) || line[0] == '#' || line[0] == ';'))) {
            pending += '\n';
            continue;
        }
        if (line[len] != '\n' && !kxfile_eof(in)) {
            dictionary_del(d);  // line too long
            return nullptr;
        }
        while (len >= 0 && is_blank(line[len])) line[len--] = '\0';
        std::string fault;
        if (len >= 0 && line[len] == '\\') {
            if (!strict) {
                last = len;  // continuation: the next line overwrites the backslash
                continue;
            }
            fault = "ends in \"\\\" (a line of this file is never joined to the next)";
        }
        last = 0;

        const std::string copy = trimmed(line);
        const char* told_key = nullptr;  // the key the line names, for the strict report
        std::string key, val;
        if (copy.empty()) {
            pending += '\n';
        } else if (copy[0] == '#' || copy[0] == ';') {
            pending += line;
            pending += '\n';
        } else if (copy[0] == '[' && (copy.back() == ']' || strict)) {
            char name[kLineBuf];
            if (sscanf(copy.c_str(), "[%1023[^]]", name) != 1) name[0] = '\0';
            // An entry key holds one TAB, between section and key: a section
            // name with a TAB would read as a key of another section. Such a
            // header is dropped like a line that matches nothing.
            const std::string header = trimmed(name);
            if (strict && fault.empty()) fault = header_fault(copy, header);
            if (header.find('\t') != std::string::npos) {
                if (strict) strict->proc(strict->arg, number, section.c_str(), nullptr, fault.c_str());
                continue;
            }
            section = header;
            if (strict && fault.empty()) {
                if (const auto seen = strict->first.find(section); seen != strict->first.end())
                    fault = "is a section written a second time, first at line " + std::to_string(seen->second) +
                            ": one section per name";
            }
            if (dictionary_set(d, section.c_str(), nullptr, comment_or_null(pending)) != 0) {
                log_error("memory allocation failure\n");
                break;
            }
            pending.clear();
            if (strict) {
                strict->first.emplace(section, number);
                strict->proc(strict->arg, number, section.c_str(), nullptr, fault.empty() ? nullptr : fault.c_str());
            }
            continue;
        } else if (!parse_key_line(copy.c_str(), &key, &val)) {
            // Kept nowhere.
            if (strict) {
                key = copy[0] == '=' ? std::string() : first_word(copy);
                if (fault.empty())
                    fault = copy[0] == '=' ? "has nothing before its \"=\"" : "holds no \"=\" (a setting is key=value)";
                strict->proc(strict->arg, number, section.c_str(), key.empty() ? nullptr : key.c_str(), fault.c_str());
            }
            continue;
        } else {
            const std::string entry = section + '\t' + key;
            if (strict && fault.empty()) {
                if (const auto seen = strict->first.find(entry); seen != strict->first.end())
                    fault = "is written a second time, first at line " + std::to_string(seen->second) +
                            ": one line per key";
            }
            if (dictionary_set(d, entry.c_str(), val.c_str(), comment_or_null(pending)) != 0) {
                log_error("memory allocation failure\n");
                break;
            }
            pending.clear();
            if (strict) strict->first.emplace(entry, number);
            told_key = key.c_str();
        }
        // A comment or an entry: told when it is refused, and an entry also
        // when it is not.
        if (strict && (told_key || !fault.empty()))
            strict->proc(strict->arg, number, section.c_str(), told_key, fault.empty() ? nullptr : fault.c_str());
    }
    if (kxfile_error(in)) {
        dictionary_del(d);
        return nullptr;
    }
    if (dictionary_set_tail(d, comment_or_null(pending)) != 0) log_error("memory allocation failure\n");
    return d;
}

dictionary* iniparser_load_all(kxfile_t* in) { return load_lines(in, nullptr); }

dictionary* iniparser_load_strict(kxfile_t* in, ini_line_proc_t proc, void* arg) {
    if (!proc) return nullptr;
    strict_read strict{proc, arg, {}};
    return load_lines(in, &strict);
}

namespace {

// Opens the file or text and reads it in either mode (proc NULL: plain).
kxfile_t* open_file(const char* path) {
    // A "*.dat" configuration is stored transformed and needs a content hook
    // to turn it back into text; this system installs none.
    if (pl_glob_match_list_nocase(path, "*.dat")) return nullptr;
    kxfile_t* in = kxfile_fopen(path, "r");
    if (!in) g_errback("iniparser: cannot open %s\n", path);
    return in;
}

kxfile_t* open_text(const char* text) {
    kxfile_t* in = kxfile_open_str(text);
    if (!in) g_errback("iniparser: cannot open [str]\n");
    return in;
}

dictionary* read_and_close(kxfile_t* in, ini_line_proc_t proc, void* arg) {
    if (!in) return nullptr;
    dictionary* d = proc ? iniparser_load_strict(in, proc, arg) : iniparser_load_all(in);
    kxclose(in);
    return d;
}

}  // namespace

dictionary* ini_parse_file(const char* path) { return path ? read_and_close(open_file(path), nullptr, nullptr) : nullptr; }

dictionary* ini_parse_text(const char* text) { return text ? read_and_close(open_text(text), nullptr, nullptr) : nullptr; }

dictionary* ini_parse_file_strict(const char* path, ini_line_proc_t proc, void* arg) {
    return path && proc ? read_and_close(open_file(path), proc, arg) : nullptr;
}

dictionary* ini_parse_text_strict(const char* text, ini_line_proc_t proc, void* arg) {
    return text && proc ? read_and_close(open_text(text), proc, arg) : nullptr;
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
