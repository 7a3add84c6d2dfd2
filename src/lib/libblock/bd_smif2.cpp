// Binds five disk-image libraries to one shape of function-pointer record and keeps the table that
// picks a record by file name. libyal_smif_init registers the constant records in a fixed order,
// and the lookup and the pattern list then walk the same table backwards, so a later registration
// wins over an earlier one. Small wrappers fill a slot where a library needs extra steps or a
// fixed argument. Lookups find only what has been registered before them.
#define LOG_TAG "block2"
#include "libblock/bd_smif2.h"

#include <libewf.h>
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_safe.h"

namespace {

// Static storage starts every slot as null, which marks it free. Slots are filled from index 0 up
// and never cleared here, and they hold borrowed pointers, not copies.
const smif_lib* g_libs[SMIF_MAX_LIBS];

// Combines the count, descriptor and name calls into one result, so a caller can raise index from
// 0 until it gets 0 and still tell the end of the list from a failure, which gives -1.
int vmdk_extent_file_name(smif_handle_t* handle, int index, char* out, size_t size, smif_error_t** error) {
    int count = 0;
    if (libvmdk_handle_get_number_of_extents(handle, &count, error) != 1) return -1;
    // With 3 extents, indexes 0 to 2 go on, while 3 or -1 ends here with 0 before the library is
    // asked for an extent that does not exist.
    if (index < 0 || index >= count) return 0;
    libvmdk_extent_descriptor_t* extent = nullptr;
    if (libvmdk_handle_get_extent_descriptor(handle, index, &extent, error) != 1) return -1;
    const int rc = libvmdk_extent_descriptor_get_utf8_filename(extent, reinterpret_cast<uint8_t*>(out), size, error);
    // The descriptor belongs to this function and is released whether or not the name was read,
    // which is why rc is kept first. The null error argument keeps this call from disturbing the
    // record the name call may have filled.
    libvmdk_extent_descriptor_free(&extent, nullptr);
    return rc == 1 ? 1 : -1;
}

// Opening takes two steps for this library: open handles the named file, then
// open_extent_data_files opens the extents that hold the data. Slots not named here, such as
// get_bytes_per_sector, stay null, so test a slot before calling it. The initializers must follow
// the order of the fields in smif_lib.
constexpr smif_lib kVmdk = {
    .type_id = SMIF_VMDK,
    .name = "vmdk",
    .patterns = "*.vmdk",
    .get_version = libvmdk_get_version,
    .error_sprint = libvmdk_error_sprint,
    .error_backtrace_sprint = libvmdk_error_backtrace_sprint,
    .error_free = libvmdk_error_free,
    .initialize = libvmdk_handle_initialize,
    .free = libvmdk_handle_free,
    .open = libvmdk_handle_open,
    .open_extent_data_files = libvmdk_handle_open_extent_data_files,
    .close = libvmdk_handle_close,
    .set_extent_data_files_path = libvmdk_handle_set_extent_data_files_path,
    .get_media_size = libvmdk_handle_get_media_size,
    .read_buffer_at_offset = libvmdk_handle_read_buffer_at_offset,
    .extent_file_name = vmdk_extent_file_name,
};

// Opens one path through open, with no glob or extent step. No write slot is filled, so images of
// this type can only be read through the record.
constexpr smif_lib kVhdi = {
    .type_id = SMIF_VHDI,
    .name = "vhdi",
    .patterns = "*.vhd;*.vhdx",
    .get_version = libvhdi_get_version,
    .error_sprint = libvhdi_error_sprint,
    .error_backtrace_sprint = libvhdi_error_backtrace_sprint,
    .error_free = libvhdi_error_free,
    .initialize = libvhdi_file_initialize,
    .free = libvhdi_file_free,
    .open = libvhdi_file_open,
    .close = libvhdi_file_close,
    .get_bytes_per_sector = libvhdi_file_get_bytes_per_sector,
    .get_media_size = libvhdi_file_get_media_size,
    .read_buffer_at_offset = libvhdi_file_read_buffer_at_offset,
};

// libewf writes at an offset by seeking first, which it refuses while a
// chunk is only partly written: a write at the current offset (the back end
// writes images in order) goes through the sequential writer.
ssize_t ewf_write_at(smif_handle_t* handle, const void* buf, size_t len, off64_t offset, smif_error_t** error) {
    // The start value -1 is no valid position. If the offset can't be read, or differs, the write
    // takes the seeking path below. After 65536 bytes written from 0, a write at 65536 goes to the
    // sequential writer, and one at 0 does not.
    off64_t now = -1;
    if (libewf_handle_get_offset(handle, &now, error) == 1 && now == offset)
        return libewf_handle_write_buffer(handle, buf, len, error);
    return libewf_handle_write_random(handle, buf, len, offset, error);
}

// The library's default output format (EnCase 5) has room for the MD5
// alone; EnCase 6, as ewfacquire writes by default, keeps the SHA1 as well.
int ewf_set_write_format(smif_handle_t* handle, smif_error_t** error) {
    return libewf_handle_set_format(handle, LIBEWF_FORMAT_ENCASE6, error);
}

// Debian's libewf (the 2014 line) has no compression method setter: that
// slot stays empty and its step is left out. Its reads and writes at an
// offset are named read_random and write_random there.
constexpr smif_lib kEwf = {
    .type_id = SMIF_EWF,
    .name = "ewf",
    .patterns = "*.s01;*.e01;*.ex01",
    .get_version = libewf_get_version,
    .error_sprint = libewf_error_sprint,
    .error_backtrace_sprint = libewf_error_backtrace_sprint,
    .error_free = libewf_error_free,
    .initialize = libewf_handle_initialize,
    .free = libewf_handle_free,
    .glob_format = libewf_glob,
    .glob_free = libewf_glob_free,
    .open_list = libewf_handle_open,
    .close = libewf_handle_close,
    .get_bytes_per_sector = libewf_handle_get_bytes_per_sector,
    .get_media_size = libewf_handle_get_media_size,
    .read_buffer_at_offset = libewf_handle_read_random,
    .write_buffer_at_offset = ewf_write_at,
    .set_media_size = libewf_handle_set_media_size,
    .write_finalize = libewf_handle_write_finalize,
    .get_utf8_header_value = libewf_handle_get_utf8_header_value,
    .set_utf8_header_value = libewf_handle_set_utf8_header_value,
    .get_utf8_hash_value = libewf_handle_get_utf8_hash_value,
    .set_utf8_hash_value = libewf_handle_set_utf8_hash_value,
    .set_maximum_segment_size = libewf_handle_set_maximum_segment_size,
    .get_offset = libewf_handle_get_offset,
    .set_bytes_per_sector = libewf_handle_set_bytes_per_sector,
    .set_compression_values = libewf_handle_set_compression_values,
    .set_write_format = ewf_set_write_format,
    .segment_files_corrupted = libewf_handle_segment_files_corrupted,
    .get_number_of_checksum_errors = libewf_handle_get_number_of_checksum_errors,
    .get_checksum_error = libewf_handle_get_checksum_error,
};

// The patterns match a first segment only. glob expands that name to the full set of segment
// names, open_list takes the set, and glob_free releases it.
constexpr smif_lib kSmraw = {
    .type_id = SMIF_SMRAW,
    .name = "smraw",
    .patterns = "*.000;*.001",
    .get_version = libsmraw_get_version,
    .error_sprint = libsmraw_error_sprint,
    .error_backtrace_sprint = libsmraw_error_backtrace_sprint,
    .error_free = libsmraw_error_free,
    .initialize = libsmraw_handle_initialize,
    .free = libsmraw_handle_free,
    .glob = libsmraw_glob,
    .glob_free = libsmraw_glob_free,
    .open_list = libsmraw_handle_open,
    .close = libsmraw_handle_close,
    .get_media_size = libsmraw_handle_get_media_size,
    .read_buffer_at_offset = libsmraw_handle_read_buffer_at_offset,
};

constexpr smif_lib kQcow = {
    .type_id = SMIF_QCOW,
    .name = "qcow",
    .patterns = "*.qcow;*.qcow2;*.qcow3",
    .get_version = libqcow_get_version,
    .error_sprint = libqcow_error_sprint,
    .error_backtrace_sprint = libqcow_error_backtrace_sprint,
    .error_free = libqcow_error_free,
    .initialize = libqcow_file_initialize,
    .free = libqcow_file_free,
    .open = libqcow_file_open,
    .close = libqcow_file_close,
    .get_media_size = libqcow_file_get_media_size,
    .read_buffer_at_offset = libqcow_file_read_buffer_at_offset,
};

}  // namespace

