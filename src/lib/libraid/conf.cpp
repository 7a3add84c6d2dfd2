// RAID descriptions: reading them into open parameters and writing them.
#define LOG_TAG "raid"
#include "libraid/conf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_vector.h"
#include "libraid/raid.h"

namespace {

// 0x80000 is 524288; it stands in for a raw set's chunk when the description gives none.
constexpr uint32_t kDefaultChunk = 0x80000;

// The number of an all-digit key; false for other keys.
bool list_index(const char* key, uint64_t* out) {
    // Without this test an empty key would pass the loop below with no digit seen and count as
    // number 0.
    if (!key || !*key) return false;
    uint64_t v = 0;
    // Leading zeros do not matter: "07" and "7" both give 7.
    for (const char* p = key; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v > UINT64_MAX / 10 ? UINT64_MAX : v * 10 + static_cast<uint64_t>(*p - '0');
    }
    *out = v;
    return true;
}

// The description's directory without a trailing separator.
std::string desc_dir(const char* path) {
    std::string dir(path);
    // What precedes the file name is kept, its separator included: "/data/raid/a.conf" leaves
    // "/data/raid/", and a bare "a.conf" leaves nothing.
    dir.resize(static_cast<size_t>(path_get_name(path) - path));
    // Noted before the strip, which would turn the root itself into the empty text. Empty means
    // that the path names no directory, so "/a.conf" must give "/".
    const bool root = !dir.empty() && (dir[0] == '/' || dir[0] == '\\');
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    return dir.empty() && root ? "/" : dir;
}

// Member paths inside dir lose dir and the separator after it, in place.
void make_relative(const std::string& dir, char** list) {
    // An empty dir would match every path in the compare below, and "/dev/sda" would lose its
    // leading separator.
    if (dir.empty()) return;
    for (char** p = list; p && *p; ++p) {
        char* s = *p;
        // The separator test keeps "/data/raid2/d1" whole when dir is "/data/raid". The character
        // at dir.size() is read only after a full match, so it lies within the string or is its
        // NUL.
        if (strncmp(s, dir.c_str(), dir.size()) != 0 || (s[dir.size()] != '/' && s[dir.size()] != '\\')) continue;
        // The ranges overlap, hence memmove; the count takes in the NUL. "/data/raid/d1" becomes
        // "d1" in the caller's own buffer, which is large enough because the text only shrinks.
        memmove(s, s + dir.size() + 1, strlen(s + dir.size() + 1) + 1);
    }
}

// The writer behind both public save functions. A NULL option or chunk is not set at all, while an
// empty text is.
int save_conf(const char* path, const char* type, const char* option, const char* chunk, char** list,
              pl_err_t* errp) {
    conf_t* conf = conf_create_load(path);
    if (!conf) {
        PL_ERR_SET(errp, VERR_GENERAL, "conf_create_load [%s] error: %s", path, os_last_errno_cstr());
        return -1;
    }
    conf_set_string(conf, "base", "type", type);
    if (option) conf_set_string(conf, "raid_conf", "type", option);
    if (chunk) conf_set_string(conf, "raid_conf", "chunk", chunk);
    // Runs before the list is stored, so the file gets the relative paths. The caller's list stays
    // changed even when the save then fails.
    make_relative(desc_dir(path), list);
    conf_set_list_string(conf, "raid_dlist", list);
    int r = 0;
    if (conf_save(conf) != 0) {
        PL_ERR_SET(errp, VERR_GENERAL, "conf_save [%s] error: %s", path, os_last_errno_cstr());
        r = -1;
    }
    conf_free(conf);
    return r;
}

}  // namespace

