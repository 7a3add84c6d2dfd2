// Thread-name registry: the name every thread shows in the thread-name field
// of log lines, and the kernel name of every thread but the main one.
//
// A registered name is the given name, "_" and four hexadecimal digits (a
// CRC-16 of the wall clock at registration), so two threads started with the
// same name can be told apart. Each thread keeps its own entry (thread-local
// storage): naming a thread allocates nothing and takes no lock, and the
// logger reads the name of the thread it logs for without a lock, so an
// allocation failure or a log line while a thread names itself can never
// wait for the logger or the logger for it.
//
// The registry is opened by the first set or get. The main thread (the one
// whose id is the process id) keeps the process name as its kernel name.
#pragma once

#include <cstddef>

// Names the calling thread: registers "<name>_%04x" and, on any thread but
// the main one, gives that text to the kernel as the thread's name (Linux
// refuses 16 bytes or more; the kernel name then stays as it was). A text
// that does not fit 256 bytes is registered empty (logged). 0.
int os_thread_name_set(const char* name);

// The calling thread's log name into buf (strict print): "%s_%llu" with the
// registered name and the kernel thread id, or "%llu" with the id alone when
// the thread has no registered name or there is no registry. Returns buf.
char* os_thread_name_get(char* buf, size_t size);

// Removes the calling thread's entry; 0.
int os_thread_name_del();

// Whether the calling thread has a registered name it has not removed: a
// thread that os_thread_init starts registers it before its body runs and
// removes it when the body is over, so until then the thread is still in
// its start (or already in its end) in the C library and a sanitizer's
// runtime. Reads the thread's own storage alone, unchecked by the thread
// sanitizer, so that a hook inside malloc may ask it on any thread, also
// where that checker has no state for the thread yet and any function it
// checks would fault.
bool os_thread_name_registered();

// Opens the registry (once); nothing is allocated. 0.
int os_thread_name_init();

// Closes the registry (platform and logger stop). Afterwards get gives the
// bare id and set records nothing. Safe against threads that set, get or
// delete at the same time.
void os_thread_name_exit();
