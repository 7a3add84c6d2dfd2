/*
 * Checks the pl_getopt parsers against glibc's getopt family and against fixed expectations. For
 * the comparison, a table row is parsed by glibc, by the parser that keeps its state in a struct
 * and by the one that keeps it in process-wide variables. A shared loop turns each parse into a
 * trace of per-call results, final argument order and stderr text, and the traces are compared.
 * POSIXLY_CORRECT has to be set before a parse starts, since it decides whether non-options are
 * moved behind options. Further tests fix message wording, interleaved states, restarts, bad calls
 * and high bytes.
 */
#include "libpal/utils/pl_getopt.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Sets or clears POSIXLY_CORRECT for its lifetime and restores it after.
class PosixEnv {
public:
    explicit PosixEnv(bool on) {
        // The value is copied before the environment changes, because the pointer from getenv may
        // not survive setenv or unsetenv.
        if (const char* v = getenv("POSIXLY_CORRECT")) saved_ = v;
        if (on)
            setenv("POSIXLY_CORRECT", "1", 1);
        else
            unsetenv("POSIXLY_CORRECT");
    }
    // An empty optional means the variable was unset, which differs from set to an empty string.
    // Nested objects undo their changes in reverse order, so an inner one gives back the outer
    // one's setting.
    ~PosixEnv() {
        if (saved_)
            setenv("POSIXLY_CORRECT", saved_->c_str(), 1);
        else
            unsetenv("POSIXLY_CORRECT");
    }
    // A copy would restore the environment a second time, possibly after another object has
    // changed it.
    PosixEnv(const PosixEnv&) = delete;
    PosixEnv& operator=(const PosixEnv&) = delete;

private:
    std::optional<std::string> saved_;
};

// An argument vector with its own writable strings; the parsers permute the
// pointer array, never the strings.
class Argv {
public:
    explicit Argv(const std::vector<std::string>& args) : store_(args) {
        // Pointers are taken only once store_ is complete. Growing it later could move the
        // strings, and short ones keep their characters inside the string object, so ptrs_ would
        // dangle.
        for (auto& s : store_) ptrs_.push_back(s.data());
        // Gives argv[argc] == NULL, as main's argument vector has. argc() counts store_, so this
        // entry is not included.
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store_.size()); }
    char** argv() { return ptrs_.data(); }
    // Reads through the pointers, not store_, and so shows the order the parser has left. store_
    // keeps the original order.
    std::vector<std::string> now() const {
        std::vector<std::string> v;
        for (int i = 0; i < argc(); ++i) v.emplace_back(ptrs_[static_cast<size_t>(i)]);
        return v;
    }

private:
    std::vector<std::string> store_;
    std::vector<char*> ptrs_;
};

// Long-option rows shared by both sides; flag_slot -1 means no flag pointer,
// otherwise each side points the row at its own int of that slot.
struct LongRow {
    const char* name;
    // As in getopt_long: 0 takes no argument, 1 requires one, 2 takes one only when it is attached
    // with "=".
    int has_arg;
    int flag_slot;
    int val;
};

// The names overlap on purpose. "--fi" fits file, filename and fill and is ambiguous, while
// "--file" is an exact match although filename also begins with it. color and colour agree in
// has_arg, flag and val, so getopt_long accepts "--col" for either; verbose and version differ, so
// "--ver" is ambiguous.
constexpr LongRow kLongRows[] = {
    {"file", 1, -1, 'f'},   {"filename", 1, -1, 'N'}, {"fill", 0, -1, 'F'},
    {"verbose", 0, 0, 7},   {"version", 0, -1, 'V'},  {"color", 2, -1, 'c'},
    {"colour", 2, -1, 'c'}, {"all", 0, -1, 'a'},      {"bar", 1, -1, 'B'},
};

enum class Mode { short_only, long_opts, long_only };

// What a caller can observe after one call. Strings are held by value because each parser works on
// its own Argv, where equal arguments have different addresses.
struct Event {
    int result;
    // Keeps NULL apart from an empty argument: "--color" gives no value, "--color=" gives "".
    std::optional<std::string> optarg;
    int optind;
    int optopt;
    // Stays -1 when the call did not store a long-option index; 0 would be a valid index.
    int longind;
    int flag;
    // Only whether the call wrote to stderr, not what it wrote, so that parsers with different
    // wording can still be compared.
    bool printed;

