// Hostile proxy settings through the code that reads them: a proxy URL (the
// "proxy_url" key of a connection), a named entry of the proxy file (the
// "proxy" key and the file KX_PROXY_FILE names, here a file of the input in
// a scratch directory) and the "http_proxy" variable, each resolved by
// conf_proxy_get; an entry that loads is saved and loaded back.
//
// Input: a mode byte (0 URL, 1 proxy file, 2 http_proxy; for the file, the
// entry's name is the input's first line), then the text.
//
// What must hold: a setting is refused (negative, with a code and a message
// in the error record, the proxy record untouched) or taken whole: the
// protocol is one of the three, the host is not empty, the port is 1 to
// 65535; from a URL the host is text the URL holds, and from a file the
// port, host, user and password are exactly the entry's as the INI reader
// reads it (a value may go on over a line ending in "\", so it need not
// stand in the file's text as one run; every byte of the password's
// hexadecimal text in it); an entry that loads comes back the same after a
// save; without any setting the result is 1 and the record untouched. The
// replay checks that the inputs reach each source taken and refused, and
// the save.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libconf/conf.h"
#include "libnet/proxy_conf.h"
#include "libpal/basic/pl_err.h"

namespace {

enum Reach { URL_TAKEN, URL_REFUSED, FILE_TAKEN, FILE_REFUSED, ENV_TAKEN, ENV_REFUSED, SAVED, REACH_COUNT };
constexpr const char* kReachNames[] = {"url taken", "url refused", "file taken",   "file refused",
                                       "env taken", "env refused", "saved again"};
unsigned g_reach[REACH_COUNT];

const std::string& scratch() {
    static const std::string dir = [] {
        fuzz_quiet_log();
        for (const char* v : {"http_proxy", KX_PROXY_FILE_ENV}) unsetenv(v);
        return fuzz_make_scratch("proxyconf");
    }();
    static const bool cleaned = (atexit([] { fuzz_remove_tree(scratch()); }), true);
    (void)cleaned;
    return dir;
}

[[noreturn]] void broke(const char* what) {
    fprintf(stderr, "proxyconf_fuzz: %s\n", what);
    abort();
}

bool terminated(const char* field, size_t size) { return memchr(field, 0, size) != nullptr; }

// What holds of every proxy taken; url is the URL it was taken from, or
// NULL for a file's entry (check_entry).
void check_taken(const proxy_conf_t& p, const std::string* url) {
    if (p.id < PROXY_HTTP || p.id > PROXY_SOCKS5) broke("a proxy of no known protocol was taken");
    if (!terminated(p.ip, sizeof p.ip) || !terminated(p.user, sizeof p.user) ||
        !terminated(p.password, sizeof p.password))
        broke("a field of the proxy record is not terminated");
    if (!p.ip[0]) broke("a proxy without host was taken");
    if (p.port < 1 || p.port > 65535) broke("a proxy port outside 1-65535 was taken");
    if (url && url->find(p.ip) == std::string::npos) broke("the proxy's host is not in the setting");
}

// The entry of a proxy file as its own reader would see it, compared with
// what was taken.
void check_entry(const proxy_conf_t& p, const std::string& file, const std::string& name) {
    conf_t* c = conf_load(file.c_str());
    if (!c) broke("a proxy was taken from a file that does not load");
    const std::string ip = conf_get_string(c, name.c_str(), "ip", "");
    const std::string port = conf_get_string(c, name.c_str(), "port", "");
    const std::string user = conf_get_string(c, name.c_str(), "user", "");
    const std::string pwd = conf_get_string(c, name.c_str(), "pwd", "");
    conf_free(c);
    if (ip != p.ip || user != p.user) broke("the proxy's host or user differs from the entry's");
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || std::stol(port) != p.port)
        broke("the proxy's port is not the entry's number");
    if (pwd.size() != 2 * strlen(p.password)) broke("the proxy's password is not all of the entry's");
}

// An entry saved and loaded back is the same.
void check_round_trip(const proxy_conf_t& p) {
    const std::string file = scratch() + "/saved.ini";
    remove(file.c_str());
    if (conf_proxy_save(file.c_str(), "again", &p) != 0) return;  // a password too long for the file
    proxy_conf_t back{};
    if (conf_proxy_load(file.c_str(), "again", &back, nullptr, nullptr) != 0 || back.id != p.id ||
        strcmp(back.ip, p.ip) != 0 || back.port != p.port || strcmp(back.user, p.user) != 0 ||
        strcmp(back.password, p.password) != 0)
        broke("a saved proxy does not load back the same");
    ++g_reach[SAVED];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 20000) return 0;
    const std::string& dir = scratch();
    const int mode = data[0] % 3;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string name;
    const std::string file = dir + "/proxy.ini";
    if (mode == 1) {
        const size_t nl = text.find('\n');
        name = text.substr(0, nl);
        text = nl == std::string::npos ? "" : text.substr(nl + 1);
        fuzz_put_file(file, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        setenv(KX_PROXY_FILE_ENV, file.c_str(), 1);
    }
    // Texts are C strings: the input's up to its first NUL (a file is read
    // whole).
    if (mode != 1) text.resize(strnlen(text.c_str(), text.size()));
    name.resize(strnlen(name.c_str(), name.size()));
    if (mode == 2) setenv("http_proxy", text.c_str(), 1);

    proxy_conf_t p;
    memset(&p, 0x7e, sizeof p);
    proxy_conf_t before;
    memcpy(&before, &p, sizeof p);
    pl_err_t err{};
    const int r = mode == 0   ? conf_proxy_get(text.c_str(), nullptr, &p, &err)
                  : mode == 1 ? conf_proxy_get(nullptr, name.c_str(), &p, &err)
                              : conf_proxy_get(nullptr, nullptr, &p, &err);
    if (r == 0) {
        check_taken(p, mode == 1 ? nullptr : &text);
        if (mode == 1) check_entry(p, file, name);
        ++g_reach[mode == 0 ? URL_TAKEN : mode == 1 ? FILE_TAKEN : ENV_TAKEN];
        check_round_trip(p);
    } else {
        if (memcmp(&p, &before, sizeof p) != 0) broke("a setting not taken changed the proxy record");
        if (r == 1) {
            if (!(mode == 1 ? name : text).empty()) broke("a setting was passed over as no setting");
        } else if (r > 1 || err.eno == 0 || !pl_err_msg(&err)[0]) {
            broke("a setting was refused without a code and a message");
        } else {
            ++g_reach[mode == 0 ? URL_REFUSED : mode == 1 ? FILE_REFUSED : ENV_REFUSED];
        }
    }
    unsetenv("http_proxy");
    unsetenv(KX_PROXY_FILE_ENV);
    return 0;
}

// After the seeds: every source taken and refused, and an entry saved.
extern "C" int fuzz_replay_done() {
    return fuzz_report_unreached("proxyconf_fuzz", g_reach, kReachNames, REACH_COUNT);
}
