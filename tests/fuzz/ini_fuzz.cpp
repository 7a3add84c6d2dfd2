// INI texts as the configuration store reads them ("kxsd.ini", the proxy
// and client files): every section, key and typed value read back, then the
// text the store would save, which must load again with every value it had.
// The strict read of the files that protect tells only lines that exist,
// and a text it reads without a fault reads the same plainly; reading
// every key whole refuses at least the lines the plain rule refuses. Settings
// written into such a text (as -s create_user_pwd and the login settings
// request write them) read back strictly without a fault, and every other
// entry keeps its value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libconf/conf.h"
#include "libconf/ini/iniparser.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_vector.h"

namespace {

void read_all(conf_t* c) {
    str_vector_t* sections = conf_get_sections(c);
    if (!sections) return;
    for (uint32_t i = 0; i < sections->count; ++i) {
        const char* s = sections->items[i];
        str_vector_t* keys = conf_get_keys(c, s);
        for (uint32_t k = 0; keys && k < keys->count; ++k) {
            int existed = 0;
            conf_get_int(c, s, keys->items[k], 0);
            conf_get_size(c, s, keys->items[k], 0);
            conf_get_boolean_key(c, s, keys->items[k], &existed, 0);
        }
        str_vector_free(keys);
    }
    str_vector_free(sections);
}

// The entries the text form leaves out: no quote fits the value (it holds
// both) and its plain line would read as a section header ("[k=v]") or join
// the next line (a trailing backslash).
bool unwritable(const char* key, const char* val) {
    const size_t n = val ? strlen(val) : 0;
    return n && strchr(val, '"') && strchr(val, '\'') && ((key[0] == '[' && val[n - 1] == ']') || val[n - 1] == '\\');
}

// Every key of a has the same value in b.
void same_values(conf_t* a, conf_t* b) {
    str_vector_t* sections = conf_get_sections(a);
    for (uint32_t i = 0; sections && i < sections->count; ++i) {
        const char* s = sections->items[i];
        if (!conf_has_section(b, s)) abort();
        str_vector_t* keys = conf_get_keys(a, s);
        for (uint32_t k = 0; keys && k < keys->count; ++k) {
            const char* v = conf_get_string(a, s, keys->items[k], nullptr);
            const char* w = conf_get_string(b, s, keys->items[k], nullptr);
            if (unwritable(keys->items[k], v)) continue;
            if ((v == nullptr) != (w == nullptr) || (v && strcmp(v, w) != 0)) abort();
        }
        str_vector_free(keys);
    }
    str_vector_free(sections);
}

struct strict_told {
    int lines;   // lines of the text
    int faults;  // lines refused
};

void note_line(void* arg, int line, const char* section, const char* key, const char* fault) {
    auto* told = static_cast<strict_told*>(arg);
    if (line < 1 || line > told->lines || !section || (fault && !*fault) || (key && !*key)) abort();
    if (fault) ++told->faults;
}

bool same_text(const char* a, const char* b) { return (a == nullptr) == (b == nullptr) && (!a || strcmp(a, b) == 0); }

// A text the strict read takes without a fault gives the plain read's
// entries, values, comments and tail.
void strict_as_plain(const std::string& text) {
    strict_told told{1, 0};
    for (char c : text) told.lines += c == '\n';
    dictionary* strict = ini_parse_text_strict(text.c_str(), note_line, &told);
    dictionary* plain = strict && !told.faults ? ini_parse_text(text.c_str()) : nullptr;
    if (plain) {
        if (strict->n != plain->n || !same_text(strict->tail, plain->tail)) abort();
        for (int32_t i = 0; i < plain->size; ++i) {
            if (!plain->key[i]) continue;
            const int32_t j = dictionary_find(strict, plain->key[i]);
            if (j < 0 || !same_text(strict->val[j], plain->val[i]) || !same_text(strict->comment[j], plain->comment[i]))
                abort();
        }
    } else if (strict && !told.faults) {
        abort();  // the plain read of a text without faults fails
    }
    // Every key read whole (as a rule or a password is): the lines the
    // plain rule refuses are refused too, and maybe more.
    const conf_mark_proc_t whole = [](void*, const char*, const char*, const char*, int) -> conf_mark_rule_t {
        return {1, nullptr};
    };
    strict_told all{told.lines, 0};
    dictionary* every = ini_parse_text_strict(text.c_str(), note_line, &all, whole);
    if ((every == nullptr) != (strict == nullptr) || (every && all.faults < told.faults)) abort();
    dictionary_del(every);
    dictionary_del(plain);
    dictionary_del(strict);
}

// The edit of a text without faults: the edited keys have their new values,
// every other entry its old value and comment, and the result reads without
// a fault.
void edit_keeps_the_rest(const std::string& text) {
    strict_told told{1, 0};
    for (char c : text) told.lines += c == '\n';
    dictionary* before = ini_parse_text_strict(text.c_str(), note_line, &told);
    if (!before || told.faults) {
        dictionary_del(before);
        return;
    }
    const conf_edit_t edits[] = {{"kxsd", "user", "root"}, {"kxsd", "passwd", "a;b #c"}, {"login", "n", ""}};
    char* edited = iniparser_edit_text(text.data(), text.size(), edits, 3);
    if (edited) {
        strict_told again{1, 0};
        for (const char* p = edited; *p; ++p) again.lines += *p == '\n';
        dictionary* after = ini_parse_text_strict(edited, note_line, &again);
        if (!after || again.faults) abort();
        for (const conf_edit_t& e : edits) {
            const std::string key = std::string(e.section) + '\t' + e.key;
            if (!same_text(dictionary_get(after, key.c_str(), nullptr), e.value)) abort();
        }
        for (int32_t i = 0; i < before->size; ++i) {
            const char* k = before->key[i];
            if (!k || !strcmp(k, "kxsd\tuser") || !strcmp(k, "kxsd\tpasswd") || !strcmp(k, "login\tn")) continue;
            const int32_t j = dictionary_find(after, k);
            if (j < 0 || !same_text(after->val[j], before->val[i]) || !same_text(after->comment[j], before->comment[i]))
                abort();
        }
        dictionary_del(after);
        os_free(edited);
    }
    dictionary_del(before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_small_streams();
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    conf_t* c = conf_load_str(text.c_str(), 0);
    if (!c) return 0;
    read_all(c);
    strict_as_plain(text);
    edit_keeps_the_rest(text);
    conf_get_string_path(c, "kxsd:user_conf", "");
    conf_get_int_path(c, "log:file_size", 0);
    if (char* saved = conf_dump_str(c)) {
        conf_t* again = conf_load_str(saved, 0);
        if (!again) abort();
        same_values(c, again);
        conf_free(again);
        os_free(saved);
    }
    conf_free(c);
    return 0;
}