    // Compares all fields, so a field added here becomes part of the comparison with glibc too.
    bool operator==(const Event&) const = default;
};

// Lets GoogleTest print readable events when two traces differ.
std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{r=" << e.result << " arg=" << (e.optarg ? "\"" + *e.optarg + "\"" : std::string("NULL"))
              << " ind=" << e.optind << " opt=" << e.optopt << " li=" << e.longind << " flag=" << e.flag
              << " printed=" << e.printed << "}";
}

struct Trace {
    std::vector<Event> events;
    std::vector<std::string> argv_after;
    std::string stderr_text;
};

// Bounds a parser that never returns -1, so that it fails a check instead of hanging the test.
constexpr int kMaxCalls = 40;

// Runs one parse to its end (or kMaxCalls calls); call(longind) performs
// one call and reports (result, optarg, optind, optopt).
template <typename Call>
Trace run(Argv& av, int* flag, Call call) {
    // The flag pointer must be the same int that the long-option rows of this parse point at,
    // otherwise the events record a value no option can change.
    Trace t;
    for (int i = 0; i < kMaxCalls; ++i) {
        // Both outputs are reset before each call, so an event shows only what its own call
        // stored. For example, "--verbose" returns 0 and leaves 7 in the flag; the next event
        // shows 0 again unless its call sets it.
        int longind = -1;
        *flag = 0;
        // Captured call by call, so that a message can be tied to its event. GoogleTest allows one
        // stderr capture at a time, so each must be fetched before the next begins.
        CaptureStderr();
        auto [r, arg, ind, opt] = call(&longind);
        std::string err = GetCapturedStderr();
        t.stderr_text += err;
        t.events.push_back(Event{r, arg ? std::optional<std::string>(arg) : std::nullopt, ind, opt, longind, *flag,
                                 !err.empty()});
        // The event is stored before the loop ends, so a finished trace has -1 as its last result.
        // A trace cut off by kMaxCalls ends with something else.
        if (r == -1) break;
    }
    t.argv_after = av.now();
    return t;
}

struct Row {
    Mode mode;
    const char* optstring;
    std::vector<std::string> args;
    // The run functions do not read this field. The caller has to hold a PosixEnv built from it
    // while they run.
    bool posix = false;
    int opterr = 1;
};

Trace run_glibc(const Row& row) {
    Argv av(row.args);
    int flag = 0;
    std::vector<option> longs;
    for (const LongRow& l : kLongRows)
        longs.push_back(option{l.name, l.has_arg, l.flag_slot < 0 ? nullptr : &flag, l.val});
    // The all-zero row ends the table; the parser gets no length and searches up to a NULL name.
    longs.push_back(option{nullptr, 0, nullptr, 0});
    // In glibc, 0 rather than 1 forces a full restart: it drops the position inside a cluster and
    // the permutation state of the previous row, and reads POSIXLY_CORRECT again.
    optind = 0;
    opterr = row.opterr;
    optopt = '?';
    return run(av, &flag, [&](int* li) {
        int r;
        switch (row.mode) {
            case Mode::short_only: r = getopt(av.argc(), av.argv(), row.optstring); break;
            case Mode::long_opts: r = getopt_long(av.argc(), av.argv(), row.optstring, longs.data(), li); break;
            default: r = getopt_long_only(av.argc(), av.argv(), row.optstring, longs.data(), li); break;
        }
        // Built after the call has returned, so the globals read here belong to this call.
        return std::tuple<int, const char*, int, int>(r, optarg, optind, optopt);
    });
}

// Any flag_slot of 0 or more maps to the one int passed in. The rows keep that pointer, so the int
// must outlive the returned table.
std::vector<pl_option_t> our_longs(int* flag) {
    std::vector<pl_option_t> longs;
    for (const LongRow& l : kLongRows)
        longs.push_back(pl_option_t{l.name, l.has_arg, l.flag_slot < 0 ? nullptr : flag, l.val});
    longs.push_back(pl_option_t{nullptr, 0, nullptr, 0});
    return longs;
}

