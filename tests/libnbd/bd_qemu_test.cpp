// The qemu back end: images made by qemu-img and written by qemu-io, read
// through a real qemu-nbd child and compared with qemu-img convert; the
// child's socket, its environment and its end seen by ss, setpriv and
// /proc; an attacker thread that swaps the temporary folder's entries;
// stand-in scripts at the tool path that record their arguments and what
// they were handed, or fail as qemu-nbd does.
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/bd_qemu.h"
#include "libblock/c_seek.h"
#include "libnbd/nbd_test_util.h"
#include "libnbd/nbdcli.h"
#include "libpal/basic/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/os/file_test_util.h"
#include "libpal/memory/mem_acct.h"
#include "libpal/os/posix/os_child_group.h"
#include "libpal/os/posix/os_child_id.h"
#include "libpal/os/posix/os_child_mem.h"
#include "libpal/os/posix/os_landlock.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"
#include "support/env_scope.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/watchdog.h"

namespace {

using file_test::tool;

// Children of this process whose command name is comm, but except.
std::vector<pid_t> children_named(const std::string& comm, pid_t except = 0) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = file_test::read_file("/proc/" + std::string(e->d_name) + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == getpid() && pid != except && stat.substr(open + 1, close - open - 1) == comm) out.push_back(pid);
    }
    closedir(d);
    return out;
}

std::vector<std::string> cmdline_of(pid_t pid);

// The arguments a stand-in recorded, one per NUL-terminated item.
std::vector<std::string> recorded_args(const std::string& path) {
    std::vector<std::string> out;
    const std::string all = file_test::read_file(path);
    for (size_t i = 0; i < all.size();) {
        const size_t end = all.find('\0', i);
        if (end == std::string::npos) break;
        out.push_back(all.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

std::string read_dev(bd_dev* dev, uint64_t off, size_t len) {
    std::string s(len, '\0');
    for (size_t done = 0; done < len;) {
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(len - done, 1 << 20));
        if (bd_pread(dev, s.data() + done, piece, off + done) != static_cast<int>(piece)) return {};
        done += piece;
    }
    return s;
}

// The state letter of process pid ("/proc/<pid>/stat"), 0 when it is gone.
char state_of(pid_t pid) {
    const std::string stat = file_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits (up to a minute) until the child pid has ended: a zombie its
// owner has not collected yet, or gone.
bool wait_ended(pid_t pid) {
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;) {
        const char s = state_of(pid);
        if (s == 0 || s == 'Z') return true;
        usleep(2000);
    }
    return false;
}

// A field of a process's status text ("Uid", "Gid", "Groups"): its words.
std::vector<std::string> status_field(const std::string& status, const std::string& field) {
    const size_t at = status.find("\n" + field + ":");
    std::vector<std::string> out;
    if (at == std::string::npos) return out;
    const size_t from = at + field.size() + 2;
    const std::string line = status.substr(from, status.find('\n', from) - from);
    for (size_t i = 0; i < line.size();) {
        const size_t b = line.find_first_not_of(" \t", i);
        if (b == std::string::npos) break;
        const size_t e = line.find_first_of(" \t", b);
        out.push_back(line.substr(b, e - b));
        i = e == std::string::npos ? line.size() : e;
    }
    return out;
}

// The id a child of the super-user runs under, from its status text: one
// number of the children's range as its four uids and its four gids, no
// other group, the id of no account or group of the host. 0 (a failure
// recorded) when it is not so.
uint32_t child_id_of(const std::string& status) {
    const std::vector<std::string> uids = status_field(status, "Uid");
    if (uids.size() != 4) {
        ADD_FAILURE() << status;
        return 0;
    }
    EXPECT_EQ(std::vector<std::string>(4, uids[0]), uids) << status;
    EXPECT_EQ(std::vector<std::string>(4, uids[0]), status_field(status, "Gid")) << status;
    EXPECT_EQ(std::vector<std::string>{}, status_field(status, "Groups")) << status;
    const uint32_t id = static_cast<uint32_t>(std::stoul(uids[0]));
    uint32_t first = 0, last = 0;
    os_child_id_get_range(&first, &last);
    EXPECT_GE(id, first) << status;
    EXPECT_LE(id, last) << status;
    EXPECT_EQ(nullptr, getpwuid(id)) << id;
    EXPECT_EQ(nullptr, getgrgid(id)) << id;
    return id;
}

// What a process of the account uid (its group the same number, no other
// group) may do to the process pid, each "ok" or the name of the error:
// stop it (SIGSTOP), trace it (PTRACE_ATTACH), take its descriptor 0
// (pidfd_getfd), kill it (SIGKILL).
std::string reach_as(const std::string& probe, uint32_t uid, pid_t pid) {
    std::string out;
    file_test::run("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                       " --clear-groups /usr/bin/python3 '" + probe + "' " + std::to_string(pid) + " 2>&1",
                   &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

constexpr const char* kReachProbe = R"(import ctypes, errno, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
pid = int(sys.argv[1])
def check(r):
    if r < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
def trace():
    check(libc.ptrace(ctypes.c_long(16), ctypes.c_long(pid), None, None))
    libc.ptrace(ctypes.c_long(17), ctypes.c_long(pid), None, None)
def getfd():
    pidfd = os.pidfd_open(pid)
    try:
        fd = libc.syscall(ctypes.c_long(438), ctypes.c_long(pidfd), ctypes.c_long(0), ctypes.c_long(0))
        check(fd)
        os.close(fd)
    finally:
        os.close(pidfd)
def attempt(f):
    try:
        f()
        return "ok"
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))
print(attempt(lambda: os.kill(pid, signal.SIGSTOP)), attempt(trace), attempt(getfd),
      attempt(lambda: os.kill(pid, signal.SIGKILL)))
)";

// What a child may make where every account may write (the folder
// argv[1]), each "name result": an ordinary file and mode, and a file
// set-user-id or set-group-id to its id by each call that takes a mode,
// a file capability, and the calls a filter cannot judge.
constexpr const char* kSetIdProbe = R"(import ctypes, errno, os, stat, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
folder = sys.argv[1]
os.chdir(folder)
dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
def check(r):
    if r < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
def openat2():
    how = struct.pack("QQQ", os.O_RDONLY, 0, 0)
    check(libc.syscall(ctypes.c_long(437), ctypes.c_long(dfd), b"plain", how, ctypes.c_long(len(how))))
def io_uring():
    params = ctypes.create_string_buffer(120)
    check(libc.syscall(ctypes.c_long(425), ctypes.c_long(4), params))
def attempt(name, f):
    try:
        f()
        return name + " ok"
    except OSError as e:
        return name + " " + errno.errorcode.get(e.errno, str(e.errno))
os.umask(0)
print(" ".join([
    attempt("open-0644", lambda: os.close(os.open("plain", os.O_CREAT | os.O_WRONLY, 0o644))),
    attempt("chmod-u+s", lambda: os.chmod("plain", 0o4755)),
    attempt("fchmodat-g+s", lambda: os.chmod("plain", 0o2755, dir_fd=dfd)),
    attempt("open-04755", lambda: os.close(os.open("suid", os.O_CREAT | os.O_WRONLY, 0o4755))),
    attempt("mknod-u+s", lambda: os.mknod("node", stat.S_IFREG | 0o4755)),
    attempt("mkdir-g+s", lambda: os.mkdir("folder", 0o2755)),
    attempt("openat2", openat2),
    attempt("io_uring", io_uring),
    attempt("setcap", lambda: os.setxattr("plain", "security.capability",
                                           struct.pack("<IIIII", 0x02000001, 1 << 7, 0, 0, 0))),
    attempt("chmod-0640", lambda: os.chmod("plain", 0o640)),
]))
)";

class QemuDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_drivers_init(nullptr);
        default_tool_ = bdrv_qemu_tool();
        dir_ = new file_test::TempDir;
        const std::string d = dir_->path();
        tool("qemu-img create -q -f qcow2 " + d + "/disk.qcow2 8M");
        tool("qemu-io -f qcow2 -c 'write -q -P 0xab 0 64k' -c 'write -q -P 0x11 1M 512k' "
             "-c 'write -q -P 0xcd 7M 4k' " + d + "/disk.qcow2");
        tool("qemu-img convert -O raw " + d + "/disk.qcow2 " + d + "/disk.raw");
        mkdir((d + "/base").c_str(), 0755);
        tool("qemu-img create -q -f raw " + d + "/base/base.raw 2M");
        tool("qemu-io -f raw -c 'write -q -P 0x42 0 1M' " + d + "/base/base.raw");
        tool("qemu-img create -q -f qcow2 -b " + d + "/base/base.raw -F raw " + d + "/top.qcow2");
        tool("qemu-io -f qcow2 -c 'write -q -P 0x77 512k 4k' " + d + "/top.qcow2");
        tool("qemu-img create -q -f qcow2 -u -F raw -b "
             "'json:{\"driver\":\"raw\",\"file\":{\"driver\":\"file\",\"filename\":\"" + d + "/base/base.raw\"}}' " +
             d + "/json.qcow2 2M");
        // Stand-ins: qemu-img is the real one beside them.
        mkdir((d + "/standin").c_str(), 0755);
        symlink(tool("command -v qemu-img").c_str(), (d + "/standin/qemu-img").c_str());
        // qemu-nbd as a server of its own, for the nbd back end.
        server_port_ = nbd_test::free_port();
        server_ = new PeerProcess({"qemu-nbd", "-t", "-e", "4", "-r", "-x", "/disk", "-f", "qcow2", "-b", "127.0.0.1",
                                   "-p", std::to_string(server_port_), d + "/disk.qcow2"});
        ASSERT_TRUE(nbd_test::wait_accepting(server_port_, 15000));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    void TearDown() override { bdrv_qemu_set_tool(default_tool_.c_str()); }

    // A stand-in qemu-nbd running the shell text body.
    // A script in place of qemu-nbd. Its interpreter opens it by its path,
    // which the account a child of the super-user runs as walks too; that
    // account writes its records beside it (a sticky folder open to all).
    static std::string stand_in(const std::string& name, const std::string& body) {
        const std::string path = dir_->file("standin/" + name);
        file_test::write_file(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        chmod(dir_->path().c_str(), 0711);
        chmod(dir_->file("standin").c_str(), 01777);
        return path;
    }
    // The shell text of a stand-in that records its arguments ("$0" too
    // with program) into path, and what it was handed into path.env: its
    // LISTEN_FDS, its LISTEN_PID, its own pid and what its descriptor 3 is.
    static std::string record(const std::string& path, bool program = false) {
        return std::string("printf '%s\\0' ") + (program ? "\"$0\" " : "") + "\"$@\" > '" + path +
               "'\necho \"$LISTEN_FDS $LISTEN_PID $$ $(readlink /proc/$$/fd/3 | cut -c1-7)\" > '" + path + ".env'";
    }
    static std::string file(const std::string& name) { return dir_->file(name); }

    LogCapture log_;
    Watchdog dog_{90};
    static std::string default_tool_;
    static file_test::TempDir* dir_;
    static PeerProcess* server_;
    static int server_port_;
};
std::string QemuDriver::default_tool_;
file_test::TempDir* QemuDriver::dir_;
PeerProcess* QemuDriver::server_;
int QemuDriver::server_port_;

