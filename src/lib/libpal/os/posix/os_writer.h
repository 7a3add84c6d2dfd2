// One writer per file, across the handles of this process (a table of the
// files held open for writing) and across processes (flock, LOCK_EX): the
// rule of files that only appends or in-place updates of a single writer
// keep whole, such as write caches and kxz images. Readers take nothing.
//
// The lock is only ever tried, never waited for: a file another handle or
// process holds is refused at once, so that a holder (of any account that
// can open the file) never keeps an open hanging. It goes with the
// descriptor it was taken on, also when the process ends (kill -9).
#pragma once

#include <sys/types.h>

struct pl_err_t;

// The claim of one writer on one file.
struct os_writer_t {
    dev_t dev = 0;
    ino_t ino = 0;
    bool held = false;
};

// Takes the file open at fd as its one writer into *w. 0; -1 with errp
// filled: VERR_SHARING_VIOLATION ("[shown] Sharing violation, ...") when a
// handle of this process or another process holds it, else the system's
// reason ("stat [shown] failed [text]").
int os_writer_take(int fd, const char* shown, os_writer_t* w, pl_err_t* errp);

// Gives the claim up (the flock goes with the descriptor's close). A claim
// not held is left alone.
void os_writer_drop(os_writer_t* w);
