// A server's side of an NBD connection fed to the client: input = mode
// (1 byte), then everything the server sends. Mode & 3: 0 negotiates the
// default export (NBD_OPT_GO, or the oldstyle greeting) and then runs
// requests whose replies come from the rest of the input (bits 2-7 pick
// read, write, flush, trim, write-zeroes and a long read); 3 does the same
// for the export "/disk" opened read-only; 1 reads the NBD_OPT_LIST
// replies; 2 reads the NBD_OPT_INFO replies for an export.
//
// A model of the client's side of the protocol, written here from the
// protocol and the client's stated limits, reads the same bytes; after each
// input what the client did must match it:
// - negotiation succeeds exactly when the model's does, and the export's
//   size, transmission flags and read-only state are those the server sent;
// - every request the client sends is the one the model expects (type,
//   offset, length, handle 0, write data), in pieces of at most the
//   server's maximum block size, and nothing else is sent;
// - a read gives its length only when every piece had a reply with error 0
//   and all its data, and then the buffer holds exactly the bytes the server
//   sent after those replies; a read never writes past its length; a reply
//   with a wrong magic, an error or missing data fails the call with an
//   error code (a server's error value under the daemon's code the client
//   states for it: ENOSPC -152, EIO -250, ...);
// - listings give the names the server sent, queries its size and flags.
// The client sends one request at a time, all with handle 0, and does not
// check the handle of a simple reply; structured replies are never asked
// for, so their magic fails a request like any wrong magic.
// The replay's reach check (fuzz_replay_done) asks that the seeds reach each
// of these outcomes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_support.h"
#include "libnbd/nbdcli.h"
#include "libpal/basic/pl_err.h"

