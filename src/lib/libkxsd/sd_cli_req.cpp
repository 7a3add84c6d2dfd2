// The other requests of the client: path operations, the control of open
// files, the server's utilities and jobs reached through "ioctl2", the
// status requests that take a path, and remote shells. Each formats its
// arguments into one TAB-separated text, sends one request and records the
// result.
#define LOG_TAG "sdcli"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "libkxsd/sd_cli_comm.h"
#include "libkxsd/sd_client.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/os/posix/os_stat.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_text.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url_query.h"
#include "libpal/value/str_num.h"
#include "libpal/value/tsv.h"
#include "libpwd/libpwd.h"
#include "liblog/liblog.h"

namespace {

// Sizes of the argument texts: plain, with escaped names, SMART arguments;
// the texts of listing jobs, multi-file lists and shells take what they need.
constexpr size_t kArgText = 4096;
// A text bounded by this may hold 8191 characters, since check counts the terminator too. It also
// bounds the name list of kxsd_cli_create_file_stat_zz and sizes the work buffers of
// kxsd_cli_conf_set.
constexpr size_t kEscText = 8192;
constexpr size_t kSmartText = 32768;
// Not a real size but a mark: esc and check skip their length tests when they see it.
constexpr size_t kAnyText = SIZE_MAX;
// The longest settings text of the configuration request.
constexpr size_t kConfText = 8181;
// The longest directory line of an entry request.
constexpr int kDirentMax = 0x80000;

// The place of an entry here is its index in the parsed table. Each reply starts with the same
// two, so a request's own values begin at tb[2].
constexpr blobmsg_policy_t kErrno[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}};
constexpr blobmsg_policy_t kLsblkReply[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"lsblk", BLOBMSG_TYPE_STRING}};
// kxsd_cli_statfs reads these by number, tb[2] for flags up to tb[8] for vol_name. Moving or
// inserting an entry means changing those indexes and the count of 9 there.
constexpr blobmsg_policy_t kStatfsReply[] = {{"errno", BLOBMSG_TYPE_INT32},       {"errno_str", BLOBMSG_TYPE_STRING},
                                             {"flags", BLOBMSG_TYPE_INT32},       {"name_len", BLOBMSG_TYPE_INT32},
                                             {"avail_bytes", BLOBMSG_TYPE_INT64}, {"free_bytes", BLOBMSG_TYPE_INT64},
                                             {"total_bytes", BLOBMSG_TYPE_INT64}, {"fs_name", BLOBMSG_TYPE_STRING},
                                             {"vol_name", BLOBMSG_TYPE_STRING}};

// One argument text: fields joined by TAB. A text field that the server
// splits at TAB may not hold one (the server would act on another path);
// the whole text must fit its buffer.
class arg_text {
public:
    // cap counts the terminator. Nothing is reserved; the builders grow the string and check
    // compares it with cap at the end.
    explicit arg_text(size_t cap) : cap_(cap) {}
    // The builders return a reference to the object itself, so a chained temporary can be passed
    // straight to path_op. It lives until that whole call ends, which covers the sending.
    arg_text(const arg_text&) = delete;
    arg_text& operator=(const arg_text&) = delete;
    // The text may carry shell arguments or names, so it is wiped while s_ still owns its memory;
    // the member is destroyed only after this body.
    ~arg_text() { str_wipe(s_.data()); }

    // A text field the server splits at TAB.
    arg_text& str(const char* t) {
        // The TAB is only noted here, because no connection is at hand to record an error on;
        // check turns the note into a failure. A null text becomes an empty field, so the fields
        // after it keep their positions.
        if (t && strchr(t, '\t')) tab_ = true;
        return add(t ? t : "");
    }
    // A last field that the server takes up to the end of the text.
    arg_text& rest(const char* t) { return add(t ? t : ""); }
    // A text field escaped (names that may hold TAB or control bytes).
    arg_text& esc(const char* t) {
        // The separator goes in before the test for an empty name, so an absent name still takes
        // up its place among the fields.
        sep();
        if (!t || !*t) return *this;
        const size_t len = strlen(t);
        // A call without a buffer only measures. The result counts the terminator: a name that
        // escapes to 5 characters needs 6.
        const size_t need = str_escape_tab_imp(t, len, nullptr, 0);
        // Tested before the string grows, so an oversized name costs no memory. The field is then
        // left out, which is why long_ has to make check fail even though the text itself looks
        // short enough.
        if (cap_ != kAnyText && need > cap_) {
            long_ = true;
            return *this;
        }
        const size_t at = s_.size();
        s_.resize(at + need);
        str_escape_tab_imp(t, len, s_.data() + at, need);
        // Drops the terminator just written. Left in, it would end c_str() here and hide the
        // fields that follow.
        s_.resize(at + need - 1);
        return *this;
    }
    // An already escaped field.
    arg_text& raw(const std::string& t) { return add(t.c_str()); }
    // The method chosen is the wire format: u and llu write unsigned decimal, d and lld signed
    // decimal, x and llx hex without a prefix. Mode 0755 goes out as "493" through u but as "1ed"
    // through x, so swapping one for the other changes the value the server reads.
    arg_text& u(uint32_t v) { return num("%u", v); }
    arg_text& d(int32_t v) { return num("%d", v); }
    arg_text& x(uint32_t v) { return num("%x", v); }
    arg_text& llu(uint64_t v) { return num("%" PRIu64, v); }
    arg_text& lld(int64_t v) { return num("%" PRId64, v); }
    arg_text& llx(uint64_t v) { return num("%" PRIx64, v); }
    // The set-stat text of a record.
    arg_text& set_stat(const kxsd_cli_set_stat* st) {
        // Eight fields in a fixed order, with type, uid and gid in decimal and the rest in hex.
        // The times run change, write, access, which is not the order utime_op uses.
        return d(st->type).x(st->mode).x(st->attrib).llx(st->ctime).llx(st->mtime).llx(st->atime).u(st->uid).u(
            st->gid);
    }

