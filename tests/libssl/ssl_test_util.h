// Helpers of the TLS tests: one key and certificate made for the whole
// test program, the key also as PEM for the tools that want it.
#pragma once

#include <string>

#include "libpal/os/file_test_util.h"
#include "libssl/cert.h"

namespace ssl_test {

struct KeyPair {
    file_test::TempDir dir;
    std::string key = dir.file("kxsd.key");
    std::string crt = dir.file("kxsd.crt");
    std::string key_pem = dir.file("kxsd.pem");
    int rc = ssl_create_key_x509_file(key.c_str(), crt.c_str());
    int pem_rc = file_test::run("openssl rsa -inform DER -in " + key + " -out " + key_pem + " 2>/dev/null");
    bool ok() const { return rc == 0 && pem_rc == 0; }
};

inline const KeyPair& key_pair() {
    static const KeyPair* kp = new KeyPair;
    return *kp;
}

}  // namespace ssl_test
