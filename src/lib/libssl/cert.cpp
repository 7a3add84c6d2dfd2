// Key and certificate creation.
#define LOG_TAG "sslcli"

#include "libssl/cert.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "libpal/basic/pl_err.h"
#include "libpal/memory/random.h"
#include "libpal/string/base64.h"
#include "libpal/string/str_hex_bin.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/os_localtime.h"
#include "libpal/os/posix/os_adapter.h"
#include "libpal/os/posix/os_own_file.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/os/posix/os_stat.h"
#include "liblog/liblog.h"

namespace {

constexpr int kBufSize = 4096;
// The certificate's text: it names every address of the host, which may be
// many (a few hundred fit).
constexpr int kCrtBufSize = 64 * 1024;
constexpr const char* kName[][2] = {{"C", "CN"}, {"O", "kexor"}, {"CN", "CA"}};  // "CN=CA,O=kexor,C=CN"

std::atomic<int (*)()> g_year_proc{nullptr};

template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Logs the failed call with the library's first error, negated, and its
// text (at most 1023 characters); returns the negated code (-1 without one).
int failed(const char* call) {
    const unsigned long e = ERR_get_error();
    char text[1024];
    ERR_error_string_n(e, text, sizeof text);
    const int code = e ? -static_cast<int>(ERR_GET_REASON(e) ? ERR_GET_REASON(e) : 1) : -1;
    log_error("%s -0x%04x - %s", call, -code, e ? text : "no library error");
    ERR_clear_error();
    return code;
}

// The memory BIO's text into out (size bytes, terminated); false when it
// does not fit.
bool bio_text(BIO* b, char* out, int size) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    if (n < 0 || n >= size) return false;
    memcpy(out, data, static_cast<size_t>(n));
    out[n] = '\0';
    return true;
}

int local_year() {
    if (int (*proc)() = g_year_proc.load()) return proc();
    os_systime_t t;
    return os_get_local_systime(&t) == 0 ? t.year : 0;
}

bool set_validity(X509* x, int year) {
    char from[32], to[32];
    snprintf(from, sizeof from, "%04d0101000000Z", year);
    snprintf(to, sizeof to, "%04d1231235959Z", year + 10);
    return ASN1_TIME_set_string_X509(X509_getm_notBefore(x), from) == 1 &&
           ASN1_TIME_set_string_X509(X509_getm_notAfter(x), to) == 1;
}

bool add_ext(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    const bool ok = ext && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// The names a client may reach the host by: its host name, "localhost"
// and every address of its interfaces (loopback included), each once.
GENERAL_NAMES* host_names() {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    if (!names) return nullptr;
    bool ok = true;
    auto add = [&](int type, const unsigned char* data, int len) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
            int t = 0;
            const auto* v = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(g, &t));
            if (t == type && ASN1_STRING_length(v) == len && memcmp(ASN1_STRING_get0_data(v), data, len) == 0) return;
        }
        ASN1_STRING* v = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
        GENERAL_NAME* g = v ? GENERAL_NAME_new() : nullptr;
        if (!g || ASN1_STRING_set(v, data, len) != 1) {
            ASN1_STRING_free(v);
            GENERAL_NAME_free(g);
            ok = false;
            return;
        }
        GENERAL_NAME_set0_value(g, type, v);
        if (!sk_GENERAL_NAME_push(names, g)) {
            GENERAL_NAME_free(g);
            ok = false;
        }
    };
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0 && host[0])
        add(GEN_DNS, reinterpret_cast<const unsigned char*>(host), static_cast<int>(strlen(host)));
    add(GEN_DNS, reinterpret_cast<const unsigned char*>("localhost"), 9);
    auto addr = [&](int family, const void* bytes) {
        add(GEN_IPADD, static_cast<const unsigned char*>(bytes), family == AF_INET ? 4 : 16);
    };
    os_adapter_walk_addrs(
        [](void* arg, int family, const void* bytes) { (*static_cast<decltype(addr)*>(arg))(family, bytes); }, &addr);
    if (!ok) {
        GENERAL_NAMES_free(names);
        return nullptr;
    }
    return names;
}