    // 0, or -1 with the reason recorded (nothing is to be sent).
    int check(kxsd_cli_ctx* c) const {
        // The TAB is reported first when both faults are present. It has to stop the request:
        // "a\tb" followed by a number would arrive as three fields instead of two.
        if (tab_) return cli_fail(c, VERR_INVALID_PARAMETER, "a name holds a TAB: %s", verr2str(VERR_INVALID_PARAMETER));
        // Equality fails as well, because the terminator needs a byte: with kArgText 4095
        // characters pass and 4096 do not.
        if (long_ || (cap_ != kAnyText && s_.size() >= cap_))
            return cli_fail(c, VERR_FILENAME_TOO_LONG, "the request's argument text does not fit %zu bytes", cap_);
        return 0;
    }
    const char* c_str() const { return s_.c_str(); }
    size_t size() const { return s_.size(); }

private:
    void sep() {
        // Counts fields instead of asking whether the string is empty, so an empty first field
        // keeps its separator: "" and then "b" gives a TAB followed by b.
        if (fields_++) s_ += '\t';
    }
    arg_text& add(const char* t) {
        sep();
        s_ += t;
        return *this;
    }
    // The type of v must match fmt, as it goes on to snprintf unchanged. The longest results, the
    // largest unsigned and the smallest signed 64-bit values, take 20 characters, so 32 bytes hold
    // any of them.
    arg_text& num(const char* fmt, auto v) {
        char text[32];
        snprintf(text, sizeof text, fmt, v);
        return add(text);
    }

    std::string s_;
    size_t cap_;
    int fields_ = 0;
    // This flag and long_ are set by the builders and never cleared, so one bad field spoils the
    // whole text whatever is added later.
    bool tab_ = false;
    bool long_ = false;
};

// The "ioctl" request on a handle with the text: 0 or -1.
int ioctl_text(void* handle, int code, const arg_text& a) {
    kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    // Without a context there is nowhere to record a reason, so the caller gets a bare -1.
    if (!c) return -1;
    if (a.check(c) != 0) return -1;
    return kxsd_cli_ioctl(handle, code, const_cast<char*>(a.c_str()), -1);
}

// "ioctl2" on a handle with the text (none: no argument) and no output.
int ioctl2_text(void* handle, int sub, const arg_text* a) {
    kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    if (!c) return -1;
    if (a && a->check(c) != 0) return -1;
    // No text and an empty text differ here: the first sends a null argument of length 0, the
    // second a terminated string marked by the length -1.
    return kxsd_cli_ioctl2(handle, sub, a ? a->c_str() : nullptr, a ? -1 : 0, nullptr, 0, nullptr);
}

