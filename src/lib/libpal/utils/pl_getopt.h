// Command-line option parsing with the syntax and ordering rules of GNU
// getopt_long: short options with required ("x:") or optional ("x::")
// arguments, clusters ("-abc"), long options ("--name", "--name=value",
// "--name value") with unique abbreviations, long-only mode ("-name"),
// "-W name" for "--name" when the option string holds "W;", "--" as the end
// of the options, and permutation of non-option arguments (unless the
// option string begins with "+" or POSIXLY_CORRECT is set; "-" returns them
// in order as option 1).
//
// Two parsers share one core: the reentrant one keeps its state in a
// caller-owned pl_getopt_state_t (one per shell context), the process-wide
// one keeps it in the pl_opt* variables below and serves one thread at a
// time. Both permute the argument vector they are given.
//
// Results: the option character, a long option's value (or 0 after storing
// it through the row's flag), 1 for a non-option in return-in-order mode,
// '?' for an unknown or ambiguous option or an argument given to a long
// option that takes none, ':' (option string beginning with ":") or '?' for
// a missing argument, -1 at the end of the options. Messages go to stderr
// when opterr is non-zero and the option string (after the sign) does not
// begin with ":".
#pragma once

// Argument kinds of a long option.
enum {
    PL_NO_ARGUMENT = 0,
    PL_REQUIRED_ARGUMENT = 1,
    PL_OPTIONAL_ARGUMENT = 2,
};

// One long option; a table ends with a row whose name is NULL.
struct pl_option_t {
    const char* name;
    int has_arg;  // PL_NO_ARGUMENT, PL_REQUIRED_ARGUMENT, PL_OPTIONAL_ARGUMENT
    int* flag;    // NULL: the parser returns val; else it stores val here and returns 0
    int val;
};

// Orderings of non-option arguments.
enum {
    PL_GETOPT_REQUIRE_ORDER = 0,
    PL_GETOPT_PERMUTE = 1,
    PL_GETOPT_RETURN_IN_ORDER = 2,
};

struct pl_getopt_state_t {
    char* optarg;     // argument of the option just returned, or NULL
    int optind;       // next argument to look at; 0 restarts the parse
    int opterr;       // non-zero: print messages
    int optopt;       // option character of the last error
    char* next_char;  // rest of the current short-option cluster; NULL or "" when none
    // POSIXLY_CORRECT as the environment gave it at initialisation, NULL when
    // unset. Only tested against NULL: the environment may have changed since.
    const char* posixly_correct;
    int first_nonopt;  // first skipped non-option
    int last_nonopt;   // one past the last skipped non-option
    int initialized;   // 0 until the first call of a parse
    int ordering;      // PL_GETOPT_REQUIRE_ORDER, _PERMUTE or _RETURN_IN_ORDER
};

// Reentrant parser. A NULL state or argv, or argc <= 0, gives -1; a NULL
// option string counts as "". An optind outside 0..argc ends the parse (-1)
// without touching argv.
int pl_getopt_r(pl_getopt_state_t* st, int argc, char** argv, const char* optstring);
int pl_getopt_long_r(pl_getopt_state_t* st, int argc, char** argv, const char* optstring,
                     const pl_option_t* longopts, int* longind);
int pl_getopt_long_only_r(pl_getopt_state_t* st, int argc, char** argv, const char* optstring,
                          const pl_option_t* longopts, int* longind);
int pl_getopt_internal_r(pl_getopt_state_t* st, int argc, char** argv, const char* optstring,
                         const pl_option_t* longopts, int* longind, int long_only);

// Resets st: all zero but optind 1, opterr 1, optopt '?'. Returns '?'.
int pl_getopt_state_init(pl_getopt_state_t* st);
// A reset state from os_malloc, or NULL.
pl_getopt_state_t* pl_getopt_state_new();
// NULL is accepted.
void pl_getopt_state_free(pl_getopt_state_t* st);

// Process-wide parser and its variables (initially optarg NULL, optind 1,
// opterr 1, optopt '?'). The caller may set pl_optind (0 restarts the parse)
// and pl_opterr between calls.
extern char* pl_optarg;
extern int pl_optind;
extern int pl_opterr;
extern int pl_optopt;

int pl_getopt(int argc, char** argv, const char* optstring);
int pl_getopt_long(int argc, char** argv, const char* optstring, const pl_option_t* longopts,
                   int* longind);
int pl_getopt_long_only(int argc, char** argv, const char* optstring, const pl_option_t* longopts,
                        int* longind);
int pl_getopt_internal(int argc, char** argv, const char* optstring, const pl_option_t* longopts,
                       int* longind, int long_only);
// The permutation step: moves the skipped non-options [first_nonopt,
// last_nonopt) behind the options [last_nonopt, optind), keeping the order
// inside each block, and updates the bounds to the non-options' new place.
void pl_getopt_exchange(char** argv);
// optind 1, opterr 1, optopt '?', optarg NULL; the next call initialises.
void pl_getopt_reset();
