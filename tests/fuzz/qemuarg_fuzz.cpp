// What the qemu back end hands its children for a client's text, built
// without starting them:
//   byte 0      bit 0: a read-only open; the rest of the byte is not used
//   then lines: the first is the text the client opens (as the block layer
//               hands it to the driver), each further line one format of a
//               judged backing chain (top first, at most 16)
// Properties, for every input:
//   - a text the qemu probe takes as network storage becomes one image
//     argument: the URL as it parsed (scheme, user, host, port, path) without
//     password, query and fragment, holding no "?" or "#" (qemu reads a URL's
//     query as options), no ":" after an "rbd:" prefix (qemu's rbd reads
//     "key=value" options after one) and no iSCSI password ("user%password");
//     it does not begin with "-"
//   - qemu-nbd's argument vector is exactly the program, "-r" for a
//     read-only open and the image text (no socket name, no TCP port: it
//     serves the socket it is handed)
//   - a chain whose formats are all format names becomes a "json:" text that
//     parses back (json-c) into exactly the nested levels: each one's
//     "driver" the format, its "file" {"driver":"file","filename":
//     "/dev/fd/N"} with N = 4, 5, ... in order (qemu-nbd's 3 is its
//     socket), its "backing" the next level and null after the last, no
//     other member; the open refuses any other format text
//     (bdrv_qemu_format_name)
// The replay of the seeds (fuzz_replay_done) checks that every scheme, a
// refused text, chains of one and of several levels, and a refused format
// were reached.
#include <json-c/json.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libblock/bd_drivers.h"
#include "libblock/bd_qemu.h"
#include "libpal/string/str_url.h"

namespace {

[[noreturn]] void broke(const char* what, const std::string& detail = "") {
    fprintf(stderr, "qemuarg_fuzz: %s [%s]\n", what, detail.c_str());
    abort();
}

enum { R_SSH, R_NFS, R_GLUSTER, R_ISCSI, R_RBD, R_REFUSED, R_CHAIN1, R_CHAINN, R_BADFORMAT, R_COUNT };
const char* const kReachNames[R_COUNT] = {"ssh", "nfs", "gluster", "iscsi", "rbd", "refused url", "chain of one",
                                          "chain of several", "refused format"};
unsigned g_reach[R_COUNT];

const bd_driver* driver() {
    static const bd_driver* drv = [] {
        fuzz_quiet_log();
        const bd_driver* qemu = bdrv_qemu_init();
        // The probe asks for an existing program; no child is ever started.
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) abort();
        self[n] = '\0';
        if (bdrv_qemu_set_tool(self) != 0) abort();
        return qemu;
    }();
    return drv;
}

struct parts {
    std::string protocol, user, passwd, host, path, query, hash;
    uint16_t port = 0;
};

bool parse(const std::string& text, parts* out) {
    static std::vector<char> buf(PL_URL_PARSE_BUF);
    url_t u;
    if (url_parse(&u, buf.data(), buf.size(), text.c_str()) != 0) return false;
    *out = {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash, u.port};
    return true;
}

void check_argv(const std::string& image, os_file_flag_t flags) {
    const std::vector<std::string> argv = bdrv_qemu_nbd_argv("/q/qemu-nbd", flags, image);
    std::vector<std::string> want = {"/q/qemu-nbd"};
    if (flags & RO) want.push_back("-r");
    want.push_back(image);
    if (argv != want) broke("qemu-nbd's arguments are not the ones meant for", image);
}