TEST_F(QemuDriver, ToolIsBesideTheExecutable) {
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::string dir = exe;
    dir.resize(dir.rfind('/') + 1);
    EXPECT_EQ(dir + "tool/qemu/qemu-nbd", default_tool_);
    struct stat st{};
    EXPECT_EQ(0, stat(default_tool_.c_str(), &st)) << "the build links qemu-nbd there";
}

TEST_F(QemuDriver, ProbeTakesImagesAndSchemes) {
    struct Case {
        const char* path;
        os_file_flag_t flags;
        bool qemu;
    };
    const Case cases[] = {
        {"/img/a.QCOW2", RO | BDEV, true},
        {"/img/a.qcow2", RW | CREAT | BDEV, false},
        {"/img/a.vhdx?read_timeout=5", RO | BDEV, true},
        {"ssh://host/disk.img", RO, true},
        {"ISCSI://host/iqn.x/0", RO, true},
        {"/img/a.raw", RO | BDEV, false},
        {"http://host/a.qcow2", RO, false},
    };
    for (const Case& c : cases) {
        const bd_driver* d = bd_probe_driver(c.path, c.flags);
        EXPECT_EQ(c.qemu, d && strcmp(d->name, "qemu") == 0) << c.path;
    }
    ASSERT_EQ(0, bdrv_qemu_set_tool(file("standin/missing").c_str()));
    const bd_driver* d = bd_probe_driver("/img/a.qcow2", RO | BDEV);
    EXPECT_TRUE(!d || strcmp(d->name, "qemu") != 0);
}

