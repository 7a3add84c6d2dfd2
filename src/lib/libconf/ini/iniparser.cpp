#define LOG_TAG "conf"

#include "libconf/ini/iniparser.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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
    conf_mark_proc_t mark;  // the rule of each key for ";" and "#", NULL: {0, NULL}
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
    if (is_blank(inner.front()) || is_blank(inner.back()))
        return "is a section header with a blank inside its brackets, which other readers (Python's RawConfigParser) "
               "keep in the name: write [" + name + "]";
    return "";
}

// The fault of a key line's value in a strict read, "" for none. Other INI
// readers end an unquoted value at a ";" or "#" and drop what follows a
// closing quote: such a value must be written so that every reader takes
// it whole. A ";" or "#" after a blank begins a comment, unless the key's
// value is read whole (rule.whole): some readers (Python's RawConfigParser)
// read on there, and a rule or a password cut at a comment without a word
// confines less than written, so the comment goes on its own line. What
// the refusal advises follows the rule: its own advice (rule.advice), or
// quotes to keep a mark unless the key's value never holds one
// (rule.never says why). Quotes are this file's own: Python's RawConfigParser
// keeps them in the value, and single ones git config keeps too. So a
// value in single quotes is refused, and one in double quotes where they
// keep nothing (rule.never).
std::string value_fault(const std::string& line, const conf_mark_rule_t& rule) {
    const size_t v = line.find_first_not_of(" \t", line.find('=') + 1);
    if (v == std::string::npos) return "";
    const char q = line[v];
    if (q == '"' || q == '\'') {
        const size_t close = line.find(q, v + 1);
        if (close == std::string::npos)
            return std::string("opens a quote (") + q + ") that it does not close, and a reader drops it: close the "
                   "quote";
        const size_t rest = line.find_first_not_of(" \t", close + 1);
        if (rest != std::string::npos && (rest == close + 1 || (line[rest] != ';' && line[rest] != '#')))
            return "has text after its closing quote, which a reader drops: quote the whole value, or write a blank "
                   "before a comment";
        if (q == '\'')
            return "is written in single quotes, which other readers (git config, Python's RawConfigParser) keep as "
                   "part of the value: write it in double quotes (\"...\"), or without quotes where it needs none";
        if (rule.never)
            return std::string("is written in quotes, which Python's RawConfigParser keeps as part of the value; "
                               "quotes serve to keep a \";\" or \"#\", and ") +
                   rule.never + ": write it without quotes";
        return "";
    }
    const size_t mark = line.find_first_of(";#", v);
    if (mark == std::string::npos) return "";
    const std::string c = std::string("\"") + line[mark] + "\"";
    const std::string own_line = "put the comment on a line of its own";
    const bool after_blank = is_blank(line[mark - 1]);
    if (after_blank && !rule.whole) return "";
    if (after_blank && mark == v)
        return "holds only a comment after \"=\", which other readers take as the value: " + own_line;
    const std::string where = after_blank ? "holds " + c + " after a blank in its value, where a reader ends the value "
                                                "(a comment) and others read on"
                                          : "holds " + c + " in its value, where a reader ends the value";
    if (rule.advice) return where + ": " + rule.advice;
    if (rule.never) return where + ", and " + rule.never + ": " + (rule.whole ? own_line : "write a blank before a comment");
    return where + ": quote the value (\"...\") to keep " + (after_blank ? "the " + c : std::string("it")) + ", or " +
           (rule.whole ? own_line : "write a blank before a comment");
}

// The value as the key line writes it (what the caller's rule is asked
// with): between its quotes when they close (*quote the quote), else all
// after "=" (blanks at either end dropped; a comment, an unclosed quote
// included).
std::string value_as_written(const std::string& line, int* quote) {
    *quote = 0;
    const size_t v = line.find_first_not_of(" \t", line.find('=') + 1);
    if (v == std::string::npos) return "";
    const char q = line[v];
    const size_t close = q == '"' || q == '\'' ? line.find(q, v + 1) : std::string::npos;
    if (close == std::string::npos) return line.substr(v);
    *quote = q;
    return line.substr(v + 1, close - v - 1);
}

