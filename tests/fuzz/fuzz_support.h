// Shared by the fuzz targets: the process-wide logger formats every message
// (so a bad format argument still shows) but writes none, which keeps a run
// quiet and fast; and where the targets keep their scratch files.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "liblog/liblog.h"
#include "support/thread_probe.h"
#include "libpal/vfile/kxfile.h"

inline void fuzz_log_hook(uint32_t, const char*, const char*, int, const char*, int, const char* fmt, va_list ap) {
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
}

// Keeps the fuzzer's handlers of the fault and stop signals across a set-up
// that installs the platform's own (those end the process with a status of
// their own, and the fuzzer would keep no input that broke a check). Every
// target does this once at start-up (fuzz_start.cpp).
class FuzzKeepSignals {
public:
    FuzzKeepSignals() {
        for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
    }
    ~FuzzKeepSignals() {
        for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    }
    FuzzKeepSignals(const FuzzKeepSignals&) = delete;
    FuzzKeepSignals& operator=(const FuzzKeepSignals&) = delete;

private:
    static constexpr int kSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGINT, SIGTERM, SIGUSR1, SIGQUIT};
    static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];
    struct sigaction saved_[kCount] = {};
};

// Call at the start of every input; the set-up runs once.
inline void fuzz_quiet_log() {
    static const bool done = [] {
        log2_ctx_t* ctx = log2_get_ctx(nullptr);
        const int entered = log2_ctl_enter(ctx);
        ctx->hook = fuzz_log_hook;
        ctx->console_on = 0;
        log2_ctl_leave(ctx, entered);
        return true;
    }();
    (void)done;
}

// The directory of scratch files: /dev/shm when writable, else $TMPDIR or /tmp.
inline const std::string& fuzz_temp_dir() {
    static const std::string dir =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    return dir;
}

// Streams made from now on get 4 KiB buffers instead of 256 KiB: a text
// parsed through a stream then crosses buffer refills, and a run is not
// spent clearing large buffers.
inline void fuzz_small_streams() {
    static const bool done = [] {
        fuzz_quiet_log();
        kxfile_set_rw_bsize(4096);
        return true;
    }();
    (void)done;
}

