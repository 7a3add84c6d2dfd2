// Stores binary records as packets in a pcap file. The create functions share one builder, which
// sets up the record schema, the capture header and the output file in that order and undoes a
// partial build through bsvf_pcap_close. Writing reads the time from the front of the record
// through the schema and passes the rest on as the packet's data. Apart from creation, each call
// on a writer accepts a null one.
#define LOG_TAG "bsvf"

#include "libbsvf/pcap.h"

#include "libbsv/bsv_type.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/pl_err.h"

// Type 0 would give 146, just below the user range, so the check comes before the sum.
int bsvf_type_2_dlt(int type) {
    if (type < 1 || type > 15) {
        log_error("type=%d error\n", type);
        return -1;
    }
    return type + 146;
}

namespace {

// A writer on path, in the folder dirfd when it is not -1.
bsvf_pcap_t* create(int dirfd, const char* path, int append, int type) {
    // Checked before anything is allocated, so a bad type leaves nothing to release.
    const int dlt = bsvf_type_2_dlt(type);
    if (dlt < 0) return nullptr;
    // Zeroed, so that bsvf_pcap_close can tell which parts exist when a later step fails.
    auto* w = static_cast<bsvf_pcap_t*>(os_malloc0(sizeof(bsvf_pcap_t)));
    if (!w) return nullptr;
    w->schema = bsv_type_open_value(type);
    if (!w->schema) {
        log_debug("bsv_value_init_form_type failed.\n");
        bsvf_pcap_close(w);
        return nullptr;
    }
    w->hdr = pcap_open_dead(dlt, BSVF_SNAPLEN, bsv_type_get_os_endian(type));
    if (!w->hdr) {
        log_debug("pcap_open_dead failed.\n");
        bsvf_pcap_close(w);
        return nullptr;
    }
    w->dump = dirfd >= 0 ? pcap_dump_open_at(w->hdr, dirfd, path, append)
              : append   ? pcap_dump_open_append(w->hdr, path)
                         : pcap_dump_open(w->hdr, path);
    if (!w->dump) {
        log_debug("pcap_dump_open failed.\n");
        bsvf_pcap_close(w);
        return nullptr;
    }
    return w;
}

}  // namespace

bsvf_pcap_t* bsvf_pcap_create_imp(const char* path, int append, int type) { return create(-1, path, append, type); }

bsvf_pcap_t* bsvf_pcap_create_at(int dirfd, const char* path, int append, int type) {
    // A negative dirfd is refused here because create would take it as "no folder" and open path
    // directly.
    return dirfd < 0 ? nullptr : create(dirfd, path, append, type);
}

bsvf_pcap_t* bsvf_pcap_create(const char* path, int type) { return bsvf_pcap_create_imp(path, 0, type); }

bsvf_pcap_t* bsvf_pcap_create_append(const char* path, int type) { return bsvf_pcap_create_imp(path, 1, type); }

void bsvf_pcap_write(bsvf_pcap_t* w, const void* record, size_t len) {
    if (!w || !w->dump) return;
    pcap_rec_hdr_t rec{};
    if (len == 0) {
        pcap_dump(w->dump, &rec, nullptr);
        return;
    }
    // Without this check the subtraction below would wrap for records shorter than 12 bytes.
    if (len <= BSVF_TIME_LEN || !record) {
        log_error("expr[%s]: chk_assert failed\n", "len > 12");
        pl_dump_stack();
        return;
    }
    // Relies on the schema starting with the seconds as a u64 and the microseconds as a u32. Going
    // through the schema applies the record type's byte order; the seconds are cut to the 32 bits
    // of the packet header.
    rec.ts_sec = static_cast<uint32_t>(bsv_value_get_u64(w->schema, record, len, 0));
    rec.ts_usec = bsv_value_get_u32(w->schema, record, len, 1);
    // A 100-byte record becomes a packet of 88 bytes.
    rec.incl_len = rec.orig_len = static_cast<uint32_t>(len - BSVF_TIME_LEN);
    pcap_dump(w->dump, &rec, static_cast<const uint8_t*>(record) + BSVF_TIME_LEN);
}

int bsvf_pcap_close(bsvf_pcap_t* w) {
    if (!w) return 0;
    if (w->schema) bsv_value_exit(w->schema);
    // The dump was opened on hdr, so it is closed first.
    if (w->dump) pcap_dump_close(w->dump);
    if (w->hdr) pcap_close(w->hdr);
    os_free(w);
    return 0;
}

void bsvf_pcap_set_fsize(bsvf_pcap_t* w, uint64_t bytes) {
    if (w && w->dump) pcap_dump_set_fsize(w->dump, bytes);
}

int bsvf_pcap_flush(bsvf_pcap_t* w) { return w && w->dump ? pcap_dump_flush(w->dump) : -1; }

int bsvf_pcap_sync(bsvf_pcap_t* w) { return w && w->dump ? pcap_dump_fsync(w->dump) : -1; }

int bsvf_pcap_break(bsvf_pcap_t* w) { return w && w->dump ? pcap_dump_break(w->dump) : -1; }
