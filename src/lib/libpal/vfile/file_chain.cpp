#include "libpal/vfile/file_chain.h"

#include "libpal/basic/pl_alloc.h"

namespace {

const file_chain_entry_t* entry_in_slot(const void* slot) {
    return *static_cast<const file_chain_entry_t* const*>(slot);
}

int cmp_i32(int32_t a, int32_t b) { return a == b ? 0 : (a > b ? 1 : -1); }

}  // namespace

int file_chain_check_stop(file_chain_t* job, file_chain_fctx_t* fctx) {
    if (job->progress) job->stop = job->progress(job, fctx);
    return job->stop;
}

int file_chain_entry_cmp_len(const void* a, const void* b) {
    return cmp_i32(entry_in_slot(a)->len, entry_in_slot(b)->len);
}

int file_chain_entry_cmp_off(const void* a, const void* b) {
    return cmp_i32(entry_in_slot(a)->off, entry_in_slot(b)->off);
}

void file_chain_entries_free(pl_ptr_array_t* entries) {
    if (!entries) return;
    for (uint32_t i = 0; i < entries->count; i++) {
        auto* e = static_cast<file_chain_entry_t*>(entries->data[i]);
        if (!e) continue;
        os_free(e->buf);
        os_free(e);
    }
    pl_ptr_array_free(entries);
}