// Removes dir and everything below it, links themselves not followed.
inline void fuzz_remove_tree(const std::string& dir) {
    nftw(dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// The folders fuzz_make_scratch made and the process that made them, which
// removes them with everything in them when it exits (a child it forked
// leaves them). Never freed, so that the removal at exit still finds them
// once the targets' own statics are gone.
struct fuzz_scratch_list {
    pid_t owner;
    std::mutex lock;
    std::vector<std::string> dirs;
};

inline fuzz_scratch_list& fuzz_scratch_dirs() {
    static fuzz_scratch_list* const list = [] {
        auto* l = new fuzz_scratch_list{getpid(), {}, {}};
        atexit([] {
            fuzz_scratch_list& all = fuzz_scratch_dirs();
            if (getpid() != all.owner) return;
            for (const std::string& d : all.dirs) fuzz_remove_tree(d);
        });
        return l;
    }();
    return *list;
}

// A fresh directory under fuzz_temp_dir() named prefix + a unique tail,
// removed when the process exits.
inline std::string fuzz_make_scratch(const char* prefix) {
    std::string t = fuzz_temp_dir() + "/" + prefix + "_XXXXXX";
    if (!mkdtemp(t.data())) abort();
    fuzz_scratch_list& all = fuzz_scratch_dirs();
    const std::lock_guard<std::mutex> hold(all.lock);
    all.dirs.push_back(t);
    return t;
}

// The process's own scratch folder, made at the first call. fuzz_temp_dir()
// is shared with processes of other PID namespaces, where the same process
// number is another process writing its own inputs: a name made of the
// number alone is not the process's own.
inline const std::string& fuzz_own_dir() {
    static const std::string dir = fuzz_make_scratch("kx_fuzz");
    return dir;
}

// One file of the process in its scratch folder, "<stem><ext>", rewritten by
// each input.
inline std::string fuzz_temp_path(const char* stem, const char* ext) {
    return fuzz_own_dir() + "/" + stem + ext;
}

// fuzz_make_scratch in its real form (links resolved), made once for the
// process: rules and real paths compare with it as it is.
inline const std::string& fuzz_real_scratch(const char* prefix) {
    static const std::string dir = [prefix] {
        const std::string t = fuzz_make_scratch(prefix);
        char real[PATH_MAX];
        if (!realpath(t.c_str(), real)) abort();
        return std::string(real);
    }();
    return dir;
}

// A target that writes files: writes past max_file bytes fail with EFBIG
// instead of ending the process, and so do writes to a closed peer.
inline void fuzz_cap_file_size(rlim_t max_file) {
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    const rlimit cap = {max_file, max_file};
    setrlimit(RLIMIT_FSIZE, &cap);
}

// What a change to the tree below dir would show: for every entry its
// mode, owner, modification time and size, and the first bytes of each
// regular file; with inodes also its link count and status-change time
// (which a new name for it, or any change of its metadata, moves).
inline std::map<std::string, std::string> fuzz_tree_snapshot(const std::string& dir, bool inodes = false) {
    static std::map<std::string, std::string>* out = nullptr;
    static bool with_inodes = false;
    std::map<std::string, std::string> seen;
    out = &seen;
    with_inodes = inodes;
    nftw(dir.c_str(),
         [](const char* path, const struct stat* st, int, struct FTW*) {
             char rec[256];
             snprintf(rec, sizeof rec, "%o %u %u %lld %lld", st->st_mode, st->st_uid, st->st_gid,
                      static_cast<long long>(st->st_mtim.tv_sec), static_cast<long long>(st->st_size));
             std::string data = rec;
             if (with_inodes) {
                 snprintf(rec, sizeof rec, " %llu %lld.%09ld", static_cast<unsigned long long>(st->st_nlink),
                          static_cast<long long>(st->st_ctim.tv_sec), st->st_ctim.tv_nsec);
                 data += rec;
             }
             if (S_ISREG(st->st_mode)) {
                 char buf[256] = "";
                 const int fd = open(path, O_RDONLY | O_CLOEXEC);
                 const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
                 if (fd >= 0) close(fd);
                 data.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
             }
             (*out)[path] = data;
             return 0;
         },
         16, FTW_PHYS);
    return seen;
}

// text with every "@k" whose k has a row in marks replaced by that row's
// text; other "@" stay.
inline std::string fuzz_expand(std::string text, std::initializer_list<std::pair<char, std::string>> marks) {
    for (size_t at = 0; (at = text.find('@', at)) != std::string::npos;) {
        const char k = at + 1 < text.size() ? text[at + 1] : 0;
        const std::string* with = nullptr;
        for (const auto& m : marks)
            if (m.first == k) with = &m.second;
        if (!with) {
            ++at;
            continue;
        }
        text.replace(at, 2, *with);
        at += with->size();
    }
    return text;
}

// Pushes the names of a path (empty ones left out) onto todo, a stack of
// the names still to walk, so that the first name is on top.
inline void fuzz_push_names(std::vector<std::string>* todo, const std::string& path) {
    std::vector<std::string> names;
    for (size_t i = 0; i <= path.size();) {
        const size_t j = std::min(path.find('/', i), path.size());
        if (j > i) names.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    todo->insert(todo->end(), names.rbegin(), names.rend());
}

// Writes len bytes into the file at path (stops the run when it cannot).
inline void fuzz_put_file(const std::string& path, const uint8_t* data, size_t len) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (len && fwrite(data, 1, len, f) != len) abort();
    fclose(f);
}

// A transfer of len bytes gave n: its count or -1, never more than asked.
inline void fuzz_check_count(int n, uint32_t len) {
    if (n < -1 || (n > 0 && static_cast<uint32_t>(n) > len)) abort();
}

// The replay's reach check of a target that counts, per thing it checks,
// how often its inputs reached it: names each count still 0 on stderr;
// non-zero when there is one.
inline int fuzz_report_unreached(const char* target, const unsigned* counts, const char* const* names, size_t n) {
    int missing = 0;
    for (size_t i = 0; i < n; ++i) {
        if (counts[i]) continue;
        fprintf(stderr, "%s: no input reached \"%s\"\n", target, names[i]);
        missing = 1;
    }
    return missing;
}

// An offset of a device of the given size picked by the low three bits of
// sel: its start, 512, its last byte, its end, 512 before its end (or its
// start), 1 MiB, all bits set (the current position) or 4096.
inline uint64_t fuzz_pick_offset(uint8_t sel, uint64_t size) {
    constexpr uint64_t kFixed[] = {0, 512, 0, 0, 0, 1 << 20, UINT64_MAX, 4096};
    switch (sel & 7) {
    case 2: return size > 0 ? size - 1 : 0;
    case 3: return size;
    case 4: return size > 512 ? size - 512 : 0;
    default: return kFixed[sel & 7];
    }
}

// Waits up to 30 s until the process has at most threads threads again
// (those an input started have ended): false when they have not.
inline bool fuzz_threads_back_to(int threads) {
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         task_count() > threads;) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(1000);
    }
    return true;
}

// Field index of a TAB-separated text becomes at most max (a value that is
// not a number from 1 to max becomes max).
inline void fuzz_cap_field(std::string* text, int index, long max) {
    size_t at = 0;
    for (int i = 0; i < index; ++i) {
        at = text->find('\t', at);
        if (at == std::string::npos) return;
        ++at;
    }
    const size_t end = std::min(text->find('\t', at), text->size());
    const std::string field = text->substr(at, end - at);
    char* stop = nullptr;
    const long v = strtol(field.c_str(), &stop, 10);
    if (!field.empty() && *stop == 0 && v >= 1 && v <= max) return;
    text->replace(at, end - at, std::to_string(max));
}