// What qemu-nbd serves of a qcow2 image is what qemu-img converts it to.
TEST_F(QemuDriver, QcowReadsAsQemuImgConvertsIt) {
    pl_err_t err{};
    bd_dev* dev = bd_open2s(file("disk.qcow2").c_str(), RO | BDEV, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    EXPECT_STREQ("qemu", bd_driver_name(dev));
    EXPECT_EQ(8u << 20, dev->size);
    EXPECT_EQ(BD_KIND_BDEV, dev->kind);
    EXPECT_EQ(512, dev->sector_size);
    EXPECT_TRUE(read_dev(dev, 0, 8 << 20) == file_test::read_file(file("disk.raw")));
    EXPECT_EQ(0, bd_ftruncate(dev, 8u << 20));
    EXPECT_EQ(-1, bd_ftruncate(dev, 4u << 20));
    EXPECT_EQ(VERR_NOT_SUPPORTED, bd_errno(dev));
    // A write to the image opened for reading is refused as a file's is.
    char b[512] = {};
    EXPECT_GT(0, bd_pwrite(dev, b, sizeof b, 0));
    EXPECT_EQ(VERR_WRITE_PROTECT, bd_errno(dev));
    EXPECT_STREQ("nbd export is read-only: it was opened for reading only; open it for writing (RW) to write", bd_errstr(dev));
    EXPECT_EQ(0, bd_close(dev));
}

// A "file://" URL of a local image takes the back end its plain path takes
// (qemu-nbd for a qcow2), with its query, not the image library's.
TEST_F(QemuDriver, FileUrlTakesTheBackEndOfItsPath) {
    const std::string url = "file://" + file("disk.qcow2");
    EXPECT_STREQ("qemu", bd_driver_name_of(url.c_str()));
    pl_err_t err{};
    bd_dev* dev = bd_open2s((url + "?read_timeout=20").c_str(), RO | BDEV, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    EXPECT_STREQ("qemu", bd_driver_name(dev));
    EXPECT_TRUE(read_dev(dev, 0, 8 << 20) == file_test::read_file(file("disk.raw")));
    EXPECT_EQ(0, bd_close(dev));
}

// qemu-nbd as a server (export "/disk") serves the nbd back end and the
// listing.
TEST_F(QemuDriver, QemuNbdServesTheNbdBackEnd) {
    pl_err_t err{};
    bd_dev* dev = bd_open2s(("nbd://127.0.0.1:" + std::to_string(server_port_) + "/disk").c_str(), RO, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    EXPECT_STREQ("nbd", bd_driver_name(dev));
    EXPECT_EQ(8u << 20, dev->size);
    EXPECT_TRUE(read_dev(dev, 0, 8 << 20) == file_test::read_file(file("disk.raw")));
    EXPECT_EQ(0, bd_close(dev));
    str_buf_t* out = str_buf_new();
    ASSERT_EQ(0, nbdcli_list(nullptr, server_port_, out, &err)) << err.emsg;
    EXPECT_STREQ("/disk\t8388608\t 1\n", str_buf_cstr(out));
    str_buf_free(out);
}

TEST_F(QemuDriver, WritesReachTheImage) {
    const std::string img = file("rw.qcow2");
    tool("qemu-img create -q -f qcow2 " + img + " 4M");
    pl_err_t err{};
    bd_dev* dev = bd_open2s(img.c_str(), RW | BDEV, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    std::string data = file_test::pattern(128 << 10, 11);
    ASSERT_EQ(static_cast<int>(data.size()), bd_pwrite(dev, data.data(), static_cast<uint32_t>(data.size()), 2 << 20));
    EXPECT_EQ(0, bd_fsync(dev));
    EXPECT_EQ(0, bd_close(dev));
    tool("qemu-img convert -O raw " + img + " " + img + ".raw");
    EXPECT_TRUE(file_test::read_file(img + ".raw").substr(2 << 20, data.size()) == data);
}

// A full disk under an image a child serves (a qcow2 that grows on a tmpfs
// of 1 MiB) is answered as a local full disk, -152, in words that name the
// server's error; what was written before is read back.
TEST_F(QemuDriver, AFullDiskUnderTheImageIsAnsweredAsALocalOne) {
    if (geteuid() != 0) GTEST_SKIP() << "mounts a small tmpfs: needs root";
    const std::string small = file("small");
    ASSERT_EQ(0, mkdir(small.c_str(), 0755));
    if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    const auto unmount = [&] { umount2(small.c_str(), MNT_DETACH); };
    struct Unmount {
        std::function<void()> f;
        ~Unmount() { f(); }
    } const guard{unmount};
    const std::string img = small + "/full.qcow2";
    tool("qemu-img create -q -f qcow2 " + img + " 16M");
    pl_err_t err{};
    bd_dev* dev = bd_open2s(img.c_str(), RW | BDEV, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    constexpr uint32_t kPiece = 64 << 10;
    std::string data = file_test::pattern(kPiece, 13);
    uint32_t written = 0;
    int r = 0;
    for (; written < (16u << 20); written += kPiece) {
        r = bd_pwrite(dev, data.data(), kPiece, written);
        if (r != static_cast<int>(kPiece)) break;
    }
    EXPECT_EQ(-1, r) << "16 MiB written on a tmpfs of 1 MiB";
    EXPECT_EQ(VERR_DISK_FULL, bd_errno(dev)) << bd_errstr(dev);
    EXPECT_NE(nullptr, strstr(bd_errstr(dev), "ENOSPC, No space left on device")) << bd_errstr(dev);
    ASSERT_GT(written, 0u);
    EXPECT_TRUE(read_dev(dev, 0, kPiece) == data);
    bd_close(dev);
}

// The listening lines of ss (options opts, e.g. "-ltnpH") of the process pid.
std::vector<std::string> listening_of(const char* opts, pid_t pid) {
    std::string all;
    file_test::run(std::string("ss ") + opts, &all);
    std::vector<std::string> out;
    for (size_t i = 0; i < all.size();) {
        const size_t end = all.find('\n', i);
        const std::string line = all.substr(i, end - i);
        i = end == std::string::npos ? all.size() : end + 1;
        if (line.find("pid=" + std::to_string(pid) + ",") != std::string::npos) out.push_back(line);
    }
    return out;
}

// The private folders of this run in the temporary folder (none is left
// once an open is over: they live while the daemon makes a socket).
std::vector<std::string> private_folders() {
    const char* tmp = getenv("TMPDIR");
    const std::string tmp_dir = tmp && *tmp ? tmp : "/tmp";
    char run[64];
    std::vector<std::string> ours;
    if (os_pid_identity(getpid(), run, sizeof run) != 0) return {"(no identity)"};
    DIR* d = opendir(tmp_dir.c_str());
    if (!d) return {"(no folder)"};
    while (const dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("kxsd-qemu-" + std::string(run) + "-", 0) == 0) ours.push_back(e->d_name);
    closedir(d);
    return ours;
}

// The child serves the socket it was handed as its descriptor 3 (systemd's
// activation: LISTEN_FDS=1, LISTEN_PID its own pid), which has no name
// (no other process can connect to it) and is no TCP port; no folder is
// left for it; the child is gone after the close.
TEST_F(QemuDriver, ChildServesTheSocketItWasHanded) {
    pl_err_t err{};
    bd_dev* dev = bd_open2s(file("disk.qcow2").c_str(), RO | BDEV, nullptr, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    const std::vector<pid_t> kids = children_named("qemu-nbd", server_->pid());
    ASSERT_EQ(1u, kids.size());
    EXPECT_EQ(std::vector<std::string>{}, listening_of("-ltnpH", kids[0]));
    EXPECT_EQ(std::vector<std::string>{}, listening_of("-lunpH", kids[0]));
    const std::vector<std::string> args = cmdline_of(kids[0]);
    EXPECT_EQ(args.end(), std::find(args.begin(), args.end(), "-k")) << ::testing::PrintToString(args);
    // The name it was bound at is the daemon's view of its private folder
    // (its own descriptor's), removed with the folder before the child
    // started.
    const std::vector<std::string> unix_lines = listening_of("-lxpH", kids[0]);
    ASSERT_EQ(1u, unix_lines.size());
    EXPECT_TRUE(std::regex_search(unix_lines[0], std::regex(" /proc/self/fd/[0-9]+/nbd\\.sock "))) << unix_lines[0];
    char target[256] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(kids[0]) + "/fd/3").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(0, strncmp(target, "socket:", 7)) << target;
    std::string env = file_test::read_file("/proc/" + std::to_string(kids[0]) + "/environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    EXPECT_NE(std::string::npos, ("\n" + env).find("\nLISTEN_FDS=1\n")) << env;
    EXPECT_NE(std::string::npos, ("\n" + env).find("\nLISTEN_PID=" + std::to_string(kids[0]) + "\n")) << env;
    EXPECT_EQ(std::vector<std::string>{}, private_folders());
    EXPECT_TRUE(read_dev(dev, 0, 8 << 20) == file_test::read_file(file("disk.raw")));
    EXPECT_EQ(0, bd_close(dev));
    EXPECT_TRUE(children_named("qemu-nbd", server_->pid()).empty());
    EXPECT_NE(0, access(("/proc/" + std::to_string(kids[0])).c_str(), F_OK));
}

// The temporary folder must be one no other account can change: one that
// is not there, that another account owns, or that its group may write
// without the sticky bit refuses the open before any child starts,
// naming the folder; a sticky folder open to all (as /tmp) serves.
TEST_F(QemuDriver, ATemporaryFolderOthersCanChangeIsRefused) {
    const std::string base = file("tmps");
    mkdir(base.c_str(), 0755);
    struct Case {
        const char* name;
        mode_t mode;      // 0: not made
        uid_t owner;      // (uid_t)-1: this process's
        bool serves;
        const char* why;  // part of the refusal
    } cases[] = {
        {"missing", 0, static_cast<uid_t>(-1), false, "No such file"},
        {"group", 0775, static_cast<uid_t>(-1), false, "writable by its group"},
        {"others", 0777, static_cast<uid_t>(-1), false, "writable by every account"},
        {"nobody", 0700, 65534, false, "owned by uid 65534"},
        {"sticky", 01777, static_cast<uid_t>(-1), true, ""},
    };
    const EnvScope kept("TMPDIR", getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != static_cast<uid_t>(-1) && geteuid() != 0) continue;  // another's folder needs root
        const std::string dir = base + "/" + c.name;
        if (c.mode) {
            ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
            ASSERT_EQ(0, chmod(dir.c_str(), c.mode));
            if (c.owner != static_cast<uid_t>(-1)) {
                ASSERT_EQ(0, chown(dir.c_str(), c.owner, c.owner));
            }
        }
        setenv("TMPDIR", dir.c_str(), 1);
        pl_err_t err{};
        bd_dev* dev = bd_open2s(file("disk.qcow2").c_str(), RO | BDEV, nullptr, &err);
        if (c.serves) {
            ASSERT_NE(nullptr, dev) << err.emsg;
            EXPECT_TRUE(read_dev(dev, 0, 4096) == file_test::read_file(file("disk.raw")).substr(0, 4096));
            EXPECT_EQ(0, bd_close(dev));
            continue;
        }
        EXPECT_EQ(nullptr, dev);
        EXPECT_NE(std::string::npos, std::string(err.emsg).find("the temporary folder [" + dir + "] (TMPDIR)"))
            << err.emsg;
        EXPECT_NE(std::string::npos, std::string(err.emsg).find(c.why)) << err.emsg;
        EXPECT_TRUE(children_named("qemu-nbd", server_->pid()).empty());
    }
}

// An attacker that renames every private folder the moment it appears in a
// sticky folder open to all (as /tmp) and puts its own in its place, its
// socket names leading to its own NBD server (which serves other bytes),
// changes nothing: every read gives the image's bytes and every write
// lands in the image (qemu-img reads it afresh). The daemon reaches its
// folder and its socket through descriptors, never by their names. An
// attacker of the daemon's own account (as here; another account cannot
// rename its entries in a sticky folder) that wins the race for every name
// an open tries (a loaded machine gives a thread woken by the folder's
// change the processor at once) has that open refused, with the words
// that say why, never served through its folder.
TEST_F(QemuDriver, AnAttackerSwappingTheTemporaryFolderChangesNothing) {
    const std::string shared = file("shared-tmp");
    ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    const std::string evil_dir = file("evil");
    ASSERT_EQ(0, mkdir(evil_dir.c_str(), 0755));
    tool("qemu-img create -q -f qcow2 " + evil_dir + "/evil.qcow2 8M");
    tool("qemu-io -f qcow2 -c 'write -q -P 0xee 0 8M' " + evil_dir + "/evil.qcow2");
    const std::string evil_sock = evil_dir + "/evil.sock";
    PeerProcess evil({"qemu-nbd", "-t", "-e", "64", "-f", "qcow2", "-k", evil_sock, evil_dir + "/evil.qcow2"});
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         access(evil_sock.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end;)
        usleep(2000);
    ASSERT_EQ(0, access(evil_sock.c_str(), F_OK));
    const EnvScope tmpdir("TMPDIR", shared);
    // The attacker: woken by every entry made there (inotify), it moves
    // each folder that is not its own away and makes its own at its name.
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    struct joined_thread {
        std::thread t;
        std::atomic<bool>* stop;
        ~joined_thread() {
            *stop = true;
            t.join();
        }
    } attacker{std::thread([&] {
        const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(in, shared.c_str(), IN_CREATE | IN_MOVED_TO);
        std::set<std::string> mine;
        int n = 0;
        while (!stop) {
            pollfd pf = {in, POLLIN, 0};
            poll(&pf, 1, 100);
            char buf[4096];
            while (read(in, buf, sizeof buf) > 0) {
            }
            DIR* d = opendir(shared.c_str());
            while (const dirent* e = d ? readdir(d) : nullptr) {
                const std::string name = e->d_name;
                if (name.rfind("kxsd-qemu-", 0) != 0 || mine.count(name)) continue;
                const std::string at = shared + "/" + name;
                if (rename(at.c_str(), (shared + "/moved-" + std::to_string(n++)).c_str()) != 0) continue;
                mkdir(at.c_str(), 0700);
                mkdir((at + "/srv").c_str(), 0700);
                symlink(evil_sock.c_str(), (at + "/nbd.sock").c_str());
                symlink(evil_sock.c_str(), (at + "/srv/nbd.sock").c_str());
                mine.insert(name);
                swaps++;
            }
            if (d) closedir(d);
        }
        close(in);
    }), &stop};
    const std::string raw = file_test::read_file(file("disk.raw"));
    const std::string rw = file("swap-rw.qcow2");
    tool("cp " + file("disk.qcow2") + " " + rw);
    std::string data = file_test::pattern(64 << 10, 9);
    std::set<int> written_at;
    int served = 0;
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        pl_err_t err{};
        const bool write = i % 3 == 2;
        bd_dev* dev = bd_open2s((write ? rw : file("disk.qcow2")).c_str(), (write ? RW : RO) | BDEV, nullptr, &err);
        if (!dev) {
            EXPECT_EQ(VERR_ACCESS_DENIED, err.eno) << err.emsg;
            EXPECT_NE(nullptr, strstr(err.emsg, "another process changes the entries there")) << err.emsg;
            continue;
        }
        ++served;
        if (write) written_at.insert(i);
        EXPECT_TRUE(read_dev(dev, 0, 64 << 10) == raw.substr(0, 64 << 10));
        if (write) {
            const uint32_t off = static_cast<uint32_t>(i) << 16;
            EXPECT_EQ(static_cast<int>(data.size()),
                      bd_pwrite(dev, data.data(), static_cast<uint32_t>(data.size()), (2 << 20) + off));
            EXPECT_EQ(0, bd_fsync(dev));
        }
        EXPECT_EQ(0, bd_close(dev));
    }
    tool("qemu-img convert -O raw " + rw + " " + rw + ".raw");
    const std::string written = file_test::read_file(rw + ".raw");
    for (const int i : written_at) EXPECT_TRUE(written.substr((2 << 20) + (i << 16), data.size()) == data) << i;
    EXPECT_GT(served, 0);
    printf("the attacker swapped %d folders; %d of 12 opens served\n", swaps.load(), served);
}

// Every file qemu would read is judged by the caller's path rules: the
// image, then its backing file; a backing name that is not a plain path is
// refused whatever the rules.
TEST_F(QemuDriver, PathRulesJudgeImageAndBackingFiles) {
    struct Rules {
        std::string allow;  // paths under this prefix pass
        std::vector<std::string> seen;
    };
    bd_path_check_t check;
    check.check = [](void* arg, const char* path, os_file_flag_t, char* use, os_file_flag_t*, void**, pl_err_t* errp) {
        auto* r = static_cast<Rules*>(arg);
        r->seen.emplace_back(path);
        if (strncmp(path, r->allow.c_str(), r->allow.size()) == 0) return str_safecopy(use, PL_PATH_MAX, path) == 0 ? 0 : -1;
        PL_ERR_SET(errp, VERR_ACCESS_DENIED, "denied [%s]", path);
        return -1;
    };
    Rules rules;
    check.arg = &rules;
    char real[4096];
    ASSERT_NE(nullptr, realpath(dir_->path().c_str(), real));
    const std::string root = real;
    pl_err_t err{};
    rules.allow = root + "/top";
    EXPECT_EQ(nullptr, bd_open3s(file("top.qcow2").c_str(), RO | BDEV, nullptr, &check, &err));
    EXPECT_EQ(VERR_ACCESS_DENIED, err.eno);
    EXPECT_EQ("denied [" + root + "/base/base.raw]", std::string(err.emsg));
    rules.allow = root + "/";
    rules.seen.clear();
    bd_dev* dev = bd_open3s(file("top.qcow2").c_str(), RO | BDEV, nullptr, &check, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    EXPECT_EQ((std::vector<std::string>{root + "/top.qcow2", root + "/base/base.raw"}), rules.seen);
    EXPECT_EQ(std::string(4096, 'B'), read_dev(dev, 0, 4096));
    EXPECT_EQ(std::string(4096, 'w'), read_dev(dev, 512 << 10, 4096));
    EXPECT_EQ(0, bd_close(dev));
    EXPECT_EQ(nullptr, bd_open3s(file("json.qcow2").c_str(), RO | BDEV, nullptr, &check, &err));
    EXPECT_EQ(VERR_PERMISSION_DENIED, err.eno);
    EXPECT_NE(nullptr, strstr(err.emsg, "not a plain path")) << err.emsg;
    EXPECT_EQ(nullptr, bd_open2s(file("json.qcow2").c_str(), RO | BDEV, nullptr, &err));
    EXPECT_NE(nullptr, strstr(err.emsg, "not a plain path")) << err.emsg;
    EXPECT_TRUE(children_named("qemu-nbd", server_->pid()).empty());
    EXPECT_EQ(nullptr, bd_open2s(file("missing.qcow2").c_str(), RO | BDEV, nullptr, &err));
    EXPECT_EQ(VERR_FILE_NOT_FOUND, err.eno);
}

// A check that allows the paths below one prefix and hands back the path
// itself to use, recording each path it is asked about; on its second
// question it runs then (once).
struct PrefixRules {
    std::string allow;
    std::vector<std::string> seen;
    std::function<void()> then;
    bd_path_check_t check() {
        bd_path_check_t c;
        c.arg = this;
        c.check = [](void* arg, const char* path, os_file_flag_t, char* use, os_file_flag_t* add, void**,
                     pl_err_t* errp) {
            auto* r = static_cast<PrefixRules*>(arg);
            r->seen.emplace_back(path);
            if (r->seen.size() == 2 && r->then) r->then();
            *add = 0;
            if (strncmp(path, r->allow.c_str(), r->allow.size()) == 0)
                return str_safecopy(use, PL_PATH_MAX, path) == 0 ? 0 : -1;
            PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "denied [%s]", path);
            return -1;
        };
        return c;
    }
};

// The words of a process's command line.
std::vector<std::string> cmdline_of(pid_t pid) {
    std::vector<std::string> out;
    const std::string all = file_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (size_t i = 0; i < all.size();) {
        const size_t end = all.find('\0', i);
        out.push_back(all.substr(i, end - i));
        i = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
}

// Children under a caller's check run under Landlock: the tests that need
// them skip where the kernel has none (the open is then refused).
#define NEED_LANDLOCK()                                                                 \
    do {                                                                                \
        if (os_landlock_abi() == 0) GTEST_SKIP() << "Landlock is not available here"; \
    } while (0)

// Under a check the children open only what was judged: the image and its
// backing file are judged, opened here and inherited by qemu-nbd as
// /dev/fd/4 and /dev/fd/5 (its 3 is its socket), with each format named and nothing behind the
// last level. The image's name swapped for a link out of the rules once it
// was judged (while its backing file is judged) changes nothing: the
// device reads the judged files.
TEST_F(QemuDriver, ChildrenOpenTheJudgedFilesThemselves) {
    NEED_LANDLOCK();
    const std::string d = dir_->path() + "/swap";
    for (const std::string& sub : {d, d + "/img", d + "/out"}) mkdir(sub.c_str(), 0755);
    tool("qemu-img create -q -f raw " + d + "/img/base.raw 1M");
    tool("qemu-io -f raw -c 'write -q -P 0x42 0 1M' " + d + "/img/base.raw");
    tool("qemu-img create -q -f qcow2 -b base.raw -F raw " + d + "/img/top.qcow2");
    tool("qemu-io -f qcow2 -c 'write -q -P 0x77 512k 4k' " + d + "/img/top.qcow2");
    tool("qemu-img create -q -f raw " + d + "/out/secret.raw 1M");
    tool("qemu-io -f raw -c 'write -q -P 0x58 0 1M' " + d + "/out/secret.raw");
    tool("qemu-img create -q -f qcow2 -b " + d + "/out/secret.raw -F raw " + d + "/out/top.qcow2");
    char real[4096];
    ASSERT_NE(nullptr, realpath(d.c_str(), real));
    const std::string r = real;
    PrefixRules rules{r + "/img/", {}, [&] {
                          ASSERT_EQ(0, rename((r + "/img/top.qcow2").c_str(), (r + "/img/top.moved").c_str()));
                          ASSERT_EQ(0, symlink((r + "/out/top.qcow2").c_str(), (r + "/img/top.qcow2").c_str()));
                      }};
    const bd_path_check_t check = rules.check();
    pl_err_t err{};
    bd_dev* dev = bd_open3s((d + "/img/top.qcow2").c_str(), RO | BDEV, nullptr, &check, &err);
    ASSERT_NE(nullptr, dev) << err.emsg;
    EXPECT_EQ((std::vector<std::string>{r + "/img/top.qcow2", r + "/img/base.raw"}), rules.seen);
    EXPECT_EQ(std::string(4096, 'B'), read_dev(dev, 0, 4096));
    EXPECT_EQ(std::string(4096, 'w'), read_dev(dev, 512 << 10, 4096));
    const std::vector<pid_t> kids = children_named("qemu-nbd", server_->pid());
    ASSERT_EQ(1u, kids.size());
    const std::vector<std::string> args = cmdline_of(kids[0]);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ("json:{\"driver\":\"qcow2\",\"file\":{\"driver\":\"file\",\"filename\":\"/dev/fd/4\"},"
              "\"backing\":{\"driver\":\"raw\",\"file\":{\"driver\":\"file\",\"filename\":\"/dev/fd/5\"},"
              "\"backing\":null}}",
              args.back());
    EXPECT_EQ(0, bd_close(dev));
    // The name now leads out of the rules.
    rules.seen.clear();
    rules.then = nullptr;
    EXPECT_EQ(nullptr, bd_open3s((d + "/img/top.qcow2").c_str(), RO | BDEV, nullptr, &check, &err));
    EXPECT_EQ("denied [" + r + "/out/top.qcow2]", std::string(err.emsg));
}

// Under a check an image that names other files than its chain is
// refused: an external data file, the extents of a VMDK descriptor (which
// qemu-img cannot even open: an extent out of the rules is not there for
// it); a child found holding a file that was not judged is ended. A
// sparse VMDK and a plain qcow2 image open for writing.
TEST_F(QemuDriver, ConfinedImagesNameNoOtherFiles) {
    NEED_LANDLOCK();
    const std::string d = dir_->path() + "/named";
    mkdir(d.c_str(), 0755);
    mkdir((d + "/in").c_str(), 0755);
    char real[4096];
    ASSERT_NE(nullptr, realpath(d.c_str(), real));
    const std::string r = real;
    tool("qemu-img create -q -f qcow2 -o data_file=" + r + "/ext.data " + r + "/in/ext.qcow2 1M");
    tool("qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentFlat " + r + "/in/split.vmdk 1M");
    tool("qemu-img create -q -f raw " + r + "/outside.raw 1M");
    file_test::write_file(r + "/in/abs.vmdk",
                          "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                          "createType=\"monolithicFlat\"\n\nRW 2048 FLAT \"" + r + "/outside.raw\" 0\n\n"
                          "ddb.virtualHWVersion = \"4\"\nddb.adapterType = \"ide\"\n");
    tool("qemu-img create -q -f vmdk " + r + "/in/single.vmdk 1M");
    tool("qemu-img create -q -f qcow2 " + r + "/in/plain.qcow2 1M");
    PrefixRules rules{r + "/in/", {}, nullptr};
    const bd_path_check_t check = rules.check();
    struct Refused {
        const char* name;
        int eno;
        const char* text;
    };
    for (const Refused& c : {Refused{"ext.qcow2", VERR_PERMISSION_DENIED, "names another file"},
                             Refused{"split.vmdk", VERR_GENERAL, "split-f001.vmdk"},
                             Refused{"abs.vmdk", VERR_GENERAL, "Permission denied"}}) {
        SCOPED_TRACE(c.name);
        pl_err_t err{};
        EXPECT_EQ(nullptr, bd_open3s((r + "/in/" + c.name).c_str(), RO | BDEV, nullptr, &check, &err));
        EXPECT_EQ(c.eno, err.eno) << err.emsg;
        EXPECT_NE(nullptr, strstr(err.emsg, c.text)) << err.emsg;
        EXPECT_TRUE(children_named("qemu-nbd", server_->pid()).empty());
    }
    for (const char* name : {"single.vmdk", "plain.qcow2"}) {
        SCOPED_TRACE(name);
        pl_err_t err{};
        bd_dev* dev = bd_open3s((r + "/in/" + name).c_str(), RW | BDEV, nullptr, &check, &err);
        ASSERT_NE(nullptr, dev) << err.emsg;
        std::string data = file_test::pattern(4096, 7);
        EXPECT_EQ(4096, bd_pwrite(dev, data.data(), 4096, 8192));
        EXPECT_EQ(data, read_dev(dev, 8192, 4096));
        EXPECT_EQ(0, bd_close(dev));
    }
    // A qemu-nbd that also holds a file of its own choosing, one its rules
    // let it read.
    bdrv_qemu_set_tool(stand_in("holds", "exec 7</etc/hosts\nexec qemu-nbd \"$@\"").c_str());
    pl_err_t err{};
    EXPECT_EQ(nullptr, bd_open3s((r + "/in/plain.qcow2").c_str(), RO | BDEV, nullptr, &check, &err));
    EXPECT_EQ(VERR_PERMISSION_DENIED, err.eno);
    EXPECT_TRUE(log_.contains("qemu-nbd holds [/etc/hosts] that was not judged")) << log_.text();
    EXPECT_TRUE(children_named("qemu-nbd", server_->pid()).empty());
}

// The children of a confined open, started by the super-user, run under
// an id of their own whoever owns the files, with no capability but the one that opens
// what the files' modes keep from others (reading: 2, writing: 1); an
// image and a backing file only the super-user may read still open and
// read, through the descriptors the children inherit.
TEST_F(QemuDriver, ConfinedChildrenRunUnderIdsOfTheirOwn) {
    NEED_LANDLOCK();
    if (geteuid() != 0) GTEST_SKIP() << "the children drop the super-user's powers: needs root";
    const std::string d = dir_->path() + "/own-ids";
    mkdir(d.c_str(), 0755);
    char real[4096];
    ASSERT_NE(nullptr, realpath(d.c_str(), real));
    const std::string r = real;
    tool("qemu-img create -q -f raw " + r + "/base.raw 1M");
    tool("qemu-io -f raw -c 'write -q -P 0x42 0 1M' " + r + "/base.raw");
    tool("qemu-img create -q -f qcow2 -b base.raw -F raw " + r + "/top.qcow2");
    tool("qemu-io -f qcow2 -c 'write -q -P 0x77 512k 4k' " + r + "/top.qcow2");
    PrefixRules rules{r + "/", {}, nullptr};
    const bd_path_check_t check = rules.check();
    struct Case {
        mode_t top, base;
        os_file_flag_t flags;
        uint64_t caps;  // CapEff, CapPrm, CapInh, CapAmb and CapBnd
    } cases[] = {{0644, 0644, RO, 0}, {0600, 0644, RO, 1u << 2}, {0644, 0600, RO, 1u << 2},
                 {0666, 0644, RW, 0}, {0644, 0644, RW, 1u << 1}, {0600, 0600, RW, 1u << 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.top) + " " + std::to_string(c.base) + " " + std::to_string(c.flags));
        ASSERT_EQ(0, chmod((r + "/top.qcow2").c_str(), c.top));
        ASSERT_EQ(0, chmod((r + "/base.raw").c_str(), c.base));
        pl_err_t err{};
        bd_dev* dev = bd_open3s((r + "/top.qcow2").c_str(), c.flags | BDEV, nullptr, &check, &err);
        ASSERT_NE(nullptr, dev) << err.emsg;
        EXPECT_EQ(std::string(4096, 'B'), read_dev(dev, 0, 4096));
        EXPECT_EQ(std::string(4096, 'w'), read_dev(dev, 512 << 10, 4096));
        const std::vector<pid_t> kids = children_named("qemu-nbd", server_->pid());
        ASSERT_EQ(1u, kids.size());
        std::string status = file_test::read_file("/proc/" + std::to_string(kids[0]) + "/status");
        child_id_of(status);
        for (char& ch : status)
            if (ch == '\t') ch = ' ';
        char caps[32];
        snprintf(caps, sizeof caps, "%016llx\n", static_cast<unsigned long long>(c.caps));
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
            EXPECT_NE(std::string::npos, status.find(std::string("\n") + set + ": " + caps)) << set << status;
        EXPECT_NE(std::string::npos, status.find("\nNoNewPrivs: 1\n")) << status;
        EXPECT_EQ(0, bd_close(dev));
    }
    chmod((r + "/top.qcow2").c_str(), 0644);
    chmod((r + "/base.raw").c_str(), 0644);
}

// What /proc/<pid>/status says of a child lowered by the super-user: an
// id of its own (child_id_of), no new privileges, and the capabilities
// caps in every set (bit n: capability n).
void expect_lowered(std::string status, uint64_t caps) {
    child_id_of(status);
    for (char& ch : status)
        if (ch == '\t') ch = ' ';
    char text[32];
    snprintf(text, sizeof text, "%016llx\n", static_cast<unsigned long long>(caps));
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_NE(std::string::npos, status.find(std::string("\n") + set + ": " + text)) << set << status;
    EXPECT_NE(std::string::npos, status.find("\nNoNewPrivs: 1\n")) << status;
    EXPECT_NE(std::string::npos, status.find("\nSeccomp: 2\n")) << status;  // the filter against set-id files
}

// Every child of a super-user daemon runs without its powers: one that
// opens an image by name (no caller's check) under an id of its own, with
// no new privileges and no capability but the one that opens what the
// modes keep from others (a file, or a folder on its way, others may not
// read: 2; an image others may not write, opened for writing: 1); one of
// network storage, which reads no file of the host, with none at all.
TEST_F(QemuDriver, EveryChildRunsUnderAnIdOfItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "the children drop the super-user's powers: needs root";
    chmod(dir_->path().c_str(), 0711);
    const std::string d = dir_->path() + "/plain";
    mkdir(d.c_str(), 0755);
    char real[4096];
    ASSERT_NE(nullptr, realpath(d.c_str(), real));
    const std::string r = real;
    tool("qemu-img create -q -f raw " + r + "/base.raw 1M");
    tool("qemu-io -f raw -c 'write -q -P 0x42 0 1M' " + r + "/base.raw");
    tool("qemu-img create -q -f qcow2 -b base.raw -F raw " + r + "/top.qcow2");
    tool("qemu-io -f qcow2 -c 'write -q -P 0x77 512k 4k' " + r + "/top.qcow2");
    struct Case {
        mode_t top, base, folder;
        os_file_flag_t flags;
        uint64_t caps;
    } cases[] = {{0644, 0644, 0755, RO, 0},        {0600, 0644, 0755, RO, 1u << 2}, {0644, 0600, 0755, RO, 1u << 2},
                 {0644, 0644, 0700, RO, 1u << 2},  {0666, 0644, 0755, RW, 0},       {0644, 0644, 0755, RW, 1u << 1},
                 {0600, 0600, 0700, RW, 1u << 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.top) + " " + std::to_string(c.base) + " " + std::to_string(c.folder) + " " +
                     std::to_string(c.flags));
        ASSERT_EQ(0, chmod((r + "/top.qcow2").c_str(), c.top));
        ASSERT_EQ(0, chmod((r + "/base.raw").c_str(), c.base));
        ASSERT_EQ(0, chmod(r.c_str(), c.folder));
        pl_err_t err{};
        bd_dev* dev = bd_open2s((r + "/top.qcow2").c_str(), c.flags | BDEV, nullptr, &err);
        ASSERT_NE(nullptr, dev) << err.emsg;
        EXPECT_EQ(std::string(4096, 'B'), read_dev(dev, 0, 4096));
        EXPECT_EQ(std::string(4096, 'w'), read_dev(dev, 512 << 10, 4096));
        const std::vector<pid_t> kids = children_named("qemu-nbd", server_->pid());
        ASSERT_EQ(1u, kids.size());
        expect_lowered(file_test::read_file("/proc/" + std::to_string(kids[0]) + "/status"), c.caps);
        EXPECT_EQ(0, bd_close(dev));
    }
    chmod(r.c_str(), 0755);
    chmod((r + "/top.qcow2").c_str(), 0644);
    chmod((r + "/base.raw").c_str(), 0644);
    // A URL's child, here a stand-in that records what the system says of
    // it: the reply it parses is a remote server's.
    const std::string status = file("standin/url-status.txt");
    bdrv_qemu_set_tool(stand_in("url-status", "cat /proc/$$/status > '" + status + "'\nexit 3").c_str());
    for (const os_file_flag_t flags : {RO, RW}) {
        SCOPED_TRACE(flags);
        unlink(status.c_str());
        pl_err_t err{};
        EXPECT_EQ(nullptr, bd_open2s("ssh://127.0.0.1:1/images/disk.qcow2", flags, nullptr, &err));
        EXPECT_STREQ("qemu-nbd ended with 3", err.emsg);
        expect_lowered(file_test::read_file(status), 0);
    }
}

// An image is read as the format its name says, never guessed: one whose
// signature was damaged (qemu would serve it as a raw disk of its
// container's bytes) is refused with -3 before any qemu-nbd runs, with or
// without path rules, and also by the back ends that read these formats
// without qemu. Its bytes as they are stay available to an open that asks
// for the file itself (without BDEV): the plain file of the container's
// size.
TEST_F(QemuDriver, ImagesAreReadAsTheFormatTheirNameSays) {
    const std::string d = dir_->path() + "/sig";
    mkdir(d.c_str(), 0755);
    char real[4096];
    ASSERT_NE(nullptr, realpath(d.c_str(), real));
    const std::string r = real;
    struct Case {
        const char* ext;
        const char* format;  // qemu's name
        size_t magic;        // offset of the signature's first byte
    } cases[] = {{"qcow2", "qcow2", 0}, {"vmdk", "vmdk", 0}, {"vhdx", "vhdx", 0}, {"vdi", "vdi", 64},
                 {"vhd", "vpc", 0}, {"qed", "qed", 0}};
    PrefixRules rules{r + "/", {}, nullptr};
    const bd_path_check_t check = rules.check();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string good = r + "/good." + c.ext, bad = r + "/bad." + c.ext;
        tool(std::string("qemu-img create -q -f ") + c.format + " " + good + " 2M");
        tool(std::string("qemu-io -f ") + c.format + " -c 'write -q -P 0x5a 0 64k' " + good);
        std::string bytes = file_test::read_file(good);
        bytes[c.magic] = static_cast<char>(bytes[c.magic] ^ 0xff);
        file_test::write_file(bad, bytes);
        EXPECT_STREQ(c.format, bdrv_qemu_format_of(bad.c_str()));
        pl_err_t err{};
        bd_dev* dev = bd_open2s(good.c_str(), RO | BDEV, nullptr, &err);
        ASSERT_NE(nullptr, dev) << err.emsg;
        EXPECT_STREQ("qemu", bd_driver_name(dev));
        EXPECT_EQ(std::string(4096, 'Z'), read_dev(dev, 0, 4096));
        EXPECT_EQ(0, bd_close(dev));
        const std::string refusal = "[" + bad + "] is not a valid " + c.format + " image (its content reads as raw): ";
        EXPECT_EQ(nullptr, bd_open2s(bad.c_str(), RO | BDEV, nullptr, &err));
        EXPECT_EQ(VERR_INVALID_MAGIC, err.eno) << err.emsg;
        EXPECT_EQ(refusal, std::string(err.emsg).substr(0, refusal.size())) << err.emsg;
        EXPECT_TRUE(children_named("qemu-nbd", server_->pid()).empty());
        if (os_landlock_abi() != 0) {
            EXPECT_EQ(nullptr, bd_open3s(bad.c_str(), RO | BDEV, nullptr, &check, &err));
            EXPECT_EQ(VERR_INVALID_MAGIC, err.eno) << err.emsg;
            EXPECT_EQ(refusal, std::string(err.emsg).substr(0, refusal.size())) << err.emsg;
            EXPECT_TRUE(children_named("qemu-nbd", server_->pid()).empty());
        }
        dev = bd_open2s(bad.c_str(), RO, nullptr, &err);
        ASSERT_NE(nullptr, dev) << err.emsg;
        EXPECT_STREQ("file", bd_driver_name(dev));
        EXPECT_EQ(bytes.size(), bd_size(dev));
        EXPECT_EQ(0, bd_close(dev));
        // A name kept as it stands (NAME_NO_FMT, as remote disks' names
        // are) is still read as its format, for reading and for writing.
        for (const os_file_flag_t flags : {RO | BDEV | NAME_NO_FMT, RW | BDEV | NAME_NO_FMT}) {
            EXPECT_EQ(nullptr, bd_open2s(bad.c_str(), flags, nullptr, &err));
            EXPECT_EQ(VERR_INVALID_MAGIC, err.eno) << err.emsg;
        }
    }
    // Without qemu-nbd the own readers take these names: they refuse the
    // damage too, or read the image through the signature's other copy (a
    // dynamic VHD keeps its footer at the end as well): never the
    // container's bytes.
    ASSERT_EQ(0, bdrv_qemu_set_tool(file("standin/missing").c_str()));
    for (const char* name : {"bad.qcow2", "bad.vmdk", "bad.vhdx", "bad.vdi", "bad.vhd"}) {
        SCOPED_TRACE(name);
        pl_err_t err{};
        bd_dev* dev = bd_open2s((r + "/" + name).c_str(), RO | BDEV, nullptr, &err);
        if (!dev) {
            EXPECT_NE(0, err.eno);
            EXPECT_NE('\0', err.emsg[0]);
            continue;
        }
        EXPECT_STRNE("file", bd_driver_name(dev));
        EXPECT_EQ(std::string(4096, 'Z'), read_dev(dev, 0, 4096));
        bd_close(dev);
    }
}

// What a stand-in was handed (recorded into args.env by record): the
// listening socket as its descriptor 3, LISTEN_FDS=1 and LISTEN_PID its
// own pid; and no private folder is left once the open is over.
void expect_handed_socket(const std::string& args) {
    std::string env = file_test::read_file(args + ".env");
    while (!env.empty() && env.back() == '\n') env.pop_back();
    std::istringstream in(env);
    std::string fds, listen_pid, pid, fd3;
    in >> fds >> listen_pid >> pid >> fd3;
    EXPECT_EQ("1", fds) << env;
    EXPECT_EQ(pid, listen_pid) << env;
    EXPECT_EQ("socket:", fd3) << env;
    EXPECT_EQ(std::vector<std::string>{}, private_folders());
}

// The image reaches the program as one argument, resolved and absolute,
// whatever it holds; nothing in it runs.
TEST_F(QemuDriver, ImageIsOneArgumentOfTheChild) {
    const std::string args = file("standin/args");
    bdrv_qemu_set_tool(stand_in("record", record(args, true) + "\necho 'stand-in: not serving' >&2\nexit 3").c_str());
    const std::string name = "a b $(touch pwned1) `touch pwned2`; touch pwned3.qcow2";
    tool("cd " + dir_->path() + " && qemu-img create -q -f qcow2 '" + name + "' 1M");
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(dir_->path().c_str()));
    pl_err_t err{};
    EXPECT_EQ(nullptr, bd_open2s(("./" + name).c_str(), RO | BDEV, nullptr, &err));
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_STREQ("stand-in: not serving", err.emsg);
    char real[4096];
    ASSERT_NE(nullptr, realpath(file(name).c_str(), real));
    const std::vector<std::string> got = recorded_args(args);
    EXPECT_EQ((std::vector<std::string>{bdrv_qemu_tool(), "-r", "-f", "qcow2", real}), got);
    expect_handed_socket(args);
    for (const char* p : {"pwned1", "pwned2", "pwned3"}) EXPECT_NE(0, access(file(p).c_str(), F_OK)) << p;
}

// A URL of the scheme list goes as it is written, without its password,
// query and fragment; a writable open has no "-r".
TEST_F(QemuDriver, SchemeUrlsKeepTheirFormWithoutThePassword) {
    const std::string args = file("standin/url-args");
    bdrv_qemu_set_tool(stand_in("record-url", record(args) + "\nexit 3").c_str());
    pl_err_t err{};
    EXPECT_EQ(nullptr, bd_open2s("ssh://user:secret@example.com:2222//images/a b.qcow2?read_timeout=5#x", RW, nullptr,
                                 &err));
    EXPECT_EQ(std::vector<std::string>{"ssh://user@example.com:2222//images/a b.qcow2"}, recorded_args(args));
    expect_handed_socket(args);
    EXPECT_EQ("qemu-nbd ended with 3", std::string(err.emsg));
    EXPECT_FALSE(log_.contains("secret")) << log_.text();
}

// What qemu would read as options or a password never reaches it, nor a
// text that reads back as another place: an iSCSI user's "%password" is
// dropped; a "#" or "?" left in the host, a ":" in an rbd name (qemu's
// "key=value" options) and a path that would join the host refuse the open
// before any child runs.
TEST_F(QemuDriver, SchemeUrlsCarryNoOptionsOrPasswords) {
    const std::string args = file("standin/opt-args");
    bdrv_qemu_set_tool(stand_in("record-opt", record(args) + "\nexit 3").c_str());
    struct Case {
        const char* url;
        const char* image;  // the image argument, or the open's message
        bool runs;
    } cases[] = {
        {"iscsi://user%secret@10.0.0.1:3260/iqn.2001-04.com.example:storage/1",
         "iscsi://user@10.0.0.1:3260/iqn.2001-04.com.example:storage/1", true},
        {"rbd://mon/pool/image", "rbd://mon/pool/image", true},
        {"rbd://mon/pool/image:conf=/etc/ceph/x.conf",
         "[rbd://mon/pool/image:conf=/etc/ceph/x.conf]: \":\" in an rbd name would reach qemu as options, refused",
         false},
        {"ssh://host#x/p", "[ssh://host#x/p]: \"?\" or \"#\" outside the query would reach qemu as options, refused",
         false},
        {"ssh://  otherhost/x", "[ssh://otherhost/x]: does not read back as the place it names, refused", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        unlink(args.c_str());
        pl_err_t err{};
        EXPECT_EQ(nullptr, bd_open2s(c.url, RO, nullptr, &err));
        if (!c.runs) {
            EXPECT_EQ(VERR_INVALID_PARAMETER, err.eno);
            EXPECT_STREQ(c.image, err.emsg);
            EXPECT_NE(0, access(args.c_str(), F_OK));
            continue;
        }
        EXPECT_EQ((std::vector<std::string>{"-r", c.image}), recorded_args(args));
    }
}

// A child that ends at once (here one that cannot open its image) fails
// the open with its own words, as soon as it ended; it runs once.
TEST_F(QemuDriver, ChildEndingAtOnceFailsTheOpen) {
    const std::string count = file("standin/runs");
    const std::string args = file("standin/busy-args");
    bdrv_qemu_set_tool(stand_in("busy", "echo run >> '" + count + "'\n" + record(args) +
                                        "\necho \"qemu-nbd: Failed to blk_new_open '$4': Permission denied\" >&2"
                                        "\nexit 1").c_str());
    pl_err_t err{};
    EXPECT_EQ(nullptr, bd_open2s(file("disk.qcow2").c_str(), RO | BDEV, nullptr, &err));
    const std::vector<std::string> got = recorded_args(args);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ("qemu-nbd: Failed to blk_new_open '" + got[3] + "': Permission denied", std::string(err.emsg));
    EXPECT_EQ(VERR_GENERAL, err.eno);
    EXPECT_EQ("run\n", file_test::read_file(count));
    expect_handed_socket(args);
}

// A child that cannot start for want of memory (here: qemu-img that ends
// with ENOMEM before it says anything, as a start refused in the child
// does) fails the open with -8 saying so, with the room it was to have,
// and is never taken for a tool that is not there.
TEST_F(QemuDriver, AChildShortOfMemoryAtItsStartIsToldSo) {
    const std::string tools = file("nomem");
    mkdir(tools.c_str(), 01777);
    chmod(tools.c_str(), 01777);
    chmod(dir_->path().c_str(), 0711);
    for (const auto& [name, body] : {std::pair<std::string, std::string>{"qemu-img", "exit 12"},
                                     {"qemu-nbd", "exec '" + default_tool_ + "' \"$@\""}}) {
        ASSERT_TRUE(file_test::write_file(tools + "/" + name, "#!/bin/sh\n" + body + "\n"));
        chmod((tools + "/" + name).c_str(), 0755);
    }
    bdrv_qemu_set_tool((tools + "/qemu-nbd").c_str());
    mem_acct_t* acct = mem_acct_of("qemu-short");
    ASSERT_NE(nullptr, acct);
    mem_acct_set_bound(acct, 256u << 20);
    const mem_acct_scope scope(acct);
    pl_err_t err{};
    EXPECT_EQ(nullptr, bd_open2s(file("disk.qcow2").c_str(), RO | BDEV, nullptr, &err));
    EXPECT_EQ(VERR_NO_MEMORY, err.eno) << err.emsg;
    EXPECT_NE(nullptr, strstr(err.emsg, "qemu-img could not start for want of memory (Cannot allocate memory); it "
                                        "was to hold at most "))
        << err.emsg;
    EXPECT_NE(nullptr, strstr(err.emsg, "[qemu-short]")) << err.emsg;
    EXPECT_FALSE(log_.contains("not found?")) << log_.text();
    EXPECT_EQ(0u, mem_acct_outside(acct));
}

// A child that runs but never answers fails the open once the open's
// read_timeout has passed, and is ended; one that answers at once is never
// waited for beyond its answer.
TEST_F(QemuDriver, SilentChildIsEnded) {
    const std::string args = file("standin/silent-args");
    bdrv_qemu_set_tool(stand_in("silent", record(args) + "\nexec sleep 60").c_str());
    pl_err_t err{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, bd_open2s((file("disk.qcow2") + "?read_timeout=2").c_str(), RO | BDEV, nullptr, &err));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(VERR_TIMEOUT, err.eno) << err.emsg;
    EXPECT_NE(nullptr, strstr(err.emsg, ") neither answered nor ended within 2 s (read_timeout)")) << err.emsg;
    EXPECT_TRUE(children_named("sleep").empty());
    EXPECT_EQ(4u, recorded_args(args).size());
    expect_handed_socket(args);
}

// Every child of a super-user daemon runs under an id of the children's
// range (uid, gid, no other group) that no account of the host and no other
// process has, one per child: no process of another account (nobody, the
// children's account of old, an account of its own, another child's id)
// may stop, trace, kill it or take its descriptors; the devices read on.
TEST_F(QemuDriver, NoOtherAccountReachesAChild) {
    if (geteuid() != 0) GTEST_SKIP() << "the children drop the super-user's powers: needs root";
    const std::string probe = file("standin/reach.py");
    ASSERT_TRUE(file_test::write_file(probe, kReachProbe));
    chmod(dir_->path().c_str(), 0711);
    chmod(dir_->file("standin").c_str(), 01777);
    chmod(probe.c_str(), 0644);
    const std::string rw = file("reach.qcow2");
    tool("cp " + file("disk.qcow2") + " " + rw);
    pl_err_t err{};
    // A read-only open of an image all may read (its child keeps no
    // capability) and a writable one.
    bd_dev* devs[2] = {bd_open2s(file("disk.qcow2").c_str(), RO | BDEV, nullptr, &err), nullptr};
    ASSERT_NE(nullptr, devs[0]) << err.emsg;
    devs[1] = bd_open2s(rw.c_str(), RW | BDEV, nullptr, &err);
    ASSERT_NE(nullptr, devs[1]) << err.emsg;
    const std::vector<pid_t> kids = children_named("qemu-nbd", server_->pid());
    ASSERT_EQ(2u, kids.size());
    std::vector<uint32_t> ids;
    for (const pid_t kid : kids)
        ids.push_back(child_id_of(file_test::read_file("/proc/" + std::to_string(kid) + "/status")));
    ASSERT_TRUE(ids[0] && ids[1]);
    EXPECT_NE(ids[0], ids[1]);
    for (size_t i = 0; i < kids.size(); ++i) {
        for (const uint32_t who : {65534u, 4242u, ids[1 - i]}) {
            SCOPED_TRACE("child " + std::to_string(i) + " from uid " + std::to_string(who));
            EXPECT_EQ("EPERM EPERM EPERM EPERM", reach_as(probe, who, kids[i]));
        }
    }
    for (bd_dev* dev : devs) {
        EXPECT_TRUE(read_dev(dev, 0, 8 << 20) == file_test::read_file(file("disk.raw")));
        EXPECT_EQ(0, bd_close(dev));
    }
}

// A child may make no set-user-id or set-group-id file, where every
// account may write (a sticky folder open to all, as /tmp): no call that
// takes a mode makes one, openat2 and io_uring (whose opens no filter
// judges) are absent, and a file capability needs a power it does not
// keep; an ordinary file and mode it makes as before. So no account can
// take the id that a later child gets.
TEST_F(QemuDriver, AChildMakesNoSetIdFile) {
    if (geteuid() != 0) GTEST_SKIP() << "the children drop the super-user's powers: needs root";
    const std::string probe = file("standin/setid.py");
    ASSERT_TRUE(file_test::write_file(probe, kSetIdProbe));
    chmod(probe.c_str(), 0644);
    const std::string out = file("standin/setid.txt");
    const std::string status = file("standin/setid-status.txt");
    const std::string shared = file("shared");
    bdrv_qemu_set_tool(stand_in("setid", "cat /proc/$$/status > '" + status + "'\n/usr/bin/python3 '" + probe +
                                             "' '" + shared + "' > '" + out + "' 2>&1\nexit 3")
                           .c_str());
    for (const os_file_flag_t flags : {RO, RW}) {
        SCOPED_TRACE(flags);
        file_test::run("rm -rf '" + shared + "' '" + out + "' '" + status + "'");
        ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
        ASSERT_EQ(0, chmod(shared.c_str(), 01777));
        pl_err_t err{};
        EXPECT_EQ(nullptr, bd_open2s("ssh://127.0.0.1:1/images/disk.qcow2", flags, nullptr, &err));
        EXPECT_STREQ("qemu-nbd ended with 3", err.emsg);
        EXPECT_EQ("open-0644 ok chmod-u+s EPERM fchmodat-g+s EPERM open-04755 EPERM mknod-u+s EPERM mkdir-g+s EPERM "
                  "openat2 ENOSYS "
                  "io_uring ENOSYS setcap EPERM chmod-0640 ok\n",
                  file_test::read_file(out));
        const uint32_t id = child_id_of(file_test::read_file(status));
        struct stat st{};
        ASSERT_EQ(0, stat((shared + "/plain").c_str(), &st));
        EXPECT_EQ(S_IFREG | 0640u, st.st_mode);
        EXPECT_EQ(id, st.st_uid);
        std::string left;
        EXPECT_EQ(0, file_test::run("find '" + shared + "' -perm /6000", &left));
        EXPECT_EQ("", left);
    }
}

// A child that ends (killed here) before the writes it answered were
// flushed: the device's next request, its sync and its close fail, naming
// the child and its end; what the image holds is what reached it (qemu-img
// check and convert read it afresh). A write that a sync answered before
// the child ended stays, and the close then answers 0.
TEST_F(QemuDriver, AChildThatEndsBeforeItsWritesWereFlushedFailsWhatFollows) {
    const struct {
        const char* what;
        bool synced;                     // a sync answered after the write, before the end
        std::vector<std::string> after;  // "read", "write", "sync" before the close
    } cases[] = {
        {"close at once", false, {}},
        {"a sync, then the close", false, {"sync"}},
        {"a read, a write, a sync, then the close", false, {"read", "write", "sync"}},
        {"synced before the end", true, {}},
    };
    std::string data = file_test::pattern(16 << 10, 5);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string img = file("lost" + std::to_string(i) + ".qcow2");
        tool("qemu-img create -q -f qcow2 " + img + " 16M");
        pl_err_t err{};
        bd_dev* dev = bd_open2s(img.c_str(), RW | BDEV, nullptr, &err);
        ASSERT_NE(nullptr, dev) << err.emsg;
        const std::vector<pid_t> kids = children_named("qemu-nbd", server_->pid());
        ASSERT_EQ(1u, kids.size());
        const uint32_t len = static_cast<uint32_t>(data.size());
        ASSERT_EQ(static_cast<int>(len), bd_pwrite(dev, data.data(), len, 8 << 20));
        if (c.synced) {
            ASSERT_EQ(0, bd_fsync(dev));
        }
        ASSERT_EQ(0, kill(kids[0], SIGKILL));
        ASSERT_TRUE(wait_ended(kids[0]));
        const std::string child = "qemu-nbd (pid " + std::to_string(kids[0]) + ") was killed by signal 9 (SIGKILL)";
        for (const std::string& step : c.after) {
            SCOPED_TRACE(step);
            char b[512] = {};
            const int r = step == "read"    ? bd_pread(dev, b, sizeof b, 0)
                          : step == "write" ? bd_pwrite(dev, b, sizeof b, 0)
                                            : bd_fsync(dev);
            EXPECT_GT(0, r);
            EXPECT_EQ(VERR_DEV_IO_ERROR, bd_errno(dev));
            EXPECT_NE(std::string::npos, std::string(bd_errstr(dev)).find(child)) << bd_errstr(dev);
        }
        pl_err_t close_err{};
        if (c.synced) {
            EXPECT_EQ(0, bd_close_errp(dev, &close_err)) << close_err.emsg;
        } else {
            EXPECT_EQ(-1, bd_close_errp(dev, &close_err));
            EXPECT_EQ(VERR_DEV_IO_ERROR, close_err.eno);
            EXPECT_NE(std::string::npos, std::string(close_err.emsg).find(child + " before its writes were flushed"))
                << close_err.emsg;
        }
        // What is on disk, read afresh: a sound image (leaked clusters
        // aside), holding the write when a sync answered it.
        std::string out;
        const int check = file_test::run("qemu-img check -q " + img + " 2>&1", &out);
        EXPECT_TRUE(check == 0 || check == 3) << check << " " << out;
        tool("qemu-img convert -O raw " + img + " " + img + ".raw");
        EXPECT_EQ(16 << 20, file_test::stat_of(img + ".raw").st_size);
        if (c.synced) {
            std::ifstream raw(img + ".raw", std::ios::binary);
            std::string got(data.size(), '\0');
            raw.seekg(8 << 20);
            raw.read(got.data(), static_cast<std::streamsize>(got.size()));
            EXPECT_TRUE(got == data);
        }
    }
}

// The identity of a run that has ended: a child's, taken while it ran.
std::string ended_run() {
    int gate[2];
    if (pipe(gate) != 0) return "";
    const pid_t pid = fork();
    if (pid == 0) {
        char c;
        close(gate[1]);
        (void)!read(gate[0], &c, 1);
        _exit(0);
    }
    close(gate[0]);
    char run[64] = "";
    if (pid > 0 && os_pid_identity(pid, run, sizeof run) != 0) run[0] = '\0';
    close(gate[1]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return run;
}

// A socket bound at path (the child's socket as qemu-nbd leaves it).
bool make_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// A start removes the socket directories that ended runs of this user left
// behind (a kill -9 of the daemon with an image open), never one of a run
// that goes on, of another user, a link, a directory holding anything else
// or a name that names no run.
TEST_F(QemuDriver, LeftDirectoriesOfEndedRunsGoAtTheStart) {
    file_test::TempDir tmp;
    const std::string ended = ended_run();
    ASSERT_FALSE(ended.empty());
    char live[64];
    ASSERT_EQ(0, os_pid_identity(getpid(), live, sizeof live));
    const std::string me = live;
    const std::string pid_part = me.substr(0, me.find('-'));
    const std::string boot = me.substr(me.rfind('-') + 1);
    const std::string start = me.substr(pid_part.size() + 1, me.size() - pid_part.size() - boot.size() - 2);
    enum Kind { kDir, kSocketDir, kOtherUser, kLink, kFileInside };
    const struct {
        const char* what;
        std::string run;  // between "kxsd-qemu-" and the random suffix
        Kind kind;
        bool gone;
    } cases[] = {
        {"ended run with its socket", ended, kSocketDir, true},
        {"ended run, empty", ended, kDir, true},
        {"this run", me, kSocketDir, false},
        {"this id, another start (a recycled id)", pid_part + "-1-" + boot, kDir, true},
        {"this run of another boot", pid_part + "-" + start + "-" + (boot == "00000000" ? "11111111" : "00000000"),
         kDir, true},
        {"ended run of another user", ended, kOtherUser, false},
        {"a link named as an ended run", ended, kLink, false},
        {"ended run holding another file", ended, kFileInside, false},
        {"an older name without a run", "", kDir, false},
        {"a run that is no run", "x-1-abc", kDir, false},
        {"a run without its boot", pid_part + "-" + start, kDir, false},
    };
    const std::string elsewhere = tmp.file("elsewhere");
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    std::vector<std::string> names;
    int expect_removed = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        const std::string name = "kxsd-qemu-" + (c.run.empty() ? "" : c.run + "-") + "Ab" + std::to_string(1000 + i);
        const std::string path = tmp.file(name);
        names.push_back(name);
        if (c.kind == kOtherUser && geteuid() != 0) continue;
        if (c.kind == kLink) {
            ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str())) << c.what;
        } else {
            ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << c.what;
            const bool sock = c.kind == kSocketDir || c.kind == kOtherUser;
            ASSERT_TRUE(!sock || make_socket(path + "/nbd.sock")) << c.what;
            ASSERT_TRUE(c.kind != kOtherUser || chown(path.c_str(), 65534, 65534) == 0) << c.what;
            ASSERT_TRUE(c.kind != kFileInside || file_test::write_file(path + "/other", "x")) << c.what;
        }
        expect_removed += c.gone;
    }
    LogCapture log;
    EXPECT_EQ(expect_removed, bdrv_qemu_sweep(tmp.path().c_str()));
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        if (c.kind == kOtherUser && geteuid() != 0) continue;
        struct stat st{};
        EXPECT_EQ(c.gone, lstat(tmp.file(names[i]).c_str(), &st) != 0) << c.what;
        EXPECT_EQ(c.gone, log.contains("removed [" + tmp.file(names[i]) + "]")) << c.what;
        // What a kept directory holds stays too.
        const std::string inside = c.kind == kOtherUser ? "/nbd.sock" : c.kind == kFileInside ? "/other" : "";
        EXPECT_TRUE(inside.empty() || lstat(tmp.file(names[i] + inside).c_str(), &st) == 0) << c.what;
    }
    struct stat st{};
    EXPECT_EQ(0, lstat(elsewhere.c_str(), &st));
}

