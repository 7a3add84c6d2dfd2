// Key decoding of the line editor: bytes as they come from a terminal into
// keys (see line_imp.h). Control sequences are read to their final byte, so
// an unknown one never leaks its tail into the line.
#include <cctype>
#include <string>

#include "libsh/line_imp.h"

namespace {

constexpr char kEsc = 27;
// Parameter bytes kept of one control sequence; more are read and dropped.
constexpr size_t kMaxParams = 16;

struct src_t {
    int (*get)(void*);
    void* arg;
    int next() const { return get(arg); }
};

bool is_end(int b) { return b < 0; }

int letter_key(int c) {
    switch (c) {
        case 'A': return LK_UP;
        case 'B': return LK_DOWN;
        case 'C': return LK_RIGHT;
        case 'D': return LK_LEFT;
        case 'H': return LK_HOME;
        case 'F': return LK_END;
        default: return LK_UNKNOWN;
    }
}

// "ESC [ n ~" with n from 1 to 6.
int tilde_key(int n) {
    constexpr int kKeys[] = {LK_HOME, LK_INSERT, LK_DELETE, LK_END, LK_PGUP, LK_PGDN};
    return n >= 1 && n <= 6 ? kKeys[n - 1] : LK_UNKNOWN;
}

// The modifier of a ";m" parameter: 5 Ctrl, 3 Alt; others are unknown.
int modifier(char m) { return m == '5' ? LK_CTRL : m == '3' ? LK_ALT : 0; }

// After "ESC [": parameters, intermediates, the final byte.
int csi(const src_t& s) {
    int b = s.next();
    if (is_end(b)) return b;
    if (b == '[') {  // the Linux console's F1 to F4: ESC [ [ A .. D
        b = s.next();
        if (is_end(b)) return b;
        return b >= 'A' && b <= 'D' ? LK_F1 + (b - 'A') : LK_UNKNOWN;
    }
    std::string params;
    while (b >= 0x30 && b <= 0x3f) {
        if (params.size() < kMaxParams) params += static_cast<char>(b);
        b = s.next();
        if (is_end(b)) return b;
    }
    bool intermediate = false;
    while (b >= 0x20 && b <= 0x2f) {
        intermediate = true;
        b = s.next();
        if (is_end(b)) return b;
    }
    if (intermediate || b < 0x40 || b > 0x7e) return LK_UNKNOWN;
    if (params.empty()) return letter_key(b);
    const bool digit = params[0] >= '1' && params[0] <= '9';
    if (b == '~' && params.size() == 1 && digit) return tilde_key(params[0] - '0');
    // "n;m" then "~" or a letter: the Ctrl (5) or Alt (3) form of the key.
    if (params.size() == 3 && digit && params[1] == ';' && modifier(params[2])) {
        const int key = b == '~' ? tilde_key(params[0] - '0') : params[0] == '1' ? letter_key(b) : LK_UNKNOWN;
        return key == LK_UNKNOWN ? key : key | modifier(params[2]);
    }
    return LK_UNKNOWN;
}

// After "ESC O": F1 to F4, or the Ctrl form of an arrow.
int ss3(const src_t& s) {
    const int b = s.next();
    if (is_end(b)) return b;
    if (b >= 'P' && b <= 'S') return LK_F1 + (b - 'P');
    if (b >= 'A' && b <= 'D') return letter_key(b) | LK_CTRL;
    return LK_UNKNOWN;
}

// A sequence after ESC: "[" and "O" start one, anything else is its Alt form.
int after_esc(const src_t& s, int b) {
    if (b == '[') return csi(s);
    if (b == 'O') return ss3(s);
    if (b == kEsc) {
        // ESC ESC: the Alt form of an arrow, Home, End, Delete or Backspace.
        const int c = s.next();
        if (is_end(c)) return c;
        if (c == 127 || c == 8) return LK_ALT | 127;
        if (c != '[' && c != 'O') return LK_UNKNOWN;
        const int key = after_esc(s, c);
        if (key < 0) return key;
        const int base = key & ~(LK_CTRL | LK_ALT);
        const bool alt_form = key == base && (base == LK_UP || base == LK_DOWN || base == LK_RIGHT ||
                                              base == LK_LEFT || base == LK_HOME || base == LK_END ||
                                              base == LK_DELETE);
        return alt_form ? key | LK_ALT : LK_UNKNOWN;
    }
    // ESC Backspace, from a terminal whose Backspace sends Ctrl-H too.
    if (b == 8) return LK_ALT | 127;
    return LK_ALT | tolower(b);
}

}  // namespace

int line_key_decode(int (*get)(void* arg), void* arg) {
    const src_t s{get, arg};
    const int b = s.next();
    if (is_end(b) || b != kEsc) return b;
    const int c = s.next();
    if (is_end(c)) return c;
    return after_esc(s, c);
}
