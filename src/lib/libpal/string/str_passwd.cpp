// Random passwords from look-alike-free character classes. Passwords are
// secrets: their characters come from the kernel's generator, each chosen
// uniformly from the pool.
#define LOG_TAG "pal"
#include "liblog/liblog.h"

#include "libpal/string/str_passwd.h"

#include <bit>
#include <cstring>

#include "libpal/memory/random.h"
#include "libpal/string/str_text.h"

namespace {

constexpr size_t kPoolMax = 254;

struct PasswdClass {
    int bit;
    const char* alphabet;  // characters drawn from
    const char* present;   // characters that show the class in a result
};

constexpr PasswdClass kClasses[] = {
    {STR_PASSWD_DIGIT, "3456789", "0123456789"},
    {STR_PASSWD_LOWER, "abcdefghjkmnpqrstuvwxy", "abcdefghijklmnopqrstuvwxyz"},
    {STR_PASSWD_UPPER, "ABCDEFGHJKLMNPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {STR_PASSWD_PUNCT, "!$&()*+,-._~", "!$&()*+,-._~"},
};

// Kernel random bytes handed out one at a time, fetched in batches.
class RandomBytes {
public:
    ~RandomBytes() { explicit_bzero(buf_, sizeof buf_); }
    // False when the kernel refuses.
    bool next(unsigned char* b) {
        if (pos_ == sizeof buf_) {
            if (pl_rand_bytes_kernel(buf_, sizeof buf_) != 0) return false;
            pos_ = 0;
        }
        *b = buf_[pos_++];
        return true;
    }

private:
    unsigned char buf_[256];
    size_t pos_ = sizeof buf_;
};

int classes_present(const char* text, int requested, const char* extra) {
    int found = 0;
    for (const auto& c : kClasses)
        if ((requested & c.bit) && str_find_any_chr(text, c.present)) found |= c.bit;
    if ((requested & STR_PASSWD_EXTRA) && str_find_any_chr(text, extra)) found |= STR_PASSWD_EXTRA;
    return found;
}

}  // namespace

void str_rand_passwd(char* out, size_t size, const char* extra, int classes) {
    if (!out || size < 2) return;
    out[0] = '\0';
    const size_t len = size - 1;

    int requested = classes & 0x1F;
    if (extra && *extra)
        requested |= STR_PASSWD_EXTRA;
    else
        extra = "";

    size_t pool_len = strlen(extra);
    for (const auto& c : kClasses)
        if (requested & c.bit) pool_len += strlen(c.alphabet);
    if (pool_len == 0 || pool_len > kPoolMax || ((requested & STR_PASSWD_EXTRA) && !*extra) ||
        static_cast<size_t>(std::popcount(static_cast<unsigned>(requested))) > len) {
        log_error("passwd request refused: classes=0x%x len=%zu pool=%zu", classes, len, pool_len);
        return;
    }
    char pool[kPoolMax + 1];
    size_t at = 0;
    auto add = [&](const char* s) {
        const size_t n = strlen(s);
        memcpy(pool + at, s, n);
        at += n;
    };
    add(extra);
    for (const auto& c : kClasses)
        if (requested & c.bit) add(c.alphabet);

    // Bytes at or above limit would favour the first characters of the pool.
    const unsigned limit = 256 - 256 % pool_len;
    RandomBytes rnd;
    for (;;) {
        for (size_t i = 0; i < len; ++i) {
            unsigned char b;
            do {
                if (!rnd.next(&b)) {
                    log_error("passwd: no kernel randomness");
                    explicit_bzero(out, size);
                    return;
                }
            } while (b >= limit);
            out[i] = pool[b % pool_len];
        }
        out[len] = '\0';
        if (classes_present(out, requested, extra) == requested) return;
    }
}
