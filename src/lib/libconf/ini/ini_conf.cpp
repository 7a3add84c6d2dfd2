#define LOG_TAG "conf"

#include "libconf/ini/ini_conf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "libconf/ini/dictionary.h"
#include "libconf/ini/iniparser.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_vector.h"
#include "liblog/liblog.h"

namespace {

constexpr size_t kJoinBuf = 8192;   // section, TAB and key are joined in this much
constexpr size_t kLookupMax = 1024; // characters of the joined key used
constexpr size_t kPathBuf = 4096;
constexpr int kVerrNotSupported = -37;

struct ini_conf_t {
    char* file;        // canonical path; NULL for a configuration from text
    dictionary* dict;
};

ini_conf_t* inst_of(void* p) { return static_cast<ini_conf_t*>(p); }

const char* or_empty(const char* s) { return s ? s : ""; }

// The dictionary's key of a section and key: allocates nothing, so that a
// lookup cannot fail for want of memory.
struct joined_key {
    char text[kLookupMax + 1];
    const char* c_str() const { return text; }
};

joined_key join_key(const char* section, const char* key) {
    char buf[kJoinBuf];
    snprintf(buf, sizeof buf, "%s%c%s", or_empty(section), '\t', or_empty(key));
    joined_key out;
    const size_t n = strnlen(buf, kLookupMax);
    memcpy(out.text, buf, n);
    out.text[n] = '\0';
    return out;
}

ini_conf_t* inst_new(const char* file, dictionary* d) {
    auto* c = static_cast<ini_conf_t*>(os_calloc(1, sizeof(ini_conf_t)));
    if (c && file) c->file = os_strdup(file);
    if (!c || (file && !c->file)) {
        if (c) os_free(c);
        dictionary_del(d);
        errno = ENOMEM;
        return nullptr;
    }
    c->dict = d;
    return c;
}

// Why the file could not give the entry back; NULL when it can.
const char* refusal(const char* section, const char* key, const char* value) {
    const char* sec = or_empty(section);
    if (!iniparser_section_name_ok(sec)) return "section name";
    if (strlen(sec) + 2 > INI_LINE_MAX) return "section length";
    if (!iniparser_key_name_ok(key)) return "key name";
    const long len = iniparser_entry_line_len(key, value);
    if (len < 0) return "value";
    // A key of the empty section is written after a TAB and with " = ".
    const size_t extra = *sec ? 0 : 3;
    if (static_cast<size_t>(len) + extra > INI_LINE_MAX) return "line length";
    return nullptr;
}

// Creates a missing file empty (an existing one is left as it is).
bool create_empty(const char* name) {
    os_file_t* f = os_file_open(name, WO | CREAT);
    if (!f) return false;
    os_file_close(f);
    return true;
}

bool readable(const char* name) {
    os_file_t* f = os_file_open(name, RO);
    if (!f) return false;
    os_file_close(f);
    return true;
}

// ---- driver slots --------------------------------------------------------------------------

int ini_probe(const char* name) {
    return name && pl_glob_match_list_nocase(name, "*.ini|*.kxi|*.inf|*.cfg|*.dat") ? 0 : 1;
}

// Both loads: proc NULL reads plainly, else strictly.
void* load_file(const char* name, int create, conf_line_proc_t proc, void* arg, conf_mark_proc_t mark) {
    if (!name) return nullptr;
    if (!readable(name) && (!create || !create_empty(name))) return nullptr;
    char real[kPathBuf];
    os_realpath_buf(name, real, sizeof real);
    if (!real[0]) return nullptr;
    dictionary* d = proc ? ini_parse_file_strict(real, proc, arg, mark) : ini_parse_file(real);
    if (!d) return nullptr;
    return inst_new(real, d);
}

void* ini_load(const char* name, int create) { return load_file(name, create, nullptr, nullptr, nullptr); }

void* ini_load_strict(const char* name, conf_line_proc_t proc, void* arg, conf_mark_proc_t mark) {
    return proc ? load_file(name, 0, proc, arg, mark) : nullptr;
}

void* ini_load_str(const char* text) {
    dictionary* d = ini_parse_text(text);
    if (!d) return nullptr;
    return inst_new(nullptr, d);
}

void ini_free(void* p) {
    ini_conf_t* c = inst_of(p);
    if (!c) return;
    os_free(c->file);
    dictionary_del(c->dict);
    os_free(c);
}

const char* ini_get(void* p, const char* section, const char* key, const char* def) {
    if (!key) return def;
    return dictionary_get(inst_of(p)->dict, join_key(section, key).c_str(), def);
}

int ini_set(void* p, const char* section, const char* key, const char* value) {
    if (!key) return -1;
    if (const char* why = refusal(section, key, value)) {
        log_warn("set [%s] [%s] refused: the %s cannot be written back\n", or_empty(section), key, why);
        return -1;
    }
    dictionary* d = inst_of(p)->dict;
    const std::string sec(or_empty(section), strnlen(or_empty(section), kLookupMax));
    if (dictionary_find(d, sec.c_str()) < 0 && dictionary_set(d, sec.c_str(), nullptr, nullptr) != 0) return -1;
    return dictionary_set(d, join_key(section, key).c_str(), value, nullptr);
}

str_vector_t* ini_sections(void* p) {
    const dictionary* d = inst_of(p)->dict;
    str_vector_t* v = str_vector_new(PL_MODE_COPY_KEY | PL_MODE_SKIP_EMPTY | PL_MODE_NO_DUP);
    if (!v) return nullptr;
    for (int32_t i = 0; i < d->size; ++i) {
        if (!d->key[i] || strchr(d->key[i], '\t')) continue;
        if (str_vector_push_back(v, d->key[i]) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    return v;
}

str_vector_t* ini_keys(void* p, const char* section) {
    const dictionary* d = inst_of(p)->dict;
    str_vector_t* v = str_vector_new(PL_MODE_COPY_KEY);
    if (!v) return nullptr;
    const char* sec = or_empty(section);
    if (*sec && dictionary_find(d, sec) < 0) return v;
    const size_t slen = strlen(sec);
    for (int32_t i = 0; i < d->size; ++i) {
        const char* k = d->key[i];
        if (!k || strncmp(k, sec, slen) != 0 || k[slen] != '\t') continue;
        if (str_vector_push_back(v, k + slen + 1) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    return v;
}

int ini_unset_section(void* p, const char* section) {
    dictionary* d = inst_of(p)->dict;
    const char* sec = or_empty(section);
    const size_t slen = strlen(sec);
    int removed = 0;
    for (int32_t i = 0; i < d->size; ++i) {
        const char* k = d->key[i];
        if (!k || strncmp(k, sec, slen) != 0 || (k[slen] != '\0' && k[slen] != '\t')) continue;
        const std::string copy(k);
        if (dictionary_unset(d, copy.c_str()) == 0) ++removed;
    }
    return removed ? 0 : -2;
}

int ini_unset_key(void* p, const char* section, const char* key) {
    if (!key) return -1;
    return dictionary_unset(inst_of(p)->dict, join_key(section, key).c_str());
}

int ini_rename_section(void* p, const char* old_name, const char* new_name) {
    const char* nsec = or_empty(new_name);
    if (!iniparser_section_name_ok(nsec) || strlen(nsec) + 2 > INI_LINE_MAX) {
        log_warn("rename [%s] to [%s] refused: the section name cannot be written back\n", or_empty(old_name), nsec);
        return -1;
    }
    return dictionary_secrename(inst_of(p)->dict, or_empty(old_name), or_empty(new_name));
}

char* ini_dump(void* p) { return iniparser_dump_str(inst_of(p)->dict); }

// ---- atomic save -----------------------------------------------------------------------------

// Writes all of data; false on a failed or empty write.
bool write_all(os_file_t* f, const char* data, size_t len) {
    while (len > 0) {
        const int64_t n = os_file_write(f, data, len);
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Gives the new file the target's owner and permission bits (a target that
// does not exist yet leaves the new file as created). False when the mode
// cannot be set: the file would be readable by more than the target.
bool copy_owner_mode(os_file_t* f, const char* target, const char* tmp) {
    pl_stat_t st, cur;
    if (os_stat(target, &st) != 0) return true;
    const bool same_owner = os_file_get_stat(f, &cur) && cur.uid == st.uid && cur.gid == st.gid;
    if (!same_owner && !os_file_chown(f, st.uid, st.gid)) log2_at(LOG_WARN | LOG_ERRNO, "chown [%s] err: ", tmp);
    if (!os_file_chmod(f, st.attrib_mode & 07777)) {
        log2_at(LOG_ERR | LOG_ERRNO, "chmod [%s] err: ", tmp);
        return false;
    }
    return true;
}

}  // namespace

int ini_conf_rename_key(void*, const char*, const char*, const char*) {
    log_warn("noimpl\n");
    return kVerrNotSupported;
}

namespace {

// Replaces file with data: a new file beside it with its owner and mode,
// synced, renamed over it, the directory synced. 0, -1 (the file as it
// was, errno kept), or the rename's result.
int replace_file(const char* file, const std::string& data) {
    char tmp[kPathBuf];
    os_file_t* f = os_file_open_unique(file, tmp, sizeof tmp);
    if (!f) {
        log2_at(LOG_DBG | LOG_ERRNO, "create [%s_*] err: ", file);
        return -1;
    }
    bool ok = copy_owner_mode(f, file, tmp);
    if (ok && !write_all(f, data.data(), data.size())) {
        log2_at(LOG_DBG | LOG_ERRNO, "write [%s] err: ", tmp);
        ok = false;
    }
    if (ok && !os_file_fsync(f)) {
        log2_at(LOG_DBG | LOG_ERRNO, "fsync [%s] err: ", tmp);
        ok = false;
    }
    if (!os_file_close(f) && ok) {
        log2_at(LOG_DBG | LOG_ERRNO, "close [%s] err: ", tmp);
        ok = false;
    }
    if (!ok) {
        const int saved = errno;
        os_unlink(tmp);
        errno = saved;
        return -1;
    }
    const int r = os_rename(tmp, file);
    if (r != 0) {
        log2_at(LOG_DBG | LOG_ERRNO, "rename [%s] to [%s] err: ", tmp, file);
        const int saved = errno;
        os_unlink(tmp);
        errno = saved;
        return r;
    }
    // Makes the rename durable.
    if (os_sync_dir_of(file) != 0) log2_at(LOG_WARN | LOG_ERRNO, "sync dir of [%s] err: ", file);
    return 0;
}

// The whole file into out; false (errno set) when it cannot be read or is
// larger than a configuration file can be.
bool read_whole(const char* file, std::string* out) {
    constexpr int64_t kMax = 64 << 20;
    os_file_t* f = os_file_open(file, RO);
    if (!f) return false;
    char buf[65536];
    int64_t n;
    while ((n = os_file_read(f, buf, sizeof buf)) > 0 && static_cast<int64_t>(out->size()) <= kMax)
        out->append(buf, static_cast<size_t>(n));
    const int saved = errno;
    os_file_close(f);
    errno = static_cast<int64_t>(out->size()) > kMax ? EFBIG : saved;
    return n == 0;
}

int ini_edit_file(const char* name, const conf_edit_t* edits, size_t count) {
    if (!name || pl_glob_match_list_nocase(name, "*.dat")) {
        errno = ENOTSUP;  // a "*.dat" configuration does not open
        return -1;
    }
    char real[kPathBuf];
    errno = 0;
    os_realpath_buf(name, real, sizeof real);
    if (!real[0]) {
        if (errno == 0) errno = ENOENT;
        return -1;
    }
    std::string data;
    if (!read_whole(real, &data)) return -1;
    char* text = iniparser_edit_text(data.data(), data.size(), edits, count);
    if (!text) return -1;
    const std::string edited = text;
    os_free(text);
    return replace_file(real, edited);
}

}  // namespace

int ini_conf_save(void* p) {
    ini_conf_t* c = inst_of(p);
    if (!c || !c->file) return -1;
    // Plain text: other tools misread a file that begins with a byte order
    // mark (the parser skips one when it reads).
    char* text = iniparser_dump_str(c->dict);
    const std::string data = text ? text : "";
    os_free(text);
    return replace_file(c->file, data);
}

const conf_ops_t g_ini_conf_ops = {
    .type = CONF_TYPE_INI,
    .probe = ini_probe,
    .load = ini_load,
    .load_str = ini_load_str,
    .free = ini_free,
    .get = ini_get,
    .set = ini_set,
    .sections = ini_sections,
    .keys = ini_keys,
    .unset_section = ini_unset_section,
    .unset_key = ini_unset_key,
    .rename_section = ini_rename_section,
    .rename_key = ini_conf_rename_key,
    .dump = ini_dump,
    .save = ini_conf_save,
    .load_strict = ini_load_strict,
    .edit_file = ini_edit_file,
};