// Stores the pointer without looking for duplicates, so registering a record twice uses two slots.
// The five built-in records leave three slots free.
int smif_register(const smif_lib* lib) {
    // The loop variable is a reference to the slot itself, so the assignment below changes the
    // table and not a copy.
    for (const smif_lib*& slot : g_libs)
        if (!slot) {
            slot = lib;
            return 0;
        }
    return -1;
}

const smif_lib* smif_find_by_name(const char* path) {
    // With only the built-in records, slots 7 to 5 are skipped as empty, then qcow is tried first
    // and vmdk last.
    for (int i = SMIF_MAX_LIBS - 1; i >= 0; --i) {
        const smif_lib* lib = g_libs[i];
        if (!lib || !lib->patterns) continue;
        // Works on a copy because the record's text is constant and the matcher wants another
        // separator: "*.vhd;*.vhdx" becomes "*.vhd|*.vhdx". Text past 8191 characters is ignored.
        std::string list(lib->patterns, strnlen(lib->patterns, 8191));
        for (char& c : list)
            if (c == ';') c = '|';
        if (pl_glob_match_list_nocase(path, list.c_str()) == 1) return lib;
    }
    return nullptr;
}

char* smif_pattern_list(char* buf, size_t size) {
    if (!buf || !size) return buf;
    // The appends below need a terminated string to start from. Each one puts its separator first,
    // so the result begins with ";", as in ";*.qcow;*.qcow2;*.qcow3;*.000;*.001".
    buf[0] = '\0';
    for (int i = SMIF_MAX_LIBS - 1; i >= 0; --i)
        if (g_libs[i] && g_libs[i]->patterns) strcat_printf2(buf, size, ";%s", g_libs[i]->patterns);
    return buf;
}

int libyal_smif_init() {
    // This order sets the precedence of the backward scan. The list holds addresses of static
    // records, so they stay valid after the loop.
    for (const smif_lib* lib : {&kVmdk, &kVhdi, &kEwf, &kSmraw, &kQcow}) {
        log_verb("lib%s ver=%s\n", lib->name, lib->get_version());
        smif_register(lib);
    }
    return 0;
}