// The rule of a key of section for the ";" and "#" of its value (the
// key line line).
conf_mark_rule_t mark_rule(const strict_read* strict, const std::string& section, const std::string& key,
                           const std::string& line) {
    if (!strict->mark) return {0, nullptr};
    int quote = 0;
    const std::string value = value_as_written(line, &quote);
    return strict->mark(strict->arg, section.c_str(), key.c_str(), value.c_str(), quote);
}

// The control characters of a line (n bytes, without its line end) and
// the characters that other readers take as a line break: the fault of the
// first, "" for none. A lone CR ends a line for editors and Python's
// configparser (only CR LF ends one here); the others (C0 but TAB, DEL, C1
// in UTF-8, NUL) are read one way here and another by the next tool, or
// shown as a break (U+0085, U+2028, U+2029).
std::string char_fault(const unsigned char* s, size_t n) {
    char code[16];
    for (size_t i = 0; i < n; ++i) {
        const unsigned c = s[i];
        if (c == '\t') continue;
        if (c == '\r')
            return "holds a carriage return (CR) inside its line, where other readers (editors, Python's "
                   "RawConfigParser) begin a new line: remove it, or end the line there with a line feed";
        if (c < 0x20 || c == 0x7F) {
            snprintf(code, sizeof code, "0x%02X", c);
            return std::string("holds the control character ") + code + ", which other readers take otherwise: "
                   "remove it";
        }
        const unsigned next = i + 1 < n ? s[i + 1] : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            snprintf(code, sizeof code, "U+%04X", next);
            return std::string("holds the control character ") + code + ", which other readers take otherwise (some "
                   "editors as a line break): remove it";
        }
        if (c == 0xE2 && next == 0x80 && i + 2 < n && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9))
            return std::string("holds the ") + (s[i + 2] == 0xA8 ? "line" : "paragraph") + " separator " +
                   (s[i + 2] == 0xA8 ? "U+2028" : "U+2029") + ", which editors show as a line break: remove it";
    }
    return "";
}

// The length of the Unicode blank (one that Python's str.strip drops and
// this reader's trim keeps: U+00A0, U+1680, U+2000 to U+200A, U+202F,
// U+205F, U+3000) in UTF-8 at the start of s (at_end: at its end), 0 for
// none.
size_t unicode_blank(const std::string& s, bool at_end) {
    static constexpr const char* kBlanks[] = {"\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                              "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                              "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                              "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const char* b : kBlanks) {
        const size_t n = strlen(b);
        if (s.size() >= n && s.compare(at_end ? s.size() - n : 0, n, b) == 0) return n;
    }
    return 0;
}

// The fault of a key or an unquoted value that begins or ends in a
// Unicode blank, "" for none.
std::string unicode_blank_fault(const std::string& key, const std::string& value, int quote) {
    const bool in_key = unicode_blank(key, false) || unicode_blank(key, true);
    if (!in_key && (quote || (!unicode_blank(value, false) && !unicode_blank(value, true)))) return "";
    return std::string("has a Unicode blank (such as U+00A0) at an end of its ") + (in_key ? "key" : "value") +
           ", which Python's RawConfigParser drops and this reader keeps: remove it";
}

// Where Python's RawConfigParser reads a line as more of the value before
// it: a line that is no comment or blank, in a section, after a key line,
// and indented more than the last line that was no such continuation (the
// first key of a section sets the level; blank and comment lines set none;
// blanks and TABs count one each). So a file indented throughout reads as
// one without indentation, and so does an indented section header after a
// header or a key line indented as deep.
struct indent_levels {
    bool in_section = false;
    size_t level = 0;     // of the last line read as no continuation
    int level_line = 0;
    std::string key;      // of the last key line since the header ("": none)
    int key_line = 0;