// "ioctl2" with bytes out: their count (at most cap), or -1.
int ioctl2_bytes(void* handle, int sub, const arg_text* a, void* out, int cap) {
    kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    if (!c) return -1;
    if (a && a->check(c) != 0) return -1;
    // A null buffer is accepted with a cap of 0, for a caller that wants no output. The argument
    // text was checked earlier, so its error wins when both are wrong.
    if (cap < 0 || (cap > 0 && !out)) return cli_fail(c, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    int n = 0;
    if (kxsd_cli_ioctl2(handle, sub, a ? a->c_str() : nullptr, a ? -1 : 0, out, cap, &n) != 0) return -1;
    return n;
}

// "ioctl2" with a text out: at most cap - 1 bytes of it kept and
// terminated before anyone reads them; their count, or -1.
int ioctl2_str(void* handle, int sub, const arg_text* a, char* out, int cap) {
    // Done before any test, so the caller finds an empty text even when the handle is refused.
    if (out && cap > 0) out[0] = '\0';
    kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    if (!c) return -1;
    if (!out || cap <= 0) return cli_fail(c, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    const int n = ioctl2_bytes(handle, sub, a, out, cap);
    if (n < 0) {
        // Emptied again, so a failed request leaves no partial text, whatever reached the buffer.
        out[0] = '\0';
        return -1;
    }
    // A reply that fills the buffer loses its last byte to the terminator: with cap 64 and n 64,
    // 63 bytes are kept and out[63] is the zero. The cut is not an error, so a result of cap - 1
    // may mean a shortened text.
    const int kept = std::min(n, cap - 1);
    out[kept] = '\0';
    return kept;
}

// An optional output text of a fixed size.
template <size_t N>
struct text_buf {
    // The empty initializer zeroes the whole array, not only its first byte.
    char s[N] = "";
};

// The path requests below their gate: 0, or -1 (-12 recorded).
int gate(kxsd_cli_ctx* c, const char* ver) { return kxsd_cli_ver_at_least(c, ver) ? 0 : cli_too_old(c); }

// One path operation on the server ("ioctl" on the connection).
int path_op(kxsd_cli_ctx* c, int code, const arg_text& a) {
    if (!c) return -1;
    return ioctl_text(c, code, a);
}

// A server on this machine reached without a proxy: credentials may travel
// to it in a form a listener on the network could read.
bool peer_is_loopback(const kxsd_cli_ctx* c) {
    if (!c->net.sock || (c->net.type != NET_TCP_TYPE && c->net.type != NET_TCP1_TYPE)) return false;
    // Behind a proxy the socket's peer is the proxy. One running on this machine would look like
    // loopback while the server sits elsewhere, so any proxy setting answers no.
    if (url_has_query(c->url, "proxy") || url_has_query(c->url, "proxy_url")) return false;
    const int fd = os_socket_get_fd(static_cast<os_socket_t>(c->net.sock));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Asks the socket for the address really connected to, so the host name in the URL plays no
    // part. Failure counts as not loopback.
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    if (ss.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        // An IPv4 peer on an IPv6 socket shows up as ::ffff:127.0.0.1. Its four IPv4 bytes sit at
        // 12 to 15, so byte 12 is the one to compare with 127.
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// A settings value (lines split at CR or LF) into buf; false when absent
// or empty.
bool setting(const char* text, const char* key, char* buf, size_t size) {
    // A failed lookup is turned into an empty value, which makes a missing key and a line such as
    // "user=" the same to the callers.
    if (str_get_key_val(text, "\r\n", '=', key, buf, size) != 0) buf[0] = '\0';
    return buf[0] != '\0';
}

// A path operation whose text is the path alone, or the path and a number.
int path_only(kxsd_cli_ctx* c, int code, const char* path) { return path_op(c, code, arg_text(kArgText).str(path)); }
int path_u(kxsd_cli_ctx* c, int code, const char* path, uint32_t v) {
    return path_op(c, code, arg_text(kArgText).str(path).u(v));
}

// "rmdir2" and "remove2" (servers from 1.7.8).
int remove2(kxsd_cli_ctx* c, int code, const char* path, int flag) {
    // The null test must come first, since gate asks the context for the server's version. An
    // older server is refused before any text is built.
    if (!c || gate(c, CLI_VER_RM2) != 0) return -1;
    return path_op(c, code, arg_text(kArgText).str(path).d(flag));
}

}  // namespace

// ---- paths ------------------------------------------------------------------------------

int kxsd_cli_mkdir(kxsd_cli_ctx* c, const char* path) { return path_only(c, CLI_IOCTL_MKDIR, path); }

int kxsd_cli_mkdirs(kxsd_cli_ctx* c, const char* path) { return path_only(c, CLI_IOCTL_MKDIRS, path); }

int kxsd_cli_rmdir(kxsd_cli_ctx* c, const char* path) { return path_only(c, CLI_IOCTL_RMDIR, path); }

int kxsd_cli_remove(kxsd_cli_ctx* c, const char* path) { return path_only(c, CLI_IOCTL_REMOVE, path); }

int kxsd_cli_rmdir2(kxsd_cli_ctx* c, const char* path, int flag) { return remove2(c, CLI_IOCTL_RMDIR2, path, flag); }

int kxsd_cli_remove2(kxsd_cli_ctx* c, const char* path, int flag) { return remove2(c, CLI_IOCTL_REMOVE2, path, flag); }

int kxsd_cli_rename(kxsd_cli_ctx* c, const char* old_path, const char* new_path, uint32_t replace) {
    return path_op(c, CLI_IOCTL_RENAME, arg_text(kArgText).str(old_path).str(new_path).u(replace));
}

int kxsd_cli_set_attrib(kxsd_cli_ctx* c, const char* path, uint32_t attrib) {
    return path_u(c, CLI_IOCTL_SET_ATTRIB, path, attrib);
}

int kxsd_cli_access(kxsd_cli_ctx* c, const char* path, uint32_t mode) {
    return path_u(c, CLI_IOCTL_ACCESS, path, mode);
}

int kxsd_cli_mkdir2(kxsd_cli_ctx* c, const char* path, uint32_t mode) {
    return path_u(c, CLI_IOCTL_MKDIR2, path, mode);
}

int kxsd_cli_mknod(kxsd_cli_ctx* c, const char* path, uint32_t mode, uint64_t dev) {
    return path_op(c, CLI_IOCTL_MKNOD, arg_text(kArgText).str(path).u(mode).llu(dev));
}

int kxsd_cli_mkfifo(kxsd_cli_ctx* c, const char* path, uint32_t mode) {
    return path_u(c, CLI_IOCTL_MKFIFO, path, mode);
}

// The fields travel in the opposite order to the parameters: the new name first, then the existing
// file.
int kxsd_cli_link(kxsd_cli_ctx* c, const char* existing, const char* new_name) {
    return path_op(c, CLI_IOCTL_LINK, arg_text(kArgText).str(new_name).str(existing));
}

// As with kxsd_cli_link, the name to be created goes first and the target second. A target holding
// a TAB is refused too, because it goes through str.
int kxsd_cli_symlink(kxsd_cli_ctx* c, const char* target, const char* link_path) {
    return path_op(c, CLI_IOCTL_SYMLINK, arg_text(kArgText).str(link_path).str(target));
}

int kxsd_cli_chmod(kxsd_cli_ctx* c, const char* path, uint32_t mode) {
    return path_u(c, CLI_IOCTL_CHMOD, path, mode);
}

int kxsd_cli_lchmod(kxsd_cli_ctx* c, const char* path, uint32_t mode) {
    return path_u(c, CLI_IOCTL_LCHMOD, path, mode);
}

int kxsd_cli_chown(kxsd_cli_ctx* c, const char* path, uint32_t uid, uint32_t gid) {
    return path_op(c, CLI_IOCTL_CHOWN, arg_text(kArgText).str(path).u(uid).u(gid));
}

int kxsd_cli_lchown(kxsd_cli_ctx* c, const char* path, uint32_t uid, uint32_t gid) {
    return path_op(c, CLI_IOCTL_LCHOWN, arg_text(kArgText).str(path).u(uid).u(gid));
}

namespace {

// Shared by the two time requests, which differ only in their code. Seconds go first for access,
// write and create, then the nanoseconds in the same order. Seconds are sent unsigned, so a value
// of -1 travels as 18446744073709551615.
int utime_op(kxsd_cli_ctx* c, int code, const char* path, const os_file_times_t* t) {
    if (!c) return -1;
    if (!t) return cli_fail(c, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    arg_text a(kArgText);
    a.str(path)
        .llu(static_cast<uint64_t>(t->access_sec))
        .llu(static_cast<uint64_t>(t->write_sec))
        .llu(static_cast<uint64_t>(t->create_sec))
        .u(static_cast<uint32_t>(t->access_nsec))
        .u(static_cast<uint32_t>(t->write_nsec))
        .u(static_cast<uint32_t>(t->create_nsec));
    return path_op(c, code, a);
}

// The create texts of 10040 and 10041: the escaped path, the escaped link
// target, the set-stat text.
int create_op(kxsd_cli_ctx* c, int code, const std::string& escaped_path, const kxsd_cli_set_stat* st) {
    // The path arrives escaped and is added raw, since a second escaping would change it. Callers
    // have already checked it against kEscText, but the link and the eight stat fields share the
    // same limit here, so a path that passed alone can still be refused.
    if (!c) return -1;
    if (!st) return cli_fail(c, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    arg_text a(kEscText);
    a.raw(escaped_path).esc(st->link).set_stat(st);
    return path_op(c, code, a);
}

}  // namespace

int kxsd_cli_utime2(kxsd_cli_ctx* c, const char* path, const os_file_times_t* times) {
    return utime_op(c, CLI_IOCTL_UTIME, path, times);
}

int kxsd_cli_lutime2(kxsd_cli_ctx* c, const char* path, const os_file_times_t* times) {
    return utime_op(c, CLI_IOCTL_LUTIME, path, times);
}

int kxsd_cli_truncate(kxsd_cli_ctx* c, const char* path, int64_t len) {
    return path_op(c, CLI_IOCTL_TRUNCATE, arg_text(kArgText).str(path).lld(len));
}

int kxsd_cli_set_file_stat(kxsd_cli_ctx* c, const char* path, const kxsd_cli_set_stat* st) {
    if (!c) return -1;
    if (!st) return cli_fail(c, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    // The path is escaped here, unlike in kxsd_cli_truncate, so a name holding a TAB can be sent
    // instead of being refused.
    return path_op(c, CLI_IOCTL_SET_FILE_STAT, arg_text(kEscText).esc(path).set_stat(st));
}

int kxsd_cli_create_file_stat(kxsd_cli_ctx* c, const char* path, const kxsd_cli_set_stat* st) {
    if (!c) return -1;
    // Built on its own so that its length is checked before create_op joins it to the record.
    arg_text p(kEscText);
    p.esc(path);
    if (p.check(c) != 0) return -1;
    return create_op(c, CLI_IOCTL_CREATE_FILE_STAT, p.c_str(), st);
}

int kxsd_cli_create_file_stat_zz(kxsd_cli_ctx* c, const char* names, const kxsd_cli_set_stat* st) {
    if (!c) return -1;
    // The list is a run of zero-terminated names closed by an empty one. The search for its end
    // stops at kEscText bytes, so a list that lacks the end gives a negative length instead of
    // reading on. A null list is treated as an empty one.
    const long n = names ? str_zz_len(names, kEscText) : 0;
    if (n < 0) return cli_fail(c, VERR_INVALID_PARAMETER, "the name list has no end within %zu bytes", kEscText);
    if (n == 0) {
        kxsd_cli_set_last_error(c, CLI_RET_UNKNOWN);
        return -1;
    }
    // A measuring call over n + 2 bytes sizes the buffer, the list variant fills it, and the
    // string is then cut at its first zero byte so that it holds the escaped text alone.
    std::string list(str_escape_tab_imp(names, static_cast<size_t>(n) + 2, nullptr, 0), '\0');
    str_escape_tab_zz_buf(names, kEscText, list.data(), list.size());
    list.resize(strlen(list.c_str()));
    arg_text p(kEscText);
    // This is a second escaping, on top of the one for the list: the first joins the names into
    // one text, the second makes that text a single field. The size limit applies to the result of
    // both.
    p.esc(list.c_str());
    if (p.check(c) != 0) return -1;
    return create_op(c, CLI_IOCTL_CREATE_FILE_STAT_ZZ, p.c_str(), st);
}

int kxsd_cli_srv_update(kxsd_cli_ctx* c, int force) {
    if (!c) return -1;
    char text[] = "force";
    // Only whether force is zero matters. Any other value sends the same word, and zero sends no
    // argument at all.
    return kxsd_cli_ioctl(c, CLI_IOCTL_UPDATE, force ? text : nullptr, force ? -1 : 0);
}

// Uses two connections in turn: other is asked for its id, and that id is then sent on c. Both
// must be open, and the id has to come first because it is part of the second request.
int kxsd_cli_link_ctx_item(kxsd_cli_ctx* c, kxsd_cli_ctx* other, const char* kind) {
    if (!c || !other) return -1;
    char id[KXSD_CLI_TEXT_SIZE];
    const int r = cli_ioctl2_text(other, 0, CLI_IOCTL2_GET_CTX_ID, nullptr, id, sizeof id);
    if (r != CLI_RET_OK) {
        // The other connection's failure, told through this one.
        kxsd_cli_set_last_error(other, r);
        // Runs after the error was set on other, since that is what gets copied. The caller then
        // finds the reason on c, the connection it passed first.
        pl_err_copy(c->errp, other->errp);
        return -1;
    }
    return path_op(c, CLI_IOCTL_LINK_CTX_ITEM, arg_text(kArgText).str(id).str(kind));
}

// ---- open files -----------------------------------------------------------------------

int kxsd_cli_set_name(kxsd_cli_handle* f, const char* name, uint32_t flag) {
    return ioctl_text(f, CLI_IOCTL_SET_NAME, arg_text(kArgText).str(name).u(flag));
}

int kxsd_cli_fchmod(kxsd_cli_handle* f, uint32_t mode) { return ioctl_text(f, CLI_IOCTL_FCHMOD, arg_text(kArgText).u(mode)); }

int kxsd_cli_fchown(kxsd_cli_handle* f, uint32_t uid, uint32_t gid) {
    return ioctl_text(f, CLI_IOCTL_FCHOWN, arg_text(kArgText).u(uid).u(gid));
}

int kxsd_cli_fclose_del(kxsd_cli_handle* f, uint32_t flag) {
    return ioctl_text(f, CLI_IOCTL_FCLOSE_DEL, arg_text(kArgText).u(flag));
}

int kxsd_cli_fset_file_stat(kxsd_cli_handle* f, const kxsd_cli_set_stat* st) {
    kxsd_cli_ctx* c = cli_get_ctx(f, nullptr);
    if (!c) return -1;
    if (!st) return cli_fail(c, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    // The plain size is enough, as the record adds numbers only: its eight fields and seven TABs
    // come to at most 102 characters.
    return ioctl_text(f, CLI_IOCTL_FSET_FILE_STAT, arg_text(kArgText).set_stat(st));
}

// ---- extended requests --------------------------------------------------------------------

int kxsd_cli_conf_get(kxsd_cli_ctx* c, char* buf, int cap) { return ioctl2_str(c, CLI_IOCTL2_CONF_GET, nullptr, buf, cap); }

// Sends a settings text, with the user and passwd values encrypted under the session key first.
// They are looked up in the caller's text and replaced in a private copy, so the caller's text is
// never changed. Texts without either key go out as they are, with no demands on the login or the
// transport.
int kxsd_cli_conf_set(void* handle, const char* text) {
    kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    if (!c) return -1;
    if (!text) text = "";
    // Within this limit the copy into work below is complete: 8181 characters and the terminator
    // take 8182 of its 8192 bytes.
    if (strlen(text) > kConfText)
        return cli_fail(c, VERR_FILENAME_TOO_LONG, "the settings text is longer than %zu characters", kConfText);
    text_buf<kEscText> work, user, pwd, enc_user, enc_pwd;
    // Clears the plain and encrypted values on every way out, refusals included. It is declared
    // after the buffers, so it is destroyed before them. Keep the brace initialization without a
    // constructor: that is what ties the life of the list's hidden array to this object.
    struct wipe {
        std::initializer_list<char*> texts;
        ~wipe() {
            for (char* t : texts) explicit_bzero(t, kEscText);
        }
    } wiped{{work.s, user.s, pwd.s, enc_user.s, enc_pwd.s}};
    str_safecopy(work.s, sizeof work.s, text);
    const bool has_user = setting(text, "user", user.s, sizeof user.s);
    const bool has_pwd = setting(text, "passwd", pwd.s, sizeof pwd.s);
    if (has_user || has_pwd) {
        // One without the other is refused, and an empty value counts as missing.
        if (!has_user || !has_pwd)
            return cli_fail(c, VERR_PERMISSION_DENIED, "credentials need both user and passwd");
        // The session key is what the values are encrypted with, so without one there is nothing
        // to protect them.
        if (!c->session_key[0])
            return cli_fail(c, VERR_PERMISSION_DENIED, "credentials are sent only after a challenge login");
        // Encryption under the session key alone is not accepted for a network path: the
        // connection must use TLS or end on this machine.
        if (!c->net.ssl && !peer_is_loopback(c))
            return cli_fail(c, VERR_PERMISSION_DENIED, "credentials are sent only over kxps or to a loopback server");
        // The steps run left to right and stop at the first failure, so work is edited only once
        // both values are encrypted. The encrypted forms may be longer than the plain ones, which
        // is why a text that passed the first length test can still fail here.
        if (libpwd_encrypt_text(user.s, c->session_key, enc_user.s, sizeof enc_user.s) != 0 ||
            libpwd_encrypt_text(pwd.s, c->session_key, enc_pwd.s, sizeof enc_pwd.s) != 0 ||
            str_set_key_val_mode(work.s, sizeof work.s, "\n", KV_SET_EXIST, "user", enc_user.s) != 0 ||
            str_set_key_val_mode(work.s, sizeof work.s, "\n", KV_SET_EXIST, "passwd", enc_pwd.s) != 0)
            return cli_fail(c, VERR_FILENAME_TOO_LONG, "the settings text does not fit %zu bytes", kEscText);
    }
    const int r = kxsd_cli_ioctl2(handle, CLI_IOCTL2_CONF_SET, work.s, -1, nullptr, 0, nullptr);
    // The request buffer held a copy of the settings, so all of it is cleared whether or not the
    // request succeeded. The result was saved beforehand.
    if (c->req.buf) explicit_bzero(c->req.buf, c->req.buflen);
    return r;
}

// Tells through out whether the server forbids changing its read-only state, as read from its
// settings text. A server too old to know the setting gives 0 and success without being asked.
int kxsd_cli_srv_readonly(void* handle, int* out) {
    kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    if (!c || !out) return -1;
    *out = 0;
    if (!kxsd_cli_ver_at_least(c, CLI_VER_READONLY)) return 0;
    char text[KXSD_CLI_TEXT_SIZE];
    const int r = cli_ioctl2_text(c, 0, CLI_IOCTL2_CONF_GET, nullptr, text, sizeof text);
    kxsd_cli_set_last_error(c, r);
    // Hands back the negated result code, where its neighbours give a plain -1, so callers should
    // test for nonzero.
    if (r != CLI_RET_OK) return -r;
    char value[32];
    // Only the exact value "0" sets the answer. A missing key, an empty value or any other text
    // leaves it 0.
    if (setting(text, "allow_set_readonly", value, sizeof value) && strcmp(value, "0") == 0) *out = 1;
    return 0;
}

int kxsd_cli_var_get(kxsd_cli_ctx* c, const char* kind, const char* name, char* buf, int cap) {
    arg_text a(kArgText);
    a.str(kind).str(name);
    // The length is dropped on purpose: success is 0 here, not a count. A value cut to fit buf is
    // still a success.
    return ioctl2_str(c, CLI_IOCTL2_VAR_GET, &a, buf, cap) < 0 ? -1 : 0;
}

int kxsd_cli_statvfs(kxsd_cli_ctx* c, const char* path, uint64_t out[11]) {
    if (!c || !out) return -1;
    arg_text a(kArgText);
    // The path is the whole argument, so nothing is split off it and a TAB in it is allowed.
    a.rest(path);
    char text[KXSD_CLI_TEXT_SIZE];
    if (ioctl2_str(c, CLI_IOCTL2_STATVFS, &a, text, sizeof text) < 0) return -1;
    // Parsed into a local array first, so out is written only when all 11 numbers were read. A
    // shorter reply is recorded as bad data and leaves the caller's values alone.
    uint64_t v[11] = {};
    const int n = str_scanf_sep_val(text, "\t", 0, "u64|u64|u64|u64|u64|u64|u64|u64|u64|u64|u64", &v[0], &v[1], &v[2],
                                    &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]);
    if (n != 11) return cli_done(c, CLI_RET_DATA);
    memcpy(out, v, sizeof v);
    return 0;
}

int kxsd_cli_readlink(kxsd_cli_ctx* c, const char* path, char* buf, int cap) {
    arg_text a(kArgText);
    a.rest(path);
    // Gives the length of the target, not 0 as kxsd_cli_realpath does, and the text is terminated
    // within cap.
    return ioctl2_str(c, CLI_IOCTL2_READLINK, &a, buf, cap);
}

int kxsd_cli_llsxattr(kxsd_cli_ctx* c, const char* path, char* buf, int cap) {
    arg_text a(kArgText);
    a.rest(path);
    // Plain bytes with no terminator added, so the returned count is the only measure of what is
    // in buf.
    return ioctl2_bytes(c, CLI_IOCTL2_LLSXATTR, &a, buf, cap);
}

int kxsd_cli_lgetxattr(kxsd_cli_ctx* c, const char* path, const char* name, void* buf, int cap) {
    arg_text a(kArgText);
    // Only the last field may hold a TAB. The path comes before it and is split off at the first
    // one, so it goes through str; the same holds for kxsd_cli_lrmxattr.
    a.str(path).rest(name);
    return ioctl2_bytes(c, CLI_IOCTL2_LGETXATTR, &a, buf, cap);
}

int kxsd_cli_lrmxattr(kxsd_cli_ctx* c, const char* path, const char* name) {
    arg_text a(kArgText);
    a.str(path).rest(name);
    return ioctl2_text(c, CLI_IOCTL2_LRMXATTR, &a);
}

int kxsd_cli_ldirent(kxsd_cli_ctx* c, const char* path, uint32_t flags, os_dirent_t* entry) {
    if (!c || !entry) return -1;
    arg_text a(kEscText);
    a.esc(path).x(flags);
    if (a.check(c) != 0) return -1;
    const void* ref = nullptr;
    int n = 0;
    if (kxsd_cli_ioctl2_ref(c, CLI_IOCTL2_LDIRENT, a.c_str(), -1, &ref, kDirentMax, &n) != 0) return -1;
    const auto* p = static_cast<const char*>(ref);
    // The reply is a pointer and a length, with no promise of a terminator, so the copy stops at
    // the first zero byte or after n bytes. The copy also gives the parser a text of its own to
    // write in, once the line ends are trimmed.
    std::string line(p, strnlen(p, static_cast<size_t>(n)));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return cli_parse_dirent(entry, true, line.data()) == 0 ? 0 : cli_done(c, CLI_RET_DATA);
}

int kxsd_cli_cdir(kxsd_cli_ctx* c, char* dir, int cap, const char* new_dir) {
    if (!c || !dir || cap <= 0) return -1;
    arg_text a(kArgText);
    a.str(dir).rest(new_dir);
    // dir is both the input and the result. The answer goes to a separate buffer because
    // ioctl2_str empties its output on failure, and the caller should keep its current directory
    // then.
    std::string out(static_cast<size_t>(cap), '\0');
    if (ioctl2_str(c, CLI_IOCTL2_CDIR, &a, out.data(), cap) < 0) return -1;
    // The answer was terminated within cap bytes, so it fits dir, which is cap bytes long, with
    // its terminator.
    memcpy(dir, out.data(), strlen(out.data()) + 1);
    return 0;
}

int kxsd_cli_realpath(kxsd_cli_ctx* c, const char* cur_dir, const char* name, char* buf, int cap) {
    arg_text a(kArgText);
    a.str(cur_dir).rest(name);
    return ioctl2_str(c, CLI_IOCTL2_REALPATH, &a, buf, cap) < 0 ? -1 : 0;
}

int kxsd_cli_umask(kxsd_cli_ctx* c, uint32_t mask, uint32_t* old_mask) {
    arg_text a(kArgText);
    // Sent in hex: a mask of 022 octal is 18 and travels as "12".
    a.x(mask);
    char text[KXSD_CLI_TEXT_SIZE];
    if (ioctl2_str(c, CLI_IOCTL2_UMASK, &a, text, sizeof text) < 0) return -1;
    if (old_mask) *old_mask = static_cast<uint32_t>(str_ato64x(text));
    return 0;
}

int kxsd_cli_get_crc32(kxsd_cli_ctx* c, const char* path, uint32_t* out) {
    arg_text a(kArgText);
    a.rest(path);
    char text[64];
    if (ioctl2_str(c, CLI_IOCTL2_GET_CRC32, &a, text, sizeof text) < 0) return -1;
    // The request is made even when out is null; the caller then learns only whether it worked.
    if (out) *out = static_cast<uint32_t>(str_ato64x(text));
    return 0;
}

namespace {

int smart(kxsd_cli_ctx* c, const arg_text& a, char* buf, int cap) {
    return ioctl2_str(c, CLI_IOCTL2_SMART, &a, buf, cap) < 0 ? -1 : 0;
}

}  // namespace

int kxsd_cli_smart_scan(kxsd_cli_ctx* c, char* buf, int cap) {
    arg_text a(kSmartText);
    a.rest("--scan");
    return smart(c, a, buf, cap);
}

int kxsd_cli_smart_info(kxsd_cli_ctx* c, const char* dev, char* buf, int cap) {
    arg_text a(kSmartText);
    // The joined string is a temporary that lasts until the end of this statement, which is enough
    // because rest copies it. A null dev leaves the options alone.
    a.rest((std::string("--smart=on -j -a ") + (dev ? dev : "")).c_str());
    return smart(c, a, buf, cap);
}

int kxsd_cli_smart_test(kxsd_cli_ctx* c, const char* dev, const char* type, char* buf, int cap) {
    arg_text a(kSmartText);
    // With type "short" and dev "/dev/sda" the text is "-t force -t short /dev/sda".
    a.rest((std::string("-t force -t ") + (type ? type : "") + " " + (dev ? dev : "")).c_str());
    return smart(c, a, buf, cap);
}

int kxsd_cli_smart_abort(kxsd_cli_ctx* c, const char* dev, char* buf, int cap) {
    arg_text a(kSmartText);
    a.rest((std::string("-X ") + (dev ? dev : "")).c_str());
    return smart(c, a, buf, cap);
}

int kxsd_cli_run_shell_cmd(kxsd_cli_ctx* c, const char* cmdline, char* buf, int cap) {
    arg_text a(kArgText);
    // The command line is the only field and goes out as written, TABs included, up to 4095
    // characters.
    a.rest(cmdline);
    return ioctl2_str(c, CLI_IOCTL2_SHELL_CMD, &a, buf, cap) < 0 ? -1 : 0;
}

// There is no size parameter: buf must have room for KXSD_CLI_TEXT_SIZE bytes, which is what the
// request below may fill. The request goes to the handle itself, and the context is used only for
// the version test.
int kxsd_cli_vss_mount(void* handle, const char* path, char* buf) {
    kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    if (!c || gate(c, CLI_VER_VSS) != 0) return -1;
    arg_text a(kArgText);
    a.rest(path);
    return ioctl2_str(handle, CLI_IOCTL2_VSS_MOUNT, &a, buf, KXSD_CLI_TEXT_SIZE) < 0 ? -1 : 0;
}

int kxsd_cli_vss_umount(kxsd_cli_ctx* c) { return ioctl2_text(c, CLI_IOCTL2_VSS_UMOUNT, nullptr); }

int kxsd_cli_rdir_open(kxsd_cli_ctx* c, const char* root, const kxsd_cli_rdir_param* p) {
    if (!c || !p) return -1;
    // The second version is demanded only when bit 0x10 of the flag is set, so an older server can
    // still serve a listing without it.
    if (gate(c, CLI_VER_OPENDIR2) != 0 || ((p->flag & 0x10) && gate(c, CLI_VER_RDIR_HASH) != 0)) return -1;
    // The root is a path of at most 8191 escaped characters; the rules
    // take what they need.
    arg_text r(kEscText);
    r.esc(root);
    if (r.check(c) != 0) return -1;
    arg_text a(kAnyText);
    // The text has ten fields in a fixed order, the escaped root first and the hash size limit
    // last. The rule fields are escaped and may hold TABs or be null; hash_alg is not escaped, so
    // a TAB in it makes the request fail.
    a.raw(r.c_str()).x(p->flag).d(p->read_timeout).esc(p->fil).esc(p->fel).esc(p->dil).esc(p->del).esc(p->rule5);
    a.str(p->hash_alg).d(p->hash_size_limit);
    return ioctl2_text(c, CLI_IOCTL2_RDIR_OPEN, &a);
}

int kxsd_cli_rdir_close(kxsd_cli_ctx* c) { return ioctl2_text(c, CLI_IOCTL2_RDIR_CLOSE, nullptr); }

int kxsd_cli_rdir_enum_dir(kxsd_cli_ctx* c, const char* path) {
    arg_text a(kArgText);
    a.rest(path);
    return ioctl2_text(c, CLI_IOCTL2_RDIR_ENUM_DIR, &a);
}

int kxsd_cli_rdir_read_dlist(kxsd_cli_ctx* c, char* buf, int cap) {
    return ioctl2_bytes(c, CLI_IOCTL2_RDIR_READ_DLIST, nullptr, buf, cap);
}

int kxsd_cli_mfile_open(kxsd_cli_ctx* c, const kxsd_cli_mfile_param* p) {
    if (!c || !p) return -1;
    arg_text a(kArgText);
    // The ids and modes go in hex here: uid 1000 travels as "3e8", while kxsd_cli_chown sends it
    // as "1000".
    a.d(p->buf_size).d(p->timeout_ms).d(p->remove_flag).x(p->uid).x(p->gid).x(p->file_mode).x(p->dir_mode);
    return ioctl2_text(c, CLI_IOCTL2_MFILE_OPEN, &a);
}

int kxsd_cli_mfile_close(kxsd_cli_ctx* c) { return ioctl2_text(c, CLI_IOCTL2_MFILE_CLOSE, nullptr); }

int kxsd_cli_mfile_get_list_ret(kxsd_cli_ctx* c, char* buf, int cap, const char* text) {
    arg_text a(kArgText);
    a.rest(text);
    return ioctl2_bytes(c, CLI_IOCTL2_MFILE_GET_LIST_RET, &a, buf, cap);
}

int kxsd_cli_mfile_add_list(kxsd_cli_ctx* c, int sub, const char* base, const char* list) {
    if (!c) return -1;
    static constexpr int kLists[] = {CLI_IOCTL2_MFILE_READ_FILE_LIST,   CLI_IOCTL2_MFILE_CREATE_DIR_LIST,
                                     CLI_IOCTL2_MFILE_WRITE_FILE_LIST,  CLI_IOCTL2_MFILE_DEL_FILE_LIST,
                                     CLI_IOCTL2_MFILE_DEL_DIR_FILES,    CLI_IOCTL2_MFILE_INIT_SYNC_LIST,
                                     CLI_IOCTL2_MFILE_CREATE_HARDLINK_LIST};
    // The caller supplies the command number, so it is matched against the list commands first.
    // Any other number is refused, and this function cannot be used to send an unrelated request.
    if (std::find(std::begin(kLists), std::end(kLists), sub) == std::end(kLists))
        return cli_fail(c, VERR_INVALID_PARAMETER, "no list command %d", sub);
    arg_text a(kAnyText);
    a.esc(base).esc(list);
    return ioctl2_text(c, sub, &a);
}

int kxsd_cli_mfile_read_file_list(kxsd_cli_ctx* c, const char* base, const char* list) {
    return kxsd_cli_mfile_add_list(c, CLI_IOCTL2_MFILE_READ_FILE_LIST, base, list);
}
int kxsd_cli_mfile_create_dir_list(kxsd_cli_ctx* c, const char* base, const char* list) {
    return kxsd_cli_mfile_add_list(c, CLI_IOCTL2_MFILE_CREATE_DIR_LIST, base, list);
}
int kxsd_cli_mfile_write_file_list(kxsd_cli_ctx* c, const char* base, const char* list) {
    return kxsd_cli_mfile_add_list(c, CLI_IOCTL2_MFILE_WRITE_FILE_LIST, base, list);
}
int kxsd_cli_mfile_del_file_list(kxsd_cli_ctx* c, const char* base, const char* list) {
    return kxsd_cli_mfile_add_list(c, CLI_IOCTL2_MFILE_DEL_FILE_LIST, base, list);
}
int kxsd_cli_mfile_init_sync_list(kxsd_cli_ctx* c, const char* base, const char* list) {
    return kxsd_cli_mfile_add_list(c, CLI_IOCTL2_MFILE_INIT_SYNC_LIST, base, list);
}
int kxsd_cli_mfile_create_hardlink_list(kxsd_cli_ctx* c, const char* base, const char* list) {
    return kxsd_cli_mfile_add_list(c, CLI_IOCTL2_MFILE_CREATE_HARDLINK_LIST, base, list);
}
int kxsd_cli_mfile_del_dir_files(kxsd_cli_ctx* c, const char* base) {
    // The empty list still takes its place, so the text ends in a TAB after the base.
    return kxsd_cli_mfile_add_list(c, CLI_IOCTL2_MFILE_DEL_DIR_FILES, base, "");
}

// ---- plain requests -------------------------------------------------------------------------

namespace {

// A request whose one field is a string (the path of the status requests).
int begin_path(kxsd_cli_ctx* c, const char* name, const char* value) {
    // Gives a result code, not 0 or -1, so callers can go on adding fields and pass the last code
    // to cli_done. A null value is sent as an empty string.
    if (int r = cli_begin(c)) return r;
    return blobmsg_add_string(&c->req, name, value ? value : "") == 0 ? CLI_RET_OK : CLI_RET_NOMEM;
}

int stat_path(kxsd_cli_ctx* c, int code, const char* path, pl_stat_t* st) {
    if (!c || !st) return -1;
    int r = begin_path(c, "path", path);
    // Each step runs only if the one before succeeded, and cli_done is reached either way, so the
    // first failure is the one recorded.
    if (r == CLI_RET_OK) r = cli_stat_get(c, code, st);
    return cli_done(c, r);
}

}  // namespace

int kxsd_cli_lsblk(kxsd_cli_ctx* c, char* buf, size_t size) {
    if (!c || !buf || size == 0) return -1;
    // Emptied first, so a failed request does not leave an old listing behind.
    buf[0] = '\0';
    int r = begin_path(c, "param", "");
    blob_attr_t* tb[3];
    if (r == CLI_RET_OK) r = cli_call(c, KXP_CMD_LSBLK, kLsblkReply, 3, tb);
    if (r == CLI_RET_OK) cli_text(tb[2], buf, size);
    return cli_done(c, r);
}

int kxsd_cli_statfs(kxsd_cli_ctx* c, const char* path, kxsd_cli_vol_info* out) {
    if (!c || !out) return -1;
    int r = begin_path(c, "path", path);
    blob_attr_t* tb[9];
    if (r == CLI_RET_OK) r = cli_call(c, KXP_CMD_STATFS, kStatfsReply, 9, tb);
    // out is touched only after a good reply; on failure the caller keeps what it had.
    if (r == CLI_RET_OK) {
        *out = kxsd_cli_vol_info{};
        out->flags = cli_i32(tb[2]);
        out->name_len = cli_i32(tb[3]);
        out->avail_bytes = static_cast<uint64_t>(cli_i64(tb[4]));
        out->free_bytes = static_cast<uint64_t>(cli_i64(tb[5]));
        out->total_bytes = static_cast<uint64_t>(cli_i64(tb[6]));
        cli_text(tb[7], out->fs_name, sizeof out->fs_name);
        cli_text(tb[8], out->vol_name, sizeof out->vol_name);
    }
    return cli_done(c, r);
}

int kxsd_cli_stat(kxsd_cli_ctx* c, const char* path, pl_stat_t* st) {
    // The test of c guards the field access, because stat_path checks for null only after this
    // argument is worked out. kxsd_cli_lstat has no such choice and sends one command whatever the
    // server.
    return stat_path(c, c && c->has_stat2 ? KXP_CMD_STAT2 : KXP_CMD_STAT, path, st);
}

int kxsd_cli_lstat(kxsd_cli_ctx* c, const char* path, pl_stat_t* st) { return stat_path(c, KXP_CMD_LSTAT2, path, st); }

int kxsd_cli_lsetxattr(void* handle, const char* path, const char* name, const void* value, int len, int flags) {
    kxsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
    if (!c) return -1;
    // An empty value may come with a null pointer, but a positive length needs bytes behind it.
    if (len < 0 || (len > 0 && !value))
        return cli_fail(c, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    int r = begin_path(c, "path", path);
    if (r == CLI_RET_OK && (blobmsg_add_string(&c->req, "name", name ? name : "") != 0 ||
                            blobmsg_add_u32(&c->req, "flags", static_cast<uint32_t>(flags)) != 0 ||
                            blobmsg_add_u32(&c->req, "len", static_cast<uint32_t>(len)) != 0))
        r = CLI_RET_NOMEM;
    // The value goes in after its length and the other fields, and only if all of them fitted.
    if (r == CLI_RET_OK) r = cli_add_packed(c, value, static_cast<uint32_t>(len));
    blob_attr_t* tb[2];
    if (r == CLI_RET_OK) r = cli_call(c, KXP_CMD_LSETXATTR, kErrno, 2, tb);
    return cli_done(c, r);
}

// ---- remote shells --------------------------------------------------------------------------

net_ctx_t* kxsd_cli_shell_loop(void* handle, const char* user, const char* second, const char* shell,
                               const char* wdir, int use_term, const char* command) {
    int64_t fd = 0;
    kxsd_cli_ctx* c = cli_get_ctx(handle, &fd);
    if (!c) return nullptr;
    if (!kxsd_cli_ver_at_least(c, CLI_VER_SHELL)) {
        cli_too_old(c);
        return nullptr;
    }
    // A rule kept on this side: the request is refused here and the server is not asked.
    if (!c->allow_shell) {
        cli_fail(c, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule)");
        return nullptr;
    }
    arg_text a(kAnyText);
    // Only the command is escaped, so it may span lines or hold TABs; a TAB in one of the four
    // texts before it fails the check. The length is not limited.
    a.str(user).str(second).str(shell).str(wdir).d(use_term).esc(command);
    if (a.check(c) != 0) return nullptr;
    const int r = cli_file_ioctl_send(c, fd, CLI_IOCTL_SHELL, a.c_str(), -1);
    // The buffer held the arguments, so it is cleared after the send on success and on failure
    // alike.
    if (c->req.buf) explicit_bzero(c->req.buf, c->req.buflen);
    kxsd_cli_set_last_error(c, r);
    // The result points into the context and is not a separate object: it stays valid only as long
    // as the connection does, and the caller must not free it.
    return r == CLI_RET_OK ? &c->net : nullptr;
}
