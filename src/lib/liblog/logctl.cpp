// Turns configuration files, control codes and setter calls into changes of a logger context, and
// reads its state back as numbers or text. The init functions meet in init_imp, which picks the
// context, loads the configuration and hands one section to apply_conf; that applies most keys
// through log2_ioctl. A null context stands for the process-wide logger. Changes to the log file
// are made between log2_ctl_enter and log2_ctl_leave, and messages about them are logged after
// leaving. The hex dumps and plug-in callbacks at the end only shape their input and pass it on to
// the logger's output functions.
#define LOG_TAG "log"

#include "liblog/logctl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <strings.h>
#include <sys/stat.h>

#include "libconf/conf.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_code_name.h"
#include "libpal/basic/thread_name.h"
#include "libpal/env/os_env.h"
#include "libpal/memory/mem_str.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/str_size.h"
#include "libpal/value/str_num.h"
#include "libpal/value/var_mgr.h"

namespace {

// Lower codes are more severe. table_find reads exactly seven entries, so a table handed to it
// must have that many. The same words are spelled out in log_level_names_text, log_level_list_str
// and the range of the "log.level" variable, which have to follow a change here.
constexpr pl_code_name_t kNames[] = {{2, "crit"}, {3, "err"}, {4, "warn"}, {5, "noti"},
                                     {6, "info"}, {7, "dbg"}, {8, "verb"}};
constexpr pl_code_name_t kPrefixes[] = {{2, "CRIT"}, {3, "ERROR"}, {4, "WARN"}, {5, "NOTI"},
                                        {6, "INFO"}, {7, "DEBUG"}, {8, "VERB"}};
// Several codes share a word, so this table only serves for turning a code into text; "error"
// could mean 2 or 3.
constexpr pl_code_name_t kWebWords[] = {{2, "error"}, {3, "error"}, {4, "warning"}, {5, "warning"},
                                        {6, "info"},  {7, "debug"}, {8, "debug"}};
// Indexed by level code minus 2. The null entry at index 4 belongs to info (6), which is printed
// without a colour.
constexpr const char* kColours[] = {"\033[01;07;31m", "\033[01;31m", "\033[01;33m", "\033[07;37m",
                                    nullptr,          "\033[36m",    "\033[32m"};

// Applied to texts by apply_conf and log2_file_size_taken; log2_ioctl passes a number on without
// comparing it with this. The warning in apply_conf spells out 2048 in one of its phrases, so both
// have to change together.
constexpr int kMinFileSize = 2048;

// The comparison is exact and minds case: "info" is found in kNames, "INFO" only in kPrefixes. The
// text must not be null. -1 cannot be mistaken for a code, as these run from 2 to 8.
int table_find(const pl_code_name_t* table, const char* text) {
    for (size_t i = 0; i < 7; i++)
        if (strcmp(table[i].name, text) == 0) return table[i].code;
    return -1;
}

// The number travels in the pointer value itself, so nothing is dereferenced; the step through
// intptr_t makes the narrowing to int explicit.
int arg_int(const void* arg) { return static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

const char* arg_text(const void* arg) { return static_cast<const char*>(arg); }

// The process-wide logger after log2_exit(NULL) takes no control.
log2_ctx_t* ctl_ctx(log2_ctx_t* ctx) {
    // Only a null context is refused here; one named explicitly still takes controls.
    if (!ctx && g_log2_disabled.load()) return nullptr;
    return log2_get_ctx(ctx);
}

// A configuration file: a relative path is tried in the executable's
// directory first, then as given.
conf_t* log2_conf_load(const char* path) {
    if (!path_is_absolute(path)) {
        char dir[4096];
        char full[4096];
        if (os_exe_get_dir(dir, sizeof dir) == 0 && path_join(full, sizeof full, dir, path)[0]) {
            // A file beside the executable that does not load is no final failure: the path is
            // then tried as given.
            conf_t* conf = conf_load(full);
            if (conf) return conf;
        }
    }
    return conf_load(path);
}

// These have to stay the words log_flags_2_int accepts. A word added only there would work but be
// reported as a fault by the configuration check.
constexpr const char* kFlagWords[] = {"time", "time_ms", "func", "tid", "tid_name", "file", "no_colour"};

// The first word of a flag text that log_flags_2_int does not know, "" when
// none (empty words are skipped as it skips them).
std::string unknown_flag_word(const std::string& text) {
    // The end is clamped to the text's size, so the last word sets start to size + 1 and ends the
    // loop. "time||tid" (9 characters) gives "time", an empty word and "tid", then start is 10.
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('|', start), text.size());
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        if (std::none_of(std::begin(kFlagWords), std::end(kFlagWords), [&](const char* w) { return word == w; }))
            return word;
    }
    return "";
}

bool is_off(const char* value) { return strcasecmp(value, "off") == 0; }

// A file_size value: "off" (no cap), else a size; -1 for neither.
int64_t file_size_value(const char* value) {
    // conf_value_fault and apply_conf tell "not a size" by a negative result; a negative
    // LOG_FILE_SIZE_OFF would make the check refuse "off".
    if (is_off(value)) return LOG_FILE_SIZE_OFF;
    uint64_t bytes = 0;
    if (str_parse_size_strict(value, &bytes) != 0) return -1;
    // The cap is handed on as an int, so larger sizes are clamped: 3000000000 becomes 2147483647
    // instead of wrapping to a negative number.
    return bytes > INT_MAX ? INT_MAX : static_cast<int64_t>(bytes);
}

