// Saved-state texts of the digest contexts: the context's numbers in a fixed
// order, each printed as lowercase hexadecimal without leading zeros,
// separated by single commas. The writer and the strict reader here are
// shared by the digest families; the reader refuses anything that is not
// exactly the expected count of well-formed numbers of their widths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace digest_text {

// Appends numbers to a caller buffer. The caller checks the buffer size
// against the longest text of its family before writing, so put() never
// runs past it.
class Writer {
public:
    explicit Writer(char* out) : out_(out) {}
    void put(uint64_t v);
    void put_bytes(const uint8_t* p, size_t n);
    // Ends the text (no trailing comma) and returns its length.
    size_t finish();

private:
    char* out_;
    size_t pos_ = 0;
};

// Reads the numbers of a saved-state text one by one. ok() turns false at
// the first number that is empty, holds a character other than a hex digit,
// or does not fit its width; later reads then give 0.
class Reader {
public:
    // Fails at once (ok() false) unless text has exactly count numbers.
    Reader(const char* text, size_t count);
    bool ok() const { return ok_; }
    uint64_t take(unsigned bits);
    uint32_t take32() { return static_cast<uint32_t>(take(32)); }
    uint64_t take64() { return take(64); }
    void take_bytes(uint8_t* p, size_t n);

private:
    const char* p_ = nullptr;
    bool ok_ = false;
};

// True when ctx and out are given and out_size leaves room for need bytes;
// otherwise empties out where it has a byte and gives false.
bool can_write(const void* ctx, char* out, size_t out_size, size_t need);

// The text of a context laid out as state words, bit count (low word,
// high word) and buffer bytes, in that order (MD5, SHA-1, SHA-512). Returns
// 0, or -1 as can_write refuses (need: the longest text with its NUL).
template <typename Ctx>
int put_state_count_buffer(const Ctx* ctx, char* out, size_t out_size, size_t need) {
    if (!can_write(ctx, out, out_size, need)) return -1;
    Writer w(out);
    for (const auto v : ctx->state) w.put(v);
    w.put(ctx->count[0]);
    w.put(ctx->count[1]);
    w.put_bytes(ctx->buffer, sizeof(ctx->buffer));
    w.finish();
    return 0;
}

// Reads such a text (numbers of them in all) into *ctx. False, with *ctx
// as it was, for a text that is not well-formed or whose bit count is not a
// whole number of bytes (only whole bytes are ever added).
template <typename Ctx>
bool take_state_count_buffer(Ctx* ctx, const char* text, size_t numbers) {
    Reader r(text, numbers);
    Ctx tmp;
    constexpr unsigned kBits = 8 * sizeof(tmp.count[0]);
    static_assert(sizeof(tmp.state[0]) == sizeof(tmp.count[0]), "state and count words of one width");
    using Word = std::remove_cvref_t<decltype(tmp.count[0])>;
    for (auto& v : tmp.state) v = static_cast<Word>(r.take(kBits));
    tmp.count[0] = static_cast<Word>(r.take(kBits));
    tmp.count[1] = static_cast<Word>(r.take(kBits));
    r.take_bytes(tmp.buffer, sizeof(tmp.buffer));
    if (!r.ok() || (tmp.count[0] & 7) != 0) return false;
    *ctx = tmp;
    return true;
}

}  // namespace digest_text
