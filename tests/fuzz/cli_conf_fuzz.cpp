// Client INI texts ("kx_client.ini") and saved-session references expanded
// against them. Input: the INI text, a line "%%", then one reference per
// line (the first six are expanded). Every expansion that gives a server URL
// must name the session's own host, user and password (with '_' read as ':'
// in the host), whatever the saved texts and the reference's path and query
// hold.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "libconf/conf.h"
#include "libkxcli/kx_conf.h"
#include "libpal/basic/pl_err.h"
#include "libpal/string/str_url.h"
#include "libpal/string/url_query.h"

namespace {

constexpr int kMaxRefs = 6;

const std::string& conf_dir() {
    static const std::string dir = [] {
        std::string d = fuzz_own_dir() + "/conf";
        if (mkdir(d.c_str(), 0700) != 0) abort();
        return d;
    }();
    return dir;
}

void write_ini(const std::string& text) {
    const std::string path = conf_dir() + "/kx_client.ini";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// The session a reference names, as the INI text holds it.
struct saved {
    std::string host, user, pwd;
};

bool read_saved(conf_t* c, const std::string& name, saved* s) {
    const std::string sec = "session/" + name;
    const char* prot = conf_get_string(c, sec.c_str(), "prot", nullptr);
    if (!prot || strcmp(prot, "kxp") != 0) return false;
    s->host = conf_get_string(c, sec.c_str(), "ip", "");
    for (char& ch : s->host)
        if (ch == '_') ch = ':';
    s->user = conf_get_string(c, sec.c_str(), "user", "");
    s->pwd = s->user.empty() ? "" : conf_get_string(c, sec.c_str(), "pwd", "");
    return true;
}

void check_reference(conf_t* ini, const std::string& ref) {
    char out[PL_URL_MAX];
    pl_err_t err{};
    if (kx_conf_resolve_url(ref.c_str(), out, &err) != 0) return;
    // Any other text, a URL too, is passed through, only normalised.
    static char text[PL_URL_MAX];
    if (ref.size() >= sizeof text) abort();  // the expansion refuses longer texts
    memcpy(text, ref.c_str(), ref.size() + 1);
    if (strncmp(url_str_normalize(text), "///", 3) != 0) {
        if (strcmp(out, text) != 0) abort();
        return;
    }
    kx_conf_url_add_timeouts(out);
    if (strncmp(out, "kxp://", 6) != 0 && strncmp(out, "kxps://", 7) != 0) return;
    char name[PL_URL_MAX], rest[PL_URL_MAX];
    if (url_split_name(ref.c_str(), name, sizeof name, rest, sizeof rest, 1) != 0) abort();
    saved s;
    if (!ini || !read_saved(ini, name, &s)) abort();  // a server URL from no server session
    static char work[PL_URL_PARSE_BUF];
    url_t u;
    if (url_parse(&u, work, sizeof work, out) != 0) return;  // refused later by the connect
    if (s.host != u.host || s.user != u.user || s.pwd != u.passwd) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    static const bool ready = [] {
        write_ini("");
        kx_set_conf_env(conf_dir().c_str());
        return true;
    }();
    (void)ready;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t mark = input.find("\n%%\n");
    std::string text = input.substr(0, mark);
    text.resize(strnlen(text.c_str(), text.size()));
    const size_t body = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    const std::string refs = mark == std::string::npos ? "///localhost/x" : input.substr(mark + 4);
    write_ini(text);
    conf_t* ini = conf_load_str(text.c_str() + body, CONF_TYPE_INI);
    kx_conf_get_int("read_timeout");
    // Each expansion loads the file anew: a few references an input keep
    // the executions quick.
    size_t at = 0;
    for (int n = 0; n < kMaxRefs && at <= refs.size(); ++n) {
        const size_t nl = refs.find('\n', at);
        const std::string ref = refs.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (ref.find('\0') == std::string::npos) check_reference(ini, ref);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    if (ini) conf_free(ini);
    return 0;
}