// Subject and issuer, version, serial, key: the fields before the dates.
int fill_cert(X509* x, EVP_PKEY* key) {
    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& rdn : kName)
        if (X509_NAME_add_entry_by_txt(name, rdn[0], MBSTRING_ASC, reinterpret_cast<const unsigned char*>(rdn[1]),
                                       -1, -1, 0) != 1)
            return failed("X509_NAME_add_entry_by_txt returned");
    if (X509_set_issuer_name(x, name) != 1) return failed("X509_set_issuer_name returned");
    if (X509_set_version(x, X509_VERSION_3) != 1) return failed("X509_set_version returned");
    if (ASN1_INTEGER_set(X509_get_serialNumber(x), 1) != 1) return failed("ASN1_INTEGER_set returned");
    if (X509_set_pubkey(x, key) != 1) return failed("X509_set_pubkey returned");
    return 0;
}

// A key buffer wiped when it goes.
struct Secret {
    unsigned char bytes[kBufSize];
    ~Secret() { OPENSSL_cleanse(bytes, sizeof bytes); }
    char* text() { return reinterpret_cast<char*>(bytes); }
};

// A file of the pair where it is to be written: its folder, walked and
// judged once (os_own_dir_of, missing folders made with a mode), and
// whether an entry of the daemon's own is at its name. Every later step
// goes through the folder's descriptor.
struct own_target {
    explicit own_target(const char* p) : path(p) {}
    const char* path;
    os_held_fd dir;
    char tmp[512] = "";  // the new file beside the name, until it is renamed
    bool present = false;
};

// Opens the folder of t->path and judges the entry at its name: none, or a
// regular file of this uid that group and others cannot write and that has
// no second name (os_own_file_openat); a link or anything else is refused
// and never followed. 0, or -1 with the reason in err.
int judge_target(own_target* t, mode_t dir_mode, pl_err_t* err) {
    t->dir.reset(os_own_dir_of(t->path, dir_mode, err));
    if (t->dir.fd < 0) return -1;
    const os_held_fd at(os_own_file_openat(t->dir.fd, t->path, O_RDONLY, 0, err));
    if (at.fd >= 0) {
        t->present = true;
        return 0;
    }
    if (errno != ENOENT) return -1;
    pl_err_clear(err);
    return 0;
}

// Writes data into a new file made with O_EXCL beside t->path in its
// folder (its name in t->tmp), with mode, and syncs it. 0, or -1 with err
// filled (the new file removed).
int write_new(own_target* t, const void* data, size_t len, mode_t mode, pl_err_t* err) {
    const os_held_fd fd(os_own_temp_openat(t->dir.fd, t->path, mode, t->tmp, sizeof t->tmp));
    bool ok = fd.fd >= 0 && fchmod(fd.fd, mode) == 0;
    for (size_t done = 0; ok && done < len;) {
        const ssize_t w = write(fd.fd, static_cast<const char*>(data) + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) done += static_cast<size_t>(w);
    }
    ok = ok && fsync(fd.fd) == 0;
    if (ok) return 0;
    const int eno = errno ? errno : EIO;
    PL_ERR_SET(err, os_verr_get(eno), "write [%s] failed: %s", t->path, strerror(eno));
    if (t->tmp[0]) os_own_temp_end(t->dir.fd, t->tmp, t->path, false);
    t->tmp[0] = '\0';
    errno = eno;
    return -1;
}

// Renames the new file over t->path in its folder and syncs the folder. 0,
// or -1 with err filled (the new file removed).
int put_in_place(own_target* t, pl_err_t* err) {
    if (os_own_temp_end(t->dir.fd, t->tmp, t->path, true) != 0) {
        const int eno = errno;
        t->tmp[0] = '\0';
        PL_ERR_SET(err, os_verr_get(eno), "rename into [%s] failed: %s", t->path, strerror(eno));
        return -1;
    }
    t->tmp[0] = '\0';
    fsync(t->dir.fd);
    return 0;
}


}  // namespace