    // The fault of line (copy: trimmed) as a continuation, "" for none;
    // what the line sets otherwise is kept for the lines after it.
    std::string read(const char* line, const std::string& copy, int number) {
        if (copy.empty() || copy[0] == '#' || copy[0] == ';') return "";
        size_t indent = 0;
        while (line[indent] && is_blank(line[indent])) ++indent;
        if (in_section && !key.empty() && indent > level) {
            const std::string at = std::to_string(level_line);
            if (level_line == key_line)
                return "is indented more than the key line before it (" + key + ", line " + at +
                       "), where Python's RawConfigParser reads it as more of that key's value: indent it no more "
                       "than that line";
            return "is indented more than line " + at + " before it, where Python's RawConfigParser reads it as "
                   "more of the value of " + key + " (line " + std::to_string(key_line) + "): indent it no more "
                   "than line " + at;
        }
        level = indent;
        level_line = number;
        if (copy[0] == '[' && copy.find(']', 2) != std::string::npos) {
            in_section = true;
            key.clear();
        } else if (const size_t at = copy.find_first_of("=:"); in_section && at != std::string::npos) {
            key = trimmed(copy.substr(0, at).c_str());
            key_line = number;
        }
        return "";
    }
};

// What a line too long to read names, as far as it was read (copy,
// trimmed): a section header's name, or the key before "=" (for a comment
// or a line whose "=" was not reached, "").
std::string long_line_key(const std::string& copy) {
    if (copy[0] == '#' || copy[0] == ';') return "";
    if (copy[0] == '[') return trimmed(copy.substr(1, copy.find(']') == std::string::npos ? std::string::npos
                                                                                         : copy.find(']') - 1).c_str());
    const size_t eq = copy.find('=');
    return eq == std::string::npos ? "" : trimmed(copy.substr(0, eq).c_str());
}

// Reads the rest of a line to its line feed (or the end): the characters
// it held; *cr tells whether the last was a CR (the line ends in CR LF), and
// is left as it is when the rest held none.
size_t rest_of_line(kxfile_t* in, bool* cr) {
    size_t n = 0;
    for (int c; (c = kxfile_getc(in)) >= 0 && c != '\n'; ++n) *cr = c == '\r';
    return n;
}

}  // namespace

// A read that ran out of memory: nothing of it is kept (a part of the file
// would pass for the whole), and errno tells why (ENOMEM).
static dictionary* out_of_memory(dictionary* d) {
    log_error("memory allocation failure\n");
    dictionary_del(d);
    errno = ENOMEM;
    return nullptr;
}

