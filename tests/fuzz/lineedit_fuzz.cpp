// The line editor fed with byte streams of keys over a model terminal.
//
// Input: width byte, height byte, option byte, then the keys. The model
// screen has the width (2 to 121 cells) and grows downwards without end; it
// follows what the editor writes (text, CR, LF, BS, relative moves, clear to
// the end, colours) and refuses anything else. Before every key the editor
// reads, what it believes is on the screen (prompt and text from the
// prompt's cell, the cursor's cell) must be what the model shows, with
// nothing left after the text; a move never leaves the screen, nor goes
// above the prompt's first row once a key is read (rows above are dropped).
// A byte 0xFE followed by a width byte in place of a key resizes the
// terminal. Lines are read one after another until the keys run out; every
// line stays within its buffer. The shell's completion (commands, set, show and call items) and
// an application command with many candidates, help texts and a hint are
// there; Ctrl-C, Ctrl-Z and Ctrl-L act on the model only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "libsh/libsh.h"
#include "libsh/libsh_line.h"
#include "libsh/line_imp.h"

namespace {

constexpr int kResizeMark = 0xFE;
constexpr int kMaxReads = 64;
constexpr size_t kMaxInput = 1 << 14;

struct model_t {
    const uint8_t* in;
    size_t left;
    int cols = 80;
    int rows = 24;
    bool resized = false;
    bool fresh_key = false;  // the editor's observer ran: the next byte starts a key of its main loop
    std::vector<std::string> screen{std::string()};
    size_t row = 0;
    int col = 0;
    bool pending = false;  // the cursor rests past the last column until the next printable byte
    std::string esc;       // an escape sequence being read
    size_t last_at = 0;
};

model_t* g_model = nullptr;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "lineedit model: %s\n", what);
    if (g_model)
        for (size_t r = 0; r < g_model->screen.size(); ++r) fprintf(stderr, "%3zu|%s|\n", r, g_model->screen[r].c_str());
    abort();
}

std::string& row_of(model_t& m, size_t r) {
    while (m.screen.size() <= r) m.screen.emplace_back().reserve(static_cast<size_t>(m.cols));
    return m.screen[r];
}

void put(model_t& m, char c) {
    if (m.pending) {
        ++m.row;
        m.col = 0;
        m.pending = false;
    }
    std::string& r = row_of(m, m.row);
    if (r.size() <= static_cast<size_t>(m.col)) r.resize(static_cast<size_t>(m.col) + 1, ' ');
    r[static_cast<size_t>(m.col)] = c;
    if (m.col == m.cols - 1) m.pending = true;
    else ++m.col;
}

void control_sequence(model_t& m) {
    const char final = m.esc.back();
    const std::string params = m.esc.substr(2, m.esc.size() - 3);
    const long n = params.empty() ? 1 : strtol(params.c_str(), nullptr, 10);
    m.esc.clear();
    if (final == 'm') return;
    m.pending = false;
    switch (final) {
        case 'A':
            if (static_cast<size_t>(n) > m.row) fail("moved above the screen");
            m.row -= static_cast<size_t>(n);
            return;
        case 'B':
            if (m.row + static_cast<size_t>(n) >= m.screen.size()) fail("moved below what was written");
            m.row += static_cast<size_t>(n);
            return;
        case 'C':
            if (m.col + n > m.cols - 1) fail("moved past the right margin");
            m.col += static_cast<int>(n);
            return;
        case 'D':
            if (n > m.col) fail("moved past the left margin");
            m.col -= static_cast<int>(n);
            return;
        case 'J': {
            std::string& r = row_of(m, m.row);
            if (r.size() > static_cast<size_t>(m.col)) r.resize(static_cast<size_t>(m.col));
            m.screen.resize(m.row + 1);
            return;
        }
        default:
            fail("an unexpected control sequence");
    }
}

void model_write(void* self, const char* data, size_t len) {
    model_t& m = *static_cast<model_t*>(self);
    for (size_t i = 0; i < len; ++i) {
        const char c = data[i];
        if (!m.esc.empty()) {
            m.esc += c;
            if (m.esc.size() == 2 && c != '[') fail("an escape that is not a control sequence");
            if (m.esc.size() > 2 && c >= 0x40 && c <= 0x7e) control_sequence(m);
            if (m.esc.size() > 16) fail("a control sequence too long");
            continue;
        }
        if (c >= 32 && c < 127) {
            put(m, c);
        } else if (c == '\n') {  // output processing: CR LF
            ++m.row;
            row_of(m, m.row);
            m.col = 0;
            m.pending = false;
        } else if (c == '\r') {
            m.col = 0;
            m.pending = false;
        } else if (c == '\b') {
            m.pending = false;
            if (m.col > 0) --m.col;
        } else if (c == 27) {
            m.esc = "\x1b";
        } else {
            fail("a control byte written");
        }
    }
}

char cell(model_t& m, size_t r, size_t c) {
    const std::string& row = row_of(m, r);
    return c < row.size() ? row[c] : ' ';
}

