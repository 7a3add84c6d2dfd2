#include "libcrypt/crypt_bs2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "support/alloc_hooks.h"
#include "support/text_oracle.h"

namespace {

using text_oracle::random_bytes;
using text_oracle::run_status;
using text_oracle::to_hex;

constexpr uint64_t kUnit = 512;

std::string key_bytes() {
    std::string k(32, '\0');
    for (int i = 0; i < 32; i++) k[i] = static_cast<char>(0xA0 + i * 7);
    return k;
}

// The Python oracle's answer for data at a device offset.
std::string oracle(const char* mode, uint64_t offset, const std::string& data) {
    std::string out;
    const std::string cmd = "/usr/bin/python3 " CRYPT_TEST_DIR "/xts_oracle.py " + std::string(mode) + " " +
                            to_hex(key_bytes()) + " " + std::to_string(offset);
    EXPECT_EQ(run_status(cmd, data, &out), 0) << cmd;
    return out;
}

class CipherBs : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = cipher_bs_open("aes");
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(cipher_bs_set_key(ctx_, reinterpret_cast<const uint8_t*>(key_bytes().data())), 0);
    }
    void TearDown() override { cipher_bs_close(ctx_); }
    std::string enc(uint64_t off, std::string data) {
        EXPECT_EQ(cipher_bs_encrypt(ctx_, off, data.data(), static_cast<uint32_t>(data.size())), 0);
        return data;
    }
    std::string dec(uint64_t off, std::string data) {
        EXPECT_EQ(cipher_bs_decrypt(ctx_, off, data.data(), static_cast<uint32_t>(data.size())), 0);
        return data;
    }
    cipher_bs_ctx* ctx_ = nullptr;
};

// Our ciphertext is what the reference on AES-ECB makes, the library's own
// XTS decryptor (key || key, tweak = unit number) reads it back, and our
// decryption reads the reference's ciphertext: at unit 3, across the 32-bit
// unit boundary, with a tail shorter than a block, inline and on the pool.
TEST_F(CipherBs, MatchesTheReferenceAndTheLibraryDecryptor) {
    struct Case {
        uint64_t offset;
        size_t len;
    };
    const Case cases[] = {
        {3 * kUnit, 512},
        {((uint64_t{1} << 32) - 1) * kUnit, 1024},  // units 2^32 - 1 and 2^32
        {0, 100},                                   // 96 bytes transformed, 4 kept
        {7 * kUnit, 65536},                         // the calling thread
        {5 * kUnit, 66048},                         // 129 units on the pool
    };
    for (const Case& c : cases) {
        const std::string plain = random_bytes(c.len, static_cast<unsigned>(c.len));
        const std::string ours = enc(c.offset, plain);
        const std::string reference = oracle("ref-enc", c.offset, plain);
        EXPECT_EQ(to_hex(ours), to_hex(reference)) << c.len;
        EXPECT_EQ(to_hex(oracle("dec", c.offset, ours)), to_hex(plain)) << c.len;
        EXPECT_EQ(dec(c.offset, reference), plain) << c.len;
        EXPECT_NE(dec(c.offset + kUnit, ours), plain) << c.len;
        EXPECT_EQ(ours.substr(c.len / 16 * 16), plain.substr(c.len / 16 * 16));
    }
}

// However many workers share a transfer, the bytes are those of one pass.
TEST_F(CipherBs, AnyWorkerCountGivesTheBytesOfOnePass) {
    const std::string plain = random_bytes(66048 + 100, 9);
    const std::string one_pass = oracle("ref-enc", kUnit, plain);
    const int workers = ctx_->workers;
    for (int k = 1; k <= workers; k++) {
        ctx_->workers = k;
        std::string data = plain;
        EXPECT_EQ(cipher_bs(ctx_, kUnit, data.data(), static_cast<uint32_t>(data.size()), cipher_bs_enc_item), 0);
        EXPECT_EQ(data, one_pass) << k << " workers";
    }
    ctx_->workers = workers;
}

// A piece the pool cannot queue runs in the calling thread.
TEST_F(CipherBs, PiecesThePoolRefusesRunInTheCallingThread) {
    const std::string plain = random_bytes(1 << 20, 4);
    std::string data = plain;
    {
        alloc_hooks::AllocLimit none(0);
        EXPECT_EQ(cipher_bs_encrypt(ctx_, 0, data.data(), static_cast<uint32_t>(data.size())), 0);
    }
    EXPECT_EQ(dec(0, data), plain);
    EXPECT_EQ(data, enc(0, plain));
}

TEST(CipherBsOpen, OnlyTheLowerCaseAesNameOpens) {
    for (const char* name : {"AES", "aes256", "", "des"}) EXPECT_EQ(cipher_bs_open(name), nullptr) << name;
    EXPECT_EQ(cipher_bs_open(nullptr), nullptr);
    EXPECT_EQ(cipher_bs_close(nullptr), 0);
}

}  // namespace