Trace run_reentrant(const Row& row) {
    Argv av(row.args);
    int flag = 0;
    std::vector<pl_option_t> longs = our_longs(&flag);
    pl_getopt_state_t st;
    pl_getopt_state_init(&st);
    // Set after the init, which puts opterr back to 1.
    st.opterr = row.opterr;
    return run(av, &flag, [&](int* li) {
        int r;
        switch (row.mode) {
            case Mode::short_only: r = pl_getopt_r(&st, av.argc(), av.argv(), row.optstring); break;
            case Mode::long_opts:
                r = pl_getopt_long_r(&st, av.argc(), av.argv(), row.optstring, longs.data(), li);
                break;
            default: r = pl_getopt_long_only_r(&st, av.argc(), av.argv(), row.optstring, longs.data(), li); break;
        }
        return std::tuple<int, const char*, int, int>(r, st.optarg, st.optind, st.optopt);
    });
}

Trace run_process_wide(const Row& row) {
    Argv av(row.args);
    int flag = 0;
    std::vector<pl_option_t> longs = our_longs(&flag);
    pl_getopt_reset();
    // Follows the reset for the same reason as in run_reentrant: the reset restores the default of
    // 1 and would undo a row's 0.
    pl_opterr = row.opterr;
    return run(av, &flag, [&](int* li) {
        int r;
        switch (row.mode) {
            case Mode::short_only: r = pl_getopt(av.argc(), av.argv(), row.optstring); break;
            case Mode::long_opts: r = pl_getopt_long(av.argc(), av.argv(), row.optstring, longs.data(), li); break;
            default: r = pl_getopt_long_only(av.argc(), av.argv(), row.optstring, longs.data(), li); break;
        }
        return std::tuple<int, const char*, int, int>(r, pl_optarg, pl_optind, pl_optopt);
    });
}

using V = std::vector<std::string>;
constexpr Mode S = Mode::short_only;
constexpr Mode L = Mode::long_opts;
constexpr Mode LO = Mode::long_only;

