// The user store: the accounts that may log in, and the three login proofs
// (a password login, a challenge, the check of the challenge answer), with
// every outcome reported to the failed-login table (libpwd/ipcheck.h).
//
// Password forms:
// - "{SHA}" form: "{SHA}" and the standard Base64 of the password's SHA-1,
//   33 characters; the empty text for an empty or NULL password.
// - Recoverable copy: the password encrypted with RC4 under the store's
//   random 15-character copy key, then Base64; readable only in this process.
// - Challenge: 128 random bytes as 256 lowercase hex characters.
// - Login key (the challenge answer): lowercase hex SHA-1 (40 characters) of
//   LIBPWD_KEY_PREFIX, the user name, the password and the challenge, in
//   this order without separators.
//
// Login results: 0 accepted, 1 refused ("Wrong user or password"), 2 the
// client is locked out (the reason in errtext; the attempt is written to
// the login log); account changes give 0 or -1. errtext buffers hold
// LIBPWD_ERRTEXT_SIZE bytes. The ip argument of a login is the client's
// login id: its address text, with the account for a peer on this host
// (ipcheck.h).
//
// The initial account left out (no_initial_user: the server's
// permit_root_login=0) is refused by name, whatever the password, with
// "Login of user [<name>] is turned off (permit_root_login=0)": no
// password is checked, so the answer tells a guesser nothing, and nothing
// is counted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/os_lock.h"
#include "libpal/basic/pl_map.h"

struct ipcheck_t;

// The fixed text before the user name in a login key; server and client
// must use the same one. It is part of the protocol, not a secret.
#define LIBPWD_KEY_PREFIX "kxsd-"

enum : size_t {
    LIBPWD_ERRTEXT_SIZE = 4096,
    LIBPWD_CHALLENGE_BYTES = 128,
    LIBPWD_CHALLENGE_SIZE = 257,  // 256 hex characters and a NUL
    LIBPWD_KEY_SIZE = 41,         // 40 hex characters and a NUL
    LIBPWD_SHA_SIZE = 34,         // "{SHA}", 28 Base64 characters and a NUL
    LIBPWD_COPY_KEY_SIZE = 16,    // 15 printable characters and a NUL
    LIBPWD_PWD_MAX = 4096,        // buffer of a password read back from its copy
};

// Characters that names and passwords may not hold.
#define LIBPWD_FORBIDDEN_CHARS ";/\\\"'?:@# "

typedef void (*libpwd_free_data_fn)(void* user_data);
// Called for every account: fn(arg, user name, user-data word).
typedef void (*libpwd_walk_fn)(void* arg, const char* user, void* user_data);

// Settings, read once by libpwd_init.
struct libpwd_conf_t {
    const char* user;            // initial account, or NULL
    const char* passwd;          // its password in plain text
    const char* login_file;      // login log; NULL or empty: none
    int32_t login_file_size;     // its size cap in bytes; 0: none
    uint8_t login_file_keep_old; // 1: a cut of the login log keeps what goes in "<login_file>.old"
    int32_t login_fail_count;    // failures that lock an address; 0: no lockout
    int32_t login_fail_wait_m;   // minutes of a lock; 0: 60
    int32_t max_ip_count;        // addresses tracked at most; 0: 10000
    uint32_t admin_uid;          // besides root, the local account never locked out (ipcheck.h); 0: root alone
    uint8_t no_initial_user;     // 1: the initial account is not made
    uint8_t keep_recoverable;    // 1: keep a recoverable copy of every password
    libpwd_free_data_fn free_user_data;  // releases a user-data word; NULL: os_free
};

// An account, owned by the table.
struct libpwd_user_t {
    char* stored_pwd;  // "{SHA}" form, or the empty text
    char* pwd_copy;    // recoverable copy, or NULL when the store keeps none
    void* user_data;   // the caller's word
};

struct libpwd_ctx_t {
    ipcheck_t* hipchk;       // failed-login table; never NULL
    pl_map_t* users;         // user name -> libpwd_user_t; used only under `lock`
    os_mutex_t* lock;        // the account table's mutex
    libpwd_free_data_fn free_user_data;
    uint8_t keep_recoverable;
    char copy_key[LIBPWD_COPY_KEY_SIZE];  // key text of the recoverable copies
    // The texts of a random password that no one knows, over which the
    // challenge of an unknown user is answered.
    char* decoy_stored;  // its "{SHA}" form
    char* decoy_copy;    // its recoverable copy
    char* off_user;      // the initial account's name when it is left out, else NULL
};

// A new store: the failed-login table, the account table, the copy key and,
// unless no_initial_user, the initial account (a failure to add it is logged
// as "err: %s" and the store still returned). NULL when memory or the
// kernel's random source fails.
libpwd_ctx_t* libpwd_init(const libpwd_conf_t* conf);
// Frees every account, the failed-login table and the store. 0.
int libpwd_exit(libpwd_ctx_t* ctx);

int libpwd_add_user(libpwd_ctx_t* ctx, const char* user, const char* pwd, void* user_data, char* errtext);
int libpwd_mod_user(libpwd_ctx_t* ctx, const char* user, const char* pwd, char* errtext);
// add 1: a new account ("User [%s] already exists", "user is invalid,
// Cannot use [%s]"); add 0: a new password for an existing one ("User [%s]
// not exists", user_data unused). Either: "passwd is invalid, Cannot use
// [%s]". 0 or -1.
int libpwd_add_mod_user(libpwd_ctx_t* ctx, int add, const char* user, const char* pwd, void* user_data,
                        char* errtext);