// The line reader of both modes. A strict read (strict set) joins no lines
// and tells strict->proc of every entry and of every line it refuses.
static dictionary* load_lines(kxfile_t* in, strict_read* strict) {
    if (!in) return nullptr;
    // Freed when a std::bad_alloc of the texts below passes through.
    std::unique_ptr<dictionary, void (*)(dictionary*)> held(dictionary_new(0), dictionary_del);
    dictionary* const d = held.get();
    if (!d) return out_of_memory(nullptr);
    auto short_of_memory = [&held] { return out_of_memory(held.release()); };
    char line[kLineBuf];
    int last = 0;
    int number = 0;
    std::string pending;
    std::string section;
    indent_levels indent;
    bool cr_dropped = false;  // a strict read: the line's last CR, dropped by the stream
    line[0] = '\0';
    for (;;) {
        // A strict read finds a NUL inside a line: the buffer is filled with
        // non-zero bytes first, so the last NUL in it ends what was read.
        if (strict) memset(line + last, 0xFF, static_cast<size_t>(kLineBuf - last));
        if (!kxfile_gets(line + last, kLineBuf - last, in)) break;
        ++number;
        std::string fault;
        if (strict) {
            size_t read = static_cast<size_t>(static_cast<const char*>(memrchr(line, '\0', kLineBuf)) - line);
            // A final CR LF made LF (or a final CR dropped) left the first
            // terminator one byte before the last.
            const bool ended = read > 0 && line[read - 1] == '\0';
            if (ended) --read;
            cr_dropped = ended && (read == 0 || line[read - 1] != '\n');
            if (number == 1 && read >= 3 && memcmp(line, "\xEF\xBB\xBF", 3) == 0) {
                // The byte order mark, which the plain read's stream skips.
                memmove(line, line + 3, read - 2);
                read -= 3;
                // The mark alone, with no line end after it: no line, as the
                // plain read finds none (a mark and a CR are a blank line).
                if (read == 0 && !ended) continue;
            }
            size_t n = read;
            if (n > 0 && line[n - 1] == '\n') --n;
            if (n > 0 && line[n - 1] == '\r') --n;
            fault = char_fault(reinterpret_cast<const unsigned char*>(line), n);
            // The line is read whole all the same (its fault ends the read).
            std::replace(line, line + read, '\0', '\x01');
        }
        int len = static_cast<int>(strlen(line)) - 1;
        // A last line of one character without its line feed is taken as a
        // blank line; the strict read refuses it unless it would be one
        // anyway (a blank or a comment mark).
        if (len < 0 || (len == 0 && fault.empty() && (!strict || is_blank(line[0]) || line[0] == '#' || line[0] == ';'))) {
            pending += '\n';
            continue;
        }
        if (line[len] != '\n' && !kxfile_eof(in)) {
            if (!strict) {
                errno = EINVAL;  // line too long
                return nullptr;
            }
            // Told with what it names as far as it was read, then passed
            // over to its end. A header's lines follow under the part of its
            // name that was read, which carries the fault.
            const std::string copy = trimmed(line);
            const std::string key = long_line_key(copy);
            if (copy[0] == '[') {
                section = key;
                if (dictionary_set(d, section.c_str(), nullptr, nullptr) != 0) return short_of_memory();
            }
            bool cr = cr_dropped;
            const size_t chars = strlen(line) + (cr_dropped ? 1 : 0) + rest_of_line(in, &cr);
            fault = "is " + std::to_string(chars) + " characters long" +
                    (cr ? " (its CR before the line feed counted)" : "") +
                    ", where a line of this file holds at most " + std::to_string(INI_LINE_MAX) + ": shorten it";
            strict->proc(strict->arg, number, section.c_str(), key.empty() || copy[0] == '[' ? nullptr : key.c_str(),
                         fault.c_str());
            pending.clear();
            continue;
        }
        while (len >= 0 && is_blank(line[len])) line[len--] = '\0';
        if (len >= 0 && line[len] == '\\') {
            if (!strict) {
                last = len;  // continuation: the next line overwrites the backslash
                continue;
            }
            if (fault.empty()) fault = "ends in \"\\\" (a line of this file is never joined to the next)";
        }
        last = 0;

        const std::string copy = trimmed(line);
        // A line that Python's RawConfigParser reads as more of the value
        // before it: its fault, "" for none.
        const std::string indented = strict ? indent.read(line, copy, number) : std::string();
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
            if (strict && fault.empty()) fault = !indented.empty() ? indented : header_fault(copy, header);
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
            if (dictionary_set(d, section.c_str(), nullptr, comment_or_null(pending)) != 0) return short_of_memory();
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
                if (fault.empty()) fault = indented;
                if (fault.empty())
                    fault = copy[0] == '=' ? "has nothing before its \"=\"" : "holds no \"=\" (a setting is key=value)";
                strict->proc(strict->arg, number, section.c_str(), key.empty() ? nullptr : key.c_str(), fault.c_str());
            }
            continue;
        } else {
            const std::string entry = section + '\t' + key;
            if (strict && fault.empty()) fault = indented;
            if (strict && fault.empty() && key.find(':') != std::string::npos)
                fault = "holds \":\" in its key, where Python's RawConfigParser ends the key (\":\" parts a key from "
                        "its value as \"=\" does): write the key without it";
            if (strict && fault.empty()) {
                int quote = 0;
                value_as_written(copy, &quote);
                fault = unicode_blank_fault(key, val, quote);
            }
            if (strict && fault.empty()) fault = value_fault(copy, mark_rule(strict, section, key, copy));
            if (strict && fault.empty()) {
                if (const auto seen = strict->first.find(entry); seen != strict->first.end())
                    fault = "is written a second time, first at line " + std::to_string(seen->second) +
                            ": one line per key";
            }
            if (dictionary_set(d, entry.c_str(), val.c_str(), comment_or_null(pending)) != 0) return short_of_memory();
            pending.clear();
            if (strict) strict->first.emplace(entry, number);
            told_key = key.c_str();
        }
        // A comment or an entry: told when it is refused, and an entry also
        // when it is not.
        if (strict && (told_key || !fault.empty()))
            strict->proc(strict->arg, number, section.c_str(), told_key, fault.empty() ? nullptr : fault.c_str());
    }
    if (kxfile_error(in)) return nullptr;
    if (dictionary_set_tail(d, comment_or_null(pending)) != 0) return short_of_memory();
    return held.release();
}