// Returns the end of a sentence whose start, the key and value, is the caller's; an empty string
// means no fault. Keys not named here pass. A file_size that parses but lies below kMinFileSize
// passes too, and is met by the warning in apply_conf.
std::string conf_value_fault(const std::string& key, const char* value) {
    if ((key == "debug" || key == "file_keep_old") && conf_switch_value(value) < 0) return "is not 0 or 1";
    if (key == "level" && table_find(kNames, value) < 0)
        return std::string("is not a level (") + log_level_names_text() + ")";
    if (key == "file_size" && file_size_value(value) < 0)
        return "is not a size (a number, optionally with a unit: 4096, 64k, 2M) nor off (no cap)";
    if (key == "flags") {
        const std::string word = unknown_flag_word(value);
        if (!word.empty())
            return "holds [" + word + "], which is no prefix word (time, time_ms, func, tid, tid_name, file, no_colour)";
    }
    if (key == "syslog" && !log_net_url_usable(value))
        return "is not a syslog URL (udp://host[:port] or tcp://host[:port])";
    if (key == "bsvlog" && !log_bsv_url_usable(value))
        return "is not a record stream URL (udp://host[:port], or udps://host[:port]?key= with 32 hexadecimal digits)";
    if (key == "file_mode" && strcmp(value, "a") != 0 && strcmp(value, "w") != 0)
        return "is not a file mode (a appends, w starts the file afresh)";
    if (key == "key")
        return "cannot be used: there is no cipher for the log file, which would be written in plain text (leave the "
               "key out)";
    return "";
}

// Applies the section's keys; without outputs only those that shape the
// lines (debug, level, flags) and the file's cap: no file, folder, syslog or
// record stream is opened or made.
void apply_conf(log2_ctx_t* ctx, conf_t* conf, const char* section, bool outputs) {
    // A missing key and an empty value both come back as "", so either leaves the setting as it
    // was. The result is a copy of its own.
    auto get = [&](const char* key) { return std::string(conf_get_string(conf, section, key, "")); };

    const std::string debug = get("debug");
    log2_dbg_printf("log.debug=%s\n", debug.c_str());
    // Switched on before the other keys are read, so that their debug lines come after the switch.
    // Only 1 acts; a 0 does not turn off what KX_LOG_DBG turned on.
    if (conf_switch_value(debug.c_str()) == 1) log2_dbg_enable(1);

    // A word that is no level changes nothing here: the check of the
    // configuration names it with the levels (log2_conf_value_fault).
    const std::string level = get("level");
    log2_dbg_printf("log.level=%s\n", level.c_str());
    // A pinned level outranks the configuration. The word is looked up beforehand because the
    // control would print an error to stderr for an unknown one. This control sets the context's
    // level and leaves console_level alone.
    if (!level.empty() && !ctx->level_pinned && table_find(kNames, level.c_str()) > 0)
        log2_ioctl(ctx, LOG2_IOCTL_LEVEL_STR, level.c_str());

    const std::string flags = get("flags");
    log2_dbg_printf("log.flags=%s\n", flags.c_str());
    // The flags are replaced, not added to: log_flags_2_int starts from colour alone, so earlier
    // flags not named here are gone.
    if (!flags.empty()) log2_ioctl(ctx, LOG2_IOCTL_FLAGS_STR, flags.c_str());

    // The cap is a number of the file's: a check run, which opens no file,
    // takes it too, so that its lines say of it what a start says (a start
    // takes it once the file is open, whose first lines then hold them).
    const auto apply_file_size = [&] {
        const std::string file_size = get("file_size");
        log2_dbg_printf("log.file_size=%s\n", file_size.c_str());
        if (!file_size.empty()) {
            const int64_t bytes = file_size_value(file_size.c_str());
            // Tested before the comparison with the minimum, so that "off" is not judged as a
            // number of bytes. The branch after it catches both -1 and sizes such as 1024, and
            // leaves the present cap; 4096 reaches the control.
            if (is_off(file_size.c_str())) {
                log2_ioctl(ctx, LOG2_IOCTL_FILE_SIZE, LOG_FILE_SIZE_OFF);
            } else if (bytes < kMinFileSize) {
                log2_printf(ctx, LOG_WARN, LOG_TAG, __FILE__, __LINE__, "apply_conf",
                            "%s:file_size=[%s] is %s: the cap stays at %d bytes (write a size of at least %d "
                            "bytes, or off for no cap)\n",
                            section, file_size.c_str(),
                            bytes < 0 ? "not a size" : "below the smallest cap of 2048 bytes",
                            log_file_get_size(&ctx->file), kMinFileSize);
            } else {
                log2_dbg_printf("log2_ioctl log.file_size=%d\n", static_cast<int>(bytes));
                log2_ioctl(ctx, LOG2_IOCTL_FILE_SIZE, static_cast<int>(bytes));
            }
        }
    };

    if (!outputs) {
        apply_file_size();
        return;
    }

    const std::string syslog = get("syslog");
    char safe[PL_URL_MAX];
    // A URL may carry a password or a key, so the debug line gets the form made by url_safe_fmt
    // and not the text itself.
    log2_dbg_printf("log.syslog=%s\n", url_safe_fmt(syslog.c_str(), safe));
    if (!syslog.empty()) {
        log2_ioctl(ctx, LOG2_IOCTL_SYSLOG, syslog.c_str());
        log2_ioctl(ctx, LOG2_IOCTL_SYSLOG_ON, 1);
    }

    const std::string bsvlog = get("bsvlog");
    log2_dbg_printf("log.bsvlog=%s\n", url_safe_fmt(bsvlog.c_str(), safe));
    // There is no switch to set as for syslog: opening the stream installs the hook that brings it
    // the packets.
    if (!bsvlog.empty()) log_bsv_udp_open(&ctx->bsv, bsvlog.c_str());

    // The folder and the mode are set before the file key is applied, so that the open finds them
    // in place.
    const std::string file_dir = get("file_dir");
    log2_dbg_printf("log.file_dir=%s\n", file_dir.c_str());
    if (!file_dir.empty()) log2_ioctl(ctx, LOG2_IOCTL_FILE_DIR, file_dir.c_str());

    const std::string file_mode = get("file_mode");
    if (!file_mode.empty()) {
        // The mode has no control code, so the logger's lock is taken here, as log2_ioctl takes it
        // for the other file settings.
        const int entered = log2_ctl_enter(ctx);
        log_file_set_mode(&ctx->file, file_mode.c_str());
        log2_ctl_leave(ctx, entered);
    }

    const std::string file = get("file");
    log2_dbg_printf("log.file=%s\n", file.c_str());
    if (!file.empty()) {
        log2_ioctl(ctx, LOG2_IOCTL_FILE, file.c_str());
        log2_ioctl(ctx, LOG2_IOCTL_FILE_ON, 1);
    }

    const std::string max_num = get("max_num_file");
    log2_dbg_printf("log.max_num_file=%s\n", max_num.c_str());
    if (!max_num.empty()) log2_ioctl(ctx, LOG2_IOCTL_FILE_MAX_NUM, str_atoi(max_num.c_str()));

    // The key itself never reaches any output.
    const std::string key = get("key");
    log2_dbg_printf("log.key=%s\n", key.empty() ? "" : "(set)");
    if (!key.empty()) log2_ioctl(ctx, LOG2_IOCTL_FILE_KEY, key.c_str());

    const std::string keep_old = get("file_keep_old");
    log2_dbg_printf("log.file_keep_old=%s\n", keep_old.c_str());
    if (!keep_old.empty()) {
        const int entered = log2_ctl_enter(ctx);
        // Anything conf_switch_value does not read as 1 turns this off, a text it does not know
        // included; an empty value never gets here.
        log_file_set_keep_old(&ctx->file, conf_switch_value(keep_old.c_str()) == 1);
        log2_ctl_leave(ctx, entered);
    }

    apply_file_size();
}

}  // namespace

