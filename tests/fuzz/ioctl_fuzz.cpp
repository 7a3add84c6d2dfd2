// The argument texts of "ioctl" (code 20) and "ioctl2" (code 8) as their
// handlers read them: input = "<request code> <sub-command> <olen>", a
// newline, then the text (e.g. "8 10010 64\n@d/f"). "@d" in the text
// stands for a scratch directory and "@h" for the hexadecimal value of an
// open handle on the file "@d/f", so that paths and handles can be valid.
//
// The request runs through the handler of a logged-in session whose user
// may write only below the scratch directory (its path rules), with no
// shell or device rights; files are capped at 64 MiB (RLIMIT_FSIZE). Left
// out: sub-commands that change the process (its current directory), run
// programs (update, shells, SMART queries), hand the connection over or
// change the server's configuration, and the long waits for job results.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "libkxsd/sd_check.h"
#include "libkxsd/sd_ioctl.h"
#include "libkxsd/sd_ioctl2.h"
#include "libkxsd/sd_rdir.h"
#include "libkxsd/sd_server.h"
#include "libkxsd/sd_vfile.h"
#include "libpack/blobmsg.h"

namespace {

struct sub_cmd {
    int code;  // 20 ioctl, 8 ioctl2
    uint32_t cmd;
};

constexpr sub_cmd kCmds[] = {
    {20, KXSD_IOCTL_PACK}, {20, KXSD_IOCTL_ECHO}, {20, KXSD_IOCTL_GCONF}, {20, KXSD_IOCTL_GETCWD},
    {20, KXSD_IOCTL_TOUCH}, {20, KXSD_IOCTL_MKDIR}, {20, KXSD_IOCTL_RMDIR}, {20, KXSD_IOCTL_REMOVE},
    {20, KXSD_IOCTL_RENAME}, {20, KXSD_IOCTL_SET_ATTRIB}, {20, KXSD_IOCTL_ACCESS}, {20, KXSD_IOCTL_MKDIR2},
    {20, KXSD_IOCTL_MKNOD}, {20, KXSD_IOCTL_MKFIFO}, {20, KXSD_IOCTL_LINK}, {20, KXSD_IOCTL_SYMLINK},
    {20, KXSD_IOCTL_CHMOD}, {20, KXSD_IOCTL_LCHMOD}, {20, KXSD_IOCTL_CHOWN}, {20, KXSD_IOCTL_LCHOWN},
    {20, KXSD_IOCTL_UTIME}, {20, KXSD_IOCTL_LUTIME}, {20, KXSD_IOCTL_TRUNCATE}, {20, KXSD_IOCTL_RMDIR2},
    {20, KXSD_IOCTL_REMOVE2}, {20, KXSD_IOCTL_SET_FILE_STAT}, {20, KXSD_IOCTL_FSET_FILE_STAT},
    {20, KXSD_IOCTL_CREATE_FILE_STAT}, {20, KXSD_IOCTL_CREATE_FILE_STAT_ZZ}, {20, KXSD_IOCTL_MKDIRS},
    {20, KXSD_IOCTL_FSET_FILE_STAT_CLOSE}, {20, KXSD_IOCTL_SET_READ_TIMEOUT}, {20, KXSD_IOCTL_SET_NAME},
    {20, KXSD_IOCTL_FCHMOD}, {20, KXSD_IOCTL_FCHOWN}, {20, KXSD_IOCTL_FCLOSE_DEL},
    {20, KXSD_IOCTL_SET_WRITE_TIMEOUT},
    {8, KXSD_IOCTL2_VAR_GET}, {8, KXSD_IOCTL2_SET_DISPOSE}, {8, KXSD_IOCTL2_GET_CTX_ID},
    {8, KXSD_IOCTL2_GET_LAST_CMD_IDX}, {8, KXSD_IOCTL2_CTX_RUN_STATUS}, {8, KXSD_IOCTL2_CTX_REQ_STOP},
    {8, KXSD_IOCTL2_STATVFS}, {8, KXSD_IOCTL2_READLINK}, {8, KXSD_IOCTL2_LLSXATTR}, {8, KXSD_IOCTL2_LGETXATTR},
    {8, KXSD_IOCTL2_LRMXATTR}, {8, KXSD_IOCTL2_LDIRENT}, {8, KXSD_IOCTL2_CDIR_MT}, {8, KXSD_IOCTL2_REALPATH_MT},
    {8, KXSD_IOCTL2_UMASK}, {8, KXSD_IOCTL2_GET_CRC32}, {8, KXSD_IOCTL2_SEEKDIR}, {8, KXSD_IOCTL2_TELLDIR},
    {8, KXSD_IOCTL2_QHASH_INIT}, {8, KXSD_IOCTL2_QHASH_CAL}, {8, KXSD_IOCTL2_QHASH_GET},
    {8, KXSD_IOCTL2_BCOUNT_INIT}, {8, KXSD_IOCTL2_BCOUNT_CAL}, {8, KXSD_IOCTL2_PWRITEX_EXEC},
    {8, KXSD_IOCTL2_PWRITEX_INIT}, {8, KXSD_IOCTL2_QHASH_MAX}, {8, KXSD_IOCTL2_QHASH_GET_PSTR},
    {8, KXSD_IOCTL2_CHAIN_READ}, {8, KXSD_IOCTL2_CHAIN_WRITE}, {8, KXSD_IOCTL2_RDIR_OPEN},
    {8, KXSD_IOCTL2_RDIR_CLOSE}, {8, KXSD_IOCTL2_MFILE_OPEN}, {8, KXSD_IOCTL2_MFILE_CLOSE},
};

const std::string& scratch() {
    static const std::string dir = fuzz_make_scratch("kx_ioctl_fuzz");
    return dir;
}

void clear_scratch() { fuzz_remove_tree(scratch()); }

// Process-wide settings, once: the file size cap, the block layer, and the
// scratch directory removed at exit.
void setup() {
    static const bool done = [] {
        signal(SIGXFSZ, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        const rlimit cap = {64 << 20, 64 << 20};
        setrlimit(RLIMIT_FSIZE, &cap);
        vf_init();
        scratch();
        atexit(clear_scratch);
        return true;
    }();
    (void)done;
}

// A fresh scratch directory holding "f" (a few bytes).
void fresh_scratch() {
    clear_scratch();
    if (mkdir(scratch().c_str(), 0700) != 0) abort();
    const int fd = open((scratch() + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "scratch file\n", 13) != 13) abort();
    close(fd);
}

std::string expand(const std::string& text, uint32_t handle) {
    char hex[32];
    snprintf(hex, sizeof hex, "%x", handle);
    return fuzz_expand(text, {{'d', scratch()}, {'h', hex}});
}

// The request body of the sub-command with the text as "data".
bool build_body(blob_buf_t* b, const sub_cmd& c, uint32_t handle, const std::string& text, int32_t olen) {
    if (blob_buf_init(b, BLOBMSG_TYPE_TABLE) != 0 || blobmsg_add_u64(b, "fd", handle) != 0 ||
        blobmsg_add_u32(b, "cmd", c.cmd) != 0)
        return false;
    if (c.code == 20)
        return blobmsg_add_u32(b, "len", static_cast<uint32_t>(olen)) == 0 &&
               blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", text.c_str(), text.size() + 1) == 0;
    return blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", text.c_str(), text.size() + 1) == 0 &&
           blobmsg_add_u32(b, "olen", static_cast<uint32_t>(olen)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size > 1 << 16) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    unsigned code = 0, cmd = 0, olen = 0;
    if (nl == std::string::npos || sscanf(input.substr(0, nl).c_str(), "%u %u %u", &code, &cmd, &olen) != 3) return 0;
    const sub_cmd* found = nullptr;
    for (const sub_cmd& c : kCmds)
        if (c.code == static_cast<int>(code) && c.cmd == cmd) found = &c;
    if (!found || olen > 1 << 16) return 0;
    const sub_cmd& c = *found;
    const std::string raw = input.substr(nl + 1);
    setup();
    fresh_scratch();

    FuzzPeer peer(nullptr, 0, 100);
    sd_rights rights;
    sd_ctx* ctx = fuzz_confined_session(&peer, scratch(), &rights);
    pl_err_t err{};
    vf_t* h = vf_open(ctx, (scratch() + "/f").c_str(), RW, &err);
    const uint32_t handle = h ? h->id : 0;

    blob_buf_t body{};
    if (build_body(&body, c, handle, expand(raw, handle), static_cast<int32_t>(olen))) {
        const mode_t mask = umask(022);
        umask(mask);
        fuzz_session_request(ctx, &body, c.code);
        umask(mask);
    }
    blob_buf_free(&body);
    fuzz_session_close(ctx);
    rule_set_free(rights.rules);
    return 0;
}
