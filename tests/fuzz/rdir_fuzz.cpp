// Listing records and the lines of multi-file jobs: input = one selector
// byte, then the text.
//   selector & 7 = 0  listing records into a stat-item store (bit 3 a
//                     Windows receiver, bit 4 hard links grouped), the hard
//                     links then split out;
//   1                 entry lines ("name TAB 8 numbers"), read, printed and
//                     read again to the same fields;
//   2                 file lines (name, link, 8 numbers, data), likewise;
//   3                 read records (4-byte header, data or code) walked;
//   4                 write results ("status TAB value" lines) walked;
//   5                 escaped names joined to a base directory, which the
//                     result never leaves, and NUL-separated name lists.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libpal/os/posix/os_file_stat.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_path.h"
#include "librdir/mfile.h"
#include "librdir/misc.h"
#include "librdir/mstat.h"

namespace {

constexpr const char* kBase = "/srv/base";

void records(const std::string& text, uint8_t sel) {
    mstat_t* store = mstat_new(sizeof(mstat_item_t), 0);
    hlink_table_t* table = hlink_table_new();
    if (!store || !table) abort();
    str_2_stat_opt_t opt{};
    opt.windows = (sel >> 3) & 1;
    opt.hardlink = (sel >> 4) & 1;
    opt.base = "to\tp";
    opt.table = table;
    str_2_stat(text.c_str(), &opt, store);
    uint32_t count = 0;
    const mstat_item_t* items = mstat_get_item(store, &count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t n = strlen(items[i].name);
        if (n < 4 || strcmp(items[i].name + n - 4, "\\0\\0") != 0) abort();  // a name list's end
        if (items[i].link) (void)strlen(items[i].link);
    }
    if (str_map_t* links = mstat_split_hardlinks(store)) str_map_free(links);
    if (mstat_get_hardlink_count(store) != 0) abort();
    hlink_table_free(table);
    mstat_free(store);
}

bool same(const os_file_stat_t& a, const os_file_stat_t& b) {
    return a.type == b.type && a.mode == b.mode && a.posix_mode == b.posix_mode && a.uid == b.uid && a.gid == b.gid &&
           a.time_access == b.time_access && a.time_write == b.time_write && a.time_create == b.time_create;
}

// Each line read, printed back and read again: the same fields.
void lines(std::string text, bool write) {
    for (char* line = text.data(); line;) {
        char* lf = strchr(line, '\n');
        if (lf) *lf = '\0';
        char *name = nullptr, *data = nullptr;
        os_file_stat_t rec{};
        const int r = write ? libmfile_write_scanf(line, &name, &rec, &data) : libmfile_dir_scanf(line, &name, &rec);
        if (r == 0) {
            char out[8192];
            const int n = write ? libmfile_write_sprintf(out, sizeof out, name, &rec, data)
                                : libmfile_dir_sprintf(out, sizeof out, name, &rec);
            // A decoded link target may hold a TAB; it is printed as it is.
            const bool plain_link = !write || !strpbrk(rec.link_target ? rec.link_target : "", "\t\n\\");
            if (n >= 0 && plain_link) {
                char *name2 = nullptr, *data2 = nullptr;
                os_file_stat_t again{};
                const int r2 = write ? libmfile_write_scanf(out, &name2, &again, &data2)
                                     : libmfile_dir_scanf(out, &name2, &again);
                if (r2 != 0 || !same(rec, again) || strcmp(name, name2) != 0) abort();
            }
        }
        line = lf ? lf + 1 : nullptr;
    }
}

void read_records(const uint8_t* p, size_t n) {
    while (n > 0) {
        uint32_t bits = 0, len = 0;
        int32_t code = 0;
        const uint8_t* data = nullptr;
        const int64_t used = libmfile_read_get_data_len_err(p, n, &bits, &code, &data, &len);
        if (used < 0) return;
        if (used < 4 || static_cast<uint64_t>(used) > n) abort();
        if (!bits && (data != p + 4 || len + 4u != used)) abort();
        p += used;
        n -= static_cast<size_t>(used);
    }
}

void write_results(const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        int status = 0, value = 0;
        const int used = libmfile_write_get_info(text.c_str() + at, text.size() - at, &status, &value);
        if (used <= 0) return;
        if (static_cast<size_t>(used) > text.size() - at) abort();
        at += static_cast<size_t>(used);
    }
}

// The components of an absolute path with "." and ".." resolved by text.
std::vector<std::string> resolved(const std::string& path) {
    std::vector<std::string> out;
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string c = path.substr(at, slash - at);
        if (c == "..") {
            if (!out.empty()) out.pop_back();
        } else if (!c.empty() && c != ".") {
            out.push_back(c);
        }
        at = slash + 1;
    }
    return out;
}

// A joined name stays inside the base directory: the base with a separator
// in front of the rest, and once its dots are resolved, still below the
// base (links are the path checks' matter).
void names(const std::string& text) {
    const std::vector<std::string> base = resolved(kBase);
    for (size_t at = 0; at <= text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const std::string name = text.substr(at, nl - at);
        char out[PL_PATH_MAX + 512];
        const size_t len = rdir_build_name(out, sizeof out, kBase, name.c_str());
        if (len > 0) {
            const std::string path(out, len);
            const size_t b = strlen(kBase);
            if (path.compare(0, b, kBase) != 0 || (path.size() > b && path[b] != '/')) abort();
            const std::vector<std::string> parts = resolved(path);
            if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) abort();
        }
        rdir_split_name(out, sizeof out, name.data(), name.size());
        at = nl + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > 1 << 18) return 0;
    const uint8_t sel = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (sel & 7) {
    case 0: records(text.c_str(), sel); break;
    case 1: lines(text.c_str(), false); break;
    case 2: lines(text.c_str(), true); break;
    case 3: read_records(data + 1, size - 1); break;
    case 4: write_results(text); break;
    case 5: names(text); break;
    default: break;
    }
    return 0;
}
