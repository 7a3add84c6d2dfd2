// Random passwords made from character classes free of look-alikes
// (0 1 2 i l o z I O Z appear in no class).
#pragma once

#include <cstddef>

enum : int {
    STR_PASSWD_DIGIT = 0x1,  // "3456789"
    STR_PASSWD_LOWER = 0x2,  // "abcdefghjkmnpqrstuvwxy"
    STR_PASSWD_UPPER = 0x4,  // "ABCDEFGHJKLMNPQRSTUVWXY"
    STR_PASSWD_PUNCT = 0x8,  // "!$&()*+,-._~"
    STR_PASSWD_EXTRA = 0x10, // the caller's extra characters
};

// size - 1 characters drawn uniformly (kernel randomness) from the extra
// characters and the requested classes, terminated, holding at least one
// character of every requested class (and of the extras when given). Bits
// other than the five classes are ignored. A size below 2 writes nothing.
// A request that cannot be met (no characters to draw from, more classes
// than characters, a pool above 254 characters, no kernel randomness) is
// logged and leaves out empty.
void str_rand_passwd(char* out, size_t size, const char* extra, int classes);