// ---- conversions ---------------------------------------------------------------

int log_level_2_int(const char* name) {
    // A null name gives -1 without a message, an unknown one also prints to stderr. Callers that
    // word their own error use log_level_find, which does the same lookup silently.
    if (!name) return -1;
    const int lv = table_find(kNames, name);
    if (lv < 0) fprintf(stderr, "error: invalid level [%s]\n", name);
    return lv;
}

int log_level_find(const char* name) { return name ? table_find(kNames, name) : -1; }

const char* log_level_names_text() { return "verb, dbg, info, noti, warn, err or crit"; }

// The low byte holds the level and the bits above it are flags of the message, so they are masked
// off: 0x406 is looked up as 6 and gives "info". The prefix and web word functions do the same.
const char* log_level_2_str(int n) { return pl_code_name(n & 0xff, kNames, PL_COUNT_OF(kNames)); }

const char* log_prefix_2_str(int n) { return pl_code_name(n & 0xff, kPrefixes, PL_COUNT_OF(kPrefixes)); }

const char* log_level_2_web_str(int n) { return pl_code_name(n & 0xff, kWebWords, PL_COUNT_OF(kWebWords)); }

const char* log_level_colour(int n) {
    n &= 0xff;
    // The range is tested before indexing. A null result stands for info and for codes outside 2
    // to 8, so callers have to expect it: 0x403 gives index 1, while 9 gives null.
    return n >= 2 && n <= 8 ? kColours[n - 2] : nullptr;
}

int log_prefix_2_int(const char* prefix) {
    // Unlike log_level_2_int, a null argument is reported on stderr too, shown as "(null)".
    const int lv = prefix ? table_find(kPrefixes, prefix) : -1;
    if (lv < 0) fprintf(stderr, "error: invalid prefix [%s]\n", prefix ? prefix : "(null)");
    return lv;
}