// No expected results are listed, since glibc supplies them at run time; a new case needs only its
// input. Left-out trailing fields mean POSIXLY_CORRECT unset and messages on. In the ordering
// rows, "a:b" moves x and y behind the options, a leading "+" or POSIXLY_CORRECT stops at x, and a
// leading "-" returns x as the argument of result 1.
const Row kOracleRows[] = {
    // Short options, orderings.
    {S, "h", V{"cmd", "-h"}},
    {S, "a:b", V{"cmd", "x", "-a", "5", "y", "-b"}},
    {S, "a:b", V{"cmd", "x", "-a", "5", "y", "-b"}, true},
    {S, "+a:b", V{"cmd", "x", "-a", "5", "y", "-b"}},
    {S, "-a:b", V{"cmd", "x", "-a", "5", "y", "-b"}},
    {S, "-a:b", V{"cmd", "x", "-a", "5", "y", "-b"}, true},
    {S, "+a:b", V{"cmd", "-a", "5", "x", "-b"}, true},
    {S, "ab:c::", V{"cmd", "x", "y", "-a", "z", "-b", "1", "w", "v", "-c", "u"}},
    {S, "ab:c::", V{"cmd", "p", "q", "r", "-a", "-b", "1", "-c"}},
    {S, "ab:c::", V{"cmd"}},
    {S, "ab:c::", V{"cmd", "only", "non", "options"}},
    // Clusters and arguments.
    {S, "ab:c::", V{"cmd", "-abfoo", "-b", "bar", "-cval", "-c", "z", "-aca", "-ac"}},
    {S, "ab:c::", V{"cmd", "-ab"}},
    {S, "ab:c::", V{"cmd", "-b", "-a"}},
    {S, "ab:c::", V{"cmd", "-c", "-b--"}},
    // "-" and "--".
    {S, "ab:c::", V{"cmd", "-a", "-", "--", "-b", "x"}},
    {S, "ab:c::", V{"cmd", "x", "--", "-a"}},
    {S, "ab:c::", V{"cmd", "x", "-a", "y", "--", "-b", "--"}},
    {S, "ab:c::", V{"cmd", "x", "-a", "--"}},
    {S, "ab:c::", V{"cmd", "--", "x"}},
    {S, "+ab:c::", V{"cmd", "-a", "--", "-b"}},
    {S, "-ab:c::", V{"cmd", "x", "-", "--", "-a"}},
    // Errors: unknown options, missing arguments, messages off.
    {S, "ab:c::", V{"cmd", "-z", "-a", "-:", "-;"}},
    {S, "ab:c::", V{"cmd", "-z", "-a"}, true},
    {S, "ab:c::", V{"cmd", "-z", "-ayb"}, false, 0},
    {S, ":ab:c::", V{"cmd", "-z", "-b"}},
    {S, "ab:c::", V{"cmd", "-a", "-b"}},
    {S, "ab:c::", V{"cmd", "-a", "-b"}, false, 0},
    {S, "+:ab", V{"cmd", "-b"}},
    {S, "-:ab", V{"cmd", "-z", "x", "-b"}},
    {S, "aW;", V{"cmd", "-W", "foo", "-a"}},
    // Long options.
    {L, "ab:", V{"cmd", "--file=x", "--file", "y", "--fill", "--verbose", "--all"}},
    {L, "ab:", V{"cmd", "x", "--all", "y", "-a", "--bar", "z", "w"}},
    {L, "ab:", V{"cmd", "x", "--all", "y", "-a", "--bar", "z", "w"}, true},
    {L, "-ab:", V{"cmd", "x", "--all", "y", "--", "--all"}},
    {L, "ab:", V{"cmd", "--fi", "--fil", "--fill", "--f=1"}},
    {L, "ab:", V{"cmd", "--file", "--filen", "z", "--filename=q"}},
    {L, "ab:", V{"cmd", "--file"}},
    {L, ":ab:", V{"cmd", "--file"}},
    {L, "ab:", V{"cmd", "--file"}, false, 0},
    {L, "ab:", V{"cmd", "--file", "--"}},
    {L, "ab:", V{"cmd", "--fill=3", "--all=", "--verbose=1"}},
    {L, "ab:", V{"cmd", "--nope", "--nope=3", "-a"}},
    {L, "ab:", V{"cmd", "--nope", "--fi"}, false, 0},
    {L, "ab:", V{"cmd", "--col", "--colo=red", "--colour", "--color", "x", "--color="}},
    {L, "ab:", V{"cmd", "--ver", "--verb", "--vers", "--ver=1"}},
    {L, "ab:", V{"cmd", "--=x", "--="}},
    {L, "ab:", V{"cmd", "---all", "--al", "-"}},
    {L, "ab:", V{"cmd", "-ab", "1", "--all", "-", "--bar", "q", "x", "--bar=r"}},
    {L, "ab:", V{"cmd", "--bar"}, true},
    // "-W name".
    {L, "ab:W;", V{"cmd", "-W", "file=x", "-Wfill", "-aW", "all", "-W", "bar", "v", "-W"}},
    {L, "ab:W;", V{"cmd", "-W", "ver", "-a", "-W", "ver=2", "x"}},
    {L, "ab:W;", V{"cmd", "-W", "nothing", "-a"}},
    {L, "ab:W;", V{"cmd", "-Wfill=2", "-W", "file"}},
    {L, ":ab:W;", V{"cmd", "-W", "file"}},
    {L, "ab:W;", V{"cmd", "x", "-W", "col=1", "y", "-W"}},
    // Long-only mode.
    {LO, "ab:", V{"cmd", "-all", "-a", "-b", "x", "-bar", "y", "-file", "f"}},
    {LO, "ab:", V{"cmd", "-f", "-fill", "-fille"}},
    {LO, "ab:", V{"cmd", "-col", "--col", "-colo"}},
    {LO, "ab:", V{"cmd", "-ax", "-zz", "-z", "-b"}},
    {LO, "ab:", V{"cmd", "-fill=1", "-file", "--file"}},
    {LO, "ab:", V{"cmd", "x", "--all", "-verbose", "y", "-ab", "c"}},
    {LO, "ab:", V{"cmd", "x", "-all"}, true},
    {LO, "ab:", V{"cmd", "-zz", "-fill=1"}, false, 0},
    {LO, "ab:W;", V{"cmd", "-W", "all", "-Wfi"}},
};

// glibc keeps optopt inside its parser and does not take it back from the
// global, so until a row's first error optopt still holds the previous
// row's value there: compare it only from the first error on.
std::vector<Event> from_first_error(std::vector<Event> events) {
    // Works on a copy, so the trace keeps its values. With results 'a', '?', 'b', -1 only the
    // first optopt is zeroed; the error's own event and those after it are compared in full.
    // Without an error all of them are zeroed.
    for (Event& e : events) {
        if (e.result == '?' || e.result == ':') break;
        e.optopt = 0;
    }
    return events;
}

