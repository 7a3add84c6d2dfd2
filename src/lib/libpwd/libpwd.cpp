// Keeps the accounts and judges their logins, either from a password sent directly or from a key
// computed over a random challenge. The direct check and the key check ask the failed-login table
// first whether the client is locked, then look at the account, and report the outcome back so
// that failures are counted or cleared. A challenge login takes two calls: one gives the challenge
// and the expected key, which the caller holds until the second compares the client's answer with
// it. Account texts are copied or swapped under the store's lock, while hashing and encryption run
// outside it.
#define LOG_TAG "pwd"
#include "libpwd/libpwd.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "liblog/liblog.h"
#include "liblog/logsum.h"
#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"
#include "libpal/hash/pl_sha1.h"
#include "libpal/memory/random.h"
#include "libpal/os/posix/os_socket.h"
#include "libpal/string/base64.h"
#include "libpal/string/str_hex.h"
#include "libpwd/ipcheck.h"

namespace {

constexpr char kWrongLogin[] = "Wrong user or password";

void set_errtext(char* errtext, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A NULL errtext means the caller wants no reason. Otherwise the buffer must hold
// LIBPWD_ERRTEXT_SIZE bytes, since no size is passed; a longer text is cut and still ends in a
// NUL.
void set_errtext(char* errtext, const char* fmt, ...) {
    if (!errtext) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(errtext, LIBPWD_ERRTEXT_SIZE, fmt, ap);
    va_end(ap);
}

// Writes the reason of a refused account change; -1.
int refuse_change(char* errtext, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int refuse_change(char* errtext, const char* fmt, ...) {
    if (errtext) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(errtext, LIBPWD_ERRTEXT_SIZE, fmt, ap);
        va_end(ap);
    }
    return -1;
}

// A buffer for password-equivalent text, wiped when it goes out of scope.
template <size_t N>
struct secret_buf {
    // Filled with NULs, so an unwritten buffer reads as the empty string; cert_and_key relies on
    // that for an account with an empty password.
    char text[N] = {};
    secret_buf() = default;
    secret_buf(const secret_buf&) = delete;
    secret_buf& operator=(const secret_buf&) = delete;
    // explicit_bzero, because a plain memset of memory about to go out of scope may be dropped by
    // the compiler.
    ~secret_buf() { explicit_bzero(text, N); }
};

// The bytes are overwritten before clear(), which only sets the length to 0 and would leave the
// text in the string's buffer.
void wipe(std::string& s) {
    explicit_bzero(s.data(), s.size());
    s.clear();
}

// Equal texts, compared without an early exit on the first differing byte.
bool ct_equal(const char* a, const char* b) {
    const size_t n = strlen(a);
    // Equal lengths are a condition of the loop below, which indexes both texts by the one length
    // n.
    if (n != strlen(b)) return false;
    unsigned char diff = 0;
    // A difference leaves bits in diff that no later byte can remove: 'a' against 'b' gives 0x61 ^
    // 0x62 = 0x03, and OR only adds to it.
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool has_forbidden(const char* text) { return text && strpbrk(text, LIBPWD_FORBIDDEN_CHARS) != nullptr; }

// Output buffers below their documented size are the caller's fault.
void size_assert(bool ret) {
    if (!ret) {
        pl_assert_log(__FILE__, __LINE__, __func__, "ret != FALSE");
        os_assert_fatal();
    }
}

// Called by the users table for an entry it drops, with the store as its context. The store must
// therefore still hold free_user_data when the table is freed, and on a deletion that function
// runs while ctx->lock is held.
void user_release(void* store, void* value) {
    auto* ctx = static_cast<libpwd_ctx_t*>(store);
    auto* u = static_cast<libpwd_user_t*>(value);
    ctx->free_user_data(u->user_data);
    os_free(u->stored_pwd);
    os_free(u->pwd_copy);
    os_free(u);
}

// The caller must hold ctx->lock: the lookup takes none itself, and another thread's deletion
// frees the entry, so its fields are to be read before the lock is released.
libpwd_user_t* user_get(libpwd_ctx_t* ctx, const char* user) {
    return static_cast<libpwd_user_t*>(pl_map_get_nolock(ctx->users, user));
}

// The account's texts copied under the table's lock; false when unknown.
bool account_texts(libpwd_ctx_t* ctx, const char* user, std::string* stored, std::string* copy) {
    os_mutex_guard guard(ctx->lock);
    const libpwd_user_t* u = user_get(ctx, user);
    if (!u) return false;
    if (stored) stored->assign(u->stored_pwd);
    // pwd_copy is NULL in a store that keeps no recoverable copies; *copy then stays as the caller
    // made it, which is empty for the callers here.
    if (copy && u->pwd_copy) copy->assign(u->pwd_copy);
    return true;
}

// The refusal of a login: log line, text for the client, counted failure.
int refuse(libpwd_ctx_t* ctx, const char* ip, const char* user, char* errtext) {
    // The client gets the same text for an unknown name and for a wrong password, so the answer
    // does not tell which names exist. The log lines do tell them apart.
    set_errtext(errtext, "%s", kWrongLogin);
    ipcheck_login_fail(ctx->hipchk, ip, user);
    return 1;
}

bool is_probe(const char* user) { return strcmp(user, ":") == 0; }

// The lockout check that starts every login; 2 for a locked client (logged,
// also in the login log, unless it is the client library's probe).
int locked_out(libpwd_ctx_t* ctx, const char* ip, const char* user, char* errtext) {
    PL_ASSERT(ctx->hipchk!=NULL);
    char local[LIBPWD_ERRTEXT_SIZE];
    // The reason is needed for the log lines even when the caller wants none, so a local buffer
    // stands in for a NULL errtext.
    char* text = errtext ? errtext : local;
    if (ipcheck_check(ctx->hipchk, ip, text) != 2) return 0;
    log_verb("ip=[%s] user=[%s] err: %s\n", ip, user, text);
    if (!is_probe(user)) ipcheck_login_locked(ctx->hipchk, ip, user, text);
    return 2;
}

// A login of the initial account left out is refused by its name, before
// any password is looked at, and not counted: 1 (logged), else 0 (the
// account exists, or it is another name).
int turned_off(libpwd_ctx_t* ctx, const char* ip, const char* user, char* errtext) {
    // off_user is set only in a store started without its initial account, and is "" when the
    // settings named no user. Once an account of that name is added, this gives 0 and its logins
    // are checked like those of other names.
    if (!ctx->off_user || strcmp(user, ctx->off_user) != 0 || libpwd_user_exists(ctx, user)) return 0;
    set_errtext(errtext, "Login of user [%s] is turned off (permit_root_login=0)", user);
    log_verb("ip=[%s] user=[%s] err: turned off\n", ip, user);
    ipcheck_login_refused(ctx->hipchk, ip, user, "turned off (permit_root_login=0)");
    return 1;
}

// The recoverable copy of a password (os_malloc): the empty text for an
// empty one; NULL without memory.
char* copy_new(const libpwd_ctx_t* ctx, const char* pwd) {
    // RC4 output is as long as its input, so the base64 length of strlen(pwd) bytes is enough;
    // libpwd_encrypt_text tests the size by the same macro.
    const size_t size = PL_BASE64_ENCODE_LEN(strlen(pwd));
    char* out = static_cast<char*>(os_malloc(size));
    if (out && *pwd && libpwd_encrypt_text(pwd, ctx->copy_key, out, size) != 0) {
        os_free(out);
        return nullptr;
    }
    // An empty password skips the encryption above, so the terminator has to be written here:
    // os_malloc does not clear the memory.
    if (out && !*pwd) out[0] = '\0';
    return out;
}

// The decoy texts of a new store; false without memory or random bytes.
bool decoy_new(libpwd_ctx_t* ctx) {
    secret_buf<LIBPWD_COPY_KEY_SIZE> pwd;
    if (!pl_rand_print(pwd.text, sizeof pwd.text)) return false;
    // Both decoys come from one password, as an account's two texts do, so either kind of key can
    // be built for an unknown name. If one fails, the other stays in ctx for libpwd_exit to free.
    ctx->decoy_stored = libpwd_pwd_2_sha_dup(pwd.text);
    ctx->decoy_copy = copy_new(ctx, pwd.text);
    return ctx->decoy_stored && ctx->decoy_copy;
}

// A challenge and the key expected for it, built over the account's password
// read back from its copy (recovered) or over its stored text. An unknown
// user gets the same work and answer over the decoy password.
int cert_and_key(libpwd_ctx_t* ctx, const char* ip, const char* user, char* challenge, size_t size, char* key,
                 size_t key_size, char* errtext, bool recovered) {
    if (!user) user = "";
    if (turned_off(ctx, ip ? ip : "", user, errtext)) return 1;
    const int ret = libpwd_user_get_cert_comm(ctx, ip, user, challenge, size, nullptr, errtext);
    // Result 1 is an unknown user, for whom a challenge was written all the same. It is turned
    // into success, with the reason erased, so the name is refused only when libpwd_check_key
    // finds no account. A locked client (2) and missing random bytes (-1) go back to the caller
    // without a key.
    if (ret != 0 && ret != 1) return ret;
    if (ret == 1 && errtext) errtext[0] = '\0';
    std::string stored, copy;
    if (!account_texts(ctx, user, &stored, &copy)) {
        stored = ctx->decoy_stored;
        copy = ctx->decoy_copy;
    }
    secret_buf<LIBPWD_PWD_MAX> pwd;
    // Without recovered the secret in the key is the stored "{SHA}..." text, which a client can
    // compute from its password; with it, the secret is the password itself.
    if (!recovered)
        snprintf(pwd.text, sizeof pwd.text, "%s", stored.c_str());
    else if (ctx->keep_recoverable && !copy.empty())
        libpwd_decrypt_text(copy.c_str(), ctx->copy_key, pwd.text, sizeof pwd.text);
    wipe(stored);
    wipe(copy);
    libpwd_build_key(user, pwd.text, challenge, key, key_size);
    return 0;
}

}  // namespace

libpwd_ctx_t* libpwd_init(const libpwd_conf_t* conf) {
    // Zero-filled, so that members not reached yet are NULL when a failed start hands the
    // half-made store to libpwd_exit.
    auto* ctx = static_cast<libpwd_ctx_t*>(os_malloc0(sizeof(libpwd_ctx_t)));
    if (!ctx) return nullptr;
    ctx->free_user_data = conf->free_user_data ? conf->free_user_data : os_free;
    ctx->keep_recoverable = conf->keep_recoverable;
    ctx->hipchk = ipcheck_init(conf);
    ctx->lock = mutex_malloc();
    pl_map_opt_t opts{};
    opts.type = PL_MAP_TYPE_HASH;
    // The table keeps its own copy of each user name, so the caller's text need not outlive the
    // call, and releases entries through user_release.
    opts.mode = PL_MODE_COPY_KEY | PL_MODE_FREE_VAL;
    opts.value_free_fn = user_release;
    opts.value_free_ctx = ctx;
    ctx->users = pl_map_new(&opts);
    // The order matters: copy_key must be filled before decoy_new runs, because the decoy copy is
    // encrypted with it.
    if (!ctx->hipchk || !ctx->lock || !ctx->users || !pl_rand_print(ctx->copy_key, sizeof ctx->copy_key) ||
        !decoy_new(ctx)) {
        libpwd_exit(ctx);
        return nullptr;
    }
    if (!conf->no_initial_user) {
        char errtext[LIBPWD_ERRTEXT_SIZE];
        // A refused initial account, such as one with a forbidden character, is logged but does
        // not stop the start: the store is returned without accounts.
        if (libpwd_add_user(ctx, conf->user, conf->passwd, nullptr, errtext) != 0) log_error("err: %s", errtext);
    } else if (!(ctx->off_user = os_strdup(conf->user ? conf->user : ""))) {
        // Without off_user, turned_off would let the name pass and its logins would be counted as
        // failures of an unknown user, so the start fails instead.
        libpwd_exit(ctx);
        return nullptr;
    }
    return ctx;
}

int libpwd_exit(libpwd_ctx_t* ctx) {
    if (!ctx) return 0;
    // The users go first, because user_release still reads free_user_data from ctx; ctx itself
    // goes last. No lock is taken, so no other thread may be using the store any more.
    pl_map_free(ctx->users);
    ipcheck_exit(ctx->hipchk);
    mutex_free(ctx->lock);
    explicit_bzero(ctx->copy_key, sizeof ctx->copy_key);
    os_free(ctx->decoy_stored);
    os_free(ctx->decoy_copy);
    os_free(ctx->off_user);
    os_free(ctx);
    return 0;
}

// ---- accounts --------------------------------------------------------------------

int libpwd_add_user(libpwd_ctx_t* ctx, const char* user, const char* pwd, void* user_data, char* errtext) {
    // On success user_data belongs to the store and is released with the account; on a refusal it
    // is left untouched and stays the caller's.
    return libpwd_add_mod_user(ctx, 1, user, pwd, user_data, errtext);
}

// The account keeps its user data: the NULL passed on is not read when an existing account is
// changed.
int libpwd_mod_user(libpwd_ctx_t* ctx, const char* user, const char* pwd, char* errtext) {
    return libpwd_add_mod_user(ctx, 0, user, pwd, nullptr, errtext);
}

int libpwd_add_mod_user(libpwd_ctx_t* ctx, int add, const char* user, const char* pwd, void* user_data,
                        char* errtext) {
    if (!user) user = "";
    if (!pwd) pwd = "";
    // This first look gives an early refusal before any hashing. It does not settle the matter, as
    // the lock is released again on return; the lookup under the guard below decides.
    const bool exists = libpwd_user_exists(ctx, user) != 0;
    if (add && exists) return refuse_change(errtext, "User [%s] already exists", user);
    // Only a new name is tested: one to be changed must already be in the table, and so passed
    // this test when it was added.
    if (add && has_forbidden(user)) return refuse_change(errtext, "user is invalid, Cannot use [%s]", LIBPWD_FORBIDDEN_CHARS);
    if (!add && !exists) return refuse_change(errtext, "User [%s] not exists", user);
    if (has_forbidden(pwd)) return refuse_change(errtext, "passwd is invalid, Cannot use [%s]", LIBPWD_FORBIDDEN_CHARS);

    // The new texts are made before the table is locked.
    enum class outcome { done, no_memory, exists, gone };
    // An empty password is stored as the empty text rather than as a hash, which is how
    // libpwd_user_has_no_pwd recognises it.
    char* stored = *pwd ? libpwd_pwd_2_sha_dup(pwd) : os_strdup("");
    char* copy = ctx->keep_recoverable ? copy_new(ctx, pwd) : nullptr;
    auto* entry = add ? static_cast<libpwd_user_t*>(os_malloc0(sizeof(libpwd_user_t))) : nullptr;
    // Starts as no_memory, so that a failed allocation and a table that did not take the entry
    // both end there without a branch of their own.
    outcome result = outcome::no_memory;
    if (stored && (copy || !ctx->keep_recoverable) && (entry || !add)) {
        // Lookup and insertion happen under one hold of the lock, so of two threads adding the
        // same name one succeeds and the other gets "already exists".
        os_mutex_guard guard(ctx->lock);
        libpwd_user_t* u = user_get(ctx, user);  // looked up again: another thread may have changed it
        if (add && u) {
            result = outcome::exists;
        } else if (add) {
            *entry = {stored, copy, user_data};
            // A table that could not grow after the key went in keeps it
            // all the same (pl_map_set gives -1): the entry is the table's.
            if (pl_map_set(ctx->users, user, entry) == 0 || user_get(ctx, user) == entry) return 0;
        } else if (!u) {
            result = outcome::gone;
        } else {
            std::swap(u->stored_pwd, stored);  // the old texts are freed below
            std::swap(u->pwd_copy, copy);
            result = outcome::done;
        }
    }
    // After a change these are the replaced texts; after a refusal they are the new ones that were
    // not used. A successful add has already returned, since the table then owns all three.
    os_free(stored);
    os_free(copy);
    os_free(entry);
    switch (result) {
    case outcome::done: return 0;
    case outcome::exists: return refuse_change(errtext, "User [%s] already exists", user);
    case outcome::gone: return refuse_change(errtext, "User [%s] not exists", user);
    case outcome::no_memory: break;
    }
    return refuse_change(errtext, "%s", verr2str(VERR_NO_MEMORY));
}

// Frees the account's texts and user data along with the entry, so pointers got earlier from
// libpwd_get_user_data or libpwd_user_get_cert_comm must not be used afterwards.
int libpwd_del_user(libpwd_ctx_t* ctx, const char* user) {
    os_mutex_guard guard(ctx->lock);
    return pl_map_del(ctx->users, user ? user : "");
}

// The answer holds only for the moment of the lookup, as another thread may add or delete the name
// right after. A NULL name is looked up as "".
int libpwd_user_exists(libpwd_ctx_t* ctx, const char* user) {
    os_mutex_guard guard(ctx->lock);
    return user_get(ctx, user ? user : "") != nullptr;
}

int libpwd_set_user_data(libpwd_ctx_t* ctx, const char* user, void* user_data) {
    os_mutex_guard guard(ctx->lock);
    libpwd_user_t* u = user_get(ctx, user ? user : "");
    if (!u) return -1;
    // The pointer replaced here is not released; a caller that needs it freed has to fetch it
    // first.
    u->user_data = user_data;
    return 0;
}

void* libpwd_get_user_data(libpwd_ctx_t* ctx, const char* user) {
    os_mutex_guard guard(ctx->lock);
    const libpwd_user_t* u = user_get(ctx, user ? user : "");
    // The data stays the store's. NULL means either an unknown user or an account without data.
    return u ? u->user_data : nullptr;
}

int libpwd_user_has_no_pwd(libpwd_ctx_t* ctx, const char* user) {
    os_mutex_guard guard(ctx->lock);
    const libpwd_user_t* u = user_get(ctx, user ? user : "");
    // An unknown user gives 0 as well, so 0 does not mean that the account exists with a password.
    return u && !*u->stored_pwd ? 1 : 0;
}

// fn runs with ctx->lock held, so a slow one holds up other threads at the table, logins included.
int libpwd_walk_users(libpwd_ctx_t* ctx, libpwd_walk_fn fn, void* arg) {
    os_mutex_guard guard(ctx->lock);
    pl_map_iter_t it{};
    for (int r = pl_map_iter_first(ctx->users, &it, 0); r == 0; r = pl_map_iter_next(ctx->users, &it))
        fn(arg, static_cast<const char*>(it.key), static_cast<libpwd_user_t*>(it.value)->user_data);
    return 0;
}

// NULL means no buffer, a store without recoverable copies or an unknown user; an account with an
// empty password gives out as the empty string. The buffer needs a byte more than the password for
// its NUL.
char* libpwd_get_user_pwd(libpwd_ctx_t* ctx, const char* user, char* out, size_t size) {
    if (!out || !size) return nullptr;
    out[0] = '\0';
    std::string copy;
    if (!ctx->keep_recoverable || !account_texts(ctx, user ? user : "", nullptr, &copy)) return nullptr;
    if (!copy.empty()) libpwd_decrypt_text(copy.c_str(), ctx->copy_key, out, size);
    wipe(copy);
    return out;
}

// ---- logins ------------------------------------------------------------------------

int libpwd_check_user_pwd(libpwd_ctx_t* ctx, const char* ip, const char* user, const char* pwd, char* errtext) {
    if (!ip) ip = "";
    if (!user) user = "";
    // The lock is tested before the password, so a locked client is refused even with the right
    // one.
    if (locked_out(ctx, ip, user, errtext)) return 2;
    if (turned_off(ctx, ip, user, errtext)) return 1;
    std::string stored;
    if (!account_texts(ctx, user, &stored, nullptr)) {
        if (is_probe(user)) {  // the client library's probe: neither logged nor counted
            set_errtext(errtext, "%s", kWrongLogin);
            return 1;
        }
        log_verb("ip=[%s] user=[%s] err: user does not exist\n", ip, user);
        return refuse(ctx, ip, user, errtext);
    }
    if (!pwd) pwd = "";
    secret_buf<LIBPWD_SHA_SIZE> sha;
    // The client may send the password or its "{SHA}" text: the first matches the stored text
    // through this hash, the second as it stands. For an account without a password the stored
    // text is "", and the hash of an empty password is "" too, so only an empty one matches.
    libpwd_pwd_2_sha(pwd, sha.text, sizeof sha.text);
    // Both comparisons run, whichever form the client sent.
    const bool plain_ok = ct_equal(stored.c_str(), pwd);
    const bool sha_ok = ct_equal(stored.c_str(), sha.text);
    wipe(stored);
    if (plain_ok || sha_ok) {
        ipcheck_login_ok(ctx->hipchk, ip, user);  // the door logs the login
        return 0;
    }
    log_verb("ip=[%s] user=[%s] err: wrong pwd\n", ip, user);
    return refuse(ctx, ip, user, errtext);
}

// Gives 0 with a challenge, 1 with a challenge but an unknown user, 2 for a locked client and -1
// without random bytes; the last two write no challenge. *account is NULL unless the user was
// found.
int libpwd_user_get_cert_comm(libpwd_ctx_t* ctx, const char* ip, const char* user, char* challenge, size_t size,
                              libpwd_user_t** account, char* errtext) {
    if (!ip) ip = "";
    if (!user) user = "";
    if (account) *account = nullptr;
    if (locked_out(ctx, ip, user, errtext)) return 2;
    libpwd_user_t* u;
    {
        os_mutex_guard guard(ctx->lock);
        u = user_get(ctx, user);
    }
    if (account) *account = u;
    size_assert(challenge && size >= LIBPWD_CHALLENGE_SIZE);
    uint8_t raw[LIBPWD_CHALLENGE_BYTES];
    // Fewer bytes than asked for count as a failure too: a partly filled challenge would be easier
    // to meet again, and an old answer would then fit it.
    if (memory_random_seed(raw, sizeof raw) != static_cast<int64_t>(sizeof raw)) {
        log_error("ip=[%s] user=[%s] no random bytes for the challenge\n", ip, user);
        set_errtext(errtext, "%s", "No random bytes for the challenge");
        return -1;
    }
    // Hex keeps the challenge a C string; a zero among the raw bytes would end it early in
    // libpwd_build_key, which measures its parts with strlen.
    str_bin_encode_hex(raw, sizeof raw, challenge, size);
    if (!u) {
        log_verb("ip=[%s] wrong user [%s]\n", ip, user);
        set_errtext(errtext, "%s", kWrongLogin);
        return 1;
    }
    return 0;
}

int libpwd_user_get_cert(libpwd_ctx_t* ctx, const char* ip, const char* user, char* challenge, size_t size,
                         char* key, size_t key_size, char* errtext) {
    // The key is built over the stored text, so this form also works in a store without
    // recoverable copies.
    return cert_and_key(ctx, ip, user, challenge, size, key, key_size, errtext, false);
}

int libpwd_user_get_cert2(libpwd_ctx_t* ctx, const char* ip, const char* user, char* challenge, size_t size,
                          char* key, size_t key_size, char* errtext) {
    // The key is built over the password itself, so the store must have been started with
    // keep_recoverable.
    return cert_and_key(ctx, ip, user, challenge, size, key, key_size, errtext, true);
}

int libpwd_check_key(libpwd_ctx_t* ctx, const char* ip, const char* user, const char* key, const char* expected,
                     char* errtext) {
    if (!ip) ip = "";
    if (!user) user = "";
    // Asked again although the challenge call did so: the client may have been locked by other
    // failures between the two calls.
    if (locked_out(ctx, ip, user, errtext)) return 2;
    if (turned_off(ctx, ip, user, errtext)) return 1;
    // Both checks run, so that an unknown user costs what a wrong key does.
    const bool known = libpwd_user_exists(ctx, user) != 0;
    // An empty or NULL expected key matches nothing. Without that test a client sending no key
    // would be compared as "" with "" and let in.
    const bool match = expected && *expected && ct_equal(key ? key : "", expected);
    if (!known || !match) {
        log_verb("ip=[%s] user=[%s] wrong key\n", ip, user);
        return refuse(ctx, ip, user, errtext);
    }
    log_debug("ip=[%s] user=[%s] login_ok\n", ip, user);
    ipcheck_login_ok(ctx->hipchk, ip, user);
    return 0;
}

// To be called before the password check. It blocks the calling thread for the wait of the name,
// holding no lock of the store; 0 lets the login go on, -1 says that the peer left and nothing
// should be checked or counted.
int libpwd_login_pace(libpwd_ctx_t* ctx, const char* ip, const char* user, intptr_t sock) {
    const uint32_t ms = ipcheck_login_delay_ms(ctx->hipchk, ip ? ip : "", user ? user : "");
    if (ms == 0) return 0;
    log_debug("ip=[%s] user=[%s] slowed: %u ms before the check\n", ip ? ip : "", user ? user : "", ms);
    if (!sock) {  // no connection to watch
        os_msleep(static_cast<int32_t>(ms));
        return 0;
    }
    if (os_socket_wait_hangup(static_cast<os_socket_t>(sock), static_cast<int>(ms)) == 0) return 0;
    log_debug("ip=[%s] user=[%s] left while its login was slowed: not checked\n", ip ? ip : "", user ? user : "");
    return -1;
}

namespace {

// The summary of a client's failed logins in the log; the note is the
// last one's line, written as it is when it is the only one.
void failed_logins(void*, const log_sum_line_t* s) {
    if (s->count == 1) {
        // The note already is a whole line made by libpwd_log_login, so it is logged under that
        // function's name.
        log2_at_func(LOG_WARN, "libpwd_log_login", "%s\n", s->note);
        return;
    }
    // Cuts the opening words, which the summary line says itself: "login failed: user=[a]
    // peer=[b]" leaves "user=[a] peer=[b]". A note without ": " is shown whole.
    const char* last = strstr(s->note, ": ");  // after "login failed" or "login refused"
    // An empty key stands for several clients summed together, of which only the number is known.
    const std::string who = s->key[0] ? "peer=[" + std::string(s->key) + "]"
                                      : std::to_string(s->keys) + " other peers";
    log_warn("login failed: %s: %u more failed logins in the last %u ms (the last: %s), not logged one by one\n",
             who.c_str(), s->count, s->span_ms, last ? last + 2 : s->note);
}

// The failed logins of one client (its failed-login key) within a second
// after the first are summed: one client cannot fill the log with them.
log_sum_t* failed_login_sum() {
    // Made by the first call, with other threads waiting until it is done, and kept until the
    // process ends, so it is shared by all stores.
    static log_sum_t* const sum = log_sum_new(failed_logins, nullptr);
    return sum;
}

}  // namespace

void libpwd_log_login(const char* door, const char* peer, const char* user, int result, const char* reason) {
    if (!door) door = "";
    if (!peer) peer = "";
    if (!user) user = "";
    if (is_probe(user)) return;  // the client library's probe is no login
    if (result == 0) {
        log_info("login ok: user=[%s] peer=[%s] door=[%s]\n", user, peer, door);
        return;
    }
    char key[IPCHECK_KEY_SIZE];
    ipcheck_key(peer, key, sizeof key);
    char line[4096];
    // Result 2 reads "refused" and other non-zero results "failed". A line too long for the buffer
    // is cut.
    snprintf(line, sizeof line, "login %s: user=[%s] peer=[%s] door=[%s]: %s", result == 2 ? "refused" : "failed",
             user, peer, door, reason && *reason ? reason : kWrongLogin);
    // A failure summed into its client's count is written at verbose level.
    const int level = log_sum_take(failed_login_sum(), key, line) ? LOG_WARN : LOG_VERB;
    log2_at(level, "%s\n", line);
}

// ---- password forms ----------------------------------------------------------------

int libpwd_build_key(const char* user, const char* pwd, const char* challenge, char* key, size_t key_size) {
    size_assert(key && key_size >= LIBPWD_KEY_SIZE);
    pl_sha1_ctx_t sha;
    pl_sha1_init(&sha);
    // The parts are hashed one after another without separators or NULs, and the client must do
    // the same in this order: user "bob", password "x" and challenge "a1" give the prefix followed
    // by "bobxa1". A NULL part counts as an empty one.
    for (const char* part : {LIBPWD_KEY_PREFIX, user, pwd, challenge})
        if (part) pl_sha1_update(&sha, part, strlen(part));
    uint8_t digest[PL_SHA1_DIGEST_SIZE];
    pl_sha1_final(&sha, digest);  // clears the context
    str_bin_encode_hex(digest, sizeof digest, key, key_size);
    // The digest is the key in binary form, so it is wiped like the password texts.
    explicit_bzero(digest, sizeof digest);
    return 0;
}

char* libpwd_pwd_2_sha(const char* pwd, char* out, size_t size) {
    if (!out || !size) return out;
    out[0] = '\0';
    // No password gives the empty text, not the hash of zero bytes, so that it equals the stored
    // text of an account without one. A buffer too small gives the empty text as well.
    if (!pwd || !*pwd || size < LIBPWD_SHA_SIZE) return out;
    uint8_t digest[PL_SHA1_DIGEST_SIZE];
    pl_sha1(pwd, strlen(pwd), digest);
    memcpy(out, "{SHA}", 5);
    // The 20 digest bytes become 28 base64 characters, so the whole text is 5 + 28 = 33 characters
    // and a NUL. The encoder also ends the string, as the memcpy above copies no terminator.
    str_base64_encode(digest, sizeof digest, out + 5, size - 5);
    explicit_bzero(digest, sizeof digest);
    return out;
}

// The caller frees the result with os_free. It is "" for an empty password and NULL only without
// memory.
char* libpwd_pwd_2_sha_dup(const char* pwd) {
    secret_buf<LIBPWD_SHA_SIZE> sha;
    return os_strdup(libpwd_pwd_2_sha(pwd, sha.text, sizeof sha.text));
}

int libpwd_encrypt_text(const char* text, const char* key, char* out, size_t size) {
    if (!out || !size) return -1;
    out[0] = '\0';
    if (!key || !*key) return -1;
    if (!text) text = "";
    const size_t n = strlen(text);
    if (n == 0) return 0;
    // Tested before any work, so a buffer too small costs no encryption and leaves out empty.
    if (PL_BASE64_ENCODE_LEN(n) > size) return -1;
    std::string cipher(n, '\0');  // encrypted bytes only: nothing to wipe
    rc4_state_t rc4;
    rc4_init(&rc4, key, strlen(key));
    rc4_crypt(&rc4, text, cipher.data(), n);
    explicit_bzero(&rc4, sizeof rc4);
    // A failed encoding may have left part of the text in out, so it is emptied before -1 is
    // returned.
    return str_base64_encode(cipher.data(), n, out, size) < 0 ? (out[0] = '\0', -1) : 0;
}

int libpwd_decrypt_text(const char* b64, const char* key, char* out, size_t size) {
    if (!out || !size) return -1;
    out[0] = '\0';
    if (!b64 || !key || !*key) return -1;
    // Decoded straight into the caller's buffer and decrypted there in place, so no second buffer
    // holding the password has to be wiped.
    const long n = str_base64_decode(b64, out, size);
    // One byte must stay free for the NUL: with size 8, 7 decoded bytes fit and 8 are refused. An
    // empty text is an error here, though libpwd_encrypt_text makes one from an empty password, so
    // callers test for it first.
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    rc4_state_t rc4;
    rc4_init(&rc4, key, strlen(key));
    // RC4 XORs a key stream onto the text, so the call that encrypted also decrypts, and input and
    // output may be the same buffer.
    rc4_crypt(&rc4, out, out, static_cast<size_t>(n));
    explicit_bzero(&rc4, sizeof rc4);
    return 0;
}