uint32_t log_flags_2_int(const char* text) {
    // Colour is on unless "no_colour" takes it away, so a null or empty text yields this flag
    // alone.
    uint32_t flags = LOG_FLAG_COLOUR;
    const std::string all = text ? text : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find('|', start);
        if (end == std::string::npos) end = all.size();
        const std::string word = all.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        // Words act from left to right, each on the result so far. "time|no_colour|time_ms" sets
        // the time flag, drops colour, then replaces the time flag, leaving LOG_FLAG_TIME_MS
        // alone. An unknown word is reported and skipped, and the others still count.
        if (word == "no_colour")
            flags &= ~static_cast<uint32_t>(LOG_FLAG_COLOUR);
        else if (word == "time")
            flags |= LOG_FLAG_TIME;
        else if (word == "time_ms")
            flags = (flags & ~static_cast<uint32_t>(LOG_FLAG_TIME)) | LOG_FLAG_TIME_MS;
        else if (word == "func")
            flags |= LOG_FLAG_FUNC;
        else if (word == "tid")
            flags |= LOG_FLAG_TID;
        else if (word == "tid_name")
            flags |= LOG_FLAG_TID_NAME;
        else if (word == "file")
            flags |= LOG_FLAG_FILE | LOG_FLAG_FILE_BASE;
        else
            fprintf(stderr, "Invalid tags: [%s]\n", word.c_str());
    }
    log2_dbg_printf("log_flags_2_int=%s 0x%x\n", all.c_str(), flags);
    return flags;
}

const char* log_level_list_str() { return "verb|dbg|info|noti|warn|err|crit"; }

const char* log_level_help_str() {
    static char buf[128];
    static std::once_flag once;
    // Filled once under call_once, so simultaneous first callers do not see a half-written text,
    // and the returned pointer stays valid for the life of the process.
    std::call_once(once, [] {
        snprintf(buf, sizeof buf, "log.verb=%d\nlog.dbg=%d\nlog.info=%d\nlog.noti=%d\nlog.warn=%d\nlog.err=%d\nlog.crit=%d",
                 8, 7, 6, 5, 4, 3, 2);
    });
    return buf;
}

// ---- controls ------------------------------------------------------------------

int log2_ioctl(log2_ctx_t* ctx, int code, const void* arg, int size) {
    // What arg holds depends on the code: a number in the pointer itself, a text, a hook's
    // address, or for LOG2_IOCTL_GET_LEVEL a buffer of size bytes. The result is -1 when there is
    // no logger to control or the code is unknown.
    ctx = ctl_ctx(ctx);
    if (!ctx) return -1;
    int rc = 0;
    int entered;
    // Why the log file was refused: copied under the logger's lock into a
    // buffer of its own (nothing there allocates), logged once it is left.
    char refused[LOG_FILE_PATH_MAX];
    refused[0] = 0;
    switch (code) {
    case LOG2_IOCTL_LEVEL:
        ctx->level = arg_int(arg);
        return 0;
    case LOG2_IOCTL_FLAGS:
        ctx->flags = static_cast<uint32_t>(arg_int(arg));
        return 0;
    case LOG2_IOCTL_LEVEL_STR:
    case LOG2_IOCTL_CONSOLE_LEVEL: {
        const int lv = log_level_2_int(arg_text(arg));
        // An unknown word leaves the level as it was and the call still returns 0; log_level_2_int
        // has by then printed the error.
        if (lv > 0) (code == LOG2_IOCTL_LEVEL_STR ? ctx->level : ctx->console_level) = lv;
        return 0;
    }
    case LOG2_IOCTL_FLAGS_STR:
        ctx->flags = log_flags_2_int(arg_text(arg));
        return 0;
    case LOG2_IOCTL_HOOK_INFO:
        // The argument is the hook's own address, not a pointer to a variable holding it, and is
        // converted back to a function pointer.
        ctx->hook_info = reinterpret_cast<log2_out_hook_t>(const_cast<void*>(arg));
        return 0;
    case LOG2_IOCTL_HOOK_ERR:
        ctx->hook_err = reinterpret_cast<log2_out_hook_t>(const_cast<void*>(arg));
        return 0;
    case LOG2_IOCTL_GET_LEVEL:
        // Four bytes are written, so a smaller or missing buffer is refused.
        if (size < 4 || !arg) return -1;
        *static_cast<int32_t*>(const_cast<void*>(arg)) = ctx->level.load();
        return 0;
    case LOG2_IOCTL_FILE:
    case LOG2_IOCTL_FILE_DIR:
    case LOG2_IOCTL_FILE_SIZE:
    case LOG2_IOCTL_FILE_MAX_NUM:
    case LOG2_IOCTL_FILE_KEY:
        // The log file changes only between two lines.
        entered = log2_ctl_enter(ctx);
        // The error text belongs to the file object, so it is copied before the lock is left;
        // after that another control call could change it.
        if (code == LOG2_IOCTL_FILE) {
            rc = log_file_open(&ctx->file, arg_text(arg));
            if (rc != 0) str_safecopy_trunc(refused, sizeof refused, log_file_get_error(&ctx->file));
        } else if (code == LOG2_IOCTL_FILE_DIR)
            log_file_set_dir(&ctx->file, arg_text(arg));
        else if (code == LOG2_IOCTL_FILE_SIZE)
            log_file_set_size(&ctx->file, arg_int(arg));
        else if (code == LOG2_IOCTL_FILE_MAX_NUM)
            log_file_set_max_num(&ctx->file, arg_int(arg));
        else
            rc = log_file_set_key(&ctx->file, arg_text(arg));
        log2_ctl_leave(ctx, entered);
        // A file refused as not the daemon's own says so on the other
        // outputs; lines then go on without it.
        if (refused[0]) log2_printf(ctx, LOG_ERR, LOG_TAG, __FILE__, __LINE__, __func__, "log file %s\n", refused);
        return rc;
    case LOG2_IOCTL_BSVLOG:
        // The sender guards itself with its own lock, so this runs outside log2_ctl_enter.
        return log_bsv_udp_open(&ctx->bsv, arg_text(arg)) < 0 ? -1 : 0;
    case LOG2_IOCTL_SYSLOG:
        rc = log_net_open(&ctx->net, arg_text(arg));
        // Negative results are folded into -1, while a positive one reaches the caller unchanged.
        return rc < 0 ? -1 : rc;
    case LOG2_IOCTL_CONSOLE_ON:
        // Returns the former state, 0 or 1, in the same step as the change, so a caller can mute
        // the console and later put it back.
        return ctx->console_on.exchange(arg_int(arg) ? 1 : 0);
    case LOG2_IOCTL_FILE_ON:
        ctx->file_on = arg_int(arg) ? 1 : 0;
        return 0;
    case LOG2_IOCTL_SYSLOG_ON:
        ctx->syslog_on = arg_int(arg) ? 1 : 0;
        return 0;
    default:
        fprintf(stderr, "Invalid command code=%d\n", code);
        return -1;
    }
}