TEST(PlGetopt, MatchesGlibcParser) {
    for (const Row& row : kOracleRows) {
        std::string what = std::string("optstring \"") + row.optstring + "\" posix " + std::to_string(row.posix) +
                           " opterr " + std::to_string(row.opterr) + " mode " +
                           std::to_string(static_cast<int>(row.mode)) + " args";
        for (const auto& a : row.args) what += " [" + a + "]";
        SCOPED_TRACE(what);
        // Must exist before the first parser starts and lasts for the whole iteration, so that all
        // three see the same setting.
        PosixEnv env(row.posix);
        const Trace want = run_glibc(row);
        const Trace got = run_reentrant(row);
        const Trace wide = run_process_wide(row);
        // Checks that glibc itself reached -1 within kMaxCalls. If it did not, the row is no use
        // as a reference and the test ends here.
        ASSERT_EQ(want.events.back().result, -1) << "oracle did not finish";
        EXPECT_EQ(from_first_error(got.events), from_first_error(want.events));
        EXPECT_EQ(got.argv_after, want.argv_after);
        // The two own parsers are held to each other more strictly than to glibc: optopt counts
        // from the first call, and the stderr text must be identical.
        EXPECT_EQ(wide.events, got.events);
        EXPECT_EQ(wide.argv_after, want.argv_after);
        EXPECT_EQ(wide.stderr_text, got.stderr_text);
    }
}

// expected is the whole stderr output of the parse, joined over its calls; an empty string means
// that nothing may be printed.
struct MessageRow {
    Mode mode;
    const char* optstring;
    std::vector<std::string> args;
    bool posix;
    int opterr;
    const char* expected;
};

// Small differences matter here. An ambiguous or unknown option is quoted with its "=value", but
// one that allows no argument is quoted by name only. "invalid" becomes "illegal" under
// POSIXLY_CORRECT, and a leading ":" silences messages just as opterr 0 does.
const MessageRow kMessageRows[] = {
    {S, "ab:", V{"cmd", "-z"}, false, 1, "cmd: invalid option -- z\n"},
    {S, "ab:", V{"cmd", "-z"}, true, 1, "cmd: illegal option -- z\n"},
    {S, "ab:", V{"cmd", "-z"}, false, 0, ""},
    {S, ":ab:", V{"cmd", "-z", "-b"}, false, 1, ""},
    {S, "ab:", V{"cmd", "-b"}, false, 1, "cmd: option requires an argument -- b\n"},
    {L, "ab:", V{"cmd", "--fi=1"}, false, 1, "cmd: option `--fi=1' is ambiguous\n"},
    {L, "ab:", V{"cmd", "--fill=3"}, false, 1, "cmd: option `--fill' doesn't allow an argument\n"},
    {LO, "ab:", V{"cmd", "-fill=3"}, false, 1, "cmd: option `-fill' doesn't allow an argument\n"},
    {L, "ab:", V{"cmd", "--file"}, false, 1, "cmd: option `--file' requires an argument\n"},
    {L, "ab:", V{"cmd", "--nope=1"}, false, 1, "cmd: unrecognized option `--nope=1'\n"},
    {LO, "ab:", V{"cmd", "-zz"}, false, 1, "cmd: unrecognized option `-zz'\n"},
    {L, "W;", V{"cmd", "-W", "ver=1"}, false, 1, "cmd: option `-W ver=1' is ambiguous\n"},
    {L, "W;", V{"cmd", "-Wfill=1"}, false, 1, "cmd: option `-W fill' doesn't allow an argument\n"},
    {L, "W;", V{"cmd", "-W", "nothing"}, false, 1, "cmd: unrecognized option `-W nothing'\n"},
    {L, "W;", V{"cmd", "-W"}, false, 1, "cmd: option requires an argument -- W\n"},
};

TEST(PlGetopt, MessagesWordForWord) {
    for (const MessageRow& m : kMessageRows) {
        SCOPED_TRACE(m.expected);
        PosixEnv env(m.posix);
        // Only the reentrant parser is run; MatchesGlibcParser already requires the process-wide
        // one to print the same text for its rows.
        const Trace t = run_reentrant(Row{m.mode, m.optstring, m.args, m.posix, m.opterr});
        EXPECT_EQ(t.stderr_text, m.expected);
    }
}

