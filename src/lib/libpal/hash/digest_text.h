// Saved-state texts of the digest contexts: the context's numbers in a fixed
// order, each printed as lowercase hexadecimal without leading zeros,
// separated by single commas. The writer and the strict reader here are
// shared by the digest families; the reader refuses anything that is not
// exactly the expected count of well-formed numbers of their widths.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace digest_text
