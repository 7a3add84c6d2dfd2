// Converts between one line of separated fields and typed C variables, driven by a type list split
// on "|". Reading splits the line and the list, pairs them by position, looks each type word up in
// a table and has the field stored through the caller's pointer. Writing walks the list with the
// same table, formats each argument into a work area with a separator after it, and copies out all
// but the last separator. Arguments must match the type words in order and in exact type.
#define LOG_TAG "pal"
#include "libpal/value/tsv.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/str_num.h"

namespace {

enum class field_t { u64, x64, u32, x32, i32, str, estr };

struct type_word_t {
    const char* word;
    field_t type;
};

// A new word needs more than a row here: convert returns -1 for a type without a case, check_len
// accepts any size for it, and the writer would fetch its argument as a char*.
constexpr type_word_t kTypes[] = {
    {"u64", field_t::u64}, {"x64", field_t::x64}, {"u32", field_t::u32}, {"x32", field_t::x32},
    {"int", field_t::i32}, {"str", field_t::str}, {"estr", field_t::estr},
};

// The match is exact and case-sensitive, so "U32" or " u32" finds nothing and gives nullptr.
const type_word_t* find_type(const char* word) {
    for (const type_word_t& t : kTypes)
        if (strcmp(t.word, word) == 0) return &t;
    return nullptr;
}

// A string vector on the stack, destroyed on every way out.
struct vector_guard {
    str_vector_t v;
    vector_guard() { str_vector_init(&v, 0); }
    ~vector_guard() { str_vector_destroy(&v); }
    vector_guard(const vector_guard&) = delete;
    vector_guard& operator=(const vector_guard&) = delete;
};

int invalid_type(const char* word) {
    log_error("invalid param [%s]", word);
    verr_set_errno(VERR_INVALID_PARAMETER);
    return -1;
}

// The size argument of a field checked against its value size.
int check_len(field_t type, size_t vlen) {
    // Guards the width of the store in convert: "x32" writes 4 bytes, so a size of 8 is refused
    // before that field is written. Text types reach default, where any size passes.
    switch (type) {
    case field_t::u64:
    case field_t::x64:
        PL_CHK_ASSERT(vlen==sizeof(uint64_t), -1);
        break;
    case field_t::u32:
    case field_t::x32:
        PL_CHK_ASSERT(vlen==sizeof(uint32_t), -1);
        break;
    case field_t::i32:
        PL_CHK_ASSERT(vlen==sizeof(int), -1);
        break;
    default:
        break;
    }
    return 0;
}

// A text field's output: the field itself (in place) or a new copy.
int text_out(char* field, int copy, bool unescape, char** out) {
    if (!copy) {
        *out = unescape ? str_unescape_cstr(field, nullptr) : field;
        return 0;
    }
    char* text = unescape ? str_unescape_cstr_alloc(field, nullptr) : os_strdup(field);
    // The decoder gives NULL for an empty result: the caller still gets a
    // text to free.
    if (!text && unescape) text = os_strdup_empty();
    if (!text) {
        verr_set_errno(VERR_NO_MEMORY);
        return -1;
    }
    *out = text;
    return 0;
}

// The numeric cases return 0 even for bad text, because the parsers give 0 for it: "12a" under
// "u32" stores 0 and still counts as a converted field.
int convert(field_t type, char* field, int copy, void* out) {
    switch (type) {
    case field_t::u64:
        *static_cast<uint64_t*>(out) = str_ato64u(field);
        return 0;
    case field_t::x64:
        *static_cast<uint64_t*>(out) = str_ato64x(field);
        return 0;
    case field_t::u32:
        *static_cast<uint32_t*>(out) = str_ato32u(field);
        return 0;
    case field_t::x32:
        *static_cast<uint32_t*>(out) = str_ato32x(field);
        return 0;
    case field_t::i32:
        *static_cast<int*>(out) = str_atoi(field);
        return 0;
    case field_t::str:
        return text_out(field, copy, false, static_cast<char**>(out));
    case field_t::estr:
        return text_out(field, copy, true, static_cast<char**>(out));
    }
    return -1;
}

}  // namespace

