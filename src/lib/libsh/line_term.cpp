// The process's terminal under the line editor (raw mode for the whole read
// of a line, key bytes waited for together with the program's stop event,
// the window size and its change signal, log lines written over the prompt),
// and libsh_line_read with its plain read for input that is not an editing
// terminal.
#define LOG_TAG "mish"
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_env_sys.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/tframe/app.h"
#include "libsh/line_imp.h"

namespace {

// A wait for input checks the stop flag this often when the program has no
// stop event.
constexpr int kStopSliceMs = 200;
// The screen clear written when the "clear" command is not there.
constexpr const char* kClearScreen = "\033[H\033[2J";

std::atomic<bool> g_resized{false};
// Ctrl-C's hook (libsh_line_set_interrupt), or none.
std::atomic<libsh_line_interrupt_fn> g_interrupt{nullptr};
thread_local line_end_t t_last_end = line_end_t::none;

// Raw mode of standard input: the settings to restore and the nesting depth.
// One reading thread at a time.
struct raw_state_t {
    int depth = 0;
    bool saved = false;
    termios normal{};
};
raw_state_t g_raw;

// What the screen shows while the editor waits for a key: the prompt and
// the typed line of the view published then, until the next key arrives.
// A log line written meanwhile (the logger's console writer, on any
// thread) takes them off the screen, is written, and draws them again
// below it, as readline does. Held only while bytes are written, never
// while logging.
struct screen_t {
    std::mutex mu;
    bool shown = false;
    std::string prompt;
    std::string text;
    line_view_t view{};
};
screen_t g_screen;

void on_winch(int) { g_resized.store(true, std::memory_order_relaxed); }

void install_winch() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    struct sigaction sa{};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
}

void set_attr(const termios& t) {
    if (tcsetattr(0, TCSANOW, &t) != 0) perror("tcsetattr");
}

void enter_raw() {
    if (tcgetattr(0, &g_raw.normal) != 0) {
        perror("tcsetattr");
        g_raw.saved = false;
        return;
    }
    g_raw.saved = true;
    termios raw = g_raw.normal;
    raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO);
    // Ctrl-S and Ctrl-Q are keys of the editor, not flow control.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    set_attr(raw);
}

void leave_raw() {
    if (g_raw.saved) set_attr(g_raw.normal);
}

void tty_raw(void*, bool on) {
    if (on) {
        if (g_raw.depth++ == 0) enter_raw();
    } else if (g_raw.depth > 0 && --g_raw.depth == 0) {
        leave_raw();
    }
}

