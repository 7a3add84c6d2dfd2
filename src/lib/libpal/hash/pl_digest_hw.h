// Processor extensions used by the digest block functions. The SHA-1 and
// SHA-256 blocks run on the SHA extensions (SHA-NI, with SSSE3 and SSE4.1)
// when present; the portable block functions of SHA-1, SHA-256, SHA-512 and
// SM3 are also built for BMI1/BMI2 (non-destructive rotates) and take that
// build when the processor has it. Every path gives the same results; each
// can be switched off, e.g. to compare them.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define PL_DIGEST_X86 1
#endif

enum : int {
    PL_DIGEST_HW_SHA = 0x1,   // SHA-1 and SHA-256 on the SHA extensions
    PL_DIGEST_HW_BMI2 = 0x2,  // portable code built for BMI1/BMI2
};

// The PL_DIGEST_HW_ bits this processor supports.
int pl_digest_hw_available();

// The PL_DIGEST_HW_ bits in use now (at start: all available ones).
int pl_digest_hw_get();

// Uses the given bits, as far as available, for the whole process from now
// on; returns the previous bits. Contexts may change paths between calls.
int pl_digest_hw_set(int bits);

// For the digest units: the bits in use, as a cheap check per update.
int digest_hw_bits();