void check_url(const std::string& text, os_file_flag_t flags) {
    if (driver()->bdrv_probe(text.c_str(), flags, nullptr) != 0 || url_is_plain_path(text.c_str())) return;
    parts in;
    std::string image;
    pl_err_t err = {};
    if (!parse(text, &in)) {
        if (bdrv_qemu_net_image(text.c_str(), &image, &err) == 0) broke("a text that does not parse gave", image);
        ++g_reach[R_REFUSED];
        return;
    }
    if (bdrv_qemu_net_image(text.c_str(), &image, &err) != 0) {
        ++g_reach[R_REFUSED];
        return;
    }
    static const char* const kSchemes[] = {"ssh", "nfs", "gluster", "iscsi", "rbd"};
    for (int i = 0; i < 5; ++i)
        if (strcasecmp(in.protocol.c_str(), kSchemes[i]) == 0) ++g_reach[R_SSH + i];
    parts back;
    if (image.empty() || image[0] == '-' || memchr(image.data(), 0, image.size()))
        broke("the image text is not one argument:", image);
    if (!parse(image, &back)) broke("the image text does not parse:", image);
    const bool iscsi = strcasecmp(in.protocol.c_str(), "iscsi") == 0;
    if (iscsi) in.user = in.user.substr(0, in.user.find('%'));  // the rest is its password
    if (back.protocol != in.protocol || back.user != in.user || back.host != in.host || back.port != in.port ||
        back.path != in.path)
        broke("the image text names another place:", text + " -> " + image);
    if (!back.passwd.empty() || image.find_first_of("?#") != std::string::npos)
        broke("the image text carries a password, a query or a fragment:", image);
    if (strncasecmp(image.c_str(), "rbd:", 4) == 0 && image.find(':', 4) != std::string::npos)
        broke("the rbd text carries options:", image);
    if (iscsi && back.user.find('%') != std::string::npos)
        broke("the iscsi text carries a password:", image);
    check_argv(image, flags);
}

// The "json:" text of formats parsed back: every level as meant.
void check_chain(const std::vector<std::string>& formats) {
    for (const std::string& f : formats)
        if (!bdrv_qemu_format_name(f.c_str())) {  // the open refuses the level
            ++g_reach[R_BADFORMAT];
            return;
        }
    const std::string text = bdrv_qemu_chain_json(formats);
    if (text.compare(0, 5, "json:") != 0) broke("no json: prefix", text);
    json_tokener* tok = json_tokener_new();
    json_object* root = json_tokener_parse_ex(tok, text.c_str() + 5, static_cast<int>(text.size() - 5));
    const bool whole = json_tokener_get_error(tok) == json_tokener_success &&
                       json_tokener_get_parse_end(tok) == text.size() - 5;
    json_tokener_free(tok);
    if (!root || !whole) broke("the json text does not parse as one value:", text);
    json_object* level = root;
    for (size_t i = 0; i < formats.size(); ++i) {
        if (!json_object_is_type(level, json_type_object) || json_object_object_length(level) != 3)
            broke("a level is not an object of three members:", text);
        json_object *drv = nullptr, *file = nullptr, *backing = nullptr, *fdrv = nullptr, *fname = nullptr;
        if (!json_object_object_get_ex(level, "driver", &drv) || !json_object_object_get_ex(level, "file", &file) ||
            !json_object_object_get_ex(level, "backing", &backing))
            broke("a level lacks driver, file or backing:", text);
        if (!json_object_is_type(drv, json_type_string) || formats[i] != json_object_get_string(drv))
            broke("a level's driver is not its format:", text);
        if (!json_object_is_type(file, json_type_object) || json_object_object_length(file) != 2 ||
            !json_object_object_get_ex(file, "driver", &fdrv) || !json_object_object_get_ex(file, "filename", &fname) ||
            !json_object_is_type(fdrv, json_type_string) || strcmp(json_object_get_string(fdrv), "file") != 0 ||
            !json_object_is_type(fname, json_type_string) ||
            "/dev/fd/" + std::to_string(4 + i) != json_object_get_string(fname))
            broke("a level's file is not its descriptor:", text);
        level = backing;
    }
    if (level != nullptr) broke("the chain does not end in null:", text);
    json_object_put(root);
    ++g_reach[formats.size() == 1 ? R_CHAIN1 : R_CHAINN];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > 16384) return 0;
    const os_file_flag_t flags = (data[0] & 1) ? RO : RW;
    std::vector<std::string> lines;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (size_t at = 0; at <= rest.size() && lines.size() < 17;) {
        const size_t nl = std::min(rest.find('\n', at), rest.size());
        lines.push_back(rest.substr(at, nl - at).c_str());  // texts as C reads them: up to a NUL
        at = nl + 1;
    }
    const std::string& text = lines[0];
    if (!text.empty() && text.size() < PL_URL_MAX) check_url(text, flags);
    if (lines.size() > 1) check_chain(std::vector<std::string>(lines.begin() + 1, lines.end()));
    return 0;
}

extern "C" int fuzz_replay_done() { return fuzz_report_unreached("qemuarg_fuzz", g_reach, kReachNames, R_COUNT); }
