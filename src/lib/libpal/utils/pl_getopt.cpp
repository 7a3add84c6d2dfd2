/*
 * Parses an argument vector one option per call, keeping its place between calls in a
 * pl_getopt_state_t. Each call drops the ordering sign from the option string, then either goes on
 * with a half-read cluster in short_option or lets next_argument pick the next argument.
 * next_argument permutes skipped non-options, detects the end and sends long options through
 * process_long and find_long. The process-wide functions run the same core on g_state, copying the
 * pl_opt* variables in before and out after the call, so those variables and g_state must be used
 * together.
 */
#include "libpal/utils/pl_getopt.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/basic/pl_alloc.h"

namespace {

// How the long option being matched was written; chooses the messages.
enum class LongForm { double_dash, single_dash, dash_w };

// The arguments of one parser call, bundled so that the helpers can share them. Built after the
// ordering sign has been skipped, so a ':' that asks for quiet errors is at optstring[0] even for
// "+:ab".
struct Call {
    pl_getopt_state_t* st;
    int argc;
    char** argv;
    const char* optstring;  // after the ordering sign
    const pl_option_t* longopts;
    // Written only when a long option is accepted; may be NULL.
    int* longind;
    bool print;
};

__attribute__((format(printf, 2, 3))) void say(bool print, const char* fmt, ...) {
    if (!print) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// argv[0] may be NULL, which must not reach a "%s".
const char* prog(const Call& c) { return c.argv[0] ? c.argv[0] : ""; }

// A lone "-" counts as a non-option. An empty argument does too: its first character is already
// not '-', so arg[1] is not read.
bool is_nonoption(const char* arg) { return arg[0] != '-' || arg[1] == '\0'; }

// strchr also finds the terminating zero, so without the first test an empty name would pass for a
// short option.
bool has_short(const char* optstring, char ch) { return ch != '\0' && strchr(optstring, ch) != nullptr; }

// Swaps two neighbouring blocks, [first_nonopt, last_nonopt) and [last_nonopt, optind), by
// rotation. With bounds 1, 3, 5 the arguments "a b -x -y" from index 1 become "-x -y a b", and the
// bounds become 3 and 5, again around "a b". optind itself does not change.
void exchange(pl_getopt_state_t* st, char** argv) {
    const int bottom = st->first_nonopt;
    const int middle = st->last_nonopt;
    const int top = st->optind;
    // The bounds are kept ordered by the parser; a caller that wrote
    // nonsense into them gets no permutation rather than a stray write.
    if (bottom >= 0 && bottom <= middle && middle <= top) std::rotate(argv + bottom, argv + middle, argv + top);
    st->first_nonopt += st->optind - st->last_nonopt;
    st->last_nonopt = st->optind;
}

// Starts a parse and returns the option string without its sign. The sign is turned into
// st->ordering here and not looked at again for its meaning; later calls merely skip it. A sign
// takes precedence over POSIXLY_CORRECT.
const char* initialise(pl_getopt_state_t* st, const char* optstring) {
    // Index 0 is the program name, so a restart begins at 1.
    if (st->optind == 0) st->optind = 1;
    st->first_nonopt = st->last_nonopt = st->optind;
    st->next_char = nullptr;
    st->posixly_correct = getenv("POSIXLY_CORRECT");
    if (optstring[0] == '-') {
        st->ordering = PL_GETOPT_RETURN_IN_ORDER;
        ++optstring;
    } else if (optstring[0] == '+') {
        st->ordering = PL_GETOPT_REQUIRE_ORDER;
        ++optstring;
    } else {
        st->ordering = st->posixly_correct ? PL_GETOPT_REQUIRE_ORDER : PL_GETOPT_PERMUTE;
    }
    st->initialized = 1;
    return optstring;
}

// Relies on optstring having lost its ordering sign.
int missing_arg_result(const Call& c) { return c.optstring[0] == ':' ? ':' : '?'; }

// Finds the long option named by st->next_char (up to "=" or the end): an
// exact name first, else the only abbreviation. Two abbreviations that differ
// (or any two in long-only mode) make it ambiguous.
const pl_option_t* find_long(const Call& c, size_t namelen, bool long_only, int* index, bool* ambiguous) {
    const char* name = c.st->next_char;
    *ambiguous = false;
    for (int i = 0; c.longopts[i].name; ++i) {
        const pl_option_t& p = c.longopts[i];
        // strncmp alone would accept any name that begins with the typed text; the length test
        // leaves the exact one. So "--col" picks "col" even when "color" is in the table too.
        if (strncmp(p.name, name, namelen) == 0 && strlen(p.name) == namelen) {
            *index = i;
            return &p;
        }
    }
    const pl_option_t* found = nullptr;
    for (int i = 0; c.longopts[i].name; ++i) {
        const pl_option_t& p = c.longopts[i];
        if (strncmp(p.name, name, namelen) != 0) continue;
        if (!found) {
            // The first abbreviation is kept. Further ones do no harm outside long-only mode when
            // has_arg, flag and val agree, since either row would give the same result.
            found = &p;
            *index = i;
        } else if (long_only || found->has_arg != p.has_arg || found->flag != p.flag || found->val != p.val) {
            *ambiguous = true;
        }
    }
    return *ambiguous ? nullptr : found;
}

// Handles the long option at st->next_char, which lies inside argv[optind].
// -1: not a long option after all (long-only mode, fall back to a short one).
int process_long(const Call& c, bool long_only, LongForm form) {
    pl_getopt_state_t* st = c.st;
    // The name is not cut at '=', so the messages for ambiguous and unrecognized options show
    // "name=value" as typed.
    char* name = st->next_char;
    char* nameend = name;
    while (*nameend && *nameend != '=') ++nameend;

    int index = -1;
    bool ambiguous = false;
    const pl_option_t* p = find_long(c, static_cast<size_t>(nameend - name), long_only, &index, &ambiguous);

    if (ambiguous) {
        if (form == LongForm::dash_w)
            say(c.print, "%s: option `-W %s' is ambiguous\n", prog(c), name);
        else
            say(c.print, "%s: option `%s' is ambiguous\n", prog(c), c.argv[st->optind]);
        st->next_char = nullptr;
        // The faulty argument is consumed, so that the next call goes on behind it instead of
        // reporting it again.
        st->optind++;
        st->optopt = 0;
        return '?';
    }

    if (!p) {
        // Nothing has been consumed at this point: optind still names the argument, and
        // next_argument can read it again as a cluster.
        if (long_only && form == LongForm::single_dash && has_short(c.optstring, *name)) return -1;
        if (form == LongForm::double_dash)
            say(c.print, "%s: unrecognized option `--%s'\n", prog(c), name);
        else if (form == LongForm::single_dash)
            say(c.print, "%s: unrecognized option `%c%s'\n", prog(c), c.argv[st->optind][0], name);
        else
            say(c.print, "%s: unrecognized option `-W %s'\n", prog(c), name);
        st->next_char = nullptr;
        st->optind++;
        st->optopt = 0;
        return '?';
    }

    // From here the option's own argument is argv[optind - 1], which the messages below rely on.
    st->optind++;
    st->next_char = nullptr;
    // Tests for '=', not for text behind it: "--name=" supplies an empty argument rather than a
    // missing one.
    if (*nameend) {
        if (p->has_arg == PL_NO_ARGUMENT) {
            if (form == LongForm::double_dash)
                say(c.print, "%s: option `--%s' doesn't allow an argument\n", prog(c), p->name);
            else if (form == LongForm::single_dash)
                say(c.print, "%s: option `%c%s' doesn't allow an argument\n", prog(c), c.argv[st->optind - 1][0],
                    p->name);
            else
                say(c.print, "%s: option `-W %s' doesn't allow an argument\n", prog(c), p->name);
            st->optopt = p->val;
            return '?';
        }
        st->optarg = nameend + 1;
    } else if (p->has_arg == PL_REQUIRED_ARGUMENT) {
        if (st->optind < c.argc) {
            // The next argument is taken whatever it looks like, even "--" or "-x". An optional
            // argument never gets here: without '=' optarg stays NULL.
            st->optarg = c.argv[st->optind++];
        } else {
            say(c.print, "%s: option `%s' requires an argument\n", prog(c),
                form == LongForm::dash_w ? name : c.argv[st->optind - 1]);
            st->optopt = p->val;
            return missing_arg_result(c);
        }
    }
    if (c.longind) *c.longind = index;
    if (p->flag) {
        *p->flag = p->val;
        return 0;
    }
    return p->val;
}

// Moves to the next argument when no cluster is in progress. Sets *done and
// returns the result when the argument is not a short-option cluster.
int next_argument(const Call& c, bool long_only, bool* done) {
    pl_getopt_state_t* st = c.st;
    char** argv = c.argv;
    *done = true;

    // The caller may have moved optind back (and changed the arguments).
    if (st->last_nonopt > st->optind) st->last_nonopt = st->optind;
    if (st->first_nonopt > st->optind) st->first_nonopt = st->optind;

    if (st->ordering == PL_GETOPT_PERMUTE) {
        // Options read since the last skipped block are moved in front of it before more
        // non-options are skipped. For "p a -x b", "a" is skipped and -x returned with optind 3;
        // the next call makes it "p -x a b" with bounds 2 and 3, then skips "b", so the block is
        // [2, 4).
        if (st->first_nonopt != st->last_nonopt && st->last_nonopt != st->optind)
            exchange(st, argv);
        else if (st->last_nonopt != st->optind)
            st->first_nonopt = st->optind;
        while (st->optind < c.argc && is_nonoption(argv[st->optind])) st->optind++;
        st->last_nonopt = st->optind;
    }

    // "--" ends the options: consume it, move the skipped non-options behind
    // it and leave everything after it as non-options.
    if (st->optind != c.argc && strcmp(argv[st->optind], "--") == 0) {
        // For "p a -- b", optind becomes 3 and the exchange gives "p -- a b" with the block
        // starting at 2. Extending the block to argc then takes in "b" as well.
        st->optind++;
        if (st->first_nonopt != st->last_nonopt && st->last_nonopt != st->optind)
            exchange(st, argv);
        else if (st->first_nonopt == st->last_nonopt)
            st->first_nonopt = st->optind;
        st->last_nonopt = c.argc;
        st->optind = c.argc;
    }

    if (st->optind == c.argc) {
        // Hands the caller the index of the first non-option, so that argv[optind] up to argc are
        // the operands.
        if (st->first_nonopt != st->last_nonopt) st->optind = st->first_nonopt;
        return -1;
    }

    if (is_nonoption(argv[st->optind])) {
        // optind stays on the non-option, where the caller's operands begin.
        if (st->ordering == PL_GETOPT_REQUIRE_ORDER) return -1;
        st->optarg = argv[st->optind++];
        return 1;
    }

    char* arg = argv[st->optind];
    if (c.longopts) {
        if (arg[1] == '-') {
            st->next_char = arg + 2;
            return process_long(c, long_only, LongForm::double_dash);
        }
        // In long-only mode "-f" with f a short option stays the short
        // option; "-fu" is tried as a long option first.
        if (long_only && (arg[2] != '\0' || !has_short(c.optstring, arg[1]))) {
            st->next_char = arg + 1;
            int code = process_long(c, true, LongForm::single_dash);
            // On -1 the argument is still unconsumed and is read below as a cluster of short
            // options.
            if (code != -1) return code;
        }
    }
    st->next_char = arg + 1;
    *done = false;
    return 0;
}

// Takes one character off the cluster at st->next_char, which must not be empty. optind moves on
// only when the cluster is used up, so the branches below advance it themselves when they take the
// rest of the cluster as an argument.
int short_option(const Call& c) {
    pl_getopt_state_t* st = c.st;
    const char ch = *st->next_char++;
    // Through unsigned char, so that a byte above 127 cannot come out negative and be mistaken for
    // the -1 that ends the options.
    const int code = static_cast<unsigned char>(ch);
    const char* entry = strchr(c.optstring, ch);

    // The last character of a cluster moves on to the next argument.
    if (*st->next_char == '\0') st->optind++;

    // ':' and ';' are syntax inside the option string, so finding them there does not make them
    // options.
    if (!entry || ch == ':' || ch == ';') {
        if (st->posixly_correct)
            say(c.print, "%s: illegal option -- %c\n", prog(c), ch);
        else
            say(c.print, "%s: invalid option -- %c\n", prog(c), ch);
        st->optopt = code;
        return '?';
    }

    if (entry[0] == 'W' && entry[1] == ';' && c.longopts) {
        // "-W name" and "-Wname" stand for "--name".
        if (*st->next_char == '\0') {
            if (st->optind == c.argc) {
                say(c.print, "%s: option requires an argument -- %c\n", prog(c), ch);
                st->optopt = code;
                return missing_arg_result(c);
            }
            // "-W" ended its cluster, so optind already names the next argument. For "-Wname" it
            // still names the current one. Either way process_long finds the name inside
            // argv[optind].
            st->next_char = c.argv[st->optind];
        }
        return process_long(c, false, LongForm::dash_w);
    }

    // next_char keeps its place, so the next call continues the cluster: "-ab" gives 'a', then
    // 'b'.
    if (entry[1] != ':') return code;

    if (entry[2] == ':') {
        // Optional argument: only the rest of the cluster.
        if (*st->next_char != '\0') {
            st->optarg = st->next_char;
            st->optind++;
        }
        // Without this the next call would read the argument's text as more options.
        st->next_char = nullptr;
        return code;
    }

    // Required argument: the rest of the cluster or the next argument.
    int result = code;
    if (*st->next_char != '\0') {
        st->optarg = st->next_char;
        st->optind++;
    } else if (st->optind == c.argc) {
        say(c.print, "%s: option requires an argument -- %c\n", prog(c), ch);
        st->optopt = code;
        result = missing_arg_result(c);
    } else {
        // For "-o file" with "-o" at index 2, optind is already 3 here; optarg becomes argv[3] and
        // optind 4.
        st->optarg = c.argv[st->optind++];
    }
    st->next_char = nullptr;
    return result;
}

// State of the process-wide parser. initialized is 0, so the first call initialises although
// optind is 1.
pl_getopt_state_t g_state = {nullptr, 1, 1, '?', nullptr, nullptr, 0, 0, 0, 0};

}  // namespace

int pl_getopt_internal_r(pl_getopt_state_t* st, int argc, char** argv, const char* optstring,
                         const pl_option_t* longopts, int* longind, int long_only) {
    if (!st || argc < 1 || !argv) return -1;
    if (!optstring) optstring = "";

    // Cleared on every call, so an option without an argument does not show the previous one's.
    st->optarg = nullptr;
    if (st->optind == 0 || !st->initialized)
        optstring = initialise(st, optstring);
    else if (optstring[0] == '-' || optstring[0] == '+')
        ++optstring;
    // Checked after initialise, which has turned 0 into 1, and before argv is indexed by optind.
    if (st->optind < 0 || st->optind > argc) return -1;

    Call c{st, argc, argv, optstring, longopts, longind, st->opterr != 0 && optstring[0] != ':'};

    // An empty rest means that the last cluster is finished. While one is in progress, the
    // argument vector is not permuted.
    if (!st->next_char || *st->next_char == '\0') {
        bool done = false;
        int r = next_argument(c, long_only != 0, &done);
        if (done) return r;
    }
    return short_option(c);
}

int pl_getopt_r(pl_getopt_state_t* st, int argc, char** argv, const char* optstring) {
    return pl_getopt_internal_r(st, argc, argv, optstring, nullptr, nullptr, 0);
}

int pl_getopt_long_r(pl_getopt_state_t* st, int argc, char** argv, const char* optstring,
                     const pl_option_t* longopts, int* longind) {
    return pl_getopt_internal_r(st, argc, argv, optstring, longopts, longind, 0);
}

int pl_getopt_long_only_r(pl_getopt_state_t* st, int argc, char** argv, const char* optstring,
                          const pl_option_t* longopts, int* longind) {
    return pl_getopt_internal_r(st, argc, argv, optstring, longopts, longind, 1);
}

int pl_getopt_state_init(pl_getopt_state_t* st) {
    if (st) {
        *st = pl_getopt_state_t{};
        st->optind = 1;
        st->opterr = 1;
        st->optopt = '?';
    }
    return '?';
}

pl_getopt_state_t* pl_getopt_state_new() {
    auto* st = static_cast<pl_getopt_state_t*>(os_malloc(sizeof(pl_getopt_state_t)));
    if (st) pl_getopt_state_init(st);
    return st;
}

// Frees the state alone; optarg and next_char point into the caller's arguments.
void pl_getopt_state_free(pl_getopt_state_t* st) { os_free(st); }

char* pl_optarg = nullptr;
int pl_optind = 1;
int pl_opterr = 1;
int pl_optopt = '?';

int pl_getopt_internal(int argc, char** argv, const char* optstring, const pl_option_t* longopts, int* longind,
                       int long_only) {
    // Copied in on each call, so a value the caller has set, such as 0 to restart, takes effect.
    // pl_opterr is not copied back, as the parser does not change it.
    g_state.optind = pl_optind;
    g_state.opterr = pl_opterr;
    int r = pl_getopt_internal_r(&g_state, argc, argv, optstring, longopts, longind, long_only);
    pl_optind = g_state.optind;
    pl_optarg = g_state.optarg;
    pl_optopt = g_state.optopt;
    return r;
}

int pl_getopt(int argc, char** argv, const char* optstring) {
    return pl_getopt_internal(argc, argv, optstring, nullptr, nullptr, 0);
}

int pl_getopt_long(int argc, char** argv, const char* optstring, const pl_option_t* longopts, int* longind) {
    return pl_getopt_internal(argc, argv, optstring, longopts, longind, 0);
}

int pl_getopt_long_only(int argc, char** argv, const char* optstring, const pl_option_t* longopts, int* longind) {
    return pl_getopt_internal(argc, argv, optstring, longopts, longind, 1);
}

// Takes the block bounds from the last process-wide call. exchange only reads optind, so nothing
// needs copying back.
void pl_getopt_exchange(char** argv) {
    if (!argv) return;
    g_state.optind = pl_optind;
    exchange(&g_state, argv);
}

// Both the state and the variables are reset, because the next call overwrites the state's optind
// and opterr with the variables.
void pl_getopt_reset() {
    pl_getopt_state_init(&g_state);
    pl_optarg = nullptr;
    pl_optind = 1;
    pl_opterr = 1;
    pl_optopt = '?';
}
