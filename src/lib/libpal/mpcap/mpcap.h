// A writer of classic pcap capture files (libpcap format, version 2.4,
// timestamps in seconds and microseconds): a 24-byte global header, then a
// 16-byte record header and the packet bytes for every packet.
//
// Two objects: a header object that holds the global header of a file and its
// byte order, and a dump object for one open file. A header object may serve
// several dumps and must outlive them.
//
// A dump has no lock: its owner serialises writes, flushes, the size cap and
// the close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Size of the global header and of a record header in the file.
inline constexpr size_t PCAP_FILE_HDR_LEN = 24;
inline constexpr size_t PCAP_REC_HDR_LEN = 16;

// The global header as it is written (fields already in the file's byte
// order), then the swap flag: 1 for a big-endian file, whose record headers
// are byte-swapped as they are written.
struct pcap_hdr_t {
    uint8_t bytes[PCAP_FILE_HDR_LEN];
    int32_t swap;
};

// One open capture file.
struct pcap_dumper_t {
    pcap_hdr_t* hdr;  // not owned
    FILE* fp;         // NULL only after a failed size cap (records are then dropped)
    char* name;       // owned copy of the path
    int dirfd;        // the file's folder, judged at the open (owned)
};

// Record header handed to pcap_dump, fields in host order.
struct pcap_rec_hdr_t {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t incl_len;  // packet bytes stored in the file
    uint32_t orig_len;  // packet length
};

// Header object for a file of link type linktype: order 0 little-endian
// (magic bytes d4 c3 b2 a1), order 1 big-endian (a1 b2 c3 d4, every field
// byte-swapped). NULL when it cannot be allocated.
pcap_hdr_t* pcap_open_dead(int linktype, int snaplen, int order);
void pcap_close(pcap_hdr_t* hdr);

// Creates (truncates) path and writes the global header. The file is taken
// only as the daemon's own (libpal/os/posix/os_own_file.h: a link, a file
// of another account, one that group or others can write and a second name
// are refused and logged with the reason; a new file is made 0600), in its
// folder, which is walked and judged once (a folder on the way that another
// account owns or can write refuses it, logged) and kept: the size cap's
// replacement is made and renamed through it. NULL, with nothing left
// allocated, when the file cannot be opened or is refused, or memory runs
// out.
pcap_dumper_t* pcap_dump_open(pcap_hdr_t* hdr, const char* path);
// Opens path for appending, taken as above; writes the global header only
// when the file is empty (an existing header is neither read nor checked).
// NULL as above.
pcap_dumper_t* pcap_dump_open_append(pcap_hdr_t* hdr, const char* path);
// pcap_dump_open (append 0) or pcap_dump_open_append (1) of path in the
// folder dirfd, which the caller opened as path's folder
// (os_own_dir_of); the dump keeps a duplicate of it.
pcap_dumper_t* pcap_dump_open_at(pcap_hdr_t* hdr, int dirfd, const char* path, int append);

// Writes the record header (byte-swapped for a big-endian file), then
// incl_len bytes of data. Write errors are not reported.
void pcap_dump(pcap_dumper_t* d, const pcap_rec_hdr_t* rec, const void* data);
// The stream's flush result: 0, or EOF (also when the dump has no stream).
int pcap_dump_flush(pcap_dumper_t* d);
// Only a dump on a pipe can be synced; dumps made here are files: -1.
int pcap_dump_fsync(pcap_dumper_t* d);
// Request to break off a dump waiting on a pipe's reader; a file dump has
// nothing to break: -1.
int pcap_dump_break(pcap_dumper_t* d);
// Closes the stream and frees the dump (not its header object).
void pcap_dump_close(pcap_dumper_t* d);

// Size cap, called by the owner after writing: once the file has reached
// fsize bytes it keeps its global header and the records from the first
// record boundary at or past fsize / 2. The kept part is written to a
// temporary file beside it, which then replaces the file by a rename, so the
// path names a whole capture file at every moment. When the file cannot be
// read, is inconsistent or the replacement cannot be made, it stays as it
// was (logged).
void pcap_dump_set_fsize(pcap_dumper_t* d, uint64_t fsize);
