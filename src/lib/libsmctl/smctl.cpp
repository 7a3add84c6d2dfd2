// SMART queries through smartctl.
#define LOG_TAG "smctl"

#include "libsmctl/smctl.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/os/posix/os_popen.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "liblog/liblog.h"

namespace {

constexpr int32_t kRunMs = 8000;
constexpr size_t kArgsMax = 4096;
constexpr const char* kDropped = ";&|\r\n";
constexpr const char* kProgram = "smartctl";

// Short options that change the drive, those that take an argument, and
// the long forms that change it.
constexpr const char* kWriteShort = "soStX";
constexpr const char* kArgShort = "qdTbrsoSlvPtFnBfg";
constexpr const char* kWriteLong[] = {"smart", "offlineauto", "saveauto", "test", "abort", "set"};

std::mutex g_lock;
char g_path[PL_PATH_MAX];

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The program: beside the executable, in its tool folder, else the PATH.
std::string find_program() {
    char dir[PL_PATH_MAX];
    if (os_exe_get_dir(dir, sizeof dir) == 0) {
        for (const char* rel : {"smartctl", "tool/smartctl/smartctl"}) {
            const std::string p = std::string(dir) + rel;
            if (executable(p)) return p;
        }
    }
    char found[PL_PATH_MAX];
    if (os_which(kProgram, found, sizeof found) == 0 && found[0] == '/') return found;
    return "";
}

// The arguments as smartctl gets them: bounded, cleaned, split.
std::vector<std::string> split_args(const char* args) {
    char text[kArgsMax];
    if (str_safecopy(text, sizeof text, args ? args : "") != 0) text[0] = '\0';
    str_del_chars(text, kDropped);
    std::vector<std::string> out;
    const std::string line = std::string("x ") + text;  // the first word is the program's
    char** argv = str_cmdline_to_argv(line.c_str(), nullptr);
    if (!argv) return out;
    for (int i = 1; argv[i]; ++i)
        if (argv[i][0]) out.emplace_back(argv[i]);
    os_free(argv);
    return out;
}

bool long_writes(const std::string& arg) {
    const std::string name = arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
    if (name.empty()) return false;
    for (const char* w : kWriteLong)
        if (strncmp(w, name.c_str(), name.size()) == 0) return true;
    return false;
}

bool short_writes(const std::string& arg) {
    for (size_t i = 1; i < arg.size(); ++i) {
        if (strchr(kWriteShort, arg[i])) return true;
        if (strchr(kArgShort, arg[i])) return false;  // the rest is the option's value
    }
    return false;
}

}  // namespace

int smctl_init() {
    const std::string p = find_program();
    std::lock_guard<std::mutex> g(g_lock);
    str_safecopy(g_path, sizeof g_path, p.c_str());
    if (p.empty()) log_warn("smartctl not found beside the executable nor in the PATH\n");
    else log_debug("smartctl=[%s]\n", g_path);
    return p.empty() ? -1 : 0;
}

const char* smctl_path() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_path;
}

int smctl_args_write(const char* args) {
    for (const std::string& a : split_args(args)) {
        if (a == "--") break;
        if (a.size() > 2 && a[0] == '-' && a[1] == '-' ? long_writes(a) : a.size() > 1 && a[0] == '-' && short_writes(a))
            return 1;
    }
    return 0;
}

int smctl_exec(const char* args, char** out, char** err, int* exit, pl_err_t* errp) {
    const std::string program = smctl_path();
    if (out) *out = nullptr;
    if (err) *err = nullptr;
    if (exit) *exit = -1;
    if (program.empty()) {
        PL_ERR_SET(errp, os_verr_get(ENOENT), "%s: %s", kProgram, strerror(ENOENT));
        return -1;
    }
    const std::vector<std::string> words = split_args(args);
    std::vector<const char*> argv{program.c_str()};
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return popen2_run_argv(argv.data(), nullptr, kRunMs, out, err, exit, errp) == 0 ? 0 : -1;
}

int smctl_run_cmd(const char* args, char* out, int32_t* olen, pl_err_t* errp) {
    const size_t size = *olen > 0 ? static_cast<size_t>(*olen) : 0;
    if (out && size) out[0] = '\0';
    char* text = nullptr;
    char* etext = nullptr;
    int exit = -1;
    const int ret = smctl_exec(args, &text, &etext, &exit, errp);
    if (text && out && size && str_safecopy(out, size, text) != 0) out[0] = '\0';
    const size_t len = out && size ? strlen(out) : 0;
    *olen = static_cast<int32_t>(len + 1);
    if (etext) str_trim(etext);
    char head[33] = "";  // the first line, for the log
    if (len) {
        str_safecopy_trunc(head, sizeof head, out);
        head[strcspn(head, "\r\n")] = '\0';
    }
    log_debug("ret=%d cmd=%s %s obuf=[%s] olen=%zu ebuf=[%s]\n", exit, smctl_path(), args ? args : "", head, len + 1,
              etext ? etext : "");
    int rc = 0;
    if (ret != 0) {
        rc = -1;
    } else if (len == 0 && exit != 0) {
        if (exit < 0)
            PL_ERR_SET(errp, VERR_TIMEOUT, "%s", verr2str(VERR_TIMEOUT));
        else
            PL_ERR_SET(errp, VERR_GENERAL, "smartctl exit=%d %s", exit, etext ? etext : "");
        rc = -1;
    }
    os_free(text);
    os_free(etext);
    return rc;
}