TEST(PlGetopt, PermutesNonOptionsBehindOptions) {
    PosixEnv env(false);
    Argv av({"cmd", "x", "-a", "5", "y", "-b"});
    pl_getopt_state_t st;
    pl_getopt_state_init(&st);
    ASSERT_EQ(pl_getopt_r(&st, av.argc(), av.argv(), "a:b"), 'a');
    EXPECT_STREQ(st.optarg, "5");
    EXPECT_EQ(pl_getopt_r(&st, av.argc(), av.argv(), "a:b"), 'b');
    // The "5" of the previous option must not linger when an option without an argument is
    // returned.
    EXPECT_EQ(st.optarg, nullptr);
    EXPECT_EQ(pl_getopt_r(&st, av.argc(), av.argv(), "a:b"), -1);
    EXPECT_EQ(av.now(), (V{"cmd", "-a", "5", "-b", "x", "y"}));
    // "-a", "5" and "-b" now fill places 1 to 3, so optind 4 is the index of "x", the first
    // non-option.
    EXPECT_EQ(st.optind, 4);
}

TEST(PlGetopt, StateNewAndInit) {
    pl_getopt_state_t* st = pl_getopt_state_new();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->optarg, nullptr);
    EXPECT_EQ(st->optind, 1);
    EXPECT_EQ(st->opterr, 1);
    EXPECT_EQ(st->optopt, '?');
    EXPECT_EQ(st->next_char, nullptr);
    EXPECT_EQ(st->initialized, 0);

    // A reset between two commands parses the second one from its start,
    // even when the first stopped inside a cluster.
    Argv first({"cmd", "-ab", "x"});
    // Stops with "b" of the cluster still unread, which is the leftover position the following
    // init has to discard.
    ASSERT_EQ(pl_getopt_r(st, first.argc(), first.argv(), "ab"), 'a');
    EXPECT_EQ(pl_getopt_state_init(st), '?');
    Argv second({"other", "-b"});
    EXPECT_EQ(pl_getopt_r(st, second.argc(), second.argv(), "ab"), 'b');
    EXPECT_EQ(pl_getopt_r(st, second.argc(), second.argv(), "ab"), -1);
    // Equals the second command's argc: "-b" was at index 1 and no non-options are left.
    EXPECT_EQ(st->optind, 2);
    pl_getopt_state_free(st);
    pl_getopt_state_free(nullptr);
    EXPECT_EQ(pl_getopt_state_init(nullptr), '?');
}

// Each command line is first parsed alone for reference, then both are parsed in alternation. Any
// position or permutation state shared between the two structs would change the results or the
// final argument order.
TEST(PlGetopt, TwoStatesInterleaved) {
    PosixEnv env(false);
    const pl_option_t longs[] = {{"name", 1, nullptr, 'n'}, {"all", 0, nullptr, 'A'}, {nullptr, 0, nullptr, 0}};
    const V args1{"one", "p", "-ab", "--name", "n1", "q", "-c", "r"};
    const V args2{"two", "--all", "s", "-c", "-a", "t", "--name=n2"};

    auto alone = [&](const V& args) {
        Argv av(args);
        pl_getopt_state_t st;
        pl_getopt_state_init(&st);
        std::vector<std::pair<int, std::string>> seq;
        for (int r; (r = pl_getopt_long_r(&st, av.argc(), av.argv(), "abc", longs, nullptr)) != -1;)
            seq.emplace_back(r, st.optarg ? st.optarg : "");
        // The final optind is appended as one more pair, so comparing the sequences checks it as
        // well. The interleaved loop does the same on -1.
        seq.emplace_back(st.optind, "");
        return std::make_pair(seq, av.now());
    };
    const auto want1 = alone(args1);
    const auto want2 = alone(args2);

    Argv av1(args1), av2(args2);
    pl_getopt_state_t st1, st2;
    pl_getopt_state_init(&st1);
    pl_getopt_state_init(&st2);
    std::vector<std::pair<int, std::string>> seq1, seq2;
    bool done1 = false, done2 = false;
    // One call per parser and round. The done flags keep a finished parser from being called again
    // while the other still has options left.
    while (!done1 || !done2) {
        if (!done1) {
            int r = pl_getopt_long_r(&st1, av1.argc(), av1.argv(), "abc", longs, nullptr);
            if (r == -1) {
                seq1.emplace_back(st1.optind, "");
                done1 = true;
            } else {
                seq1.emplace_back(r, st1.optarg ? st1.optarg : "");
            }
        }
        if (!done2) {
            int r = pl_getopt_long_r(&st2, av2.argc(), av2.argv(), "abc", longs, nullptr);
            if (r == -1) {
                seq2.emplace_back(st2.optind, "");
                done2 = true;
            } else {
                seq2.emplace_back(r, st2.optarg ? st2.optarg : "");
            }
        }
    }
    EXPECT_EQ(seq1, want1.first);
    EXPECT_EQ(av1.now(), want1.second);
    EXPECT_EQ(seq2, want2.first);
    EXPECT_EQ(av2.now(), want2.second);
    EXPECT_EQ(av1.now(), (V{"one", "-ab", "--name", "n1", "-c", "p", "q", "r"}));
}

