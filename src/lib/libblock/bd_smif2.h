// Image-library adapters: the entry points of libvmdk (VMDK), libvhdi (VHD
// and VHDX), libewf (Expert Witness), libsmraw (split raw) and libqcow
// (QCOW), each in one record of the same shape, and the table of 8 slots
// through which the "smif" back end finds the adapter of a file name.
//
// The libraries' handles and error records are all intptr_t underneath, so
// a slot holds the library's own function. Entry points return 1 for
// success; anything else is a failure. A slot the library lacks stays empty.
//
// The table is filled once at block layer start and read without a lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

using smif_handle_t = intptr_t;
using smif_error_t = intptr_t;

// Adapter type ids.
enum : int {
    SMIF_VMDK = 1,
    SMIF_VHDI = 2,
    SMIF_EWF = 3,
    SMIF_SMRAW = 4,
    SMIF_QCOW = 5,
};

inline constexpr int SMIF_MAX_LIBS = 8;

struct smif_lib {
    int type_id = 0;
    const char* name = nullptr;
    const char* patterns = nullptr;  // ";"-separated wildcards
    const char* (*get_version)() = nullptr;
    int (*error_sprint)(smif_error_t* error, char* text, size_t size) = nullptr;
    int (*error_backtrace_sprint)(smif_error_t* error, char* text, size_t size) = nullptr;
    void (*error_free)(smif_error_t** error) = nullptr;
    int (*initialize)(smif_handle_t** handle, smif_error_t** error) = nullptr;
    int (*free)(smif_handle_t** handle, smif_error_t** error) = nullptr;
    int (*glob)(const char* name, size_t len, char*** names, int* count, smif_error_t** error) = nullptr;
    int (*glob_format)(const char* name, size_t len, uint8_t format, char*** names, int* count,
                       smif_error_t** error) = nullptr;
    int (*glob_free)(char** names, int count, smif_error_t** error) = nullptr;
    int (*open)(smif_handle_t* handle, const char* path, int access, smif_error_t** error) = nullptr;
    int (*open_list)(smif_handle_t* handle, char* const names[], int count, int access,
                     smif_error_t** error) = nullptr;
    int (*open_extent_data_files)(smif_handle_t* handle, smif_error_t** error) = nullptr;
    int (*close)(smif_handle_t* handle, smif_error_t** error) = nullptr;
    int (*set_extent_data_files_path)(smif_handle_t* handle, const char* path, size_t len,
                                      smif_error_t** error) = nullptr;
    int (*get_bytes_per_sector)(smif_handle_t* handle, uint32_t* out, smif_error_t** error) = nullptr;
    int (*get_media_size)(smif_handle_t* handle, uint64_t* out, smif_error_t** error) = nullptr;
    ssize_t (*read_buffer_at_offset)(smif_handle_t* handle, void* buf, size_t len, off64_t offset,
                                     smif_error_t** error) = nullptr;
    ssize_t (*write_buffer_at_offset)(smif_handle_t* handle, const void* buf, size_t len, off64_t offset,
                                      smif_error_t** error) = nullptr;
    int (*set_media_size)(smif_handle_t* handle, uint64_t size, smif_error_t** error) = nullptr;
    ssize_t (*write_finalize)(smif_handle_t* handle, smif_error_t** error) = nullptr;
    int (*get_utf8_header_value)(smif_handle_t* handle, const uint8_t* id, size_t id_len, uint8_t* value,
                                 size_t size, smif_error_t** error) = nullptr;
    int (*set_utf8_header_value)(smif_handle_t* handle, const uint8_t* id, size_t id_len, const uint8_t* value,
                                 size_t len, smif_error_t** error) = nullptr;
    int (*get_utf8_hash_value)(smif_handle_t* handle, const uint8_t* id, size_t id_len, uint8_t* value,
                               size_t size, smif_error_t** error) = nullptr;
    int (*set_utf8_hash_value)(smif_handle_t* handle, const uint8_t* id, size_t id_len, const uint8_t* value,
                               size_t len, smif_error_t** error) = nullptr;
    int (*set_maximum_segment_size)(smif_handle_t* handle, uint64_t size, smif_error_t** error) = nullptr;
    int (*get_offset)(smif_handle_t* handle, off64_t* out, smif_error_t** error) = nullptr;
    int (*set_bytes_per_sector)(smif_handle_t* handle, uint32_t size, smif_error_t** error) = nullptr;
    int (*set_compression_method)(smif_handle_t* handle, uint16_t method, smif_error_t** error) = nullptr;
    int (*set_compression_values)(smif_handle_t* handle, int8_t level, uint8_t flags,
                                  smif_error_t** error) = nullptr;
    // Chooses the format of an image being created, one that stores every
    // hash value the back end sets (Expert Witness: EnCase 6, which keeps
    // the SHA1 beside the MD5). Called after the open, before any write.
    int (*set_write_format)(smif_handle_t* handle, smif_error_t** error) = nullptr;
    // 1 when the image's segment files are corrupted: also when its writing
    // never completed (Expert Witness: no done section at the end).
    int (*segment_files_corrupted)(smif_handle_t* handle, smif_error_t** error) = nullptr;
    // The file name of extent index as the image's descriptor gives it
    // (VMDK): 1, 0 past the last extent, -1 on failure.
    int (*extent_file_name)(smif_handle_t* handle, int index, char* out, size_t size,
                            smif_error_t** error) = nullptr;
    // The chunks whose checksum failed when the library read them (Expert
    // Witness), each as a run of sectors: their number, and run index.
    // The library keeps them for the life of the handle; it reads the
    // damaged bytes as they are.
    int (*get_number_of_checksum_errors)(smif_handle_t* handle, uint32_t* count, smif_error_t** error) = nullptr;
    int (*get_checksum_error)(smif_handle_t* handle, uint32_t index, uint64_t* start_sector,
                              uint64_t* number_of_sectors, smif_error_t** error) = nullptr;
};

// Puts the adapter into the first empty slot: 0, or -1 when all 8 are
// taken. The adapter must live as long as the process.
int smif_register(const smif_lib* lib);
// The adapter whose patterns match the path (ignoring case), scanning the
// slots from the last to the first; NULL when none does.
const smif_lib* smif_find_by_name(const char* path);
// Every filled slot's patterns, last slot first, each appended as ";%s".
// Returns buf.
char* smif_pattern_list(char* buf, size_t size);
// Fills and registers the five library adapters (vmdk, vhdi, ewf, smraw,
// qcow), logging each library's version. 0.
int libyal_smif_init();