void ssl_cert_set_year_proc(int (*proc)()) { g_year_proc.store(proc); }

int ssl_default_rng(void*, unsigned char* buf, size_t len) { return pl_rand_bytes_kernel(buf, len) == 0 ? 0 : -1; }

int pem_to_der(const char* text, size_t length, unsigned char* buf, unsigned* len) {
    if (!text || !buf || !len) return -1;
    const std::string_view all(text, strnlen(text, length));
    const size_t begin = all.find("-----BEGIN");
    if (begin == std::string_view::npos) return -1;
    size_t body = all.find("-----", begin + 10);  // the dashes that end the opening line
    if (body == std::string_view::npos) return -1;
    body = all.find_first_not_of('-', body);
    if (body == std::string_view::npos) return -1;
    const size_t end = all.find("-----END", body);
    if (end == std::string_view::npos) return -1;
    std::string b64;
    for (const char c : all.substr(body, end - body))
        if (c != '\r' && c != '\n') b64.push_back(c);
    if (b64.empty()) return -1;
    const long n = str_base64_decode(b64.c_str(), buf, *len);
    if (n <= 0) return -1;
    *len = static_cast<unsigned>(n);
    return 0;
}

int ssl_create_pem_der(char* pem, int pem_size, unsigned char* der, int* der_len) {
    if (!pem || pem_size <= 0 || !der || !der_len || *der_len <= 0) return -1;
    ERR_clear_error();
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    if (!key) return failed("EVP_PKEY_Q_keygen");
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return failed("PEM_write_bio_PrivateKey_traditional");
    if (!bio_text(out.get(), pem, pem_size)) {
        log_error("PEM_write_bio_PrivateKey_traditional -0x%04x - %s", 1, "buffer too small");
        return -1;
    }
    unsigned n = static_cast<unsigned>(*der_len);
    if (pem_to_der(pem, static_cast<size_t>(pem_size), der, &n) != 0) {
        log_error("pem_to_der -0x%04x - %s", 1, "not a PEM block");
        return -1;
    }
    *der_len = static_cast<int>(n);
    return *der_len;
}

int ssl_create_x509(const char* key_pem, char* out, int out_size) {
    if (!key_pem || !out || out_size <= 0) return -1;
    ERR_clear_error();
    Bio in(BIO_new_mem_buf(key_pem, -1));
    Pkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) return failed("PEM_read_bio_PrivateKey returned");
    Cert x(X509_new());
    if (!x) return failed("X509_new returned");
    if (const int r = fill_cert(x.get(), key.get()); r != 0) return r;
    const int year = local_year();
    if (year < 2024) {
        log_error("Please set the correct time for the system");
        return -1;
    }
    if (!set_validity(x.get(), year)) return failed("ASN1_TIME_set_string_X509 returned");
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    if (!add_ext(x.get(), &ctx, NID_basic_constraints, "CA:FALSE"))
        return failed("X509V3_EXT_conf_nid basicConstraints returned");
    if (!add_ext(x.get(), &ctx, NID_subject_key_identifier, "hash"))
        return failed("X509V3_EXT_conf_nid subjectKeyIdentifier returned");
    if (!add_ext(x.get(), &ctx, NID_authority_key_identifier, "keyid:always"))
        return failed("X509V3_EXT_conf_nid authorityKeyIdentifier returned");
    GENERAL_NAMES* names = host_names();
    const bool named = names && X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
    if (!named) return failed("X509_add1_ext_i2d subjectAltName returned");
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return failed("X509_sign");
    Bio text(BIO_new(BIO_s_mem()));
    if (!text || PEM_write_bio_X509(text.get(), x.get()) != 1) return failed("PEM_write_bio_X509");
    if (!bio_text(text.get(), out, out_size)) {
        log_error("PEM_write_bio_X509 -0x%04x - %s", 1, "buffer too small");
        return -1;
    }
    return 0;
}