namespace {

// The section "log" or "log_<app>" into section (size bytes).
void section_name(const char* app, char* section, size_t size) {
    // A null or empty app means the plain section. A long name is cut to 255 characters, so
    // "log_", the name and the terminator take at most 260 bytes and fit the 300 that the callers
    // provide.
    if (app && *app) {
        char name[256];
        str_safecopy_trunc(name, sizeof name, app);
        snprintf(section, size, "log_%s", name);
    } else {
        str_safecopy_trunc(section, size, "log");
    }
}

log2_ctx_t* init_imp(const char* type, const char* conf_text, const char* app, int from_text, bool outputs);

}  // namespace

log2_ctx_t* log2_init_imp(const char* type, const char* conf_text, const char* app, int from_text) {
    return init_imp(type, conf_text, app, from_text, true);
}

log2_ctx_t* log2_init_file_console(const char* path, const char* app) {
    // For a check run: the configuration is loaded and its section chosen as for a start, but
    // apply_conf stops before the keys that open or make something.
    return init_imp("ini_file", path, app, 0, false);
}

int log2_conf_file_fault(const char* path, const char* app, char* why, size_t size) {
    // Judges the log file a configuration names without applying that configuration. 0 also covers
    // the cases with nothing to judge: no readable configuration, no file key, or a log directory
    // still to be made. The text in why is optional and starts out empty.
    if (why && size) why[0] = 0;
    conf_t* conf = path ? log2_conf_load(path) : nullptr;
    if (!conf) return 0;
    char section[300];
    section_name(app, section, sizeof section);
    // Both values are copied into strings because conf is freed before they are used.
    const std::string file = conf_get_string(conf, section, "file", "");
    const std::string dir = conf_get_string(conf, section, "file_dir", "");
    conf_free(conf);
    if (file.empty()) return 0;
    char unset[256];
    // Checked before a path is built from the name, since with the variable unset the name does
    // not say which file is meant.
    if (log_file_unset_var(file.c_str(), unset, sizeof unset)) {
        if (why && size)
            snprintf(why, size, "[%s]: names the environment variable %s, which is not set", file.c_str(), unset);
        errno = EINVAL;
        return -1;
    }
    char full[LOG_FILE_PATH_MAX];
    log_file_path_of(dir.c_str(), file.c_str(), full, sizeof full);
    if (!dir.empty()) {
        // A log directory that is not there yet is made by the start, by
        // the walk that judges its folders.
        char folder[LOG_FILE_PATH_MAX];
        log_file_path_of(dir.c_str(), "", folder, sizeof folder);
        struct stat st{};
        // Only a folder that does not exist ends the check here; if stat fails for another reason,
        // log_file_judge still gets to decide.
        if (stat(folder, &st) != 0 && errno == ENOENT) return 0;
    }
    return log_file_judge(full, why, size);
}

void log2_keep_file_lines(log2_ctx_t* ctx) {
    ctx = ctl_ctx(ctx);
    if (!ctx) return;
    // The flag is changed under the logger's lock like the other file settings, so it takes effect
    // between two lines.
    const int entered = log2_ctl_enter(ctx);
    ctx->file.keep_lines = 1;
    log2_ctl_leave(ctx, entered);
}

int log2_reopen(log2_ctx_t* ctx) {
    ctx = ctl_ctx(ctx);
    if (!ctx) return -1;
    // Nothing under the logger's lock allocates: the reason is copied into
    // a buffer of its own, to be logged once the lock is left.
    char why[LOG_FILE_PATH_MAX];
    const int entered = log2_ctl_enter(ctx);
    // The result of log_file_renew is kept across the unlock, as it decides both the message and
    // the return value. An empty reason is copied on success, so why is set either way.
    const int rc = log_file_renew(&ctx->file);
    str_safecopy_trunc(why, sizeof why, rc != 0 ? log_file_get_error(&ctx->file) : "");
    log2_ctl_leave(ctx, entered);
    if (rc != 0) log2_printf(ctx, LOG_ERR, LOG_TAG, __FILE__, __LINE__, __func__, "log file %s\n", why);
    return rc;
}

