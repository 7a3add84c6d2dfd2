// Binary records stored as the packets of a classic pcap capture file, so
// that capture tools can open a log. A writer is bound to one record type:
// the file's link type is the record type + 146 (147 to 161, the
// user-reserved link types) and its byte order is the record type's. Each
// packet is a record without its time fields (its first 12 bytes: sec u64,
// usec u32), which become the packet's time stamp; snap length 65536.
//
// A writer has no lock; its owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libbsv/value.h"
#include "libpal/mpcap/mpcap.h"

inline constexpr int BSVF_SNAPLEN = 65536;
inline constexpr size_t BSVF_TIME_LEN = 12;

struct bsvf_pcap_t {
    pcap_hdr_t* hdr;
    pcap_dumper_t* dump;
    bsv_value_t* schema;
};

// type + 146 for types 1 to 15; -1 (logged) for any other type.
int bsvf_type_2_dlt(int type);
// A writer on path for records of type; append 1 keeps an existing file
// (the global header is written only into an empty one), 0 truncates it.
// NULL (logged) when the type, the file or memory fails.
bsvf_pcap_t* bsvf_pcap_create_imp(const char* path, int append, int type);
bsvf_pcap_t* bsvf_pcap_create(const char* path, int type);
bsvf_pcap_t* bsvf_pcap_create_append(const char* path, int type);
// bsvf_pcap_create_imp of path in the folder dirfd, which the caller opened
// as path's folder (os_own_dir_of, libpal/os/posix/os_own_file.h): the file
// is made, and trimmed at its size cap, through that folder only.
bsvf_pcap_t* bsvf_pcap_create_at(int dirfd, const char* path, int append, int type);
// Writes one record as one packet. Length 0 writes an empty packet; a
// record of 1 to 12 bytes is refused (checked assertion).
void bsvf_pcap_write(bsvf_pcap_t* w, const void* record, size_t len);
int bsvf_pcap_close(bsvf_pcap_t* w);
// At bytes the file keeps its newest packets from the first packet boundary
// at or past half of it (pcap_dump_set_fsize).
void bsvf_pcap_set_fsize(bsvf_pcap_t* w, uint64_t bytes);
int bsvf_pcap_flush(bsvf_pcap_t* w);
// -1: a file made here cannot be synced through the dump.
int bsvf_pcap_sync(bsvf_pcap_t* w);
// -1: nothing to break for a file.
int bsvf_pcap_break(bsvf_pcap_t* w);