// What the editor believes must be on the screen.
void model_idle(void* self, const line_view_t* v) {
    model_t& m = *static_cast<model_t*>(self);
    m.fresh_key = true;
    m.last_at = v->at;
    if (v->cols != m.cols) fail("the editor's width differs");
    if (v->at != v->plen + v->pos || v->pos > v->len) fail("the cursor's cell is not the text's");
    const size_t cols = static_cast<size_t>(m.cols);
    if (m.pending || static_cast<size_t>(m.col) != v->at % cols || m.row < v->at / cols) fail("the cursor is elsewhere");
    const size_t origin = m.row - v->at / cols;
    const size_t end = v->plen + v->len;
    for (size_t i = 0; i < end; ++i) {
        const char want = i < v->plen ? v->prompt[i] : v->text[i - v->plen];
        if (cell(m, origin + i / cols, i % cols) != want) fail("the screen differs from the line");
    }
    for (size_t r = origin + end / cols; r < m.screen.size(); ++r)
        for (size_t c = r == origin + end / cols ? end % cols : 0; c < m.screen[r].size(); ++c)
            if (m.screen[r][c] != ' ') fail("old text left after the line");
    // Rows above the prompt's are done with (listings, earlier lines): the
    // editor never goes back to them, so a move there fails.
    m.screen.erase(m.screen.begin(), m.screen.begin() + static_cast<std::ptrdiff_t>(origin));
    m.row -= origin;
}

int model_read(void* self) {
    model_t& m = *static_cast<model_t*>(self);
    const bool fresh_key = m.fresh_key;
    m.fresh_key = false;
    while (m.left) {
        const int b = *m.in++;
        --m.left;
        if (b != kResizeMark) return b;
        if (!m.left) break;
        const int width = 2 + *m.in++ % 120;
        --m.left;
        if (!fresh_key) continue;
        // A terminal that re-flows: the cursor keeps its cell of the line.
        m.cols = width;
        m.resized = true;
        m.screen.assign(m.last_at / static_cast<size_t>(width) + 1, std::string());
        m.row = m.last_at / static_cast<size_t>(width);
        m.col = static_cast<int>(m.last_at % static_cast<size_t>(width));
        m.pending = false;
    }
    return LINE_READ_EOF;
}

void model_size(void* self, int* cols, int* rows) {
    const model_t& m = *static_cast<model_t*>(self);
    *cols = m.cols;
    *rows = m.rows;
}

bool model_resized(void* self) {
    model_t& m = *static_cast<model_t*>(self);
    const bool r = m.resized;
    m.resized = false;
    return r;
}

void model_raw(void*, bool) {}
void model_interrupt(void*) {}
void model_suspend(void*) {}

void model_clear(void* self) {
    model_t& m = *static_cast<model_t*>(self);
    m.screen.assign(1, std::string());
    m.row = 0;
    m.col = 0;
    m.pending = false;
}

int plain_cmd(libsh_ctx*, int, char**) { return 0; }

int many_complete(char** words, int count, int, libsh_complete_t* rec) {
    const int n = count > 1 ? static_cast<int>(strlen(words[1])) * 40 : 3;
    for (int i = 0; i < n; ++i) {
        char w[32];
        snprintf(w, sizeof w, "%.*s%d", i % 7 + 1, "abcdefghijklmnopqrstuvwxyz", i);
        libsh_complete_add(rec, w, static_cast<uint32_t>(i), i % 3 ? nullptr : "a help text", 7);
    }
    snprintf(rec->hint, sizeof rec->hint, "%s", count > 2 ? "a hint" : "");
    return 0;
}

const libsh_cmd kCmds[] = {
    {.name = "many", .func = plain_cmd, .complete = many_complete, .help = "many candidates"},
    {},
};

const char* const kPrompts[] = {"kxsd>", "", "> ", "a prompt longer than the narrowest width: "};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size < 3 || size > kMaxInput) return 0;
    static const bool started = [] {
        const libsh_init_args args = {"kxsd>"};
        libsh_init(&args);
        libsh_set_app_cmds(kCmds);
        return true;
    }();
    (void)started;
    libsh_history_clear();
    line_cut_set("", 0);
    model_t m;
    g_model = &m;
    m.cols = 2 + data[0] % 120;
    m.rows = 2 + data[1] % 40;
    const uint8_t opts = data[2];
    m.in = data + 3;
    m.left = size - 3;
    line_term_t term;
    term.self = &m;
    term.read = model_read;
    term.write = model_write;
    term.size = model_size;
    term.resized = model_resized;
    term.raw = model_raw;
    term.interrupt = model_interrupt;
    term.suspend = model_suspend;
    term.clear = model_clear;
    term.idle = model_idle;
    term.color = opts & 1;
    term.page = opts & 2;
    const size_t buf_size = opts & 4 ? 2 + opts % 29 : 4096;
    const char* prompt = kPrompts[(opts >> 3) % std::size(kPrompts)];
    std::vector<char> buf(buf_size);
    for (int i = 0; i < kMaxReads && m.left; ++i) {
        snprintf(buf.data(), buf.size(), "%s", opts & 0x20 ? "an existing text" : "");
        const char* line = line_edit_term(&term, buf.data(), buf.size(), prompt, opts & 0x20, opts & 0x40);
        if (line && line != buf.data()) abort();
        if (strnlen(buf.data(), buf.size()) == buf.size()) abort();
    }
    return 0;
}