namespace {

log2_ctx_t* init_imp(const char* type, const char* conf_text, const char* app, int from_text, bool outputs) {
    // Read before anything else, so that debug output is already on for the choice of context and
    // for a configuration that fails to load. A text that strtol reads as 0, such as "no", does
    // not switch it on.
    const char* dbg = getenv("KX_LOG_DBG");
    if (dbg && strtol(dbg, nullptr, 10) != 0) log2_dbg_enable(1);

    log2_ctx_t* ctx;
    log2_ctx_t* process = g_log2_ctx.load(std::memory_order_acquire);
    // The first file init configures the process-wide logger and sets the state to 2; a later one
    // then finds the logger present and gets a context of its own, unless the state is 1 again.
    // Text inits use the process-wide logger each time.
    if (!process || g_log2_state.load() == 1 || from_text) {
        ctx = log2_get_ctx(nullptr);
        if (!ctx) return nullptr;
        g_log2_state.store(2);
        // A closed process-wide logger is not configured again.
        if (g_log2_disabled.load()) return ctx;
    } else {
        ctx = log2_ctx_new();
        if (!ctx) return nullptr;
    }

    log2_dbg_printf("ctx=%p conf=[%s]\n", static_cast<void*>(ctx),
                    conf_text ? (from_text ? "(text)" : conf_text) : "");
    // Without a configuration the context is returned as it stands.
    if (!conf_text) return ctx;

    conf_t* conf = nullptr;
    if (type && strcmp(type, "ini_file") == 0) {
        conf = log2_conf_load(conf_text);
        if (!conf) log2_dbg_printf("conf_load [%s] failed\n", conf_text);
    } else if (type && strcmp(type, "ini_str") == 0) {
        conf = conf_load_str(conf_text, 0);
        // The text may hold the log key: it is not shown.
        if (!conf) log2_dbg_printf("conf_load_str [%s] failed\n", "(text)");
    } else {
        log2_dbg_printf("type [%s] error\n", type ? type : "(null)");
    }
    // A wrong type or a failed load is no failure of the init: the caller gets the context without
    // the configuration applied, and null only when there is no context at all.
    if (!conf) return ctx;

    char section[300];
    section_name(app, section, sizeof section);
    apply_conf(ctx, conf, section, outputs);
    // Freed only after apply_conf returns, because the section's values are read from it
    // throughout.
    conf_free(conf);
    return ctx;
}

}  // namespace

log2_ctx_t* log2_init_file(const char* path, const char* app) { return log2_init_imp("ini_file", path, app, 0); }

// The final 1 marks a text, which makes init_imp take the process-wide logger and keeps the text
// out of the debug output.
log2_ctx_t* log2_init_str(const char* text, const char* app) { return log2_init_imp("ini_str", text, app, 1); }

// Predicts the cap that apply_conf would leave, without touching a logger, so the two must follow
// the same rules. With a present cap of 100000, "4096" gives 4096, while "1024" and a text that is
// no size give 100000.
int32_t log2_file_size_taken(const char* text, int32_t now) {
    if (!text) return now;
    if (is_off(text)) return LOG_FILE_SIZE_OFF;
    const int64_t bytes = file_size_value(text);
    return bytes >= kMinFileSize ? static_cast<int32_t>(bytes) : now;
}

int log2_conf_value_fault(const char* key, const char* value, char* why, size_t size) {
    // An empty value counts as not set, as in apply_conf, and is no fault.
    const std::string text = key && value && *value ? conf_value_fault(key, value) : std::string();
    // With a size of 0 nothing is written, so why may then be null; otherwise it receives the
    // text, cut to fit, or an empty string.
    if (size) snprintf(why, size, "%s", text.c_str());
    return text.empty() ? 0 : -1;
}

// ---- getters and setters -------------------------------------------------------

int log2_set_level(log2_ctx_t* ctx, int n) {
    // Sets the level of the outputs and of the console together, whereas LOG2_IOCTL_LEVEL changes
    // only the first. The number is not checked against the known codes and comes back even when
    // no logger takes it.
    ctx = ctl_ctx(ctx);
    if (!ctx) return n;
    ctx->level = n;
    ctx->console_level = n;
    return n;
}

int log2_set_level_str(log2_ctx_t* ctx, const char* name) {
    // The silent lookup is used, so a wrong name prints nothing and changes nothing; telling the
    // user is up to the caller, as log2_dvar_set does.
    const int lv = log_level_find(name);
    if (lv < 0) return -1;
    log2_set_level(ctx, lv);
    return 0;
}

int log2_get_level(log2_ctx_t* ctx) {
    // Getters go through log2_get_ctx and not ctl_ctx, so they do not refuse the process-wide
    // logger once it is disabled.
    ctx = log2_get_ctx(ctx);
    return ctx ? ctx->level.load() : static_cast<int>(LOG_DBG);
}

const char* log2_get_level_str(log2_ctx_t* ctx) { return log_level_2_str(log2_get_level(ctx)); }

const char* log2_get_last_text(log2_ctx_t* ctx) {
    ctx = log2_get_ctx(ctx);
    // Points into the context and is no copy, so it must not be used after the context is gone.
    return ctx ? ctx->last_text_buf : "";
}

int log2_set_file(log2_ctx_t* ctx, const char* name) {
    // The result stays 0 even when the file is refused; log2_ioctl then logs the reason to the
    // other outputs.
    log2_ioctl(ctx, LOG2_IOCTL_FILE, name);
    log2_ioctl(ctx, LOG2_IOCTL_FILE_ON, 1);
    return 0;
}