dictionary* iniparser_load_all(kxfile_t* in) { return load_lines(in, nullptr); }

dictionary* iniparser_load_strict(kxfile_t* in, ini_line_proc_t proc, void* arg, conf_mark_proc_t mark) {
    if (!proc) return nullptr;
    strict_read strict{proc, arg, mark, {}};
    return load_lines(in, &strict);
}

namespace {

// Opens the file or text for a read in either mode. A strict read reads
// the bytes as they stand (binary: the text mode's reads may drop a CR that
// it must see), and takes the byte order mark off itself.
kxfile_t* open_file(const char* path, bool strict) {
    // A "*.dat" configuration is stored transformed and needs a content hook
    // to turn it back into text; this system installs none.
    if (pl_glob_match_list_nocase(path, "*.dat")) return nullptr;
    kxfile_t* in = kxfile_fopen(path, strict ? "rb" : "r");
    if (!in) g_errback("iniparser: cannot open %s\n", path);
    return in;
}

kxfile_t* open_text(const char* text, bool strict) {
    kxfile_t* in = strict ? kxfile_open_type(KXFILE_TYPE_STR, text, "rb") : kxfile_open_str(text);
    if (!in) g_errback("iniparser: cannot open [str]\n");
    return in;
}

// The stream is closed on every way out, a thrown std::bad_alloc included.
dictionary* read_and_close(kxfile_t* in, ini_line_proc_t proc, void* arg, conf_mark_proc_t mark) {
    if (!in) return nullptr;
    const std::unique_ptr<kxfile_t, int (*)(kxfile_t*)> held(in, kxclose);
    return proc ? iniparser_load_strict(in, proc, arg, mark) : iniparser_load_all(in);
}

}  // namespace

dictionary* ini_parse_file(const char* path) {
    return path ? read_and_close(open_file(path, false), nullptr, nullptr, nullptr) : nullptr;
}

dictionary* ini_parse_text(const char* text) {
    return text ? read_and_close(open_text(text, false), nullptr, nullptr, nullptr) : nullptr;
}

dictionary* ini_parse_file_strict(const char* path, ini_line_proc_t proc, void* arg, conf_mark_proc_t mark) {
    return path && proc ? read_and_close(open_file(path, true), proc, arg, mark) : nullptr;
}

dictionary* ini_parse_text_strict(const char* text, ini_line_proc_t proc, void* arg, conf_mark_proc_t mark) {
    return text && proc ? read_and_close(open_text(text, true), proc, arg, mark) : nullptr;
}