void write_all(int fd, const char* data, size_t len) {
    while (len) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Waits for fd to be readable: 1 (POLLIN), 0 when it hung up or failed, or
// LINE_READ_STOP once the program stops.
int wait_readable(int fd) {
    const int stop_fd = app_stop_fd();
    for (;;) {
        if (app_stopping()) return LINE_READ_STOP;
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int n = poll(p, stop_fd >= 0 ? 2 : 1, stop_fd >= 0 ? -1 : kStopSliceMs);
        if (n < 0 && errno != EINTR) return 0;
        if (n > 0 && p[0].revents) return p[0].revents & POLLIN ? 1 : 0;
    }
}

// One byte of standard input; *hangup (when given) tells an input that is
// gone from an end of input typed on a terminal.
int read_input(bool* hangup) {
    for (;;) {
        const int w = wait_readable(0);
        if (w == LINE_READ_STOP) return w;
        unsigned char c;
        const ssize_t n = w == 1 ? read(0, &c, 1) : -1;
        if (n == 1) return c;
        if (n < 0 && (errno == EINTR || errno == EAGAIN) && w == 1) continue;
        if (hangup) *hangup = n != 0;
        return LINE_READ_EOF;
    }
}

int read_byte(void*) {
    const int c = read_input(nullptr);
    // A key changes the screen from here on: lines are written plainly
    // until the next view.
    std::lock_guard<std::mutex> g(g_screen.mu);
    g_screen.shown = false;
    return c;
}

void tty_write(void*, const char* data, size_t len) {
    std::lock_guard<std::mutex> g(g_screen.mu);
    write_all(1, data, len);
}

void tty_show(void*, const char* data, size_t len, const line_view_t* view) {
    std::lock_guard<std::mutex> g(g_screen.mu);
    write_all(1, data, len);
    g_screen.prompt.assign(view->prompt, view->plen);
    g_screen.text.assign(view->text, view->len);
    g_screen.view = *view;
    g_screen.view.prompt = g_screen.prompt.c_str();
    g_screen.view.text = g_screen.text.c_str();
    g_screen.shown = true;
}

// The logger's console writer: a line over a shown prompt takes the prompt
// and the typed line away and draws them again after it. The console on
// another device than the terminal (standard error redirected) is written
// plainly.
void console_over_prompt(const char* data, size_t len) {
    static const bool same_terminal = isatty(1) && isatty(2);
    std::lock_guard<std::mutex> g(g_screen.mu);
    if (!g_screen.shown || !same_terminal) {
        write_all(2, data, len);
        return;
    }
    // Called inside the logger's lock: a redraw that finds no memory is
    // left out, and the line is written plainly.
    bool written = false;
    try {
        const std::string erase = line_view_erase(g_screen.view);
        write_all(1, erase.data(), erase.size());
        write_all(2, data, len);
        written = true;
        const std::string draw = line_view_draw(g_screen.view, line_tty()->color);
        write_all(1, draw.data(), draw.size());
    } catch (const std::bad_alloc&) {
        if (!written) write_all(2, data, len);
    }
}

void tty_size(void*, int* cols, int* rows) {
    winsize ws{};
    if (ioctl(1, TIOCGWINSZ, &ws) != 0 && ioctl(0, TIOCGWINSZ, &ws) != 0) ws = {};
    *cols = ws.ws_col;
    *rows = ws.ws_row;
}

bool tty_resized(void*) { return g_resized.exchange(false, std::memory_order_relaxed); }

void tty_interrupt(void*) {
    g_raw.depth = 0;
    leave_raw();
    os_std_flush();
    if (const libsh_line_interrupt_fn fn = g_interrupt.load(std::memory_order_acquire)) return fn();
    os_exit_fast(1);
}

void tty_suspend(void*) {
    leave_raw();
    raise(SIGSTOP);
    // Going on: the shell may have changed the settings meanwhile.
    if (g_raw.depth > 0) enter_raw();
}

void tty_clear(void*) {
    char* out = nullptr;
    os_system("clear", 5000, &out, nullptr);
    const char* seq = out && *out ? out : kClearScreen;
    write_all(1, seq, strlen(seq));
    os_free(out);
}

line_term_t make_tty() {
    line_term_t t;
    t.read = read_byte;
    t.write = tty_write;
    t.size = tty_size;
    t.resized = tty_resized;
    t.raw = tty_raw;
    t.interrupt = tty_interrupt;
    t.suspend = tty_suspend;
    t.clear = tty_clear;
    t.show = tty_show;
    // The prompt and completion colours follow the console's rule: a
    // terminal, and NO_COLOR unset or empty.
    t.color = os_stream_color_ok(stdout) != 0;
    t.page = isatty(0) && isatty(1);
    return t;
}

// A terminal that can take the editor's escape sequences.
bool editing_terminal() {
    if (!isatty(0)) return false;
    const char* term = getenv("TERM");
    if (!term) return true;
    for (const char* plain : {"dumb", "cons25", "emacs"})
        if (strcasecmp(term, plain) == 0) return false;
    return true;
}

// The plain read: bytes up to a line end; a longer line than the buffer is
// read to its end and refused as a whole.
char* read_plain(char* buf, size_t size) {
    size_t n = 0;
    bool too_long = false;
    for (;;) {
        bool hangup = false;
        const int c = read_input(&hangup);
        if (c == LINE_READ_STOP) {
            line_set_last_end(line_end_t::stop);
            return nullptr;
        }
        if (c == LINE_READ_EOF) {
            if (n == 0 && !too_long) {
                // A terminal gives more after an end of input typed on it.
                line_set_last_end(isatty(0) && !hangup ? line_end_t::input : line_end_t::closed);
                return nullptr;
            }
            break;
        }
        if (c == '\n') break;
        if (n < size - 1) buf[n++] = static_cast<char>(c);
        else too_long = true;
    }
    if (too_long) {
        fputs("error: line too long\n", stderr);
        fflush(stderr);
        n = 0;
    }
    while (n && buf[n - 1] == '\r') --n;
    buf[n] = '\0';
    return buf;
}

}  // namespace

const line_term_t* line_tty() {
    static const line_term_t tty = make_tty();
    return &tty;
}

void line_term_size(const line_term_t* term, int* cols, int* rows) {
    term->size(term->self, cols, rows);
    if (*cols < 2) *cols = 160;
    if (*rows < 2) *rows = 24;
}

void libsh_line_set_interrupt(libsh_line_interrupt_fn fn) { g_interrupt.store(fn, std::memory_order_release); }

line_end_t line_last_end() { return t_last_end; }

int libsh_line_cancelled() { return t_last_end == line_end_t::cancel ? 1 : 0; }
void line_set_last_end(line_end_t end) { t_last_end = end; }

char* libsh_line_edit(char* buf, size_t size, const char* prompt, int edit_existing, int in_search) {
    install_winch();
    log2_set_console_writer(console_over_prompt);
    os_std_flush();
    return line_edit_term(line_tty(), buf, size, prompt, edit_existing != 0, in_search != 0);
}

char* libsh_line_read(const char* prompt, char* buf, size_t size, int edit_existing) {
    line_set_last_end(line_end_t::none);
    if (!buf || size < 2) return nullptr;
    if (editing_terminal()) return libsh_line_edit(buf, size, prompt, edit_existing, 0);
    return read_plain(buf, size);
}
