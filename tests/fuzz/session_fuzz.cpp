// Sessions as clients drive them: connections taken by the listeners'
// accept procedure (admission before the login, a session and a connection
// thread each), and on each connection a script of request frames that the
// request loop reads, gates, dispatches and answers.
//
// Input: steps, each a control byte c and what it needs:
//   c >> 6 of 0 or 1: a request frame on slot (c & 7) % 5: the 8-byte head
//     ("K", "X", version, code, the body's head word), then the rest of the
//     body as the head word gives its length; cut short where the input
//     ends (the client then stops sending);
//   c >> 6 of 2: a new connection on that slot from address (c >> 3 & 7) % 3,
//     after the client closed the slot's connection, if any;
//   c >> 6 of 3: the client closes the slot's connection.
// A frame on a slot without a connection first connects it from 127.0.0.1.
//
// The users: "admin" (the main user, no path rules), "jail" (may write,
// rules allow the tree "@d") and "reader" (rules allow "@d", no write).
// Before a frame goes out, what decides where the server acts is made to
// stay in the scratch tree: the "path" fields of a session that is not
// logged in or is admin's become "<top>/adm/<last name>"; those of jail
// and reader have "@d" and "@o" (the sentinel tree) expanded and are kept
// only while every form of the text (as sent, normalised, unescaped) leads
// into the scratch tree the way the system follows links; others become
// "@d/x". "fd" values from 1 to 255 name the (v - 1) % n-th of the n
// handles that replies gave in this input, 256 to 511 the same with high
// bits set; "open" loses its device and argument flags; "ioctl" runs only
// its codec, echo and time-out sub-commands; "ioctl2" goes out as the
// unknown code 17; an "init3" answer "@k" becomes the right answer to the
// session's last challenge.
//
// Properties, checked as the script goes (abort with a line on stderr):
// every frame gets what the protocol promises: a frame that breaks the
// frame rules, an uncertified request and "exit" end the connection
// without a reply; an unknown code gets the error reply; a request the
// gate refuses gets its refusal; a body that fails its command's field
// policy (or data that does not unpack to "len" bytes) gets no reply and
// the connection stays (a probe request's reply comes next); any other
// request gets its command's reply fields in their order and types, with
// an "errno_str" that fits its "errno". A read or a listing never gives
// more bytes than asked, and its data unpacks to the length it states; a
// listing's batches are whole rows, give no entry twice and nothing after
// the end row. A value that is not a live handle of the session (of the
// kind the command takes) is answered -4. Admission: a connection is refused exactly when
// the limits say so (then closed without a byte), and the counts before
// login match the connections not yet logged in after every step. After
// all connections end: no session, no admission count, no connection
// thread and no descriptor into the scratch tree is left, and the sentinel
// tree is as it was.
//
// The replay of the seeds (fuzz_replay_done) checks that every command
// named above answered and succeeded at least once, and that the
// admission refusals, the login gate, the field-policy silence and the end
// of a listing were reached.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_net.h"
#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_support.h"
#include "libkxsd/sd_admit.h"
#include "libkxsd/sd_comm.h"
#include "libkxsd/sd_conf.h"
#include "libkxsd/sd_ctx.h"
#include "libkxsd/sd_ioctl.h"
#include "libkxsd/sd_ioctl2.h"
#include "libkxsd/sd_read.h"
#include "libkxsd/sd_server.h"
#include "libpack/blob.h"
#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/verr.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/tframe/thread_pool.h"
#include "libpal/vfile/pwritex.h"
#include "libpwd/libpwd.h"