int iniparser_chars_ok(const char* text) {
    return text && char_fault(reinterpret_cast<const unsigned char*>(text), strlen(text)).empty() ? 1 : 0;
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

namespace {

// Where a text's sections and keys stand, as its strict read tells them.
struct text_places {
    std::map<std::string, int> line;  // "section" or "section<TAB>key": its line
    std::map<std::string, int> last;  // section: the last line of its header and keys
    bool fault = false;

    static void note(void* arg, int number, const char* section, const char* key, const char* fault) {
        auto* self = static_cast<text_places*>(arg);
        if (fault) {
            self->fault = true;
            return;
        }
        self->line[key ? std::string(section) + '\t' + key : std::string(section)] = number;
        int& last = self->last[section];
        last = std::max(last, number);
    }
};

struct text_line {
    std::string body;  // without its line end
    std::string end;   // "\n", "\r\n" or "" (the last line without one)
    std::vector<std::string> added;  // new lines that follow it
    bool dropped = false;            // a comment line an edit takes out
};

bool is_comment_line(const std::string& body) {
    const size_t at = body.find_first_not_of(" \t");
    return at != std::string::npos && (body[at] == ';' || body[at] == '#');
}

// An edit that takes out comment lines: no section, no key, the lines.
bool drops_comment(const conf_edit_t& e) { return !e.section && !e.key && e.value; }

// Marks the first run of lines whose bodies are the lines of block (each a
// comment line), when the text holds one; false for a block that is not
// whole comment lines.
bool drop_block(std::vector<text_line>* raw, const char* block) {
    std::vector<std::string> want;
    for (const char* p = block; *p;) {
        const size_t n = strcspn(p, "\n");
        want.emplace_back(p, n);
        p += n + (p[n] ? 1 : 0);
    }
    if (want.empty()) return false;
    for (const std::string& w : want)
        if (!is_comment_line(w)) return false;
    for (size_t i = 0; i + want.size() <= raw->size(); ++i) {
        size_t j = 0;
        while (j < want.size() && !(*raw)[i + j].dropped && (*raw)[i + j].body == want[j]) ++j;
        if (j < want.size()) continue;
        for (j = 0; j < want.size(); ++j) (*raw)[i + j].dropped = true;
        break;
    }
    return true;
}

std::vector<text_line> split_lines(const std::string& text) {
    std::vector<text_line> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t lf = text.find('\n', at);
        text_line l;
        l.body = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        if (lf != std::string::npos) {
            l.end = "\n";
            if (!l.body.empty() && l.body.back() == '\r') {
                l.body.pop_back();
                l.end = "\r\n";
            }
        }
        lines.push_back(std::move(l));
        at = lf == std::string::npos ? text.size() : lf + 1;
    }
    return lines;
}

// The value as a line writes it (quoted when it must be), or false.
bool written_value(const char* key, const char* value, std::string* out) {
    const long len = iniparser_entry_line_len(key, value);
    const int q = iniparser_value_quote(value);
    // What the strict read refuses: single quotes, a CR or another control
    // character.
    if (len < 0 || q < 0 || q == '\'' || !iniparser_chars_ok(value) || static_cast<size_t>(len) > INI_LINE_MAX)
        return false;
    *out = q ? std::string(1, static_cast<char>(q)) + value + static_cast<char>(q) : std::string(value);
    return true;
}

// The key line with value in place of its old one: what stands before the
// value and after it (blanks, a comment) stays.
std::string with_value(const std::string& body, const std::string& value) {
    const size_t eq = body.find('=');
    size_t v = body.find_first_not_of(" \t", eq + 1);
    if (v == std::string::npos) v = body.size();
    size_t end = v;
    const char q = v < body.size() ? body[v] : '\0';
    const size_t close = q == '"' || q == '\'' ? body.find(q, v + 1) : std::string::npos;
    if (close != std::string::npos) {
        end = close + 1;
    } else {
        size_t comment = body.size();
        for (size_t p = v; p < body.size() && comment == body.size(); ++p)
            if ((body[p] == ';' || body[p] == '#') && p > 0 && is_blank(body[p - 1])) comment = p;
        end = comment;
        while (end > v && is_blank(body[end - 1])) --end;
    }
    // An empty value is written right after "=", before the blanks that
    // part it from a comment.
    if (end == v) v = end = eq + 1;
    const std::string rest = body.substr(end);
    const bool needs_blank = !rest.empty() && (rest[0] == ';' || rest[0] == '#');
    return body.substr(0, v) + value + (needs_blank ? " " : "") + rest;
}

}  // namespace

