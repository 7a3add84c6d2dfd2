// Buffered streams: the standard streams kx_stdin, kx_stdout and kx_stderr.
#pragma once

// A buffered stream.
struct kxfile_t;

// The buffered standard streams; NULL while they do not exist.
extern kxfile_t* kx_stdin;
extern kxfile_t* kx_stdout;
extern kxfile_t* kx_stderr;

// Start of the buffered stream layer, run once by the platform start. The
// layer has no streams, drivers or tables yet: nothing to create. 0.
int kxfile_init();
// End of the layer, run once by the platform stop: nothing is open, nothing
// to flush or free; a second call does nothing either. 0.
int kxfile_exit();
// Writes out the buffered data of stream (of every writable stream when
// stream is NULL). No stream buffers anything yet. 0.
int kxfile_flush(kxfile_t* stream);

// Makes the buffered standard stream of number 0 (kx_stdin), 1 (kx_stdout)
// or 2 (kx_stderr), when it exists, use the given file handle from then on.
// 0, or -1 for another number.
int kxfile_set_std_handle(int num, void* handle);
