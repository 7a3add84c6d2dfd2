// The daemon's one-shot actions of the command line ("-s key=value"): a
// fetch into a file, a merge of two INI files, the check for a newer
// version, a key read from an INI file, a version comparison, the end of
// other running copies of a program, and the platform facts. Each action
// ends the process with a status that scripts test.
#pragma once

#include <cstddef>
#include <cstdint>

// The settings the actions read; the command line's settings table points
// at these fields (texts are os_malloc copies, NULL when unset).
struct update_opt_t {
    int32_t show_app_info;
    char* if_url;            // "if": URL to fetch
    char* of_file;           // "of": file the fetch writes
    char* new_wconf;         // INI file to update ...
    char* old_rconf;         // ... with the values of this one
    char* update_check_url;  // INI text whose "update:ver" is the published version
    int32_t update_stability_minute;  // kept; no action reads it
    char* conf_file;         // INI file ...
    char* conf_get_key;      // ... and the section:key path to print
    char* ver_cmp1;
    char* ver_cmp2;
    char* kill_all;          // program whose other running copies are killed
};

extern update_opt_t g_update_opt;

// Time limit of the fetches, ms.
inline constexpr int UPDATE_FETCH_MS = 3000;
// Largest file the fetch of "if" takes.
inline constexpr size_t UPDATE_FILE_MAX = size_t{256} << 20;
// Largest update description the check takes.
inline constexpr size_t UPDATE_TEXT_MAX = 64 * 1024;

// The first action whose settings are present, in this order, ends the
// process: show_app_info ("plat=%s\n", "arch=%s\n" of the running machine;
// 0); if and of (0 fetched, 1 not); new_wconf and old_rconf (0 merged, 1
// not); update_check_url (2 newer than own_ver, 0 not, 1 no answer);
// conf_file and conf_get_key (the value and a newline; 1 when the file
// does not open); ver_cmp1 and ver_cmp2 (1 when the first is newer, else
// 0); kill_all (SIGKILL to every other process running the program: 0, 1
// when one could not be killed, 2 when no list could be made). 0 when
// nothing is asked for.
int update_opt_exec(const char* own_ver);
// The update check's status: 2 when the version url publishes is newer than
// own_ver, 0 when it is not, 1 when there is no answer.
int update_check(const char* url, const char* own_ver);
// Fetches url within ms (at most UPDATE_TEXT_MAX bytes), reads it as INI
// text and copies its "update:ver" into out. 0, or 1 (logged).
int update_get_new_ver(const char* url, int ms, char* out, size_t size);
