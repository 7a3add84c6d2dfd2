// JSON descriptions: input = a path expression, a newline, then a JSON
// document. The expression is parsed and asked of the document (values and
// member maps); the document is then loaded as a description of virtual
// test devices, whose every device is opened and read at its start, its
// end and past it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "jsonfilter/jp_parse.h"
#include "jsonfilter/json_filter.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_map.h"
#include "libvdev/vdev.h"

namespace {

// One file of the process, rewritten for every input.
const char* desc_path() {
    static const std::string path = fuzz_temp_path("kx_vdev_fuzz", ".json");
    return path.c_str();
}

void ask(json_filter_t* f, const char* path) {
    if (const char* v = json_filter_get(f, path)) (void)strlen(v);
    if (str_map_t* m = json_filter_get_map(f, path)) str_map_free(m);
}

// Devices of type "file" open their names on this machine: only plain names
// (no directories, so nothing outside the working directory) are loaded.
bool names_are_plain(json_filter_t* f) {
    for (int i = 0;; ++i) {
        const std::string at = "$.dev[" + std::to_string(i) + "]";
        const char* type = json_filter_get(f, (at + ".type").c_str());
        if (!type || strcmp(type, "file") != 0) {
            if (!json_filter_get(f, (at + ".name").c_str())) return true;
            continue;
        }
        const char* name = json_filter_get(f, (at + ".name").c_str());
        if (!name) return true;
        if (strpbrk(name, "/\\") || strcmp(name, "..") == 0) return false;
    }
}

void read_devices() {
    char buf[4096];
    for (int i = 0; const char* name = vdev_get_name(i); ++i) {
        const vdev_info_t* dev = vdev_find(name);
        if (!dev || dev->sector_bytes <= 0 || dev->size <= 0) abort();
        if (strcmp(dev->ops->name, "file") == 0) continue;
        os_file_t* file = os_file_open(name, RO);
        if (!file) continue;
        const auto size = static_cast<uint64_t>(os_file_size(file));
        for (uint64_t off : {uint64_t{0}, size - 1, size > 3000 ? size - 3000 : 0, size, UINT64_MAX - 100})
            os_file_pread(file, buf, sizeof buf, off);
        os_file_read(file, buf, 100);
        os_file_close(file);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size > 1 << 18) return 0;
    static const bool ready = vdev_init(nullptr) == 0;
    (void)ready;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    const std::string expr = nl == std::string::npos ? input : input.substr(0, nl);
    const std::string doc = nl == std::string::npos ? std::string() : input.substr(nl + 1);

    if (jp_state_t* st = jp_parse(expr.c_str())) {
        if (st->error_code == 0 && !st->path) abort();
        jp_free(st);
    }
    json_filter_t* f = json_filter_open_string(doc.c_str());
    if (!f) return 0;
    // Regular expressions of the expression are matched by the C library;
    // their cost is the library's, not this code's.
    if (expr.find('/') == std::string::npos) ask(f, expr.c_str());
    ask(f, "$.dev[0]");
    ask(f, "$.dev[*].size");
    const bool plain = names_are_plain(f);
    json_filter_free(f);
    if (!plain) return 0;

    FILE* out = fopen(desc_path(), "wb");
    if (!out) abort();
    fwrite(doc.data(), 1, doc.size(), out);
    fclose(out);
    vdev_init_form_file(desc_path());
    read_devices();
    vdev_exit();
    unlink(desc_path());
    return 0;
}