int ssl_cert_file_fingerprint(const char* crt_file, char* out, size_t size) {
    if (!crt_file || !out || size == 0) return -1;
    out[0] = '\0';
    std::string text;
    struct stat st{};
    char why[512];
    if (ssl_own_file_read(crt_file, kOwnFileMax, &text, &st, why, sizeof why) != 0) return -1;
    ERR_clear_error();
    Bio in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Cert x(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    const bool ok = x && X509_digest(x.get(), EVP_sha256(), digest, &n) == 1 &&
                    str_bin_to_hex_colons(digest, n, out, size) == 1;
    ERR_clear_error();
    return ok ? 0 : -1;
}

int ssl_create_key_x509_file(const char* key_file, const char* crt_file) {
    if (!key_file || !*key_file || !crt_file || !*crt_file) {
        log_error("os_file_write_bin [%s] error: no file name\n", key_file && *key_file ? "kxps_crt_file" : "kxps_key_file");
        return -1;
    }
    // Both names are judged before anything is made: a link, a file of
    // another account or a folder another account could swap refuses the
    // pair, and nothing is written.
    auto err = std::make_unique<pl_err_t>();
    own_target key(key_file), crt(crt_file);
    for (auto [t, mode] : {std::pair{&key, mode_t{0700}}, std::pair{&crt, mode_t{0755}}}) {
        if (judge_target(t, mode, err.get()) != 0) {
            log_error("os_file_write_bin [%s] error: %s\n", t->path, pl_err_msg(err.get()));
            return -1;
        }
    }
    auto pem = std::make_unique<Secret>();
    auto der = std::make_unique<Secret>();
    auto text = std::make_unique<char[]>(kCrtBufSize);
    int der_len = kBufSize;
    int r = ssl_create_pem_der(pem->text(), kBufSize, der->bytes, &der_len);
    if (r < 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "ssl_create_pem_der eno=%d", r);
        return r;
    }
    // Each file is written whole under a new name beside its own, then
    // renamed into place: the key first, as the certificate is made from it.
    if (write_new(&key, der->bytes, static_cast<size_t>(der_len), 0600, err.get()) != 0 ||
        put_in_place(&key, err.get()) != 0) {
        log_error("os_file_write_bin [%s] error: %s\n", key_file, pl_err_msg(err.get()));
        return -1;
    }
    r = ssl_create_x509(pem->text(), text.get(), kCrtBufSize);
    if (r != 0) {
        log2_at(LOG_ERR | LOG_ERRNO, "ssl_create_pem_der eno=%d", r);
        return r;
    }
    if (write_new(&crt, text.get(), strlen(text.get()), 0644, err.get()) != 0 || put_in_place(&crt, err.get()) != 0) {
        log_error("os_file_write_bin [%s] error: %s\n", crt_file, pl_err_msg(err.get()));
        return -1;
    }
    return 0;
}

int ssl_own_file_read(const char* path, size_t max, std::string* out, struct stat* st, char* why, size_t size) {
    auto err = std::make_unique<pl_err_t>();
    out->clear();
    const os_held_fd fd(path && *path ? os_own_file_open(path, O_RDONLY, 0, err.get()) : -1);
    if (fd.fd < 0) {
        if (!path || !*path) snprintf(why, size, "%s", "no file name");
        else snprintf(why, size, "%s", pl_err_msg(err.get()));
        return -1;
    }
    if (fstat(fd.fd, st) != 0 || static_cast<uint64_t>(st->st_size) > max) {
        snprintf(why, size, "[%s] is larger than %zu bytes", path, max);
        return -1;
    }
    Secret chunk;  // a key's bytes are wiped from it
    for (;;) {
        const ssize_t n = read(fd.fd, chunk.bytes, sizeof chunk.bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            snprintf(why, size, "read [%s] failed: %s", path, strerror(errno));
            return -1;
        }
        if (n == 0) break;
        if (out->size() + static_cast<size_t>(n) > max) {
            snprintf(why, size, "[%s] is larger than %zu bytes", path, max);
            return -1;
        }
        out->append(chunk.text(), static_cast<size_t>(n));
    }
    return 0;
}