namespace {

enum reach {
    R_GO,
    R_OLDSTYLE,
    R_REFUSED,
    R_READ,
    R_READ_PIECES,
    R_READ_SERVER_ERROR,
    R_READ_BROKEN,
    R_WRITE,
    R_WRITE_SERVER_ERROR,
    R_WRITE_READ_ONLY,
    R_FLUSH,
    R_TRIM,
    R_WRITE_ZEROES,
    R_LIST,
    R_INFO,
    R_COUNT
};
const char* const kReachNames[R_COUNT] = {
    "NBD_OPT_GO connected",  "oldstyle connected", "negotiation refused", "read",
    "read in pieces",        "read server error",  "read broken",         "write",
    "write server error",    "write refused read-only", "flush sent",     "trim",
    "write-zeroes",          "names listed",       "export queried"};
unsigned g_reached[R_COUNT];

[[noreturn]] void broke(const char* what) {
    fprintf(stderr, "nbd_fuzz: %s\n", what);
    abort();
}

uint64_t be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

void put(std::string* s, uint64_t v, size_t n) {
    for (size_t i = n; i-- > 0;) s->push_back(static_cast<char>(v >> (8 * i)));
}

// The server's bytes as the model reads them.
struct script {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    const uint8_t* take(size_t k) {
        if (n - at < k) {
            at = n;
            return nullptr;
        }
        at += k;
        return p + at - k;
    }
};

// The client's side of a connection as the model sees it.
struct model {
    bool connected = false;
    uint64_t size = 0;
    uint16_t flags = 0;
    bool readonly = false;
    uint32_t max_block = 0;
};

std::string option_msg(uint32_t option, const std::string& data) {
    std::string m;
    put(&m, NBD_CLIENT_FLAGS, 4);
    put(&m, NBD_OPT_MAGIC, 8);
    put(&m, option, 4);
    put(&m, data.size(), 4);
    return m + data;
}

std::string request(uint16_t type, uint64_t off, uint32_t len) {
    std::string r;
    put(&r, NBD_REQUEST_MAGIC, 4);
    put(&r, 0, 2);
    put(&r, type, 2);
    put(&r, 0, 8);
    put(&r, off, 8);
    put(&r, len, 4);
    return r;
}

// The greeting: 1 newstyle, 2 oldstyle (export taken into m), 0 failed.
int greeting(script* s, model* m) {
    const uint8_t* magic = s->take(8);
    if (!magic || memcmp(magic, "NBDMAGIC", 8) != 0) return 0;
    const uint8_t* kind = s->take(8);
    if (!kind) return 0;
    if (be(kind, 8) == NBD_OLDSTYLE_MAGIC) {
        const uint8_t* e = s->take(136);
        if (!e) return 0;
        m->size = be(e, 8);
        m->flags = static_cast<uint16_t>(be(e + 8, 4));
        if (m->flags & NBD_FLAG_READ_ONLY) m->readonly = true;
        return 2;
    }
    return be(kind, 8) == NBD_OPT_MAGIC && s->take(2) ? 1 : 0;
}

// One option reply: its type and data; false when the header or data is
// short, the magic wrong or the data longer than the client takes.
bool option_reply(script* s, uint32_t* type, const uint8_t** data, uint32_t* len) {
    const uint8_t* h = s->take(20);
    if (!h || be(h, 8) != NBD_REP_MAGIC) return false;
    *type = static_cast<uint32_t>(be(h + 12, 4));
    *len = static_cast<uint32_t>(be(h + 16, 4));
    if (*len > NBDCLI_MAX_REPLY_DATA) return false;
    *data = s->take(*len);
    return *data != nullptr || *len == 0;
}

// The replies to one option up to the ACK: true at the ACK; each other
// non-error reply goes to take.
template <class Take>
bool replies(script* s, Take take) {
    for (uint32_t i = 0; i < NBDCLI_MAX_REPLIES; ++i) {
        uint32_t type = 0, len = 0;
        const uint8_t* d = nullptr;
        if (!option_reply(s, &type, &d, &len) || (type & NBD_REP_FLAG_ERROR)) return false;
        if (type == NBD_REP_ACK) return true;
        take(type, d, len);
    }
    return false;
}

// NBD_OPT_GO's replies into m.
bool go_replies(script* s, model* m) {
    return replies(s, [m](uint32_t type, const uint8_t* d, uint32_t len) {
        if (type != NBD_REP_INFO || len < 2) return;
        const uint64_t info = be(d, 2);
        if (info == NBD_INFO_EXPORT && len >= 12) {
            m->size = be(d + 2, 8);
            m->flags = static_cast<uint16_t>(be(d + 10, 2));
            if (m->flags & NBD_FLAG_READ_ONLY) m->readonly = true;
        } else if (info == NBD_INFO_BLOCK_SIZE && len >= 14) {
            m->max_block = static_cast<uint32_t>(be(d + 10, 4));
        }
    });
}

// One simple reply: 1 with its error value, 0 when it is short or its magic
// wrong (the handle is not looked at).
bool simple_reply(script* s, uint32_t* error) {
    const uint8_t* r = s->take(16);
    if (!r || be(r, 4) != NBD_SIMPLE_REPLY_MAGIC) return false;
    *error = static_cast<uint32_t>(be(r + 4, 4));
    return true;
}

// What a transfer must do: its result, error code, the bytes sent and, for
// a read, the data.
struct expect {
    int rc = -1;
    int eno = 0;
    std::string sent;
    std::string data;
    unsigned pieces = 0;
    bool server_error = false;
};

// The daemon's code of a server's error value, as the client states it
// (nbdcli.h): the protocol's values numbered as Linux numbers errno.
int server_error_code(uint32_t error) {
    static constexpr struct {
        uint32_t value;
        int code;
    } kCodes[] = {{1, -113}, {5, -250}, {12, -8}, {22, -2}, {28, -152}, {32, -452},
                  {75, -42}, {95, -37}, {104, -452}, {108, -452}};
    for (const auto& c : kCodes)
        if (c.value == error) return c.code;
    return -250;  // a value the protocol does not define
}

expect model_transfer(script* s, model* m, uint16_t type, const uint8_t* wbuf, uint32_t len, uint64_t off) {
    expect e;
    const bool write = type == NBD_CMD_WRITE;
    if (!m->connected || (write && m->readonly)) return e;
    const uint32_t limit = m->max_block && m->max_block < NBDCLI_MAX_REQUEST ? m->max_block : NBDCLI_MAX_REQUEST;
    for (uint32_t done = 0; done < len; ++e.pieces) {
        const uint32_t piece = std::min(len - done, limit);
        e.sent += request(type, off + done, piece);
        if (write) e.sent.append(reinterpret_cast<const char*>(wbuf + done), piece);
        uint32_t error = 0;
        if (!simple_reply(s, &error)) {
            m->connected = false;
            return e;
        }
        if (error) {
            e.server_error = true;
            e.eno = server_error_code(error);
            return e;
        }
        if (!write) {
            const uint8_t* d = s->take(piece);
            if (!d) {
                m->connected = false;
                return e;
            }
            e.data.append(reinterpret_cast<const char*>(d), piece);
        }
        done += piece;
    }
    e.rc = static_cast<int>(len);
    return e;
}

// A flush, trim or write-zeroes: 0 or -1 and what is sent.
expect model_plain(script* s, model* m, uint16_t type, uint64_t off, uint32_t len) {
    expect e;
    if (!m->connected) return e;
    const uint16_t need = type == NBD_CMD_FLUSH ? NBD_FLAG_SEND_FLUSH
                          : type == NBD_CMD_TRIM ? NBD_FLAG_SEND_TRIM
                                                 : NBD_FLAG_SEND_WRITE_ZEROES;
    if (!(m->flags & need)) {
        if (type == NBD_CMD_FLUSH) e.rc = 0;
        return e;
    }
    if (type != NBD_CMD_FLUSH && m->readonly) return e;
    e.sent = request(type, off, len);
    uint32_t error = 0;
    if (!simple_reply(s, &error)) {
        m->connected = false;
        return e;
    }
    e.rc = error ? -1 : 0;
    return e;
}

void check_sent(FuzzPeer* server, const std::string& want, const char* what) {
    if (server->written() != want) {
        fprintf(stderr, "nbd_fuzz: %s: ", what);
        broke("the client sent other bytes than the request the model expects");
    }
}

constexpr uint8_t kCanary = 0xA5;

void run_read(nbdcli_ctx* ctx, FuzzPeer* server, script* s, model* m, uint32_t len, uint64_t off) {
    std::vector<uint8_t> buf(70000 + 64, kCanary);
    pl_err_t err{};
    const expect e = model_transfer(s, m, NBD_CMD_READ, nullptr, len, off);
    const int rc = nbdcli_read(ctx, buf.data(), len, off, &err);
    check_sent(server, e.sent, "read");
    for (size_t i = len; i < buf.size(); ++i)
        if (buf[i] != kCanary) broke("a read wrote past its length");
    if (rc != e.rc) broke("a read's result is not what the server's replies give");
    if (rc < 0 && err.eno == 0) broke("a failed read left no error code");
    if (e.server_error && err.eno != e.eno) broke("a server's read error did not give the daemon's code for it");
    if (rc < 0) {
        g_reached[e.server_error ? R_READ_SERVER_ERROR : R_READ_BROKEN]++;
        return;
    }
    if (memcmp(buf.data(), e.data.data(), len) != 0) broke("a read gave other bytes than the server sent for it");
    g_reached[e.pieces > 1 ? R_READ_PIECES : R_READ]++;
}

void run_write(nbdcli_ctx* ctx, FuzzPeer* server, script* s, model* m, uint32_t len, uint64_t off) {
    std::vector<uint8_t> buf(len);
    for (uint32_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(i * 13 + 7);
    pl_err_t err{};
    const bool ro = m->connected && m->readonly;
    const expect e = model_transfer(s, m, NBD_CMD_WRITE, buf.data(), len, off);
    const int rc = nbdcli_write(ctx, buf.data(), len, off, &err);
    check_sent(server, e.sent, "write");
    if (rc != e.rc) broke("a write's result is not what the server's replies give");
    if (rc < 0 && err.eno == 0) broke("a failed write left no error code");
    if (e.server_error && err.eno != e.eno) broke("a server's write error did not give the daemon's code for it");
    if (rc >= 0) g_reached[R_WRITE]++;
    if (e.server_error) g_reached[R_WRITE_SERVER_ERROR]++;
    if (ro) g_reached[R_WRITE_READ_ONLY]++;
}

void run_plain(nbdcli_ctx* ctx, FuzzPeer* server, script* s, model* m, uint16_t type) {
    const uint64_t off = type == NBD_CMD_FLUSH ? 0 : type == NBD_CMD_TRIM ? 0 : 4096;
    const uint32_t len = type == NBD_CMD_FLUSH ? 0 : 4096;
    const expect e = model_plain(s, m, type, off, len);
    const int rc = type == NBD_CMD_FLUSH  ? nbdcli_flush(ctx)
                   : type == NBD_CMD_TRIM ? nbdcli_trim(ctx, off, len)
                                          : nbdcli_write_zeroes(ctx, off, len);
    check_sent(server, e.sent, "flush, trim or write-zeroes");
    if (rc != e.rc) broke("a flush, trim or write-zeroes result is not what the server's reply gives");
    if (rc == 0 && !e.sent.empty())
        g_reached[type == NBD_CMD_FLUSH ? R_FLUSH : type == NBD_CMD_TRIM ? R_TRIM : R_WRITE_ZEROES]++;
}

void run_export(FuzzPeer* server, script* s, uint8_t mode) {
    const bool named = (mode & 3) == 3;
    const std::string name = named ? "/disk" : "";
    model m;
    m.readonly = named;
    const int kind = greeting(s, &m);
    std::string want;
    if (kind == 1) {
        std::string go;
        put(&go, name.size(), 4);
        go += name;
        put(&go, 2, 2);
        put(&go, NBD_INFO_EXPORT, 2);
        put(&go, NBD_INFO_BLOCK_SIZE, 2);
        want = option_msg(NBD_OPT_GO, go);
    }
    m.connected = kind == 2 || (kind == 1 && go_replies(s, &m));
    pl_err_t err{};
    nbdcli_ctx* ctx = nbdcli_attach(server->hand_over(), name.c_str(), named ? RO : RW, &err);
    check_sent(server, want, "negotiation");
    if (!ctx) {
        if (m.connected) broke("negotiation failed on replies that connect");
        if (err.eno == 0) broke("a failed negotiation left no error code");
        g_reached[R_REFUSED]++;
        return;
    }
    if (!m.connected) broke("negotiation succeeded on replies that do not connect");
    if (nbdcli_get_size(ctx) != m.size || nbdcli_get_flags(ctx) != m.flags)
        broke("the export's size or flags are not those the server sent");
    if ((nbdcli_is_readonly(ctx) != 0) != m.readonly) broke("the export's read-only state is wrong");
    g_reached[kind == 2 ? R_OLDSTYLE : R_GO]++;
    if (mode & 0x04) run_read(ctx, server, s, &m, 4096, 0);
    if (mode & 0x08) run_write(ctx, server, s, &m, 512, 512);
    if (mode & 0x10) run_plain(ctx, server, s, &m, NBD_CMD_FLUSH);
    if (mode & 0x20) run_plain(ctx, server, s, &m, NBD_CMD_TRIM);
    if (mode & 0x40) run_plain(ctx, server, s, &m, NBD_CMD_WRITE_ZEROES);
    if (mode & 0x80) run_read(ctx, server, s, &m, 70000, 1 << 20);
    nbdcli_close(ctx);
    check_sent(server, m.connected ? request(NBD_CMD_DISC, 0, 0) : "", "close");
}

void run_query(FuzzPeer* server, script* s, uint8_t mode) {
    model m;
    const int kind = greeting(s, &m);
    pl_err_t err{};
    nbdcli_ctx* ctx = nbdcli_adopt(server->hand_over(), "", &err);
    if (!ctx) return;
    int oldstyle = 0;
    const int hs = nbdcli_handshake(ctx, &oldstyle);
    if ((hs == 0) != (kind != 0) || (oldstyle != 0) != (kind == 2)) broke("the greeting was read wrongly");
    if (kind == 1 && (mode & 1)) {
        std::vector<std::string> names;
        const bool ok = replies(s, [&names](uint32_t type, const uint8_t* d, uint32_t len) {
            if (type != NBD_REP_SERVER || len < 4) return;
            const uint64_t n = be(d, 4);
            // A name is a text: a NUL byte the server put in it ends it.
            if (n <= len - 4 && n <= NBDCLI_MAX_NAME) {
                const char* name = reinterpret_cast<const char*>(d + 4);
                names.emplace_back(name, strnlen(name, n));
            }
        });
        nbdcli_names got{};
        const int rc = nbdcli_list_names(ctx, &got, &err);
        check_sent(server, option_msg(NBD_OPT_LIST, ""), "list");
        if ((rc == 0) != ok) broke("a listing's result is not what the server's replies give");
        if (got.count != names.size()) broke("a listing has other names than the server sent");
        for (uint32_t i = 0; i < got.count; ++i)
            if (names[i].size() != strlen(got.items[i]) || memcmp(names[i].data(), got.items[i], names[i].size()))
                broke("a listing has other names than the server sent");
        if (rc == 0 && got.count) g_reached[R_LIST]++;
        nbdcli_names_free(&got);
    } else if (kind == 1) {
        uint64_t size = 0, want_size = 0;
        uint16_t flags = 0, want_flags = 0;
        const bool ok = replies(s, [&](uint32_t type, const uint8_t* d, uint32_t len) {
            if (type != NBD_REP_INFO || len < 12 || be(d, 2) != NBD_INFO_EXPORT) return;
            want_size = be(d + 2, 8);
            want_flags = static_cast<uint16_t>(be(d + 10, 2));
        });
        const int rc = nbdcli_query_info(ctx, "disk", &size, &flags, &err);
        std::string info;
        put(&info, 4, 4);
        info += "disk";
        put(&info, 1, 2);
        put(&info, NBD_INFO_EXPORT, 2);
        check_sent(server, option_msg(NBD_OPT_INFO, info), "info");
        if ((rc == 0) != ok) broke("a query's result is not what the server's replies give");
        if (rc == 0 && (size != want_size || flags != want_flags))
            broke("a query gave another size or flags than the server sent");
        if (rc == 0 && size) g_reached[R_INFO]++;
    }
    nbdcli_close(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 1 || size > FuzzPeer::max_input) return 0;
    FuzzPeer server(data + 1, size - 1, 1000);
    script s{data + 1, size - 1};
    if ((data[0] & 3) == 0 || (data[0] & 3) == 3)
        run_export(&server, &s, data[0]);
    else
        run_query(&server, &s, data[0]);
    return 0;
}

extern "C" int fuzz_replay_done() { return fuzz_report_unreached("nbd_fuzz", g_reached, kReachNames, R_COUNT); }