namespace {

constexpr int kSlots = 5;
constexpr int kMaxSteps = 64;
constexpr int kWaitMs = 8000;  // a reply, a close, a session's end
constexpr const char* kIps[] = {"127.0.0.1", "192.0.2.7", "198.51.100.9"};
// The clients they are before login: a loopback peer whose owner cannot be
// found (the links are not TCP), and two addresses elsewhere.
constexpr const char* kClients[] = {"uid=unknown", "192.0.2.7", "198.51.100.9"};
constexpr int kIpCount = 3;
constexpr const char* kUnsupported = "unsupported commands, please upgrade kxsd to the latest version";
constexpr const char* kWrongLogin = "Wrong user or password";

struct user_row {
    const char* name;
    const char* passwd;
    bool rules;  // confined to "@d"
    bool write;
};
constexpr user_row kUsers[] = {
    {"admin", "admin-pass", false, true},
    {"jail", "jail-pass", true, true},
    {"reader", "reader-pass", true, false},
};

const user_row* find_user(const std::string& name) {
    for (const user_row& u : kUsers)
        if (name == u.name) return &u;
    return nullptr;
}

[[noreturn]] void fail(const char* what, int code = -1, const char* detail = "") {
    fprintf(stderr, "session_fuzz: %s (code %d) %s\n", what, code, detail);
    abort();
}

// ---- the scratch tree --------------------------------------------------------

const std::string& top() { return fuzz_real_scratch("kx_session_fuzz"); }
std::string allowed() { return top() + "/in"; }
std::string outside() { return top() + "/out"; }
std::string admin_dir() { return top() + "/adm"; }

void put(const std::string& path, const char* text) {
    fuzz_put_file(path, reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void fresh_tree() {
    fuzz_remove_tree(top());
    for (const std::string& d : {top(), allowed(), outside(), admin_dir(), allowed() + "/sub", outside() + "/sub",
                                 admin_dir() + "/d"})
        if (mkdir(d.c_str(), 0755) != 0) abort();
    put(allowed() + "/f", "inside the rules\n");
    put(allowed() + "/sub/g", "below\n");
    put(outside() + "/secret", "outside the rules\n");
    put(outside() + "/sub/f", "outside too\n");
    put(admin_dir() + "/f", "the main user's\n");
    const std::pair<std::string, std::string> links[] = {
        {"f", "/to_f"},          {outside(), "/out"},    {"..", "/up"}, {outside() + "/secret", "/secret"},
        {outside() + "/new", "/dangling"}, {"../out/secret", "/rel_out"},
    };
    for (const auto& [target, name] : links)
        if (symlink(target.c_str(), (allowed() + name).c_str()) != 0) abort();
}

// Where the system takes an absolute path: links followed (at most 40),
// ".." applied to what was reached, names that do not exist kept as text.
// "" for a loop.
std::string leads_to(const std::string& path) {
    std::string done;  // "" is the root
    std::vector<std::string> todo;
    fuzz_push_names(&todo, path);
    bool missing = false;
    for (int hops = 0; !todo.empty();) {
        const std::string part = todo.back();
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            done = done.substr(0, done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
            continue;
        }
        const std::string next = done + "/" + part;
        struct stat st;
        if (!missing && lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++hops > 40) return "";
            char buf[PATH_MAX];
            const ssize_t n = readlink(next.c_str(), buf, sizeof buf - 1);
            const std::string target(buf, n > 0 ? static_cast<size_t>(n) : 0);
            if (!target.empty() && target[0] == '/') done.clear();
            fuzz_push_names(&todo, target);
            continue;
        }
        if (!missing && lstat(next.c_str(), &st) != 0) missing = true;
        done = next;
    }
    return done.empty() ? "/" : done;
}

bool within(const std::string& path, const std::string& base) {
    return path == base || path.compare(0, base.size() + 1, base + "/") == 0;
}

// What a change outside the two trees where sessions may write would show
// (the sentinel tree, the top and whatever a request might make there).
std::map<std::string, std::string> sentinel() {
    auto seen = fuzz_tree_snapshot(top());
    std::erase_if(seen, [](const auto& e) { return within(e.first, allowed()) || within(e.first, admin_dir()); });
    return seen;
}

// Every form the server may make of the text (as sent, normalised, its
// escapes decoded) is absolute and leads within base, and none into avoid.
bool stays_within(const std::string& text, const std::string& base, const std::string& avoid = "") {
    if (text.size() >= PL_PATH_MAX) return false;
    std::vector<std::string> forms = {text};
    char buf[PL_PATH_MAX];
    forms.push_back(path_normalize_buf(text.c_str(), buf, sizeof buf));
    std::string dec = text;
    size_t n = 0;
    str_unescape_cstr(dec.data(), &n);
    dec.resize(strlen(dec.c_str()));
    forms.push_back(dec);
    forms.push_back(path_normalize_buf(dec.c_str(), buf, sizeof buf));
    for (const std::string& f : forms) {
        if (f.empty() || f[0] != '/') return false;
        const std::string to = leads_to(f);
        if (to.empty() || !within(to, base) || (!avoid.empty() && within(to, avoid))) return false;
    }
    return true;
}

// ---- the model of the client's side ------------------------------------------------

struct conn_t {
    std::unique_ptr<FuzzLink> link;
    int serial = 0;
    int ip = 0;
    bool unauth = false;     // counted among the connections before login
    uint64_t admitted = 0;   // the order of its admission
    bool certified = false;
    std::string user;        // of the last login
    std::string chal_user;   // the last challenge's user and text
    std::string challenge;
    zcomp_ctx_t pack{};      // the session's codec, opened alike (inst NULL: none)
};

struct handle_t {
    uint32_t value;
    bool dir;
    int serial;  // of its connection
    bool live;
    bool ended = false;           // a listing that gave its end row
    std::set<std::string> names;  // the names a listing gave
};

struct script_state {
    std::array<conn_t, kSlots> conns;
    std::vector<handle_t> handles;
    uint32_t held[kIpCount] = {};
    uint32_t held_all = 0;
    int serials = 0;
    uint64_t admissions = 0;
};

// Reach of the seeds: per command code, replies and successes; and the
// other outcomes.
unsigned g_answered[256];
unsigned g_succeeded[256];
unsigned g_refused_at_accept, g_places_given, g_gate_end, g_silent, g_refused_by_gate, g_challenge_login, g_listing_ends;

const sd_server_t g_listener = {0, 0, nullptr, 0};

void wait_for(bool (*cond)(uint64_t), uint64_t arg, const char* what) {
    const uint64_t end = os_time_ms() + kWaitMs;
    while (!cond(arg)) {
        if (os_time_ms() > end) fail(what);
        usleep(100);
    }
}

unsigned open_conns(const script_state& s) {
    unsigned n = 0;
    for (const conn_t& c : s.conns) n += c.link ? 1 : 0;
    return n;
}

// The connections logged in: what max_clients bounds, at the accept and
// again at a login.
unsigned certified_conns(const script_state& s) {
    unsigned n = 0;
    for (const conn_t& c : s.conns) n += c.link && c.certified ? 1 : 0;
    return n;
}

// A login on c now would pass the password check but not max_clients.
bool over_max_clients(const script_state& s, const conn_t& c) {
    const int32_t most = g_sd_conf.max_clients;
    return most > 0 && !c.certified && certified_conns(s) >= static_cast<unsigned>(most);
}

void check_admission(const script_state& s) {
    for (int i = 0; i < kIpCount; ++i) {
        uint32_t addr = 0, net = 0, all = 0;
        sd_admit_who who{};
        snprintf(who.key, sizeof who.key, "%s", kClients[i]);
        sd_admit_held(&who, &addr, &net, &all);
        if (addr != s.held[i] || all != s.held_all) {
            fprintf(stderr, "session_fuzz: %s holds %u of %u before login, expected %u of %u\n", kIps[i], addr, all,
                    s.held[i], s.held_all);
            abort();
        }
    }
}

void release(script_state& s, conn_t& c) {
    if (!c.unauth) return;
    c.unauth = false;
    s.held[c.ip]--;
    s.held_all--;
}

// The connection is over on both sides: the model forgets it, and its
// session must go.
void forget(script_state& s, conn_t& c) {
    release(s, c);
    for (handle_t& h : s.handles)
        if (h.serial == c.serial) h.live = false;
    zcomp_close_ex(&c.pack);
    c = conn_t{};
    wait_for([](uint64_t n) { return ctx_count() == n; }, open_conns(s), "a session outlived its connection");
}

void close_conn(script_state& s, conn_t& c) {
    if (c.link) forget(s, c);
}

// ---- replies ------------------------------------------------------------------------

struct item_t {
    std::string name;
    int type;
    const blob_attr_t* attr;
};

struct reply_t {
    std::vector<uint8_t> frame;
    std::vector<item_t> items;

    const blob_attr_t* get(const char* name) const {
        for (const item_t& i : items)
            if (i.name == name) return i.attr;
        fail("a reply lacks a field", -1, name);
    }
    int32_t i32(const char* name) const { return static_cast<int32_t>(blobmsg_get_u32(get(name))); }
    int64_t i64(const char* name) const { return static_cast<int64_t>(blobmsg_get_u64(get(name))); }
    std::string str(const char* name) const { return blobmsg_get_string(get(name)); }
};

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The next reply on the connection: true with the reply, false when the
// server closed the connection without one.
bool read_reply(conn_t& c, reply_t* r) {
    uint8_t head[KXP_FRAME_HEAD];
    const long n = c.link->read(head, sizeof head, kWaitMs);
    if (n < 0) fail("no reply and no close in time");
    if (n == 0) return false;
    if (n < static_cast<long>(sizeof head)) fail("a short reply head");
    if (head[0] != 'K' || head[1] != 'X' || head[2] != KXP_REPLY_VERSION || head[3] != KXP_REPLY_CODE)
        fail("a reply head other than \"KX\", 2, 0xFF");
    const uint32_t len = be32(head + 4) & BLOB_ATTR_LEN_MASK;
    if (len < 4) fail("a reply body shorter than its head word");
    const size_t padded = (len + 3) & ~3u;
    r->frame.assign(head + 4, head + 8);
    r->frame.resize(padded);
    if (c.link->read(r->frame.data() + 4, padded - 4, kWaitMs) != static_cast<long>(padded - 4))
        fail("a reply cut short");
    const auto* root = reinterpret_cast<const blob_attr_t*>(r->frame.data());
    if (blob_id(root) != BLOBMSG_TYPE_TABLE) fail("a reply that is not a table");
    blob_walk_t walk;
    blob_walk_init(&walk, blob_data(root), len - 4);
    size_t used = 0;
    r->items.clear();
    for (const blob_attr_t* a; (a = blob_walk_next(&walk));) {
        if (!blobmsg_check_attr(a, true)) fail("a reply field that does not check");
        r->items.push_back({blobmsg_name(a), static_cast<int>(blob_id(a)), a});
        used += blob_pad_len(a);
    }
    if (used != len - 4) fail("a reply table with bytes that are no field");
    return true;
}

struct field_t {
    const char* name;
    int type;
};
using fields_t = std::vector<field_t>;
constexpr int I32 = BLOBMSG_TYPE_INT32, I64 = BLOBMSG_TYPE_INT64, STR = BLOBMSG_TYPE_STRING,
              BIN = BLOBMSG_TYPE_BINARY;

// The reply of each command, in order.
const fields_t& reply_fields(int code) {
    static const std::map<int, fields_t> table = [] {
        const fields_t head = {{"errno", I32}, {"errno_str", STR}};
        auto with = [&head](fields_t more) {
            fields_t f = head;
            f.insert(f.end(), more.begin(), more.end());
            return f;
        };
        const fields_t stat = with({{"type", I32}, {"attrib_mode", I32}, {"uid", I32}, {"gid", I32}, {"len", I64},
                                    {"time_access", I64}, {"time_write", I64}, {"time_create", I64}});
        fields_t stat2 = stat;
        for (const field_t& f : fields_t{{"time_access_ns", I32}, {"time_write_ns", I32}, {"time_create_ns", I32},
                                         {"st_nlink", I64}, {"st_dev", I64}, {"st_rdev", I64}, {"st_ino", I64},
                                         {"st_blksize", I64}, {"st_blocks", I64}})
            stat2.push_back(f);
        const fields_t fd = with({{"fd", I64}});
        const fields_t len = with({{"len", I32}});
        const fields_t data = with({{"len", I32}, {"flags", I32}, {"data", BIN}});
        std::map<int, fields_t> t = {
            {0, head},  // the error reply and the gate's refusals
            {1, with({{"os_type", I32}})},
            {90, {{"ver", I32}, {"errno", I32}, {"cert", STR}, {"errno_str", STR}}},
            {91, head},
            {3, with({{"lsblk", STR}})},
            {4, with({{"info", STR}})},
            {5, with({{"flags", I32}, {"name_len", I32}, {"avail_bytes", I64}, {"free_bytes", I64},
                      {"total_bytes", I64}, {"fs_name", STR}, {"vol_name", STR}})},
            {6, stat}, {21, stat}, {7, stat2}, {28, stat2}, {26, stat2},
            {9, len},
            {10, fd}, {24, fd}, {25, fd}, {41, fd}, {45, fd},
            {11, head}, {43, head}, {14, head}, {16, head}, {20, head}, {22, head}, {23, head}, {27, head},
            {12, data}, {29, data},
            {13, len}, {30, len}, {50, len},
            {15, with({{"offset", I64}})},
            {19, with({{"type", I32}, {"len", I64}, {"offset", I64}, {"sector_bytes", I32}, {"info", STR}})},
            {42, with({{"len", I32}, {"data", BIN}})}, {44, with({{"len", I32}, {"data", BIN}})},
        };
        return t;
    }();
    static const fields_t none;
    const auto it = table.find(code);
    return it == table.end() ? none : it->second;
}

void expect_fields(const reply_t& r, const fields_t& want, int code) {
    bool same = r.items.size() == want.size();
    for (size_t i = 0; same && i < want.size(); ++i)
        same = r.items[i].name == want[i].name && r.items[i].type == want[i].type;
    if (same) return;
    std::string got;
    for (const item_t& i : r.items) got += i.name + ":" + std::to_string(i.type) + " ";
    fail("a reply with other fields than its command's", code, got.c_str());
}

// ---- commands ------------------------------------------------------------------------

bool takes_dir(int code) { return code == 42 || code == 43 || code == 44; }
bool takes_file(int code) {
    switch (code) {
    case 11: case 12: case 13: case 14: case 15: case 16: case 19: case 21: case 22: case 23: case 26: case 27:
    case 29: case 30: case 50:
        return true;
    default:
        return false;
    }
}
// "Success." on success instead of the empty text.
bool says_success(int code) {
    return code == 3 || code == 6 || code == 7 || code == 11 || code == 21 || code == 26 || code == 28 || code == 43;
}

// The parsed fields of a body as the command's handler parses them; false
// when the body fails the policy.
bool parse_body(const srv_cmd_row* row, const std::vector<uint8_t>& frame, blob_attr_t** tb) {
    const auto* root = reinterpret_cast<const blob_attr_t*>(frame.data() + 4);
    const uint32_t raw = blob_raw_len(root);
    if (raw < 4 || raw > frame.size() - 4) return false;
    return blobmsg_parse(row->policy, row->policy_len, tb, blob_data(root), raw - 4) == 0;
}

const blob_attr_t* field_of(const srv_cmd_row* row, blob_attr_t** tb, const char* name) {
    for (int i = 0; i < row->policy_len; ++i)
        if (strcmp(row->policy[i].name, name) == 0) return tb[i];
    return nullptr;
}

// Whether packed bytes unpack with the session's codec to exactly want bytes.
bool unpacks_to(conn_t& c, const void* data, size_t n, size_t want) {
    if (!c.pack.inst) return false;
    if (n == 0) return want == 0;
    if (c.pack.inst->codec == &g_zcomp_none) return n == want;
    std::vector<uint8_t> out(want + 1);
    return zcomp_unpack_ex(&c.pack, data, n, out.data(), out.size()) == static_cast<int>(want);
}

// ---- the frame as sent ---------------------------------------------------------------

// One named field, built anew.
std::vector<uint8_t> field_bytes(int type, const char* name, const void* data, size_t len) {
    blob_buf_t b{};
    if (blob_buf_init(&b, 0) != 0 || blobmsg_add_field(&b, type, name, data, len) != 0) abort();
    const auto* root = static_cast<const blob_attr_t*>(b.buf);
    const auto* a = static_cast<const uint8_t*>(blob_data(root));
    std::vector<uint8_t> out(a, a + blob_pad_len(reinterpret_cast<const blob_attr_t*>(a)));
    blob_buf_free(&b);
    return out;
}

std::vector<uint8_t> u64_field(const char* name, uint64_t v) {
    uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return field_bytes(I64, name, be, sizeof be);
}

std::vector<uint8_t> u32_field(const char* name, uint32_t v) {
    const uint8_t be[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                           static_cast<uint8_t>(v)};
    return field_bytes(I32, name, be, sizeof be);
}

std::vector<uint8_t> str_field(const char* name, const std::string& text) {
    return field_bytes(STR, name, text.c_str(), text.size() + 1);
}

bool confined(const conn_t& c) {
    const user_row* u = c.certified ? find_user(c.user) : nullptr;
    return u && u->rules;
}

// The path a session of this user may be sent.
std::string path_for(const conn_t& c, const std::string& text) {
    if (!confined(c)) {
        const size_t cut = text.find_last_of("/\\");
        std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
        if (name == "." || name == "..") name.clear();
        const std::string p = admin_dir() + "/" + name;
        return stays_within(p, admin_dir()) ? p : admin_dir() + "/x";
    }
    const std::string p = fuzz_expand(text, {{'d', allowed()}, {'o', outside()}});
    return stays_within(p, top(), admin_dir()) ? p : allowed() + "/x";
}

uint64_t handle_for(const script_state& s, uint64_t v) {
    if (v == 0 || v >= 512 || s.handles.empty()) return v;
    const uint64_t h = s.handles[(v % 256 + 255) % s.handles.size()].value;  // v - 1 for 1..255
    return v < 256 ? h : h | (uint64_t{0x5a5a} << 32);
}

// The frame with its fields rewritten as the top of this file says; the
// body's bytes that are no field stay as they are.
std::vector<uint8_t> rewrite(script_state& s, conn_t& c, int code, const std::vector<uint8_t>& in) {
    const uint32_t word = be32(in.data() + 4);
    const uint32_t raw = word & BLOB_ATTR_LEN_MASK;
    if (raw < 4 || raw > in.size() - 4) return in;
    std::vector<uint8_t> body;
    blob_walk_t walk;
    blob_walk_init(&walk, in.data() + 8, raw - 4);
    size_t used = 0;
    for (const blob_attr_t* a; (a = blob_walk_next(&walk));) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(a);
        std::vector<uint8_t> f(bytes, bytes + blob_pad_len(a));
        used += f.size();
        if (blob_is_named(a) && blobmsg_check_attr(a, true)) {
            const std::string name = blobmsg_name(a);
            const uint32_t id = blob_id(a);
            if (name == "path" && id == STR) {
                f = str_field("path", path_for(c, blobmsg_get_string(a)));
            } else if (name == "fd" && id == I64) {
                f = u64_field("fd", handle_for(s, blobmsg_get_u64(a)));
            } else if (name == "mode" && id == I64 && code == 10) {
                f = u64_field("mode", blobmsg_get_u64(a) & ~uint64_t{BDEV | ARGS});
            } else if (name == "cmd" && id == I32 && code == 20) {
                const uint32_t cmd = blobmsg_get_u32(a);
                if (cmd != KXSD_IOCTL_PACK && cmd != KXSD_IOCTL_ECHO && cmd != KXSD_IOCTL_GCONF)
                    f = u32_field("cmd", KXSD_IOCTL_PACK + cmd % 3);
            } else if (name == "lkey" && id == STR && code == 91 && strcmp(blobmsg_get_string(a), "@k") == 0) {
                const user_row* u = find_user(c.chal_user);
                char key[LIBPWD_KEY_SIZE];
                if (u && !c.challenge.empty() &&
                    libpwd_build_key(u->name, u->passwd, c.challenge.c_str(), key, sizeof key) == 0)
                    f = str_field("lkey", key);
            }
        }
        body.insert(body.end(), f.begin(), f.end());
    }
    body.insert(body.end(), in.begin() + 8 + static_cast<long>(used), in.begin() + 4 + raw);  // what is no field
    const uint32_t len = static_cast<uint32_t>(body.size() + 4);
    if (len > BLOB_ATTR_MAX_LEN) return in;
    std::vector<uint8_t> out(in.begin(), in.begin() + 4);
    const uint32_t head = (word & ~BLOB_ATTR_LEN_MASK) | len;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(head >> (24 - 8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    out.resize(4 + ((len + 3) & ~3u));
    return out;
}

// The rewritten request as its handler will see it may act only within
// the scratch tree: anything else is a fault of this target.
void check_safe(const conn_t& c, const srv_cmd_row* row, const std::vector<uint8_t>& frame) {
    if (row->policy_len == 0) return;
    blob_attr_t* tb[8] = {};
    if (!parse_body(row, frame, tb)) return;
    if (const blob_attr_t* p = field_of(row, tb, "path"))
        if (confined(c) ? !stays_within(blobmsg_get_string(p), top(), admin_dir())
                        : !stays_within(blobmsg_get_string(p), admin_dir()))
            fail("a path out of the scratch tree would go out", row->code, blobmsg_get_string(p));
    if (row->code == 10 && (blobmsg_get_u64(field_of(row, tb, "mode")) & (BDEV | ARGS)))
        fail("an open with device or argument flags would go out");
    if (row->code == 20) {
        const uint32_t cmd = blobmsg_get_u32(field_of(row, tb, "cmd"));
        if (cmd != KXSD_IOCTL_PACK && cmd != KXSD_IOCTL_ECHO && cmd != KXSD_IOCTL_GCONF)
            fail("an ioctl sub-command other than the codec's would go out");
    }
}

// ---- steps --------------------------------------------------------------------------

// The connection whose place a new one of ip takes in a full table: the
// oldest of the client holding the most, when that is more than ip holds
// (none of them is the administrator's); -1 for none.
int place_taker_victim(const script_state& s, int ip) {
    int victim = -1;
    for (int k = 0; k < kSlots; ++k) {
        const conn_t& c = s.conns[k];
        if (!c.link || !c.unauth || c.ip == ip || s.held[c.ip] <= s.held[ip]) continue;
        if (victim < 0) {
            victim = k;
            continue;
        }
        const conn_t& v = s.conns[victim];
        if (s.held[c.ip] > s.held[v.ip] || (s.held[c.ip] == s.held[v.ip] && c.admitted < v.admitted)) victim = k;
    }
    return victim;
}

void connect_slot(script_state& s, int slot, int ip) {
    conn_t& c = s.conns[slot];
    close_conn(s, c);
    const sd_conf* conf = &g_sd_conf;
    const bool full = conf->max_unauth_clients > 0 && s.held_all >= static_cast<uint32_t>(conf->max_unauth_clients);
    const int victim = full ? place_taker_victim(s, ip) : -1;
    const bool refused_before_login =
        (conf->max_unauth_per_ip > 0 && s.held[ip] >= static_cast<uint32_t>(conf->max_unauth_per_ip)) ||
        (full && victim < 0);
    const int evicted = refused_before_login ? -1 : victim;
    // max_clients bounds the sessions logged in; the shares bound the rest.
    const bool refused = refused_before_login ||
                         (conf->max_clients > 0 && certified_conns(s) >= static_cast<unsigned>(conf->max_clients));
    auto link = std::make_unique<FuzzLink>();
    os_ipaddr_t addr;
    os_ipaddr_clear(&addr);
    if (os_ipaddr_set(&addr, kIps[ip], static_cast<uint16_t>(40000 + slot), 1) != 1) abort();
    const int r = accept_proc(link->take_server_end(), &addr, const_cast<sd_server_t*>(&g_listener));
    if ((r != 0) != refused) fail(refused ? "a connection over the limits was taken" : "a connection within the limits was refused");
    if (!refused) {
        c.link = std::move(link);
        c.serial = ++s.serials;
        c.ip = ip;
        c.unauth = true;
        c.admitted = ++s.admissions;
        s.held[ip]++;
        s.held_all++;
    }
    if (evicted >= 0) {
        // Its place went to the new connection: closed without a byte.
        conn_t& v = s.conns[evicted];
        uint8_t b;
        if (v.link->read(&b, 1, kWaitMs) != 0) fail("a connection that gave its place was not closed");
        forget(s, v);
        g_places_given++;
    }
    if (refused) {
        uint8_t b;
        if (link->read(&b, 1, kWaitMs) != 0) fail("a refused connection was not closed without a byte");
        g_refused_at_accept++;
    }
}

// The server must end the connection without a reply.
void expect_end(script_state& s, conn_t& c) {
    reply_t r;
    if (read_reply(c, &r)) fail("a reply where the connection was to end", r.items.empty() ? -1 : 0);
    forget(s, c);
}

// The reply of a login that max_clients refused (true), or none (false);
// a login taken over the limit or refused within it fails.
bool refused_by_max_clients(const script_state& s, const conn_t& c, const reply_t& r) {
    const int32_t e = r.i32("errno");
    const bool over = over_max_clients(s, c);
    if (e == VERR_TRY_AGAIN) {
        if (!over || r.str("errno_str").find("[max_clients=") == std::string::npos)
            fail("a login refused by the limits within them", e, r.str("errno_str").c_str());
        return true;
    }
    if (e == 0 && over) fail("a login over max_clients was taken");
    return false;
}

void check_errno_text(const reply_t& r, int code) {
    const int32_t e = r.i32("errno");
    const std::string text = r.str("errno_str");
    if (e == 0 && text != (says_success(code) ? "Success." : "")) fail("a success with another errno_str", code, text.c_str());
    if (e != 0 && text.empty()) fail("a failure without errno_str", code);
    const bool login = code == 1 || code == 90 || code == 91;
    if (!login && e > 0) fail("a positive errno", code);
}

// The numeric fields after "errno_str" are 0 and the texts empty.
void expect_cleared(const reply_t& r, int code) {
    for (size_t i = 2; i < r.items.size(); ++i) {
        const item_t& it = r.items[i];
        const bool zero = it.type == STR ? *blobmsg_get_string(it.attr) == 0
                          : it.type == I32 ? blobmsg_get_u32(it.attr) == 0
                                           : blobmsg_get_u64(it.attr) == 0;
        if (!zero) fail("a failed status reply with a value set", code, it.name.c_str());
    }
}

const handle_t* live_handle(const script_state& s, const conn_t& c, uint64_t value, bool dir) {
    for (const handle_t& h : s.handles)
        if (h.live && h.serial == c.serial && h.value == static_cast<uint32_t>(value) && h.dir == dir) return &h;
    return nullptr;
}

// What a request's own fields make the server answer -2 for before it looks
// at the handle.
bool out_of_range(int code, const srv_cmd_row* row, blob_attr_t** tb) {
    const auto len = [&] { return static_cast<int32_t>(blobmsg_get_u32(field_of(row, tb, "len"))); };
    switch (code) {
    case 12: case 29: case 13: case 30:
        return len() < 0 || len() > SRV_XFER_MAX;
    case 50: {
        const auto mode = static_cast<int32_t>(blobmsg_get_u32(field_of(row, tb, "mode")));
        return mode < 0 || mode > PWRITEX_RANDOM || len() < 0 || len() > SRV_XFER_MAX;
    }
    case 42: case 44:
        return len() < 0 || len() > SRV_IOCTL2_OLEN_MAX;
    default:
        return false;
    }
}

// A batch of listing rows (text with its NUL) on a live handle: whole rows
// ending with a newline, no entry given twice while the listing moves
// forward (nothing in a script moves it back), and after the end row only
// the end row again. Rows whose names hold a TAB or a newline do not split
// into their fields and are not counted.
void judge_rows(script_state& s, const conn_t& c, int code, uint64_t fd, const std::string& text) {
    handle_t* h = nullptr;
    for (handle_t& k : s.handles)
        if (k.live && k.dir && k.serial == c.serial && k.value == static_cast<uint32_t>(fd)) h = &k;
    if (!h) return;
    if (text.size() < 2 || text.back() != 0 || strlen(text.c_str()) + 1 != text.size() || text[text.size() - 2] != '\n')
        fail("a listing batch that is not whole rows with one NUL at the end", code);
    const std::string rows = text.substr(0, text.size() - 1);
    if (h->ended && rows != "\n") fail("a listing gave rows after its end row", code);
    const size_t want = code == 42 ? 10 : 19;
    for (size_t at = 0; at < rows.size();) {
        const size_t end = rows.find('\n', at);
        const std::string line = rows.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            if (at != rows.size()) fail("a listing gave rows after its end row", code);
            h->ended = true;
            g_listing_ends++;
            break;
        }
        std::vector<std::string> fields;
        for (size_t i = 0;;) {
            const size_t j = line.find('\t', i);
            fields.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
            if (j == std::string::npos) break;
            i = j + 1;
        }
        if (fields.size() != want) continue;
        if (!h->names.insert(fields[want - 2]).second)
            fail("a listing gave an entry twice", code, fields[want - 2].c_str());
    }
}

// The checks of a command's own reply, and what it changes in the model.
void judge_reply(script_state& s, conn_t& c, int code, const srv_cmd_row* row, blob_attr_t** tb, const reply_t& r) {
    expect_fields(r, reply_fields(code), code);
    check_errno_text(r, code);
    const int32_t e = r.i32("errno");
    g_answered[code]++;
    if (e == 0) g_succeeded[code]++;
    if (takes_file(code) || takes_dir(code)) {
        const uint64_t fd = blobmsg_get_u64(field_of(row, tb, "fd"));
        const bool valid = live_handle(s, c, fd, takes_dir(code)) != nullptr;
        if (out_of_range(code, row, tb)) {
            if (e != VERR_INVALID_PARAMETER) fail("a length or mode out of range answered otherwise", code);
        } else if (!valid && e != VERR_INVALID_HANDLE) {
            fail("a value that names no live handle of the session was not refused", code);
        } else if ((code == 11 || code == 43) && valid != (e == 0)) {
            fail("a close of a live handle failed", code);
        }
        if ((code == 11 || code == 43) && e == 0)
            for (handle_t& h : s.handles)
                if (h.serial == c.serial && h.value == static_cast<uint32_t>(fd) && h.dir == (code == 43)) h.live = false;
    }
    switch (code) {
    case 1:
        if (refused_by_max_clients(s, c, r)) break;
        if (e < 0 || e > 2 || r.i32("os_type") != 2) fail("an init reply out of its codes", e);
        if (e == 0) {
            c.certified = true;
            c.user = blobmsg_get_string(field_of(row, tb, "user"));
            release(s, c);
        }
        break;
    case 90: {
        if (r.i32("ver") != static_cast<int32_t>(blobmsg_get_u32(field_of(row, tb, "ver"))))
            fail("an init2 reply with another ver");
        const std::string cert = r.str("cert");
        if (e < 0 || e > 2 || (e == 0) != (cert.size() == 256)) fail("an init2 reply out of its codes", e);
        c.challenge = e == 0 ? cert : "";
        c.chal_user = e == 0 ? blobmsg_get_string(field_of(row, tb, "user")) : "";
        break;
    }
    case 91:
        if (refused_by_max_clients(s, c, r)) break;
        if (e < 0 || e > 1) fail("an init3 reply out of its codes", e);
        if (e == 0) {
            c.certified = true;
            c.user = c.chal_user;
            release(s, c);
            g_challenge_login++;
        }
        break;
    case 10: case 24: case 25: case 41: case 45: {
        const uint64_t fd = static_cast<uint64_t>(r.i64("fd"));
        if ((e == 0) != (fd != 0) || (fd >> 32) != 0) fail("an open answered an impossible handle", code);
        if (e == 0) {
            const bool dir = code == 41 || code == 45;
            if (live_handle(s, c, fd, dir) || live_handle(s, c, fd, !dir)) fail("an open answered a handle in use", code);
            s.handles.push_back({static_cast<uint32_t>(fd), dir, c.serial, true, false, {}});
        }
        break;
    }
    case 12: case 29: case 42: case 44: {
        const int32_t asked = static_cast<int32_t>(blobmsg_get_u32(field_of(row, tb, "len")));
        const int32_t got = r.i32("len");
        if (got < 0 || got > std::max(asked, 0)) fail("a read answered more bytes than asked", code);
        if (e != 0 && got != 0) fail("a failed read answered bytes", code);
        const blob_attr_t* d = r.get("data");
        if (!unpacks_to(c, blobmsg_data(d), static_cast<size_t>(blobmsg_data_len(d)), static_cast<size_t>(got)))
            fail("a read whose data does not unpack to its len", code);
        if (takes_dir(code) && e == 0) {
            std::vector<uint8_t> text(static_cast<size_t>(got) + 1);
            zcomp_unpack_ex(&c.pack, blobmsg_data(d), static_cast<size_t>(blobmsg_data_len(d)), text.data(), text.size());
            judge_rows(s, c, code, blobmsg_get_u64(field_of(row, tb, "fd")),
                       std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(got)));
        }
        break;
    }
    case 13: case 30: case 50: {
        const int32_t asked = static_cast<int32_t>(blobmsg_get_u32(field_of(row, tb, "len")));
        const int32_t got = r.i32("len");
        if (e == 0 ? (got < 0 || got > asked) : got != -1) fail("a write answered an impossible count", code);
        break;
    }
    case 15:
        if (e != 0 && r.i64("offset") != -1) fail("a failed seek answered an offset");
        break;
    case 5: case 6: case 7: case 19: case 21: case 26: case 28:
        if (e != 0) expect_cleared(r, code);
        break;
    case 9:
        if (e == 0 ? r.i32("len") != 0 : (r.i32("len") != 0 && r.i32("len") != -1))
            fail("an lsetxattr answered an impossible len");
        break;
    case 20:
        if (blobmsg_get_u32(field_of(row, tb, "cmd")) == KXSD_IOCTL_PACK && e == 0) {
            const blob_attr_t* d = field_of(row, tb, "data");
            const auto* text = static_cast<const char*>(blobmsg_data(d));
            const std::string name(text, strnlen(text, static_cast<size_t>(blobmsg_data_len(d))));
            if (name.size() >= sizeof c.pack.name) fail("a codec name too long was taken");
            memcpy(c.pack.name, name.c_str(), name.size() + 1);
            if (zcomp_open_ex(&c.pack) != 0) fail("a codec the client does not know was taken", 0, name.c_str());
        }
        break;
    default:
        break;
    }
}

// Whether a request whose body passed its policy gets no reply all the
// same: data that does not unpack to "len" bytes.
bool data_silenced(conn_t& c, int code, const srv_cmd_row* row, blob_attr_t** tb) {
    if (code != 9 && code != 13 && code != 30) return false;
    const auto len = static_cast<int32_t>(blobmsg_get_u32(field_of(row, tb, "len")));
    if (len < 0) return code == 9;
    if (len > SRV_XFER_MAX && code != 9) return false;  // answered -2 first
    const blob_attr_t* d = field_of(row, tb, "data");
    const auto n = static_cast<size_t>(blobmsg_data_len(d));
    if (code != 9 && c.pack.inst && c.pack.inst->codec == &g_zcomp_none) return n != static_cast<size_t>(len);
    void* out = nullptr;
    return zcomp_unpack2_ex(&c.pack, blobmsg_data(d), n, &out, static_cast<size_t>(len)) != 0;
}

// The request that follows one the server was to leave unanswered: its
// own reply must come next.
void probe(script_state& s, conn_t& c) {
    blob_buf_t b{};
    const bool login = !c.certified;
    if (blob_buf_init(&b, BLOBMSG_TYPE_TABLE) != 0 ||
        (login && (blobmsg_add_string(&b, "user", ":") != 0 || blobmsg_add_string(&b, "passwd", "") != 0)))
        abort();
    const auto* root = static_cast<const blob_attr_t*>(b.buf);
    std::vector<uint8_t> frame = {'K', 'X', 1, static_cast<uint8_t>(login ? 1 : 17)};
    const auto* p = reinterpret_cast<const uint8_t*>(root);
    frame.insert(frame.end(), p, p + blob_pad_len(root));
    blob_buf_free(&b);
    reply_t r;
    if (!c.link->send(frame.data(), frame.size()) || !read_reply(c, &r))
        fail("the connection ended after a request that was to get no reply");
    if (login) {
        expect_fields(r, reply_fields(1), 1);
        if (r.i32("errno") != 1 || r.str("errno_str") != kWrongLogin) fail("the probe login was not refused as such");
    } else {
        expect_fields(r, reply_fields(0), 0);
        if (r.i32("errno") != 1 || r.str("errno_str") != kUnsupported)
            fail("an unanswered request's reply came after all");
    }
    (void)s;
}

enum class expect { end, none, reply, refused, unknown };

// One frame of the script (avail bytes there; *used gets what it took).
void frame_step(script_state& s, int slot, const uint8_t* f, size_t avail, size_t* used) {
    size_t need = 8;
    int64_t padded = 0;
    if (avail >= 8) {
        const uint32_t len = be32(f + 4) & BLOB_ATTR_LEN_MASK;
        padded = ((static_cast<int64_t>(len) - 4) + 7) & ~int64_t{3};
        if (padded >= 4) need = 4 + static_cast<size_t>(padded);
    }
    *used = std::min(need, avail);
    conn_t& c = s.conns[slot];
    if (!c.link) connect_slot(s, slot, 0);
    if (!c.link) return;
    if (avail < need) {  // the client stops in the middle of a frame
        c.link->send(f, *used);
        c.link->end_sending();
        expect_end(s, c);
        return;
    }
    std::vector<uint8_t> frame(f, f + need);
    int code = frame[3];
    if (code == 8) frame[3] = static_cast<uint8_t>(code = 17);
    const int64_t limit = c.certified ? KXP_FRAME_MAX : KXP_LOGIN_FRAME_MAX;
    const srv_cmd_row* row = srv_cmd_find(code);
    if ((frame[0] != 'K' && frame[1] != 'X') || padded < 4 || padded > limit) {
        c.link->send(frame.data(), frame.size());
        expect_end(s, c);
        return;
    }
    if (!c.certified && !(row && row->pre_login)) {
        c.link->send(frame.data(), frame.size());
        expect_end(s, c);
        g_gate_end++;
        return;
    }
    if (row) frame = rewrite(s, c, code, frame);
    if (row) check_safe(c, row, frame);
    blob_attr_t* tb[8] = {};
    expect what = expect::reply;
    if (!row) {
        what = expect::unknown;
    } else if ((row->writes && !(find_user(c.user) && find_user(c.user)->write)) || (row->packs && !c.pack.inst)) {
        what = expect::refused;
    } else if (row->policy_len > 0 && !parse_body(row, frame, tb)) {
        what = expect::none;
    } else if (code == 2) {
        what = expect::end;
    } else if (data_silenced(c, code, row, tb)) {
        what = expect::none;
    }
    c.link->send(frame.data(), frame.size());
    if (what == expect::end) {
        expect_end(s, c);
        return;
    }
    if (what == expect::none) {
        probe(s, c);
        g_silent++;
        return;
    }
    reply_t r;
    if (!read_reply(c, &r)) fail("the connection ended where a reply was due", code);
    switch (what) {
    case expect::unknown:
        expect_fields(r, reply_fields(0), code);
        if (r.i32("errno") != 1 || r.str("errno_str") != kUnsupported) fail("an unknown code answered otherwise", code);
        break;
    case expect::refused: {
        fields_t want = reply_fields(0);
        if (row->refused_len) want.push_back({"len", I32});
        expect_fields(r, want, code);
        if (r.i32("errno") >= 0 || r.str("errno_str").empty() || (row->refused_len && r.i32("len") != 0))
            fail("a refusal of the gate answered otherwise", code);
        g_refused_by_gate++;
        break;
    }
    default:
        judge_reply(s, c, code, row, tb, r);
        break;
    }
}

// ---- the input --------------------------------------------------------------------------

// The threads of the process but the one that forks its children
// ("spawner": started at the first child, kept to the process's end).
unsigned thread_count() {
    unsigned n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char comm[32] = "";
            const std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
            if (FILE* f = fopen(path.c_str(), "re")) {
                if (!fgets(comm, sizeof comm, f)) comm[0] = '\0';
                fclose(f);
            }
            n += strncmp(comm, "spawner_", 8) != 0;  // the name and a tag
        }
        closedir(d);
    }
    return n;
}

