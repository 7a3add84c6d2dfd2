// The tests' Python protocol client against the server's own codecs: its
// login answers and its packed bytes must be what the server computes and
// unpacks, and the other way round.
#include <gtest/gtest.h>

#include <string>

#include "libpack/zcomp.h"
#include "libpwd/libpwd.h"
#include "support/text_oracle.h"

namespace {

// Runs a few lines of Python with the client importable.
std::string client(const std::string& code, const std::string& input = {}) {
    const std::string script = "import sys\nsys.path.insert(0, '" KX_PYTHON_DIR "')\nimport kxclient\n" + code;
    std::string out;
    EXPECT_EQ(text_oracle::run_python_status(script, input, &out), 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(ClientOracle, LoginAnswerIsTheStoresKey) {
    const std::string challenge(256, 'a');
    for (const char* user : {"alice", "", "a b"}) {
        char key[LIBPWD_KEY_SIZE];
        libpwd_build_key(user, "secret", challenge.c_str(), key, sizeof key);
        EXPECT_EQ(client("print(kxclient.login_key('" + std::string(user) + "', 'secret', '" + challenge + "'))"), key);
    }
}

// The settings of ioctl2 11: what the client encrypts under a session key
// the store decrypts, and the other way round.
TEST(ClientOracle, EncryptedSettingsCrossBothWays) {
    char key[LIBPWD_KEY_SIZE];
    libpwd_build_key("admin", "pw", std::string(256, 'c').c_str(), key, sizeof key);
    for (const char* text : {"root2", "s3cret", "x"}) {
        SCOPED_TRACE(text);
        const std::string b64 =
            client("print(kxclient.encrypt_setting('" + std::string(text) + "', '" + std::string(key) + "'))");
        char out[256];
        ASSERT_EQ(libpwd_decrypt_text(b64.c_str(), key, out, sizeof out), 0);
        EXPECT_STREQ(out, text);
        char mine[256];
        ASSERT_EQ(libpwd_encrypt_text(text, key, mine, sizeof mine), 0);
        EXPECT_EQ(client("import base64\nprint(kxclient.rc4(b'" + std::string(key) + "', base64.b64decode('" +
                         mine + "')).decode())"),
                  text);
    }
}

TEST(ClientOracle, PackedBytesCrossBothWays) {
    std::string data;
    for (int i = 0; i < 70000; ++i) data += static_cast<char>("kxsd"[i % 4] + (i % 97 == 0));
    for (const char* codec : {"none", "lz4"}) {
        SCOPED_TRACE(codec);
        zcomp_ctx_t ctx{};
        snprintf(ctx.name, sizeof ctx.name, "%s", codec);
        ASSERT_EQ(zcomp_open_ex(&ctx), 0);
        // Python packs, the server unpacks.
        const std::string packed = text_oracle::from_hex(
            client("print(kxclient.pack('" + std::string(codec) + "', bytes.fromhex(sys.stdin.read())).hex())",
                   text_oracle::to_hex(data)));
        void* out = nullptr;
        ASSERT_EQ(zcomp_unpack2_ex(&ctx, packed.data(), packed.size(), &out, data.size()), 0);
        EXPECT_EQ(std::string(static_cast<char*>(out), data.size()), data);
        // The server packs, Python unpacks.
        std::string mine(zcomp_bound(data.size()), '\0');
        const int n = zcomp_pack_ex(&ctx, data.data(), data.size(), mine.data(), mine.size());
        ASSERT_GT(n, 0);
        mine.resize(static_cast<size_t>(n));
        EXPECT_EQ(client("print(kxclient.unpack('" + std::string(codec) + "', bytes.fromhex(sys.stdin.read()), " +
                             std::to_string(data.size()) + ").hex())",
                         text_oracle::to_hex(mine)),
                  text_oracle::to_hex(data));
        zcomp_close_ex(&ctx);
    }
}

}  // namespace