char* iniparser_edit_text(const char* text, size_t len, const conf_edit_t* edits, size_t count) {
    if (!text || (!edits && count) || memchr(text, '\0', len)) {
        errno = EINVAL;
        return nullptr;
    }
    const std::string whole(text, len);
    text_places places;
    dictionary* d = ini_parse_text_strict(whole.c_str(), text_places::note, &places);
    dictionary_del(d);
    if (!d || places.fault) {
        errno = EINVAL;
        return nullptr;
    }
    // The edits in order, a later one of a key in place of an earlier.
    std::vector<std::pair<std::string, std::string>> order;  // section, key
    std::map<std::pair<std::string, std::string>, std::string> values;  // as written, quoted when it must be
    for (size_t i = 0; i < count; ++i) {
        const conf_edit_t& e = edits[i];
        if (drops_comment(e)) continue;
        std::string value;
        if (!e.section || !*e.section || !iniparser_section_name_ok(e.section) || !iniparser_key_name_ok(e.key) ||
            !written_value(e.key, e.value ? e.value : "", &value) || strlen(e.section) + 2 > INI_LINE_MAX) {
            errno = EINVAL;
            return nullptr;
        }
        const auto at = std::make_pair(std::string(e.section), std::string(e.key));
        if (!values.count(at)) order.push_back(at);
        values[at] = value;
    }
    const bool bom = whole.compare(0, 3, "\xEF\xBB\xBF") == 0;
    std::vector<text_line> raw = split_lines(bom ? whole.substr(3) : whole);
    const std::string eol = !raw.empty() && !raw[0].end.empty() ? raw[0].end : "\n";
    for (size_t i = 0; i < count; ++i) {
        if (drops_comment(edits[i]) && !drop_block(&raw, edits[i].value)) {
            errno = EINVAL;
            return nullptr;
        }
    }
    // Sections the text lacks, in the order of the edits, with their keys.
    std::vector<std::pair<std::string, std::vector<std::string>>> fresh;
    for (const auto& at : order) {
        const std::string entry = at.second + "=" + values[at];
        const auto line = places.line.find(at.first + '\t' + at.second);
        if (line != places.line.end()) {
            text_line& l = raw[static_cast<size_t>(line->second - 1)];
            l.body = with_value(l.body, values[at]);
        } else if (places.line.count(at.first)) {
            raw[static_cast<size_t>(places.last[at.first] - 1)].added.push_back(entry);
        } else {
            auto it = std::find_if(fresh.begin(), fresh.end(), [&](const auto& f) { return f.first == at.first; });
            if (it == fresh.end()) it = fresh.insert(fresh.end(), {at.first, {}});
            it->second.push_back(entry);
        }
    }
    std::string out = bom ? "\xEF\xBB\xBF" : "";
    for (size_t i = 0; i < raw.size(); ++i) {
        const text_line& l = raw[i];
        if (l.dropped) continue;
        out += l.body;
        out += l.end.empty() && (!l.added.empty() || !fresh.empty()) ? eol : l.end;
        // Indented as the key line before it, so that it continues no value
        // and the next line no value of its own; after a header (a section
        // without keys), as deep as the next line too.
        std::string lead = l.body.substr(0, l.body.find_first_not_of(" \t"));
        for (size_t j = i + 1; !l.added.empty() && l.body[lead.size()] == '[' && j < raw.size(); ++j) {
            const size_t at = raw[j].body.find_first_not_of(" \t");
            if (at == std::string::npos || raw[j].body[at] == '#' || raw[j].body[at] == ';') continue;
            if (at > lead.size()) lead = raw[j].body.substr(0, at);
            break;
        }
        for (const std::string& a : l.added) out += lead + a + eol;
    }
    for (const auto& [section, entries] : fresh) {
        out += "[" + section + "]" + eol;
        for (const std::string& e : entries) out += e + eol;
    }
    // What was written reads back as meant, every line as written.
    text_places again;
    dictionary* back = ini_parse_text_strict(out.c_str(), text_places::note, &again);
    bool same = back && !again.fault;
    for (size_t i = 0; same && i < count; ++i) {
        if (drops_comment(edits[i])) continue;
        const std::string entry = std::string(edits[i].section) + '\t' + edits[i].key;
        const char* want = edits[i].value ? edits[i].value : "";
        for (size_t j = i + 1; j < count; ++j)  // a later edit of the key wins
            if (!drops_comment(edits[j]) && strcmp(edits[j].section, edits[i].section) == 0 &&
                strcmp(edits[j].key, edits[i].key) == 0)
                want = edits[j].value ? edits[j].value : "";
        const char* got = dictionary_get(back, entry.c_str(), nullptr);
        same = got && strcmp(got, want) == 0;
    }
    const bool read_back = back != nullptr;
    dictionary_del(back);
    if (!same) {
        errno = read_back ? EINVAL : ENOMEM;
        return nullptr;
    }
    char* result = static_cast<char*>(os_memdup(out.c_str(), out.size() + 1));
    if (!result) errno = ENOMEM;
    return result;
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