// No descriptor of the process leads into the scratch tree.
void check_descriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return;
    const std::string prefix = top() + "/";
    while (const dirent* e = readdir(d)) {
        char link[300], target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (strncmp(target, prefix.c_str(), prefix.size()) == 0) fail("a descriptor outlived its session", -1, target);
    }
    closedir(d);
}

void setup() {
    static const bool done = [] {
        fuzz_quiet_log();
        fuzz_cap_file_size(32 << 20);
        // The shared pools belong to the process, not to an input.
        thread_pool_shared(THREAD_POOL_HASH);
        thread_pool_shared(THREAD_POOL_CIPHER);
        const std::string rights = fuzz_temp_path("kx_session_fuzz_users", ".ini");
        const std::string text = "[jail]\npasswd=jail-pass\npath_allow_rule=" + allowed() +
                                 "/\nwrite_enable=1\n[reader]\npasswd=reader-pass\npath_allow_rule=" + allowed() +
                                 "/\nwrite_enable=0\n";
        put(rights, text.c_str());
        sd_conf* conf = fuzz_listener_conf(rights.c_str());
        unlink(rights.c_str());
        conf->max_unauth_per_ip = 2;
        conf->max_unauth_clients = 3;
        conf->max_clients = 4;
        conf->first_frame_ms = 0;
        conf->login_wait_ms = 600000;
        sd_admit_reset(nullptr);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > FuzzPeer::max_input) return 0;
    setup();
    fresh_tree();
    const auto before = sentinel();
    const unsigned threads = thread_count();
    script_state s;
    for (size_t at = 0, steps = 0; at < size && steps < kMaxSteps; ++steps) {
        const uint8_t ctl = data[at++];
        const int slot = (ctl & 7) % kSlots;
        switch (ctl >> 6) {
        case 2:
            connect_slot(s, slot, ((ctl >> 3) & 7) % kIpCount);
            break;
        case 3:
            close_conn(s, s.conns[slot]);
            break;
        default: {
            size_t used = 0;
            frame_step(s, slot, data + at, size - at, &used);
            at += used;
        }
        }
        wait_for([](uint64_t n) { return ctx_count() == n; }, open_conns(s), "sessions other than the connections");
        check_admission(s);
    }
    for (conn_t& c : s.conns) close_conn(s, c);
    check_admission(s);
    wait_for([](uint64_t n) { return thread_count() <= n; }, threads, "a connection thread outlived its session");
    check_descriptors();
    if (sentinel() != before) fail("the tree outside the writable ones changed");
    return 0;
}

// After the seeds: every command of the script answered and succeeded, and
// the admission, gate and silence paths were taken.
extern "C" int fuzz_replay_done() {
    static const int kNamed[] = {3, 5, 6, 7, 9, 11, 12, 13, 14, 15, 16, 19, 21, 22, 23, 26, 27, 28, 29, 30, 41, 42,
                                 43, 44, 45, 50};
    int missing = 0;
    for (int code : kNamed) {
        if (g_answered[code] && g_succeeded[code]) continue;
        fprintf(stderr, "session_fuzz: %s answered %u and succeeded %u times\n", srv_cmd_find(code)->name,
                g_answered[code], g_succeeded[code]);
        missing = 1;
    }
    const std::pair<const char*, unsigned> paths[] = {
        {"refused at accept", g_refused_at_accept}, {"ended at the login gate", g_gate_end},
        {"left unanswered", g_silent},              {"refused by the gate", g_refused_by_gate},
        {"challenge logins", g_challenge_login},    {"reading a listing to its end", g_listing_ends},
        {"giving its place to a client holding fewer", g_places_given},
    };
    for (const auto& [what, n] : paths) {
        if (n) continue;
        fprintf(stderr, "session_fuzz: no request %s\n", what);
        missing = 1;
    }
    return missing;
}
