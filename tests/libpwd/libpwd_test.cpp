/*
 * Drives the account store and its helper functions through their C interface, and checks return
 * codes, error texts, log lines and the state left behind. Password forms and encryption are
 * compared with htpasswd and with Python run as outside tools, so the expected values do not come
 * from the library itself. Most account and login tests build a fresh Store, whose context holds
 * the accounts and the failure counts per address, so the order of calls within a test matters. A
 * plain login is one call; a challenge login first fetches a challenge with its expected key, then
 * hands the client's answer and that key back for comparison. Throughout, 0 is success, 1 a
 * refused login and 2 a locked address.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/os/posix/os_socket.h"
#include "libpwd/ipcheck.h"
#include "libpwd/libpwd.h"
#include "support/alloc_hooks.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"

namespace {

// A store with recoverable copies, the lockout at `fail_count` failures;
// with left_out, the initial account is not made.
struct Store {
    // Owned by the fixture: made in the constructor and released in the destructor. Tests that
    // must look at something after libpwd_exit, such as a release count or a finished log file,
    // build their own context instead.
    libpwd_ctx_t* ctx;
    // Shared by the helpers below, so it holds the text of the latest call that wrote to it. A
    // test that expects an empty text clears or dirties the first byte beforehand, otherwise an
    // older text could decide the result.
    char err[LIBPWD_ERRTEXT_SIZE] = {};
    explicit Store(int fail_count = 5, const char* user = "admin", const char* pwd = "s3cret", uint8_t keep = 1,
                   uint8_t left_out = 0) {
        libpwd_conf_t conf{};
        conf.user = user;
        conf.passwd = pwd;
        conf.login_fail_count = fail_count;
        conf.keep_recoverable = keep;
        conf.no_initial_user = left_out;
        ctx = libpwd_init(&conf);
        // A gtest ASSERT returns from the enclosing function, which a constructor does not permit,
        // so this is an EXPECT and a test that depends on the context asserts it again.
        EXPECT_NE(ctx, nullptr);
    }
    ~Store() { libpwd_exit(ctx); }
    int login(const char* user, const char* pwd, const char* ip = "10.0.0.1") {
        return libpwd_check_user_pwd(ctx, ip, user, pwd, err);
    }
    // A challenge login; key_of turns (user, challenge) into the answer.
    int challenge(const char* user, std::string* challenge_out, std::string* key_out, const char* ip = "10.0.0.1") {
        // Both buffers start zeroed, so a refused call that writes nothing still hands empty
        // strings to the caller rather than stray bytes.
        char challenge[LIBPWD_CHALLENGE_SIZE] = {};
        char key[LIBPWD_KEY_SIZE] = {};
        const int r = libpwd_user_get_cert2(ctx, ip, user, challenge, sizeof challenge, key, sizeof key, err);
        if (challenge_out) *challenge_out = challenge;
        if (key_out) *key_out = key;
        return r;
    }
    // A whole challenge login with the password the client knows.
    int challenge_login(const char* user, const char* pwd, const char* ip = "10.0.0.1") {
        std::string text, expected;
        const int r = challenge(user, &text, &expected, ip);
        // A refusal at the first step is returned as it stands, so a locked address shows up as 2
        // here without an answer being computed or a failure being added.
        if (r != 0) return r;
        char key[LIBPWD_KEY_SIZE];
        libpwd_build_key(user, pwd, text.c_str(), key, sizeof key);
        // The client's answer goes first and the expected key second. The server side keeps no
        // record of the challenge here; the caller carries the expected key between the two calls.
        return libpwd_check_key(ctx, ip, user, key, expected.c_str(), err);
    }
};

std::string sha_form(const char* pwd) {
    char out[LIBPWD_SHA_SIZE];
    // The returned pointer is turned into a std::string before the local buffer goes out of scope.
    // An empty or null password, or a buffer too small, gives an empty string.
    return libpwd_pwd_2_sha(pwd, out, sizeof out);
}

std::string build_key(const char* user, const char* pwd, const std::string& challenge) {
    char key[LIBPWD_KEY_SIZE];
    EXPECT_EQ(libpwd_build_key(user, pwd, challenge.c_str(), key, sizeof key), 0);
    return key;
}

// An empty string passes, so callers check the length separately. The cast matters because isdigit
// is undefined for negative char values.
bool lower_hex(const std::string& s) {
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
    return true;
}

// ---- password forms against real peers -------------------------------------------------

TEST(LibpwdForms, ShaFormMatchesHtpasswd) {
    // The last password is UTF-8 outside ASCII, which shows that the hash runs over the raw bytes
    // with no conversion.
    for (const char* pwd : {"s3cret", "a", "pass with spaces", "\xc3\xa9t\xc3\xa9"}) {
        SCOPED_TRACE(pwd);
        std::string out;
        // The single quotes carry a password with spaces through the shell as one argument, so a
        // new case must not itself contain a single quote.
        ASSERT_TRUE(text_oracle::run_tool("htpasswd -nbs user '" + std::string(pwd) + "'", "", &out));
        // The tool may print more after its first line, so the comparison stops at the first
        // newline.
        EXPECT_EQ(out.substr(0, out.find('\n')), "user:" + sha_form(pwd));
        // Five characters of "{SHA}" and 28 of base64 for the 20-byte SHA-1 digest make 33.
        EXPECT_EQ(sha_form(pwd).size(), 33u);
    }
    EXPECT_EQ(sha_form(""), "");
    EXPECT_EQ(sha_form(nullptr), "");
    // One byte short: 33 characters need 34 with the terminator. The result must be empty, since a
    // truncated hash could be stored and would match no password.
    char small[33];
    EXPECT_STREQ(libpwd_pwd_2_sha("x", small, sizeof small), "");
    char* dup = libpwd_pwd_2_sha_dup("s3cret");
    EXPECT_EQ(std::string(dup), sha_form("s3cret"));
    os_free(dup);
}

TEST(LibpwdForms, LoginKeyMatchesHashlib) {
    const std::string challenge(256, 'c');
    std::string out;
    // The prefix macro is a string literal, so the compiler joins it into the Python source. The
    // hash is taken over prefix, user, password and challenge in that order, with no separators
    // between them.
    ASSERT_TRUE(text_oracle::run_python(
        "import hashlib\n"
        "print(hashlib.sha1(('" LIBPWD_KEY_PREFIX "' + 'alice' + 'pw' + '" + challenge + "').encode()).hexdigest())\n",
        "", &out));
    // Python's print ends the digest with a newline, which is added to the library's side for the
    // comparison.
    EXPECT_EQ(build_key("alice", "pw", challenge) + "\n", out);
    EXPECT_EQ(std::string(LIBPWD_KEY_PREFIX).size(), 5u);
    // Null user and password count as empty ones.
    EXPECT_EQ(build_key(nullptr, nullptr, ""), build_key("", "", ""));
}

TEST(LibpwdForms, TextEncryptionMatchesPythonRc4) {
    // An independent RC4: the key schedule first, then one keystream byte per input byte, with the
    // result in base64. Each input line is a key and a text split at a tab, so neither may contain
    // a tab or a newline.
    static const char kRc4[] = R"(
import base64, sys
def rc4(key, data):
    s = list(range(256)); j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256; s[i], s[j] = s[j], s[i]
    i = j = 0; out = bytearray()
    for b in data:
        i = (i + 1) % 256; j = (j + s[i]) % 256; s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) % 256])
    return bytes(out)
for line in sys.stdin.read().splitlines():
    key, text = line.split('\t')
    print(base64.b64encode(rc4(key.encode(), text.encode())).decode())
)";
    struct Case {
        const char* key;
        const char* text;
    };
    // The lengths cover both endings of base64: 1 byte needs two padding characters, while 12 and
    // 51 bytes divide by three and need none. The 40-character key has the length of a login key.
    static const Case cases[] = {{"k", "x"}, {"0123456789abcdef0123456789abcdef01234567", "new password"},
                                 {"~!$%^&*()_+", "a longer text that spans more than one base64 group"}};
    std::string input;
    for (const Case& c : cases) input += std::string(c.key) + "\t" + c.text + "\n";
    std::string out;
    ASSERT_TRUE(text_oracle::run_python(kRc4, input, &out));
    const auto want = text_oracle::split_lines(out);
    // Fatal on a mismatch, because the loop below uses one index for both the lines and the cases.
    ASSERT_EQ(want.size(), std::size(cases));
    for (size_t i = 0; i < want.size(); ++i) {
        char enc[256];
        ASSERT_EQ(libpwd_encrypt_text(cases[i].text, cases[i].key, enc, sizeof enc), 0);
        EXPECT_EQ(enc, want[i]);
        char dec[256];
        ASSERT_EQ(libpwd_decrypt_text(enc, cases[i].key, dec, sizeof dec), 0);
        EXPECT_STREQ(dec, cases[i].text);
    }
}

TEST(LibpwdForms, TextEncryptionRefusals) {
    // The buffers start with "junk" so that an empty result proves the failing call cleared its
    // output.
    char out[64] = "junk";
    EXPECT_EQ(libpwd_encrypt_text("text", "", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(libpwd_encrypt_text("text", nullptr, out, sizeof out), -1);
    // 16 bytes of text become 24 base64 characters, far more than the 8 bytes here.
    char small[8] = "junk";
    EXPECT_EQ(libpwd_encrypt_text("longer than fits", "k", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    // A null text is encrypted as an empty one and succeeds, unlike an empty or null key, which is
    // refused.
    EXPECT_EQ(libpwd_encrypt_text(nullptr, "k", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    struct Case {
        const char* b64;
        size_t size;
    };
    // "QUJD" decodes to three bytes, so a size of 3 leaves no room for the terminator and is
    // refused, while the size of 4 used further down is the smallest that works.
    static const Case bad[] = {{"not base64!", 64}, {"", 64}, {"QUJD", 3}};  // bad, empty, fills the output
    for (const Case& c : bad) {
        char dec[64];
        strcpy(dec, "junk");
        EXPECT_EQ(libpwd_decrypt_text(c.b64, "k", dec, c.size), -1) << c.b64;
        EXPECT_STREQ(dec, "");
    }
    char dec[8];
    EXPECT_EQ(libpwd_decrypt_text("QUJD", "k", dec, 4), 0);  // URL and standard alphabets both decode
    EXPECT_EQ(libpwd_decrypt_text("-_8", "k", dec, sizeof dec), 0);
}

// ---- accounts --------------------------------------------------------------------------

TEST(LibpwdAccounts, ChangesAndTheirRefusals) {
    LogCapture quiet;
    Store s;
    struct Case {
        int add;
        const char* user;
        const char* pwd;
        int ret;
        const char* text;
    };
    // The rows run in order on one store. "bob" is added successfully after his first password was
    // refused, which also shows that the refused add left no account behind. A first field of 1
    // adds an account, 0 changes an existing one.
    static const Case cases[] = {
        {1, "admin", "x", -1, "User [admin] already exists"},
        {1, "ad:min", "x", -1, "user is invalid, Cannot use [;/\\\"'?:@# ]"},
        {0, "nobody", "x", -1, "User [nobody] not exists"},
        {1, "bob", "has blank", -1, "passwd is invalid, Cannot use [;/\\\"'?:@# ]"},
        {1, "bob", "bobpw", 0, ""},
        {1, "nopw", nullptr, 0, ""},
        {0, "admin", "changed", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        s.err[0] = '\0';
        EXPECT_EQ(libpwd_add_mod_user(s.ctx, c.add, c.user, c.pwd, nullptr, s.err), c.ret);
        EXPECT_STREQ(s.err, c.text);
    }
    // The change replaced the old password rather than adding a second one: the new one logs in
    // and the old one is refused.
    EXPECT_EQ(s.login("admin", "changed"), 0);
    EXPECT_EQ(s.login("admin", "s3cret"), 1);
    EXPECT_EQ(libpwd_user_exists(s.ctx, "bob"), 1);
    EXPECT_EQ(libpwd_del_user(s.ctx, "bob"), 0);
    EXPECT_EQ(libpwd_del_user(s.ctx, "bob"), -1);
    EXPECT_EQ(libpwd_user_exists(s.ctx, "bob"), 0);
}

// An account added while memory runs out is in the store or not, never
// half in: each allocation of an add refused in turn, with as many
// accounts before it as make one of the adds grow the table, the account
// either logs in or is unknown, and the store is sound.
TEST(LibpwdAccounts, AnAddWithoutMemoryLeavesTheAccountWholeOrOut) {
    LogCapture quiet;
    bool kept_refused = false;  // an add whose refused allocation came after the account went in
    for (int before = 1; before <= 16; ++before) {
        // Has no upper bound of its own: nth grows until the add finishes without reaching the
        // refused allocation, and the break below ends the loop.
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(testing::Message() << before << " accounts before, allocation " << nth);
            // A new store for each round, because the add under test may have changed the previous
            // one.
            Store s;
            for (int i = 0; i < before; ++i) {
                const std::string user = "u" + std::to_string(i);
                ASSERT_EQ(libpwd_add_user(s.ctx, user.c_str(), "pw", nullptr, s.err), 0);
            }
            int r = 0;
            bool reached_all = false;
            {
                // Refusals are confined to this block, so the setup above and the checks below run
                // with memory available. Whether an allocation was refused has to be read before
                // the object goes out of scope.
                alloc_hooks::FailAlloc f(nth);
                r = libpwd_add_user(s.ctx, "new", "newpw", nullptr, s.err);
                reached_all = !f.refused();
            }
            EXPECT_EQ(libpwd_user_exists(s.ctx, "new"), r == 0 ? 1 : 0);
            // The return value of the add, the lookup and the login must agree. The login of "u0"
            // then shows that an older account is still reachable after a growth that failed.
            EXPECT_EQ(s.login("new", "newpw"), r == 0 ? 0 : 1);
            EXPECT_EQ(s.login("u0", "pw"), 0);
            // An add that succeeds although an allocation was refused has survived a failed table
            // growth. At least one such round is required at the end, otherwise the sweep could
            // pass without having touched that path.
            kept_refused = kept_refused || (r == 0 && !reached_all);
            if (reached_all) break;
        }
    }
    EXPECT_TRUE(kept_refused) << "no add grew the table";
}

// A global, since the release callback receives just the data pointer and has no argument for a
// counter.
std::atomic<int> g_released{0};
void count_release(void* p) {
    if (p) g_released++;
}

TEST(LibpwdAccounts, UserDataWordsAreWalkedAndReleased) {
    // Reset here because the global keeps its value when the test is repeated in one process.
    g_released = 0;
    libpwd_conf_t conf{};
    conf.no_initial_user = 1;
    conf.free_user_data = count_release;
    libpwd_ctx_t* ctx = libpwd_init(&conf);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(libpwd_user_exists(ctx, ""), 0);
    int a = 1, b = 2, c = 3;
    char err[LIBPWD_ERRTEXT_SIZE];
    ASSERT_EQ(libpwd_add_user(ctx, "a", "pa", &a, err), 0);
    ASSERT_EQ(libpwd_add_user(ctx, "b", "pb", &b, err), 0);
    EXPECT_EQ(libpwd_get_user_data(ctx, "a"), &a);
    EXPECT_EQ(libpwd_set_user_data(ctx, "a", &c), 0);
    EXPECT_EQ(libpwd_set_user_data(ctx, "zz", &c), -1);
    EXPECT_EQ(libpwd_get_user_data(ctx, "zz"), nullptr);
    int sum = 0;
    // After the replacement "a" carries 3 and "b" carries 2, so the sum is 5 whatever order the
    // walk takes.
    libpwd_walk_users(ctx, [](void* arg, const char*, void* data) { *static_cast<int*>(arg) += *static_cast<int*>(data); },
                      &sum);
    EXPECT_EQ(sum, 5);
    EXPECT_EQ(libpwd_del_user(ctx, "b"), 0);
    // One release, for "b". Replacing the word of "a" released nothing, so the old word stays the
    // caller's to free; the second release comes from libpwd_exit for the account still present.
    EXPECT_EQ(g_released, 1);
    libpwd_exit(ctx);
    EXPECT_EQ(g_released, 2);
}

TEST(LibpwdAccounts, InitialAccountRefusalIsLoggedAndTheStoreKept) {
    // Must exist before the store, because the line looked for is written while libpwd_init runs.
    LogCapture cap;
    Store s(5, "bad name", "pw");
    ASSERT_NE(s.ctx, nullptr);
    EXPECT_TRUE(cap.contains("err: user is invalid, Cannot use [")) << cap.text();
    EXPECT_EQ(libpwd_user_exists(s.ctx, "bad name"), 0);
    // The refused account did not cut the setup short: the context still has its 15-character
    // copy_key.
    EXPECT_EQ(strlen(s.ctx->copy_key), 15u);
}

TEST(LibpwdAccounts, PasswordReadBackFromItsCopy) {
    LogCapture quiet;
    Store keep;
    char out[64] = "junk";
    EXPECT_STREQ(libpwd_get_user_pwd(keep.ctx, "admin", out, sizeof out), "s3cret");
    EXPECT_EQ(libpwd_get_user_pwd(keep.ctx, "nobody", out, sizeof out), nullptr);
    EXPECT_STREQ(out, "");
    ASSERT_EQ(libpwd_add_user(keep.ctx, "empty", "", nullptr, keep.err), 0);
    // An account with an empty password gives an empty string and not null, so a caller can tell
    // it from an unknown user or a missing copy, which both give null.
    EXPECT_STREQ(libpwd_get_user_pwd(keep.ctx, "empty", out, sizeof out), "");
    EXPECT_EQ(keep.ctx->users != nullptr, true);

    Store none(5, "admin", "s3cret", 0);
    strcpy(out, "junk");
    EXPECT_EQ(libpwd_get_user_pwd(none.ctx, "admin", out, sizeof out), nullptr);
    EXPECT_STREQ(out, "");
    // Without copies the expected key is built over the empty password.
    std::string challenge, key;
    ASSERT_EQ(none.challenge("admin", &challenge, &key), 0);
    EXPECT_EQ(key, build_key("admin", "", challenge));
}

// ---- logins ------------------------------------------------------------------------------

TEST(LibpwdLogin, PasswordFormsAccepted) {
    LogCapture quiet;
    // A count of 0 turns the lockout off. With the default of 5, the five wrong passwords for
    // "admin" would lock the address and the later rows would answer 2.
    Store s(0);
    ASSERT_EQ(libpwd_add_user(s.ctx, "nopw", "", nullptr, s.err), 0);
    struct Case {
        const char* user;
        const char* pwd;
        int ret;
    };
    // Named variables, since the table keeps bare pointers into these strings.
    const std::string sha = sha_form("s3cret");
    // One character short of the full 33, to show that a prefix of the stored form is not enough.
    const std::string sha_cut = sha.substr(0, 32);
    const Case cases[] = {
        {"admin", "s3cret", 0},       {"admin", sha.c_str(), 0},     {"admin", "S3cret", 1},
        {"admin", "s3cret ", 1},      {"admin", "", 1},              {"admin", nullptr, 1},
        {"admin", sha_cut.c_str(), 1}, {"nopw", "", 0},    {"nopw", nullptr, 0},
        {"nopw", "x", 1},             {"nobody", "s3cret", 1},       {nullptr, "s3cret", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" + (c.pwd ? c.pwd : "(null)"));
        s.err[0] = '\0';
        EXPECT_EQ(s.login(c.user, c.pwd), c.ret);
        EXPECT_STREQ(s.err, c.ret ? "Wrong user or password" : "");
    }
}

TEST(LibpwdLogin, ProbeUserIsNeitherLoggedNorCounted) {
    LogCapture cap;
    Store s(1);
    EXPECT_EQ(s.login(":", "x"), 1);
    EXPECT_STREQ(s.err, "Wrong user or password");
    EXPECT_FALSE(cap.contains("user=[:]")) << cap.text();
    EXPECT_EQ(s.login("admin", "s3cret"), 0);  // one counted failure would have locked
    // No account can take the probe's name, since ':' is among the refused characters.
    EXPECT_EQ(libpwd_add_user(s.ctx, ":", "x", nullptr, s.err), -1);
}

TEST(LibpwdLogin, ChallengeAndKey) {
    LogCapture quiet;
    Store s;
    std::string challenge, key;
    ASSERT_EQ(s.challenge("admin", &challenge, &key), 0);
    EXPECT_EQ(challenge.size(), 256u);
    EXPECT_TRUE(lower_hex(challenge)) << challenge;
    EXPECT_EQ(key.size(), 40u);
    EXPECT_TRUE(lower_hex(key));
    EXPECT_EQ(key, build_key("admin", "s3cret", challenge));
    std::string again;
    ASSERT_EQ(s.challenge("admin", &again, nullptr), 0);
    EXPECT_NE(again, challenge);
    // Fetching a second challenge does not invalidate the first key, as the comparison uses what
    // the caller passes in.
    EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.1", "admin", key.c_str(), key.c_str(), s.err), 0);
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Keys are compared with regard to case, so the upper-case spelling of the right key is a
    // wrong one.
    EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.1", "admin", upper.c_str(), key.c_str(), s.err), 1);
    EXPECT_STREQ(s.err, "Wrong user or password");
    // The two strings are equal, yet empty keys must be refused; otherwise a client that skipped
    // the challenge would get in.
    EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.1", "admin", "", "", s.err), 1);  // no challenge was made
    EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.1", "admin", nullptr, nullptr, s.err), 1);

    // The first form is built over the stored "{SHA}" text.
    char ch[LIBPWD_CHALLENGE_SIZE], k[LIBPWD_KEY_SIZE];
    ASSERT_EQ(libpwd_user_get_cert(s.ctx, "10.0.0.1", "admin", ch, sizeof ch, k, sizeof k, s.err), 0);
    EXPECT_EQ(std::string(k), build_key("admin", sha_form("s3cret").c_str(), ch));
    libpwd_user_t* account = nullptr;
    // This lower-level call reports an unknown user with 1 and a null account, while
    // libpwd_user_get_cert2 hides it and returns 0 with a challenge.
    EXPECT_EQ(libpwd_user_get_cert_comm(s.ctx, "10.0.0.1", "nobody", ch, sizeof ch, &account, s.err), 1);
    EXPECT_EQ(account, nullptr);
    EXPECT_STREQ(s.err, "Wrong user or password");
}

// Both login kinds and the key check lock the address after the count.
TEST(LibpwdLogin, EveryKindOfRefusalCountsTowardsTheLock) {
    LogCapture quiet;
    // Each attempt must cause exactly one counted failure and return 1. Fetching a challenge is
    // not counted, so the two attempts that do so still add one.
    struct Case {
        const char* what;
        int (*attempt)(Store&, const char* ip);
    };
    static const Case cases[] = {
        {"wrong password", [](Store& s, const char* ip) { return s.login("admin", "wrong", ip); }},
        {"unknown user", [](Store& s, const char* ip) { return s.login("nobody", "s3cret", ip); }},
        {"answer for an unknown user",
         [](Store& s, const char* ip) {
             std::string key;
             EXPECT_EQ(s.challenge("nobody", nullptr, &key, ip), 0);
             return libpwd_check_key(s.ctx, ip, "nobody", key.c_str(), key.c_str(), s.err);
         }},
        {"wrong key",
         [](Store& s, const char* ip) {
             std::string key;
             s.challenge("admin", nullptr, &key, ip);
             return libpwd_check_key(s.ctx, ip, "admin", "0000", key.c_str(), s.err);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store s(3);
        const char* ip = "203.0.113.9";
        // The failure that reaches the limit of 3 is itself still answered with 1; the lock shows
        // from the next call on.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c.attempt(s, ip), 1);
        // Locked: every kind answers 2, even with the right password or key.
        EXPECT_EQ(s.login("admin", "s3cret", ip), 2);
        EXPECT_STREQ(s.err, "Login failed 3 times, Please try again in 60.00 minutes");
        std::string key;
        EXPECT_EQ(s.challenge("admin", nullptr, &key, ip), 2);
        // The two keys match, so the answer 2 shows that the lock is tested before the comparison.
        EXPECT_EQ(libpwd_check_key(s.ctx, ip, "admin", "k", "k", s.err), 2);
        EXPECT_EQ(s.login("admin", "s3cret", "203.0.113.10"), 0);  // other addresses log in
    }
}

// A login refused for the lockout reaches the login log, with the reason,
// and is not counted again.
TEST(LibpwdLogin, LockedOutAttemptsAreLogged) {
    LogCapture quiet;
    text_oracle::TempDir dir;
    const std::string log = (dir.path() / "login.log").string();
    libpwd_conf_t conf{};
    conf.user = "admin";
    conf.passwd = "s3cret";
    conf.login_fail_count = 2;
    conf.keep_recoverable = 1;
    conf.login_file = log.c_str();
    libpwd_ctx_t* ctx = libpwd_init(&conf);
    ASSERT_NE(ctx, nullptr);
    // A second between the attempts: each has a line of its own (those
    // within a second of each other are summed, see ipcheck_test).
    ctx->hipchk->now_ms = [] {
        // Each reading moves the clock by 1.5 seconds, more than the second within which lines are
        // summed. The state is static because the lambda captures nothing.
        static std::atomic<uint64_t> now{1000000};
        return now += 1500;
    };
    char err[LIBPWD_ERRTEXT_SIZE];
    const char* ip = "127.0.0.1 uid=65534";
    EXPECT_EQ(libpwd_check_user_pwd(ctx, ip, "admin", "x", err), 1);
    EXPECT_EQ(libpwd_check_user_pwd(ctx, ip, "admin", "y", err), 1);
    EXPECT_EQ(libpwd_check_user_pwd(ctx, ip, "admin", "s3cret", err), 2);
    char challenge[LIBPWD_CHALLENGE_SIZE];
    char key[LIBPWD_KEY_SIZE];
    EXPECT_EQ(libpwd_user_get_cert2(ctx, ip, "admin", challenge, sizeof challenge, key, sizeof key, err), 2);
    // The client library's probe is refused as locked too, and is no login:
    // no line names the user ":".
    EXPECT_EQ(libpwd_check_user_pwd(ctx, ip, ":", "", err), 2);
    EXPECT_EQ(libpwd_check_user_pwd(ctx, "127.0.0.1 uid=0", "admin", "s3cret", err), 0);
    libpwd_exit(ctx);
    const auto lines = text_oracle::split_lines(text_oracle::read_file(log));
    // Six calls but five lines: two wrong passwords, the locked plain login, the locked challenge
    // and the final success. The probe leaves none.
    ASSERT_EQ(lines.size(), 5u);
    for (int i : {2, 3}) {
        EXPECT_NE(lines[i].find("\twarn\tadmin\tlogin\tlogin failed form 127.0.0.1 uid=65534: locked out, Login "
                                "failed 2 times, Please try again in "),
                  std::string::npos)
            << lines[i];
        EXPECT_TRUE(lines[i].ends_with(" minutes")) << lines[i];
    }
    EXPECT_TRUE(lines[4].ends_with("\tinfo\tadmin\tlogin\tlogin from 127.0.0.1 uid=0")) << lines[4];
}

// The initial account left out (permit_root_login=0) is refused by name,
// with the reason, whatever the password and by either login, and no
// refusal counts towards the lock; other names are refused as ever.
TEST(LibpwdLogin, TurnedOffInitialAccount) {
    LogCapture quiet;
    Store s(2, "root", "s3cret", 1, 1);
    EXPECT_EQ(libpwd_user_exists(s.ctx, "root"), 0);
    const char* off = "Login of user [root] is turned off (permit_root_login=0)";
    // Five refusals against a limit of 2: had they been counted, the later ones would answer 2
    // with the lockout text.
    for (const char* pwd : {"s3cret", "wrong", "", "x", "y"}) {
        EXPECT_EQ(s.login("root", pwd), 1);
        EXPECT_STREQ(s.err, off);
    }
    EXPECT_EQ(s.challenge("root", nullptr, nullptr), 1);
    EXPECT_STREQ(s.err, off);
    EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.1", "root", "0", "", s.err), 1);
    EXPECT_STREQ(s.err, off);
    EXPECT_EQ(ipcheck_check(s.ctx->hipchk, "10.0.0.1", s.err), 0) << "nothing counted";
    // Names are matched with regard to case, so this one is just an unknown user and gets the
    // common text.
    EXPECT_EQ(s.login("rooT", "s3cret"), 1);
    EXPECT_STREQ(s.err, "Wrong user or password");
    // A user of that name added later (a rights file's) logs in as any user.
    ASSERT_EQ(libpwd_add_user(s.ctx, "root", "other", nullptr, s.err), 0);
    // Another address, so the failure as "rooT" has no bearing on this login.
    EXPECT_EQ(s.login("root", "other", "10.0.0.2"), 0);
}

TEST(LibpwdAccounts, AccountsWithoutPassword) {
    // An empty name and password still make an initial account, found under the name "".
    Store s(5, "", "");
    ASSERT_EQ(libpwd_add_user(s.ctx, "alice", "pw", nullptr, s.err), 0);
    ASSERT_EQ(libpwd_add_user(s.ctx, "bob", nullptr, nullptr, s.err), 0);
    EXPECT_EQ(libpwd_user_has_no_pwd(s.ctx, ""), 1);
    EXPECT_EQ(libpwd_user_has_no_pwd(s.ctx, "bob"), 1);
    EXPECT_EQ(libpwd_user_has_no_pwd(s.ctx, "alice"), 0);
    // An unknown user gives 0 as well, so 0 does not prove that the account exists or has a
    // password.
    EXPECT_EQ(libpwd_user_has_no_pwd(s.ctx, "nobody"), 0);
}

// A name past its budget: its login waits before the check, and a client
// that leaves meanwhile ends the wait and drops its login.
TEST(LibpwdLogin, SlowedLoginsWaitWithTheConnection) {
    LogCapture quiet;
    // Every guess comes from its own address, so a limit of 1 locks those addresses but not the
    // later ones. What they use up together is the budget of the name.
    Store s(1);
    for (int i = 0; i < IPCHECK_NAME_CLIENTS; ++i)
        EXPECT_EQ(s.login("admin", "guess", ("10.7.0." + std::to_string(i)).c_str()), 1);
    ASSERT_EQ(ipcheck_login_delay_ms(s.ctx->hipchk, "10.8.0.1", "admin"), static_cast<uint32_t>(IPCHECK_NAME_DELAY_MS));
    EXPECT_EQ(libpwd_login_pace(s.ctx, "10.8.0.1", "alice", 0), 0);  // another name: no wait
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(0x101, pair), 1);
    const auto t0 = std::chrono::steady_clock::now();
    // The other end is still open, so the wait runs its full length and the login may go on.
    EXPECT_EQ(libpwd_login_pace(s.ctx, "10.8.0.1", "admin", static_cast<intptr_t>(pair[0])), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(IPCHECK_NAME_DELAY_MS));
    EXPECT_EQ(s.login("admin", "s3cret", "10.8.0.1"), 0) << "slowed, not refused";
    // Closing the far end is what the wait notices on pair[0]; the next call returns -1 and the
    // caller is to drop the login.
    os_socket_exit(pair[1]);
    EXPECT_EQ(libpwd_login_pace(s.ctx, "10.8.0.1", "admin", static_cast<intptr_t>(pair[0])), -1);
    os_socket_exit(pair[0]);
    EXPECT_EQ(libpwd_login_pace(s.ctx, "127.0.0.1 uid=0", "admin", 0), 0);
}

TEST(LibpwdLogin, SuccessResetsTheCount) {
    LogCapture quiet;
    Store s(3);
    EXPECT_EQ(s.login("admin", "x"), 1);
    EXPECT_EQ(s.login("admin", "x"), 1);
    std::string challenge, key;
    ASSERT_EQ(s.challenge("admin", &challenge, &key), 0);
    // The reset comes from the accepted key. Without it the failures would go on from 2, the next
    // one would reach the limit of 3 and the one after it would answer 2.
    EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.1", "admin", key.c_str(), key.c_str(), s.err), 0);
    EXPECT_EQ(s.login("admin", "x"), 1);
    EXPECT_EQ(s.login("admin", "x"), 1);
    EXPECT_EQ(s.login("admin", "s3cret"), 0);
}

// The guesses at one account count on while another account of the same
// address logs in between them.
TEST(LibpwdLogin, SuccessOfAnotherAccountKeepsTheCount) {
    LogCapture quiet;
    Store s(5);
    ASSERT_EQ(libpwd_add_user(s.ctx, "mallory", "mine", nullptr, s.err), 0);
    std::vector<int> guesses, logins;
    for (int i = 0; i < 40; ++i) {
        guesses.push_back(s.login("admin", ("guess" + std::to_string(i)).c_str()));
        // Alternates the two login kinds, so a success of either must leave the guesses at "admin"
        // counted.
        logins.push_back(i % 2 ? s.login("mallory", "mine") : s.challenge_login("mallory", "mine"));
    }
    // Five guesses use up the limit and the sixth is locked. The other account's login after the
    // fifth guess is already refused, which is why its first 2 stands at index 4.
    EXPECT_EQ(std::vector<int>(guesses.begin(), guesses.begin() + 6), (std::vector<int>{1, 1, 1, 1, 1, 2}));
    EXPECT_EQ(std::vector<int>(logins.begin(), logins.begin() + 5), (std::vector<int>{0, 0, 0, 0, 2}));
    EXPECT_EQ(s.login("admin", "s3cret"), 2);
    EXPECT_EQ(s.login("mallory", "mine"), 2);
    EXPECT_STREQ(s.err, "Login failed 5 times, Please try again in 60.00 minutes");
}

// A challenge for a name that does not exist looks like any other; its
// answer is refused as a wrong one and counted.
TEST(LibpwdLogin, UnknownUserGetsAChallengeAndNoLogin) {
    LogCapture cap;
    Store s(3);
    std::string known_challenge, known_key, challenge, key;
    ASSERT_EQ(s.challenge("admin", &known_challenge, &known_key), 0);
    // Dirtied so that the empty text below proves the call cleared it.
    s.err[0] = 'x';
    ASSERT_EQ(s.challenge("nobody", &challenge, &key), 0);
    EXPECT_STREQ(s.err, "");
    EXPECT_TRUE(cap.contains("ip=[10.0.0.1] wrong user [nobody]")) << cap.text();
    // Equal lengths and the same alphabet as for a real account, so the shape of the reply does
    // not tell whether the name exists.
    EXPECT_EQ(challenge.size(), known_challenge.size());
    EXPECT_TRUE(lower_hex(challenge)) << challenge;
    EXPECT_EQ(key.size(), known_key.size());
    EXPECT_TRUE(lower_hex(key));
    // No password, not even the empty one, gives the key.
    for (const char* pwd : {"", "s3cret"}) EXPECT_NE(key, build_key("nobody", pwd, challenge));
    // Challenges alone are not counted, for any name.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s.challenge("nobody", nullptr, nullptr), 0);
    // Three challenges against a limit of 3 would have locked the address if they were counted.
    EXPECT_EQ(s.login("admin", "s3cret"), 0);
    // The answer, even the expected key itself, is refused and counted.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(s.challenge("nobody", &challenge, &key), 0);
        EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.1", "nobody", key.c_str(), key.c_str(), s.err), 1);
        EXPECT_STREQ(s.err, "Wrong user or password");
    }
    EXPECT_EQ(s.login("admin", "s3cret"), 2);
}

// An account removed between its challenge and the answer does not log in.
TEST(LibpwdLogin, AnswerForARemovedAccountIsRefused) {
    LogCapture quiet;
    Store s;
    ASSERT_EQ(libpwd_add_user(s.ctx, "temp", "t", nullptr, s.err), 0);
    std::string key;
    ASSERT_EQ(s.challenge("temp", nullptr, &key), 0);
    ASSERT_EQ(libpwd_del_user(s.ctx, "temp"), 0);
    // The key is the right one, made while the account existed, so the refusal shows that the
    // check looks the account up again.
    EXPECT_EQ(libpwd_check_key(s.ctx, "10.0.0.1", "temp", key.c_str(), key.c_str(), s.err), 1);
}

TEST(LibpwdLogin, NoSecretReachesTheLog) {
    LogCapture cap;
    // A high limit keeps the lockout away, so the attempts below reach the code that logs their
    // outcome.
    Store s(100);
    std::string challenge, key;
    ASSERT_EQ(s.challenge("admin", &challenge, &key), 0);
    libpwd_check_key(s.ctx, "10.0.0.1", "admin", key.c_str(), key.c_str(), s.err);
    libpwd_check_key(s.ctx, "10.0.0.1", "admin", "f00dfeedf00dfeedf00dfeedf00dfeedf00dfeed", key.c_str(), s.err);
    s.login("admin", "s3cret");
    s.login("admin", "wr0ngpass");
    s.login("admin", sha_form("s3cret").c_str());
    char copy[64];
    libpwd_get_user_pwd(s.ctx, "admin", copy, sizeof copy);
    const std::string text = cap.text();
    // These two lines must be present first, otherwise the searches below would also succeed on an
    // empty capture.
    EXPECT_TRUE(cap.contains("ip=[10.0.0.1] user=[admin] login_ok")) << text;
    EXPECT_TRUE(cap.contains("ip=[10.0.0.1] user=[admin] wrong key")) << text;
    // The "{SHA}" prefix is cut off so that the digest is found even if it were logged without it.
    // The wrong password and the wrong key are looked for too, as a mistyped secret is close to a
    // real one.
    for (const std::string& secret : {std::string("s3cret"), std::string("wr0ngpass"), sha_form("s3cret").substr(5),
                                      key, std::string("f00dfeed"), std::string(s.ctx->copy_key)})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// Logins read an account while other threads change it (run under the
// thread sanitizer by `make test-tsan`).
TEST(LibpwdLogin, LoginsWhileTheAccountChanges) {
    LogCapture quiet;
    // The lockout must be off: many of these logins fail by design, and an answer of 2 would be
    // taken for an error.
    Store s(0);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        char err[LIBPWD_ERRTEXT_SIZE];
        for (int i = 0; i < 300; ++i) {
            libpwd_mod_user(s.ctx, "admin", i % 2 ? "one" : "two", err);
            libpwd_set_user_data(s.ctx, "admin", nullptr);
            libpwd_add_user(s.ctx, "temp", "t", nullptr, err);
            libpwd_del_user(s.ctx, "temp");
        }
        stop = true;
    });
    std::vector<std::thread> logins;
    std::atomic<int> bad{0};
    for (int t = 0; t < 3; ++t)
        logins.emplace_back([&, t] {
            // Buffers of its own for each thread; the fixture's err would be written by several at
            // once.
            char err[LIBPWD_ERRTEXT_SIZE], ch[LIBPWD_CHALLENGE_SIZE], key[LIBPWD_KEY_SIZE];
            while (!stop) {
                // Threads 0 and 2 try "temp", whose password is "t", and get 1 whether it exists
                // or not. Thread 1 tries "admin" and gets 0 or 1, depending on which password is
                // set at that moment.
                const int r = libpwd_check_user_pwd(s.ctx, "10.9.9.9", t % 2 ? "admin" : "temp", "one", err);
                const int c = libpwd_user_get_cert2(s.ctx, "10.9.9.9", "admin", ch, sizeof ch, key, sizeof key, err);
                // The challenge has to succeed each time, since "admin" is changed but not
                // removed.
                if (r < 0 || r > 1 || c != 0) bad++;
            }
        });
    // The changer goes first, because it sets the flag that ends the login loops.
    changer.join();
    for (auto& t : logins) t.join();
    EXPECT_EQ(bad, 0);
}

using LibpwdDeathTest = ThreadsafeDeathTest;

TEST_F(LibpwdDeathTest, ShortChallengeOrKeyBuffersStopTheProcess) {
    Store s;
    // Exactly the text lengths, 256 and 40, with no byte for the terminator. A buffer too short is
    // treated as a programming error that stops the process, not as a refusal to return.
    char ch[256], key[40];
    EXPECT_FATAL(libpwd_user_get_cert_comm(s.ctx, "1.1.1.1", "admin", ch, sizeof ch, nullptr, s.err),
                 "expr\\[ret != FALSE\\]: assert failed");
    EXPECT_FATAL(libpwd_build_key("u", "p", "c", key, sizeof key), "expr\\[ret != FALSE\\]: assert failed");
}

}  // namespace