int log2_set_console(log2_ctx_t* ctx, int on) { return log2_ioctl(ctx, LOG2_IOCTL_CONSOLE_ON, on); }

const char* log2_get_file_name(log2_ctx_t* ctx) {
    ctx = log2_get_ctx(ctx);
    return ctx ? log_file_get_name(&ctx->file) : "";
}

int log2_get_file_fd(log2_ctx_t* ctx) {
    ctx = log2_get_ctx(ctx);
    return ctx ? log_file_get_fd(&ctx->file) : -1;
}

int log2_get_file_keep_old(log2_ctx_t* ctx) {
    ctx = log2_get_ctx(ctx);
    return ctx && ctx->file.keep_old ? 1 : 0;
}

const char* log2_get_file_mode(log2_ctx_t* ctx) {
    ctx = log2_get_ctx(ctx);
    // Returns one of two literals, not the stored text, so the result stays valid. Without a
    // logger it is "w".
    return ctx && ctx->file.mode[0] == 'a' ? "a" : "w";
}

int log2_get_info(log2_ctx_t* ctx, log2_info_t* info) {
    // Zeroed first, so that without a logger the caller finds zeros and empty texts, though the
    // result is 0 then too. info must not be null.
    memset(info, 0, sizeof *info);
    ctx = log2_get_ctx(ctx);
    if (!ctx) return 0;
    info->level = ctx->level.load();
    info->flags = ctx->flags.load();
    info->console_on = ctx->console_on.load();
    info->file_on = ctx->file_on.load();
    str_safecopy_trunc(info->file_name, sizeof info->file_name, log_file_get_name(&ctx->file));
    info->file_size = log_file_get_size(&ctx->file);
    info->syslog_on = ctx->syslog_on.load();
    // Copied as log_net_get_url gives it; log2_get_info_str masks it before printing. The record
    // stream's URL was already masked when it was stored.
    str_safecopy_trunc(info->syslog_url, sizeof info->syslog_url, log_net_get_url(&ctx->net));
    str_safecopy_trunc(info->bsvlog_url, sizeof info->bsvlog_url, log_bsv_udp_get_url(&ctx->bsv));
    return 0;
}

std::string log_syslog_url_shown(const char* url) {
    if (!url) return "";
    return strpbrk(url, "@?") ? url_safe_text(url).text : url;
}

char* log2_get_info_str(log2_ctx_t* ctx) {
    // The struct is held on the heap, not the stack, and is freed right after the text is made,
    // before the result is tested, so both ways out release it.
    auto* info = static_cast<log2_info_t*>(os_malloc(sizeof(log2_info_t)));
    if (!info) return nullptr;
    log2_get_info(ctx, info);
    // Each text quoted takes at most two bytes more.
    std::string file(sizeof info->file_name + 2, '\0');
    std::string syslog(sizeof info->syslog_url + 2, '\0');
    std::string bsvlog(sizeof info->bsvlog_url + 2, '\0');
    str_quote_sq_if_blank(info->file_name, file.data(), file.size());
    // A syslog URL with a user or a query may hold a secret: shown as log
    // lines show URLs, its password never printed.
    str_quote_sq_if_blank(log_syslog_url_shown(info->syslog_url).c_str(), syslog.data(), syslog.size());
    str_quote_sq_if_blank(info->bsvlog_url, bsvlog.data(), bsvlog.size());
    char* out = nullptr;
    const int n = asprintf(&out,
                           "log_level=%s\nlog_shell_enale_out=%d\nlog_file_enale_out=%d\nlog_file_name=%s\n"
                           "log_file_max_size=%d\nlog_syslog_enale_out=%d\nlog_syslog_url=%s\nlog_bsvlog_url=%s\n",
                           log_level_2_str(info->level), info->console_on, info->file_on, file.c_str(),
                           info->file_size, info->syslog_on, syslog.c_str(), bsvlog.c_str());
    os_free(info);
    // After a failed asprintf the content of out is not defined, so it is neither read nor freed.
    if (n < 0) return nullptr;
    // asprintf allocates with malloc, while this function hands out memory of the os_ allocator.
    // The text is therefore copied and the first one released with free; the caller owns the copy.
    char* copy = os_strdup(out);
    free(out);
    return copy;
}

void log2_set_hook(log2_ctx_t* ctx, log2_repl_hook_t hook) {
    // Looked up as the getters do it, so a hook can still be set on a disabled process-wide
    // logger, where log2_ioctl would return -1.
    ctx = log2_get_ctx(ctx);
    if (ctx) ctx->hook = hook;
}

int log2_set_thread_name(const char* name) { return name ? os_thread_name_set(name) : os_thread_name_del(); }

// ---- the settable variable "log.level" ----------------------------------------

int log2_dvar_set(const char* value, char* err) {
    // Acts on the process-wide logger, and on its console level too, through log2_set_level. A
    // null value is refused like an unknown word and shown as empty brackets. err, when given,
    // must have room for DVAR_ERR_SIZE bytes.
    if (log2_set_level_str(nullptr, value) == 0) return 0;
    if (err)
        str_sprintf_s2(err, DVAR_ERR_SIZE, "invalid param [%s]: not a level (%s)\n", value ? value : "",
                       log_level_names_text());
    return -1;
}