// 0, or -1 when unknown.
int libpwd_del_user(libpwd_ctx_t* ctx, const char* user);
int libpwd_user_exists(libpwd_ctx_t* ctx, const char* user);
int libpwd_set_user_data(libpwd_ctx_t* ctx, const char* user, void* user_data);
// The word, NULL when unknown.
void* libpwd_get_user_data(libpwd_ctx_t* ctx, const char* user);
// 1 when the account exists and has no password (the empty one), else 0.
int libpwd_user_has_no_pwd(libpwd_ctx_t* ctx, const char* user);
// Calls fn for every account under the table's lock (fn must not call the
// store). 0.
int libpwd_walk_users(libpwd_ctx_t* ctx, libpwd_walk_fn fn, void* arg);
// The password read back from the account's copy into out; the empty text
// for an account without one. NULL (out emptied) when the store keeps no
// copies or the user is unknown.
char* libpwd_get_user_pwd(libpwd_ctx_t* ctx, const char* user, char* out, size_t size);

// The password login from the client address ip: the plain password or its
// "{SHA}" form is accepted. 0, 1 or 2.
int libpwd_check_user_pwd(libpwd_ctx_t* ctx, const char* ip, const char* user, const char* pwd, char* errtext);
// A new challenge (size at least LIBPWD_CHALLENGE_SIZE, else the process
// stops), made for an unknown user too. *account, when given, receives the
// account (NULL when unknown); it may be read only while the account cannot
// be changed. 0; 1 for an unknown user (logged, not counted: the answer
// that follows is); 2 for a locked address; -1 when the random source fails.
int libpwd_user_get_cert_comm(libpwd_ctx_t* ctx, const char* ip, const char* user, char* challenge, size_t size,
                              libpwd_user_t** account, char* errtext);
// A challenge and the expected key over the stored "{SHA}" text; an unknown
// user as in libpwd_user_get_cert2.
int libpwd_user_get_cert(libpwd_ctx_t* ctx, const char* ip, const char* user, char* challenge, size_t size,
                         char* key, size_t key_size, char* errtext);
// A challenge and the expected key over the password read back from the
// copy (the empty text without one). An unknown user is answered as a known
// one, so that the answer does not tell which names exist: 0, a challenge
// and a key over the store's decoy password; libpwd_check_key then refuses
// it as a wrong key. 0; 2 for a locked address; -1 when the random source
// fails.
int libpwd_user_get_cert2(libpwd_ctx_t* ctx, const char* ip, const char* user, char* challenge, size_t size,
                          char* key, size_t key_size, char* errtext);
// Compares the client's key with the expected one (an empty expected key
// matches nothing, nor does any key of a user that does not exist). 0, 1,
// or 2 for a locked address.
int libpwd_check_key(libpwd_ctx_t* ctx, const char* ip, const char* user, const char* key, const char* expected,
                     char* errtext);

// Before a login of user from the login id ip is checked, on a connection
// whose socket is sock: waits as long as the failed-login table slows the
// logins of that name (ipcheck_login_delay_ms), ending early when the
// connection ends (sock 0: no connection to watch). 0 to go on with the
// check; -1 when the connection ended meanwhile (the login is dropped:
// neither checked nor counted).
int libpwd_login_pace(libpwd_ctx_t* ctx, const char* ip, const char* user, intptr_t sock);

// The one line of a login at a door ("kxp", "kxps", "web console", "debug
// shell") from peer (its login id): at info when it succeeded (result 0),
// else at warn with the reason (NULL or empty: "Wrong user or password"),
// "login refused" for a locked-out client (result 2), "login failed"
// otherwise. The probe of the client library (user ":") is no login and
// has no line, whatever its answer. The store's own lines about a login
// are at debug level, and those of a refusal (which this line names) at
// verbose level. The failures of one client within a second after the
// first are summed into one line (logsum.h): "login failed: peer=[<key>]:
// N more failed logins in the last M ms (the last: user=[...] door=[...]),
// not logged one by one".
void libpwd_log_login(const char* door, const char* peer, const char* user, int result, const char* reason);

// The login key (key_size at least LIBPWD_KEY_SIZE, else the process
// stops). NULL texts count as empty. 0.
int libpwd_build_key(const char* user, const char* pwd, const char* challenge, char* key, size_t key_size);
// The "{SHA}" form in out (emptied when it does not fit); returns out.
char* libpwd_pwd_2_sha(const char* pwd, char* out, size_t size);
// A new copy of the "{SHA}" form (os_free); NULL without memory.
char* libpwd_pwd_2_sha_dup(const char* pwd);
// Base64 of RC4(key, text) into out; a NULL text counts as empty. 0, or -1
// (out emptied) for an empty key or an output too small.
int libpwd_encrypt_text(const char* text, const char* key, char* out, size_t size);
// The text back from its Base64 (either alphabet), NUL-terminated. 0, or -1
// (out emptied) when it does not decode, decodes to nothing or fills the
// whole output, or for an empty key.
int libpwd_decrypt_text(const char* b64, const char* key, char* out, size_t size);