// The directory of the memory control group that a process's
// /proc/<pid>/cgroup text names: its v1 memory line, else its v2 line; ""
// for none.
std::string memory_group_in(const std::string& text) {
    std::istringstream in(text);
    std::string v2;
    bool unified = false;
    for (std::string line; std::getline(in, line);) {
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
        std::string rel = line.substr(b + 1);
        if (rel == "/") rel.clear();
        if (controllers.find(",memory,") != std::string::npos) return "/sys/fs/cgroup/memory" + rel;
        if (controllers == ",,") {
            unified = true;
            v2 = rel;
        }
    }
    for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
        if (unified && access((mount + std::string("/cgroup.procs")).c_str(), R_OK) == 0) return mount + v2;
    return "";
}

// The same of process pid (0: this one).
std::string memory_group_of(pid_t pid) {
    const std::string who = pid ? std::to_string(pid) : std::string("self");
    return memory_group_in(file_test::read_file("/proc/" + who + "/cgroup"));
}

// A number of a small file of the system (0 when it holds none).
uint64_t number_in(const std::string& path) { return strtoull(file_test::read_file(path).c_str(), nullptr, 10); }

// The soft and hard data limits of a record of /proc/<pid>/limits' text.
std::pair<uint64_t, uint64_t> data_limits(const std::string& limits) {
    const size_t at = limits.find("Max data size");
    unsigned long long soft = 0, hard = 0;
    if (at == std::string::npos || sscanf(limits.c_str() + at + 13, " %llu %llu", &soft, &hard) != 2) return {0, 0};
    return {soft, hard};
}

