// Include and exclude rules of a listing job: which files and directories a
// listing shows. A rule set has two halves, files first, then directories;
// each half holds an include list, an exclude list and a mode (bit 1: the
// include list is not empty, bit 2: the exclude list is not empty). Every
// rule is a "|"-separated list of glob patterns ("*", "?", bracket classes,
// backslash escape), matched without regard to case.
//
// A rule hits a path when the path matches its patterns, or, for
// directories only, when the rule text begins with the path (letters
// compared by their upper-case form), so that the parents of a rule's path
// are listed too. Decisions: no rules keep; include rules only keep what
// an include rule hits; exclude rules only drop what an exclude rule hits;
// both: an exclude hit drops, else an include hit keeps, else drop. Rules
// are tried in list order; the first hit decides.
#pragma once

#include <cstdint>

struct str_vector_t;

struct filter_half_t {
    str_vector_t* include;
    str_vector_t* exclude;
    uint32_t mode;
};

struct filter_rule_t {
    filter_half_t file;
    filter_half_t dir;
};

// Rules from the TAB-separated texts FIL, FEL (files) and DIL, DEL
// (directories); NULL or empty texts give empty lists. NULL without memory.
filter_rule_t* filter_rule_new(const char* fil, const char* fel, const char* dil, const char* del);
void filter_rule_free(filter_rule_t* f);
// 1 keep, 0 drop. path: the path below the listing's root ("/a", "/x/b/"
// for a directory); debug logs every decision at debug level.
int filter_rule_match_item(const filter_rule_t* f, const char* path, int is_dir, int debug);