// The list ends with NULL and holds copies of the paths, so it outlives conf. The flag is cleared
// first, so a NULL result with the flag still false means no entries.
char** raid_conf_disk_list(conf_t* conf, bool* short_of_memory) {
    if (short_of_memory) *short_of_memory = false;
    const auto no_memory = [short_of_memory] {
        if (short_of_memory) *short_of_memory = true;
        return nullptr;
    };
    // Held by a unique_ptr so that every return below, the one after bad_alloc included, releases
    // the keys.
    const std::unique_ptr<str_vector_t, decltype(&str_vector_free)> held(conf_get_keys(conf, "raid_dlist"),
                                                                         str_vector_free);
    const str_vector_t* keys = held.get();
    if (!keys) return no_memory();
    std::vector<std::pair<uint64_t, const char*>> rows;
    try {
        for (uint32_t i = 0; i < keys->count; ++i) {
            uint64_t idx = 0;
            if (!list_index(keys->items[i], &idx)) continue;
            const char* v = conf_get_string(conf, "raid_dlist", keys->items[i], nullptr);
            // Empty values drop out and the gaps close: entries 0, 2 and 5 become list positions
            // 0, 1 and 2.
            if (v && *v) rows.emplace_back(idx, v);
        }
    } catch (const std::bad_alloc&) {
        return no_memory();
    }
    // Sorted by value, so 10 comes after 2, where a text sort would put it first. The stable sort
    // keeps equal numbers such as "7" and "07" in the order of the keys.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // One more than a set may hold, so that the open still sees too many.
    if (rows.size() > RAID_MAX_DISKS + 1) rows.resize(RAID_MAX_DISKS + 1);
    if (rows.empty()) return nullptr;
    // Zero-filled with one entry to spare, so the list is NULL-terminated at every moment, also
    // when a failed copy hands it half filled to raid_free_disk_list.
    char** list = static_cast<char**>(os_calloc(rows.size() + 1, sizeof(char*)));
    for (size_t i = 0; list && i < rows.size(); ++i) {
        if (!(list[i] = os_strdup(rows[i].second))) {
            raid_free_disk_list(list);
            list = nullptr;
        }
    }
    return list ? list : no_memory();
}

int raid_init_type_conf(conf_t* conf, const char* path, const char* type, raid_param* param) {
    // For a relative or NULL path work_dir keeps what the caller put there.
    if (path && path_is_absolute(path)) snprintf(param->work_dir, sizeof param->work_dir, "%s", desc_dir(path).c_str());
    const char* t = type ? type : "";
    if (strcmp(t, "raid_raw") == 0) {
        param->type = RAID_TYPE_RAW;
        param->chunk_size = conf_get_size(conf, "raid_conf", "chunk", kDefaultChunk);
        // Runs before the member list is built, so a refused option leaves no list behind.
        if (raid_init_option(conf_get_string(conf, "raid_conf", "type", nullptr), param) != 0) return -1;
    } else if (strcmp(t, "raid_mdadm") == 0) {
        param->type = RAID_TYPE_MDADM;
    } else {
        PL_ERR_SET(param->errp, VERR_GENERAL, "unknown raid type [%s]", t);
        return -1;
    }
    bool short_of_memory = false;
    // Without entries param->disk_list is left as it was and the call still succeeds; only a
    // shortage of memory is an error.
    if (char** list = raid_conf_disk_list(conf, &short_of_memory)) param->disk_list = list;
    if (short_of_memory) {
        PL_ERR_SET(param->errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    snprintf(param->desc_path, sizeof param->desc_path, "%s", path ? path : "");
    param->force = conf_get_int(conf, "raid_conf", "force", 0) ? 1 : 0;
    return 0;
}

int raid_load_conf(const char* path, const char* type, raid_param* param) {
    conf_t* conf = conf_load(path);
    if (!conf) {
        PL_ERR_SET(param->errp, VERR_GENERAL, "conf_load [%s] error: %s", path, os_last_errno_cstr());
        return -1;
    }
    const char* have = conf_get_string(conf, "base", "type", "");
    int r = -1;
    // A missing "base:type" reads as the empty text and so matches a NULL type here;
    // raid_init_type_conf then refuses it as unknown.
    if (strcmp(have, type ? type : "") != 0)
        PL_ERR_SET(param->errp, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", have);
    else
        r = raid_init_type_conf(conf, path, type, param);
    conf_free(conf);
    return r;
}

int raid_save_raw_conf(const char* path, const char* option, const char* chunk, char** list, pl_err_t* errp) {
    // NULL turns into the empty text so that save_conf writes both entries.
    return save_conf(path, "raid_raw", option ? option : "", chunk ? chunk : "", list, errp);
}

int raid_save_mdadm_conf(const char* path, char** list, pl_err_t* errp) {
    return save_conf(path, "raid_mdadm", nullptr, nullptr, list, errp);
}
