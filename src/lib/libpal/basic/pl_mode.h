// Mode word of the platform's containers: which parts an entry owns, how
// keys compare and which entries a container refuses.
#pragma once

#include <cstdint>

typedef uint32_t pl_mode_t;

constexpr pl_mode_t PL_MODE_COPY_KEY = 0x1;         // own copies of keys or strings
constexpr pl_mode_t PL_MODE_FREE_KEY = 0x2;         // release keys through the key release function, no copy
constexpr pl_mode_t PL_MODE_STR_KEY = 0x10;         // string keys
constexpr pl_mode_t PL_MODE_CMP_PTR = 0x20;         // compare pointers
constexpr pl_mode_t PL_MODE_KEY_PTR = 0x40;         // key held through a pointer
constexpr pl_mode_t PL_MODE_NOCASE = 0x80;          // ignore case
constexpr pl_mode_t PL_MODE_SKIP_EMPTY = 0x100;     // skip empty strings
constexpr pl_mode_t PL_MODE_NO_DUP = 0x200;         // skip duplicates
constexpr pl_mode_t PL_MODE_SORTED = 0x400;         // keep sorted
constexpr pl_mode_t PL_MODE_COPY_VAL = 0x10000;     // own copies of values (texts)
constexpr pl_mode_t PL_MODE_FREE_VAL = 0x20000;     // release values
constexpr pl_mode_t PL_MODE_FREE_VAL_FN = 0x40000;  // release values through the value release function

// Bits 0x1 to 0x8: how keys are held; none of them set means "key through a
// pointer" for the string map.
constexpr pl_mode_t PL_MODE_KEY_MASK = 0xf;