// What bounds a child, from what the system says of it (its oom_score_adj,
// its memory group, its limits): its group must be one of its own under
// ours with a limit of least to most bytes (read while it is live), or ours
// with a data limit of that and the stacks' reserve.
void expect_bounded(const std::string& what, const std::string& oom, const std::string& group,
                    const std::string& limits, bool own_group, uint64_t least, uint64_t most, bool live) {
    constexpr uint64_t kMiB = 1u << 20;
    SCOPED_TRACE(what);
    EXPECT_EQ("1000", oom.substr(0, oom.find('\n')));
    const std::string ours = memory_group_of(0);
    if (own_group) {
        ASSERT_EQ(ours + "/", group.substr(0, ours.size() + 1)) << group;
        EXPECT_EQ(0, group.compare(ours.size() + 1, 11, "kxsd-child-")) << group;
        EXPECT_EQ(std::string::npos, group.find('/', ours.size() + 1)) << group;
        EXPECT_EQ(data_limits(limits).first, 0u) << limits;  // "unlimited" reads as no number
        if (!live) return;
        const bool v2 = access((group + "/memory.max").c_str(), R_OK) == 0;
        const uint64_t limit = number_in(group + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
        EXPECT_LE(limit, most);
        EXPECT_GE(limit, least);
    } else {
        EXPECT_EQ(ours, group);
        const auto [soft, hard] = data_limits(limits);
        EXPECT_EQ(soft, hard) << limits;
        EXPECT_LE(soft, most + 96 * kMiB) << limits;
        EXPECT_GE(soft, least + 64 * kMiB) << limits;
    }
}

// The memory of an image's children. Each runs with oom_score_adj 1000
// under a bound of the room its opener's account has: the limit of a
// memory group of its own under ours, or, where none can be made, a data
// limit of that room and the reserve of qemu's stacks; once qemu-nbd has
// opened the image, its bound is lowered to what it holds and the room of
// its requests (16 MiB). What qemu-nbd holds (a 2 PiB qcow2's L1 table:
// 32 MiB) counts to that account from its start until the close reaped
// it, and its group goes then. A room below the
// floor starts no child (-8, naming the account and the bound), the floor
// serves a small image, and a child its group's limit ended fails the
// open with -8, naming the bound.
TEST_F(QemuDriver, ChildrenAreBoundedAndCountToTheirOpener) {
    constexpr uint64_t kMiB = 1u << 20;
    const std::string d = dir_->path() + "/mem";
    mkdir(d.c_str(), 0755);
    char real[4096];
    ASSERT_NE(nullptr, realpath(d.c_str(), real));
    const std::string r = real;
    tool("qemu-img create -q -f qcow2 " + r + "/big.qcow2 2P");
    tool("qemu-img create -q -f qcow2 " + r + "/small.qcow2 8M");
    // Stand-ins that run the real tools, qemu-img once it wrote down what
    // the system says of it (under the children's id: a sticky folder).
    const std::string tools = r + "/tools";
    mkdir(tools.c_str(), 01777);
    chmod(tools.c_str(), 01777);
    chmod(dir_->path().c_str(), 0711);
    const auto script = [&](const std::string& name, const std::string& body) {
        const std::string path = tools + "/" + name;
        ASSERT_TRUE(file_test::write_file(path, "#!/bin/sh\n" + body + "\n"));
        chmod(path.c_str(), 0755);
    };
    script("qemu-img", "cat /proc/$$/oom_score_adj > '" + tools + "/img.$$.oom'\ncat /proc/$$/cgroup > '" + tools +
                           "/img.$$.cgroup'\ncat /proc/$$/limits > '" + tools + "/img.$$.limits'\nexec '" +
                           tool("command -v qemu-img") + "' \"$@\"");
    script("qemu-nbd", "exec '" + default_tool_ + "' \"$@\"");
    bdrv_qemu_set_tool((tools + "/qemu-nbd").c_str());
    const auto img_runs = [&] {
        std::vector<std::string> pids;
        DIR* dir = opendir(tools.c_str());
        while (const dirent* e = dir ? readdir(dir) : nullptr) {
            const std::string n = e->d_name;
            if (n.size() > 8 && n.compare(0, 4, "img.") == 0 && n.compare(n.size() - 4, 4, ".oom") == 0)
                pids.push_back(n.substr(4, n.size() - 8));
        }
        if (dir) closedir(dir);
        return pids;
    };
    const auto forget_runs = [&] {
        for (const std::string& pid : img_runs())
            for (const char* ext : {".oom", ".cgroup", ".limits"}) unlink((tools + "/img." + pid + ext).c_str());
    };
    const bool groups = os_child_group_base(nullptr, 0, nullptr) == 1;
    struct Case {
        const char* what;
        bool own_group;
    } const cases[] = {{"in a memory group of its own", true}, {"under a data limit", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.own_group && !groups) {
            std::cerr << "no memory group of a child's own can be made here: " << c.what << " is not tried\n";
            continue;
        }
        os_child_group_set_base(c.own_group ? nullptr : "", 0);
        forget_runs();
        mem_acct_t* acct = mem_acct_of(c.own_group ? "qemu-child-group" : "qemu-child-limit");
        ASSERT_NE(nullptr, acct);
        mem_acct_set_bound(acct, 512 * kMiB);
        const mem_acct_scope scope(acct);
        const uint64_t outside = mem_acct_outside(acct);
        const uint64_t room = 512 * kMiB - mem_acct_held(acct);
        pl_err_t err{};
        bd_dev* dev = bd_open2s((r + "/big.qcow2").c_str(), RO | BDEV, nullptr, &err);
        ASSERT_NE(nullptr, dev) << err.emsg;
        EXPECT_EQ(std::string(4096, '\0'), read_dev(dev, 1ull << 50, 4096));
        const std::vector<pid_t> kids = children_named("qemu-nbd", server_->pid());
        ASSERT_EQ(1u, kids.size());
        const std::string proc = "/proc/" + std::to_string(kids[0]);
        const std::string group = memory_group_of(kids[0]);
        // Its data limit stays as it was where the daemon may not change
        // another account's limits (no CAP_SYS_RESOURCE): its room with it.
        expect_bounded("qemu-nbd", file_test::read_file(proc + "/oom_score_adj"), group,
                       file_test::read_file(proc + "/limits"), c.own_group, 48 * kMiB,
                       c.own_group ? 128 * kMiB : room, true);
        // qemu-img's group went with it: judged by its name.
        const std::vector<std::string> runs = img_runs();
        EXPECT_EQ(1u, runs.size());
        for (const std::string& pid : runs) {
            const std::string rec = tools + "/img." + pid;
            expect_bounded("qemu-img", file_test::read_file(rec + ".oom"),
                           memory_group_in(file_test::read_file(rec + ".cgroup")),
                           file_test::read_file(rec + ".limits"), c.own_group, room - 32 * kMiB, room, false);
        }
        // What qemu-nbd holds counts to the opener's account.
        os_child_mem_refresh();
        uint64_t bytes = 0;
        uint32_t n = 0;
        os_child_mem_of(acct, &bytes, &n);
        EXPECT_EQ(1u, n);
        EXPECT_GE(bytes, 32 * kMiB);
        EXPECT_LE(bytes, 128 * kMiB);
        // Besides the stacks of the threads that read its output (a few,
        // of the size threads get here: larger under a thread checker).
        const uint64_t stack = std::max<uint64_t>(OS_THREAD_STACK_DEFAULT, os_getenv_size("KX_THREAD_STACK_SIZE"));
        EXPECT_GE(mem_acct_outside(acct), outside + bytes);
        EXPECT_LE(mem_acct_outside(acct), outside + bytes + 4 * stack);
        EXPECT_EQ(0, bd_close(dev));
        os_child_mem_of(acct, &bytes, &n);
        EXPECT_EQ(0u, n);
        EXPECT_EQ(outside, mem_acct_outside(acct));
        struct stat st{};
        if (c.own_group) {
            EXPECT_NE(0, stat(group.c_str(), &st)) << group;
        }
        // A room below the floor starts no child.
        forget_runs();
        mem_acct_set_bound(acct, mem_acct_held(acct) + 8 * kMiB);
        EXPECT_EQ(nullptr, bd_open2s((r + "/small.qcow2").c_str(), RO | BDEV, nullptr, &err));
        EXPECT_EQ(VERR_NO_MEMORY, err.eno) << err.emsg;
        EXPECT_NE(nullptr, strstr(err.emsg, "needs at least 16 MiB")) << err.emsg;
        EXPECT_NE(nullptr, strstr(err.emsg, (std::string("[") + mem_acct_name(acct) + "]").c_str())) << err.emsg;
        EXPECT_TRUE(img_runs().empty());
        // The floor serves a small image.
        mem_acct_set_bound(acct, mem_acct_held(acct) + 20 * kMiB);
        dev = bd_open2s((r + "/small.qcow2").c_str(), RO | BDEV, nullptr, &err);
        ASSERT_NE(nullptr, dev) << err.emsg;
        EXPECT_EQ(std::string(1 << 20, '\0'), read_dev(dev, 0, 1 << 20));
        EXPECT_EQ(0, bd_close(dev));
        // A 2 PiB qcow2 takes more than that: a group's limit ends qemu-img.
        if (c.own_group) {
            EXPECT_EQ(nullptr, bd_open2s((r + "/big.qcow2").c_str(), RO | BDEV, nullptr, &err));
            EXPECT_EQ(VERR_NO_MEMORY, err.eno) << err.emsg;
            EXPECT_NE(nullptr, strstr(err.emsg, "qemu-img needed more than the ")) << err.emsg;
            EXPECT_NE(nullptr, strstr(err.emsg, "MiB it may hold: the room left in the work of [qemu-child-group]"))
                << err.emsg;
        }
        // What its requests take is kept within its bound: an image whose
        // tables leave the child too little of its room for them is refused
        // at its open, and a child its bound ends while it serves answers
        // -8, naming the bound, as every later request does.
        if (c.own_group) {
            mem_acct_set_bound(acct, mem_acct_held(acct) + 44 * kMiB);
            EXPECT_EQ(nullptr, bd_open2s((r + "/big.qcow2").c_str(), RO | BDEV, nullptr, &err));
            EXPECT_EQ(VERR_NO_MEMORY, err.eno) << err.emsg;
            EXPECT_NE(nullptr, strstr(err.emsg, "too little left for the 16 MiB its requests take")) << err.emsg;
            mem_acct_set_bound(acct, 512 * kMiB);
            dev = bd_open2s((r + "/big.qcow2").c_str(), RO | BDEV, nullptr, &err);
            ASSERT_NE(nullptr, dev) << err.emsg;
            const std::vector<pid_t> served = children_named("qemu-nbd", server_->pid());
            ASSERT_EQ(1u, served.size());
            const std::string g = memory_group_of(served[0]);
            const uint64_t used = number_in(g + "/memory.usage_in_bytes");
            ASSERT_GT(used, 0u) << g;
            ASSERT_TRUE(file_test::write_file(g + "/memory.limit_in_bytes", std::to_string(used + kMiB)));
            std::string buf(4 * kMiB, '\0');
            int got = 0;
            for (int i = 0; i < 8 && got >= 0; ++i)
                got = bd_pread(dev, buf.data(), static_cast<uint32_t>(buf.size()), (1ull << 40) * (i + 1));
            EXPECT_EQ(-1, got);
            EXPECT_EQ(VERR_NO_MEMORY, bd_errno(dev)) << bd_errstr(dev);
            EXPECT_NE(nullptr, strstr(bd_errstr(dev), "MiB it may hold")) << bd_errstr(dev);
            EXPECT_EQ(-1, bd_pread(dev, buf.data(), 4096, 0));
            EXPECT_EQ(VERR_NO_MEMORY, bd_errno(dev)) << bd_errstr(dev);
            bd_close(dev);
        }
        mem_acct_set_bound(acct, 0);
    }
    os_child_group_set_base(nullptr, 0);
}

}  // namespace
