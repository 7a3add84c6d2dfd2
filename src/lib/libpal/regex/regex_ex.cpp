// Compiles POSIX extended patterns and uses them either to answer yes or no for a text or to build
// a copy with the matches replaced. A compiled expression lives for one call only, so calls share
// no state here. Replacing walks the text match by match, gathers the result in a string and hands
// the caller a separate allocation.
#define LOG_TAG "pal"
#include "libpal/regex/regex_ex.h"

#include <regex.h>

#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"

namespace {

// Frees a compiled expression on every way out.
struct Regex {
    regex_t re;
    // Set only after regcomp succeeds, since a failed compile leaves nothing for regfree. Copying
    // this struct would free the same expression twice.
    bool ok = false;
    ~Regex() {
        if (ok) regfree(&re);
    }
};

}  // namespace

int regmatch_imp(const char* pattern, const char* text, int ignore_case) {
    if (!pattern || !text) return 0;
    Regex r;
    const int rc = regcomp(&r.re, pattern, REG_EXTENDED | REG_NOSUB | REG_NEWLINE | (ignore_case ? REG_ICASE : 0));
    if (rc != 0) {
        char msg[128];
        regerror(rc, &r.re, msg, sizeof msg);
        log_error("regcomp: %s", msg);
        return 0;
    }
    r.ok = true;
    // Any non-zero result gives 0, a search error as well as no match.
    return regexec(&r.re, text, 0, nullptr, 0) == 0 ? 1 : 0;
}

// The public argument order is text first; regmatch_imp takes the pattern first.
int regmatch(const char* text, const char* pattern) { return regmatch_imp(pattern, text, 0); }

int regmatch_icase(const char* text, const char* pattern) { return regmatch_imp(pattern, text, 1); }

char* cns_reg(const char* text, const char* pattern, const char* replacement) {
    if (!text || !pattern || !replacement) return nullptr;
    if (strcmp(pattern, replacement) == 0) return os_strdup(text);
    Regex r;
    char msg[128];
    int rc = regcomp(&r.re, pattern, REG_EXTENDED);
    if (rc != 0) {
        regerror(rc, &r.re, msg, sizeof msg);
        log_error("%s: regex '%s'\n", msg, pattern);
        return nullptr;
    }
    r.ok = true;
    const size_t len = strlen(text);
    std::string out;
    size_t pos = 0;          // next byte of text to search from
    size_t last_end = SIZE_MAX;  // end of the previous match
    while (pos <= len) {
        regmatch_t m[10];
        // REG_NOTBOL keeps "^" from matching where a later search starts. The offsets in m count
        // from text + pos, hence the additions below.
        rc = regexec(&r.re, text + pos, 10, m, pos > 0 ? REG_NOTBOL : 0);
        if (rc == REG_NOMATCH) break;
        if (rc != 0) {
            regerror(rc, &r.re, msg, sizeof msg);
            log_error("%s: regcomp('%s')\n", msg, text);
            return nullptr;
        }
        const size_t s = pos + static_cast<size_t>(m[0].rm_so);
        const size_t e = pos + static_cast<size_t>(m[0].rm_eo);
        // Replacing "a*" by "x" in "baaac" gives "xbxcx": the empty match at 4, right after "aaa",
        // only passes "c" on.
        if (s == e && s == last_end) {
            // An empty match right after the previous one: pass one byte.
            if (s >= len) break;
            out.append(text + pos, s - pos + 1);
            pos = s + 1;
            continue;
        }
        out.append(text + pos, s - pos);
        out += replacement;
        last_end = e;
        if (s == e) {
            // An empty match: keep the byte after it and go on past it.
            if (e >= len) {
                pos = len + 1;
                break;
            }
            out += text[e];
            // Without this step the next search would find the same empty match again.
            pos = e + 1;
        } else {
            pos = e;
        }
    }
    if (pos <= len) out.append(text + pos);
    return os_strndup(out.c_str(), out.size());
}