int log2_dvar_get(char* buf, size_t size) {
    if (buf && size) str_safecopy_trunc(buf, size, log2_get_level_str(nullptr));
    return 0;
}

int log2_reg_dvar(ptr_vector_t* mgr) {
    // Static because the manager is given its address; a local variable would be gone after the
    // return. It is filled once, and each manager it is added to gets the same object.
    static dvar_t var = [] {
        dvar_t v{};
        v.name = "log.level";
        v.type = DVAR_TYPE_ENUM;
        v.range = "verb|dbg|info|noti|warn|err|crit";
        v.description = "Set log output level";
        v.set = log2_dvar_set;
        v.get = log2_dvar_get;
        return v;
    }();
    return dvar_mgr_add(mgr, &var);
}

// ---- request-trace level choosers ------------------------------------------------

int log_level_by_ret(int tracing, int failed, int normal, int quiet) {
    // Failure comes first, so a failed request is logged as an error even when it is not traced.
    if (failed) return LOG_ERR;
    return tracing ? normal : quiet;
}

int log_level_by_ret_time(int tracing, int failed, uint64_t* start, int normal, int quiet) {
    // Without tracing the clock is not read and *start keeps the start time.
    if (!tracing) return failed ? static_cast<int>(LOG_ERR) : quiet;
    const uint64_t now = os_time_ms();
    // Guards the unsigned subtraction: a start later than now gives 0 instead of a huge number,
    // and so does a null start.
    const uint64_t elapsed = start && now > *start ? now - *start : 0;
    // The caller's start time is replaced by the elapsed time, so a second call needs a new start.
    // From 1000 to 4500 it stores 3500 and the level is a warning; up to 3999 it stores 2999 and
    // the level stays normal. It is stored before the test for failure, so failed requests have it
    // too.
    if (start) *start = elapsed;
    if (failed) return LOG_ERR;
    return elapsed >= 3000 ? static_cast<int>(LOG_WARN) : normal;
}

// ---- hex dumps -------------------------------------------------------------------

namespace {

size_t dump_len(const void* data, int len) {
    if (!data) return 0;
    // A negative length means text ending in a zero byte, which is measured without that byte; a
    // positive one is taken as given. Null data gives 0 and so no lines.
    return len < 0 ? strlen(static_cast<const char*>(data)) : static_cast<size_t>(len);
}

}  // namespace

int log2_hexdump(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line, const char* func,
                 const void* data, int len, const char* prefix) {
    // A message is one line (its line feeds are escaped): the text, then a
    // line per 16 bytes.
    const int saved = errno;
    if (prefix && *prefix) log2_puts(ctx, level, tag, file, line, func, prefix);
    log2_hexdump_lines(ctx, level, tag, file, line, func, data, len);
    errno = saved;
    return 0;
}

int log2_hexdump_printf(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line,
                        const char* func, const void* data, int len, const char* fmt, ...) {
    const int saved = errno;
    char prefix[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(prefix, sizeof prefix, fmt, ap);
    va_end(ap);
    // Formatting may change errno, so it is restored before log2_hexdump saves it in turn. The
    // prefix is cut at 8191 characters.
    errno = saved;
    return log2_hexdump(ctx, level, tag, file, line, func, data, len, prefix);
}

int log2_hexdump_lines(log2_ctx_t* ctx, uint32_t level, const char* tag, const char* file, int line,
                       const char* func, const void* data, int len) {
    const int saved = errno;
    const size_t n = dump_len(data, len);
    char text[256];
    for (size_t off = 0; off < n;) {
        const size_t next = mem_hexdump_line(data, n, off, text, sizeof text);
        // Restored before each line, so that a level asking for the errno text shows the caller's
        // value on all of them and not one left by the line before.
        errno = saved;
        log2_puts(ctx, level, tag, file, line, func, text);
        // An offset that does not advance would repeat the same line forever. In the normal case
        // 35 bytes give lines at 0, 16 and 32.
        if (next <= off) break;
        off = next;
    }
    errno = saved;
    return 0;
}

int log_hexdump_stderr(const void* unused, const void* data, int len) {
    (void)unused;
    // Writes straight to stderr with no logger involved, so no level, hook or log file plays a
    // part.
    const size_t n = dump_len(data, len);
    char text[256];
    for (size_t off = 0; off < n;) {
        const size_t next = mem_hexdump_line(data, n, off, text, sizeof text);
        fputs(text, stderr);
        if (next <= off) break;
        off = next;
    }
    fflush(stderr);
    return 0;
}

// ---- plug-in logging callbacks -----------------------------------------------------

int log2_plug_vprintf(uint32_t level, const char* tag, const char* file, int line, const char* func, int eno,
                      const char* fmt, va_list ap) {
    // The plug-in passes its error number as an argument, and it is put into errno just before the
    // call that formats the line. Without LOG_ERRNO in the level, eno is ignored and errno is left
    // alone.
    if (level & LOG_ERRNO) errno = eno;
    return log2_vprintf(nullptr, level, tag, file, line, func, fmt, ap);
}

int log2_plug_printf(uint32_t level, const char* tag, const char* file, int line, const char* func, int eno,
                     const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Goes through the va_list form, so both callbacks treat eno alike and write to the
    // process-wide logger.
    const int r = log2_plug_vprintf(level, tag, file, line, func, eno, fmt, ap);
    va_end(ap);
    return r;
}
