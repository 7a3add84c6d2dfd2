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

// The options a query may carry, each with its short letter (0 for none)
// and its long name: the reads that the client's calls ask for ("-a", "-j",
// "--scan"), the parts of "-a" that read the same ("-i", "-H", "-c", "-A"),
// the version, the device type, and the changes of the client's calls
// ("--smart=on", "-t force -t TYPE", "-X"), which need the write right.
// Nothing else: "-B FILE" would have root's smartctl parse any file, "-l"
// also sets, "-s"'s neighbours "-o", "-S", "--set" change the drive.
enum class opt_value { none, required, long_optional };

struct smctl_opt {
    char letter;
    const char* name;
    opt_value value;
    bool writes;
    const char* const* values;  // the values allowed, NULL-terminated; NULL: any
};

constexpr const char* kOnOff[] = {"on", "off", nullptr};

constexpr smctl_opt kOptions[] = {
    {'a', "all", opt_value::none, false, nullptr},
    {'i', "info", opt_value::none, false, nullptr},
    {'H', "health", opt_value::none, false, nullptr},
    {'c', "capabilities", opt_value::none, false, nullptr},
    {'A', "attributes", opt_value::none, false, nullptr},
    {'j', "json", opt_value::long_optional, false, nullptr},
    {'V', "version", opt_value::none, false, nullptr},
    {'d', "device", opt_value::required, false, nullptr},
    {0, "scan", opt_value::none, false, nullptr},
    {'s', "smart", opt_value::required, true, kOnOff},
    {'t', "test", opt_value::required, true, nullptr},
    {'X', "abort", opt_value::none, true, nullptr},
};

std::mutex g_lock;
char g_path[PL_PATH_MAX];
bool g_looked = false;  // g_path holds what a look-up found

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

const smctl_opt* by_letter(char c) {
    for (const smctl_opt& o : kOptions)
        if (o.letter && o.letter == c) return &o;
    return nullptr;
}

const smctl_opt* by_name(const std::string& name) {
    for (const smctl_opt& o : kOptions)
        if (name == o.name) return &o;
    return nullptr;
}

bool value_allowed(const smctl_opt& o, const std::string& v) {
    if (!o.values) return !v.empty();
    for (const char* const* a = o.values; *a; ++a)
        if (v == *a) return true;
    return false;
}

int refuse(pl_err_t* errp, const char* what, const std::string& word) {
    PL_ERR_SET(errp, VERR_INVALID_PARAMETER, "smartctl %s [%s] is not allowed", what, word.c_str());
    return -1;
}

// Walks the words as smartctl's option parser reads them (short letters
// grouped, a value attached or in the next word, "--name=value", "--"
// ending the options; exact long names only). 0 when every option is one
// of kOptions with an allowed value (the other words are the devices,
// whose indexes go into devices when given), with *writes set when one of
// them changes the drive; -1 with errp filled (-2) at the first word that
// is not allowed.
int judge_args(const std::vector<std::string>& words, bool* writes, std::vector<size_t>* devices, pl_err_t* errp) {
    *writes = false;
    bool options = true;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (options && w == "--") {
            options = false;
            continue;
        }
        if (!options || w.size() < 2 || w[0] != '-') {  // a device
            if (devices) devices->push_back(i);
            continue;
        }
        if (w[1] == '-') {
            const size_t eq = w.find('=');
            const smctl_opt* o = by_name(w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2));
            if (!o) return refuse(errp, "option", w);
            std::string v;
            if (eq != std::string::npos) {
                if (o->value == opt_value::none) return refuse(errp, "option", w);
                v = w.substr(eq + 1);
            } else if (o->value == opt_value::required) {
                if (++i == words.size()) return refuse(errp, "option", w);
                v = words[i];
            }
            if ((o->value == opt_value::required || !v.empty()) && !value_allowed(*o, v))
                return refuse(errp, "value", w + " " + v);
            *writes = *writes || o->writes;
            continue;
        }
        for (size_t k = 1; k < w.size(); ++k) {
            const smctl_opt* o = by_letter(w[k]);
            if (!o) return refuse(errp, "option", "-" + std::string(1, w[k]));
            *writes = *writes || o->writes;
            if (o->value != opt_value::required) continue;
            std::string v = w.substr(k + 1);
            if (v.empty() && ++i < words.size()) v = words[i];
            if (!value_allowed(*o, v)) return refuse(errp, "value", "-" + std::string(1, w[k]) + " " + v);
            break;
        }
    }
    return 0;
}

// The device words of words in the judged form devices gives; 0, or -1
// with errp filled at the first one refused.
int judge_devices(std::vector<std::string>* words, const std::vector<size_t>& at, const smctl_device_check_t* devices,
                  pl_err_t* errp) {
    if (!devices || !devices->check) return 0;
    char use[PL_PATH_MAX];
    for (const size_t i : at) {
        if (devices->check(devices->arg, (*words)[i].c_str(), use, sizeof use, errp) != 0) return -1;
        (*words)[i] = use;
    }
    return 0;
}

// Runs the program with the words as its arguments (see smctl_exec).
int exec_words(const std::vector<std::string>& words, char** out, char** err, int* exit, pl_err_t* errp) {
    const std::string program = smctl_path();
    if (out) *out = nullptr;
    if (err) *err = nullptr;
    if (exit) *exit = -1;
    if (program.empty()) {
        PL_ERR_SET(errp, os_verr_get(ENOENT), "%s: %s", kProgram, strerror(ENOENT));
        return -1;
    }
    std::vector<const char*> argv{program.c_str()};
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return popen2_run_argv(argv.data(), nullptr, kRunMs, out, err, exit, errp) == 0 ? 0 : -1;
}

}  // namespace

int smctl_init() {
    const std::string p = find_program();
    {
        std::lock_guard<std::mutex> g(g_lock);
        str_safecopy(g_path, sizeof g_path, p.c_str());
        g_looked = true;
    }
    if (p.empty()) log_warn("smartctl not found beside the executable nor in the PATH\n");
    else log_verb("smartctl=[%s]\n", p.c_str());
    return p.empty() ? -1 : 0;
}

const char* smctl_path() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_looked) {
        str_safecopy(g_path, sizeof g_path, find_program().c_str());
        g_looked = true;
    }
    return g_path;
}

int smctl_args_check(const char* args, int* writes, pl_err_t* errp) {
    bool w = false;
    const int rc = judge_args(split_args(args), &w, nullptr, errp);
    if (writes) *writes = w ? 1 : 0;
    return rc;
}

int smctl_exec(const char* args, char** out, char** err, int* exit, pl_err_t* errp) {
    return exec_words(split_args(args), out, err, exit, errp);
}

int smctl_run_cmd(const char* args, char* out, int32_t* olen, pl_err_t* errp) {
    return smctl_run_cmd2(args, nullptr, out, olen, errp);
}

int smctl_run_cmd2(const char* args, const smctl_device_check_t* devices, char* out, int32_t* olen, pl_err_t* errp) {
    const size_t size = *olen > 0 ? static_cast<size_t>(*olen) : 0;
    if (out && size) out[0] = '\0';
    std::vector<std::string> words = split_args(args);
    std::vector<size_t> at;
    bool writes = false;
    if (judge_args(words, &writes, &at, errp) != 0 || judge_devices(&words, at, devices, errp) != 0) {
        log_debug("refused [%s]: %s\n", args ? args : "", pl_err_msg(errp));
        *olen = 1;
        return -1;
    }
    char* text = nullptr;
    char* etext = nullptr;
    int exit = -1;
    const int ret = exec_words(words, &text, &etext, &exit, errp);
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