int str_scanf_sep_val_imp(char* text, int copy, const char* seps, int with_len, const char* types, va_list ap) {
    if (!text || !seps || !types) {
        verr_set_errno(VERR_INVALID_PARAMETER);
        return -1;
    }
    vector_guard fields, words;
    // In copy mode the pieces belong to the vector and go away with it on return, which is why
    // text_out has to duplicate them.
    const int split = copy ? str_split(text, seps, &fields.v) : str_split_inplace(text, seps, &fields.v);
    if (split != 0 || str_split(types, "|", &words.v) != 0) {
        verr_set_errno(VERR_NO_MEMORY);
        return -1;
    }
    // A surplus on either side is ignored: three fields against "u32|str" convert two, while a
    // single field sets the first output and leaves the later arguments unread.
    const uint32_t n = fields.v.count < words.v.count ? fields.v.count : words.v.count;
    for (uint32_t i = 0; i < n; ++i) {
        void* out = va_arg(ap, void*);
        // The size is read for text types too, since skipping it would shift the arguments after
        // it. It must be passed as size_t, as sizeof gives, not as a plain int.
        const size_t vlen = with_len ? va_arg(ap, size_t) : 0;
        if (!out) {
            verr_set_errno(VERR_INVALID_PARAMETER);
            return -1;
        }
        const type_word_t* t = find_type(words.v.items[i]);
        if (!t) return invalid_type(words.v.items[i]);
        if (with_len && check_len(t->type, vlen) != 0) return -1;
        if (convert(t->type, fields.v.items[i], copy, out) != 0) return -1;
    }
    return static_cast<int>(n);
}

int str_scanf_sep_val(char* text, const char* seps, int with_len, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    const int r = str_scanf_sep_val_imp(text, 0, seps, with_len, types, ap);
    va_end(ap);
    return r;
}

int str_scanf_sep_val_copy(const char* text, const char* seps, int with_len, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    // The copying form only reads the text.
    const int r = str_scanf_sep_val_imp(const_cast<char*>(text), 1, seps, with_len, types, ap);
    va_end(ap);
    return r;
}

int str_sprintf_sep_val_imp(char* out, size_t size, const char* sep, const char* types, va_list ap) {
    if (!out || size == 0 || !sep || !types) {
        verr_set_errno(VERR_INVALID_PARAMETER);
        return -1;
    }
    out[0] = '\0';
    vector_guard words;
    if (str_split(types, "|", &words.v) != 0) {
        verr_set_errno(VERR_NO_MEMORY);
        return -1;
    }
    // Every field is followed by the separator and the last one is cut at
    // the end, so the work area has room for one more separator than out.
    const size_t room = size + strlen(sep);
    std::vector<char> work(room, '\0');
    char* w = work.data();
    size_t kept = 0;  // length of the text of the fields that fitted, without the separator
    int written = 0;
    int r = 0;
    for (uint32_t i = 0; i < words.v.count; ++i) {
        const char* word = words.v.items[i];
        const type_word_t* t = find_type(word);
        if (!t || t->type == field_t::estr) {
            r = invalid_type(word);
            break;
        }
        // va_arg must name the type the caller passed. The 64-bit values are cast afterwards
        // because %llu and %llx expect unsigned long long, which may be a different type from
        // uint64_t.
        switch (t->type) {
        case field_t::u64:
            r = strcat_printf(w, room, "%llu%s", static_cast<unsigned long long>(va_arg(ap, uint64_t)), sep);
            break;
        case field_t::x64:
            r = strcat_printf(w, room, "%llx%s", static_cast<unsigned long long>(va_arg(ap, uint64_t)), sep);
            break;
        case field_t::u32:
            r = strcat_printf(w, room, "%u%s", va_arg(ap, uint32_t), sep);
            break;
        case field_t::x32:
            r = strcat_printf(w, room, "%x%s", va_arg(ap, uint32_t), sep);
            break;
        case field_t::i32:
            r = strcat_printf(w, room, "%d%s", va_arg(ap, int), sep);
            break;
        default: {
            const char* text = va_arg(ap, const char*);
            r = strcat_printf(w, room, "%s%s", text ? text : "", sep);
            break;
        }
        }
        if (r < 0) break;
        // r is taken as the total length so far: 7 and 12 with "," make "7,12,", so r is 5 and len
        // is 4, which needs a size of at least 5.
        const size_t len = static_cast<size_t>(r) - strlen(sep);
        if (len >= size) {  // fits the work area only
            log_error("buf_size=%zu need_size=%zu types=[%s]\n", size, len + 1, types);
            r = -1;
            break;
        }
        kept = len;
        ++written;
    }
    // kept is below size here, so the terminator fits. After a failure it still marks the end of
    // the last good field, which drops whatever the failed one left in the work area.
    memcpy(out, w, kept);
    out[kept] = '\0';
    return r < 0 ? -1 : written;
}

int str_sprintf_sep_val(char* out, size_t size, const char* sep, const char* types, ...) {
    va_list ap;
    va_start(ap, types);
    const int r = str_sprintf_sep_val_imp(out, size, sep, types, ap);
    va_end(ap);
    return r;
}