TEST(PlGetopt, RestartWithOptindZero) {
    PosixEnv env(false);
    Argv av({"cmd", "x", "-a"});
    pl_getopt_reset();
    EXPECT_EQ(pl_getopt(av.argc(), av.argv(), "a"), 'a');
    EXPECT_EQ(pl_getopt(av.argc(), av.argv(), "a"), -1);
    // The first parse moved "-a" ahead of "x", so the remaining non-option is at index 2.
    EXPECT_EQ(pl_optind, 2);
    // optind 0 starts over (reading POSIXLY_CORRECT again).
    Argv av2({"cmd", "y", "-a"});
    // Changed between the two parses to show that the restart reads it: "y" now ends the parse at
    // index 1. With the earlier setting, "-a" would have been found behind it.
    PosixEnv posix(true);
    pl_optind = 0;
    EXPECT_EQ(pl_getopt(av2.argc(), av2.argv(), "a"), -1);
    EXPECT_EQ(pl_optind, 1);
    pl_getopt_reset();
    EXPECT_EQ(pl_optind, 1);
    EXPECT_EQ(pl_opterr, 1);
    EXPECT_EQ(pl_optopt, '?');
}

TEST(PlGetopt, BadCallsEndTheParse) {
    Argv av({"cmd", "-a", "x"});
    const V before = av.now();
    pl_getopt_state_t st;
    struct Case {
        int argc;
        char** argv;
        int optind;
    };
    // Covers an argc of zero or less, a NULL argv, and an optind past argc or negative. An optind
    // of 4 is the first value out of range for argc 3, as 3 itself is the normal end.
    const Case cases[] = {
        {0, av.argv(), 1},  {-1, av.argv(), 1}, {3, nullptr, 1},
        {3, av.argv(), 4},  {3, av.argv(), 99}, {3, av.argv(), -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.optind);
        // The state is shared by the cases, so it is reset before each one gets its own optind.
        pl_getopt_state_init(&st);
        st.optind = c.optind;
        EXPECT_EQ(pl_getopt_r(&st, c.argc, c.argv, "a"), -1);
        // A refused call must not have permuted the arguments either.
        EXPECT_EQ(av.now(), before);
    }
    EXPECT_EQ(pl_getopt_r(nullptr, 3, av.argv(), "a"), -1);
    // A NULL option string has no options.
    pl_getopt_state_init(&st);
    st.opterr = 0;
    EXPECT_EQ(pl_getopt_r(&st, av.argc(), av.argv(), nullptr), '?');
    EXPECT_EQ(st.optopt, 'a');
}

TEST(PlGetopt, HighBytesAreNotEndOfOptions) {
    Argv av({"cmd", "-\xff", "-a"});
    pl_getopt_state_t st;
    pl_getopt_state_init(&st);
    st.opterr = 0;
    // Where char is signed, the byte 0xff widens to -1, the value that ends a parse. The result
    // must therefore be 255, and the next call must still find "-a".
    EXPECT_EQ(pl_getopt_r(&st, av.argc(), av.argv(), "a\xff"), 0xff);
    EXPECT_EQ(pl_getopt_r(&st, av.argc(), av.argv(), "a\xff"), 'a');
}

}  // namespace
