// RAID descriptions: INI files naming the set type ("base:type" =
// "raid_raw" or "raid_mdadm"), for raw sets the option and chunk size
// ("raid_conf:type", "raid_conf:chunk") and the member paths as the
// numbered list "raid_dlist". Relative member paths count from the
// description's directory.
#pragma once

#include "libpal/basic/pl_err.h"

struct conf_t;
struct raid_param;

// Fills the parameters from a loaded description: work directory (the
// directory of an absolute path), type, raw option and chunk, a member list
// the caller frees (raid_free_disk_list), the description's path and the
// force option
// ("raid_conf:force" = 1). 0, or -1 with the error in the parameters'
// record.
int raid_init_type_conf(conf_t* conf, const char* path, const char* type, raid_param* param);
// Loads the file, whose "base:type" must be type, and applies it. 0 or -1.
int raid_load_conf(const char* path, const char* type, raid_param* param);
// Writes a raw or an mdadm description; member paths inside the
// description's directory are made relative to it (in the caller's list).
int raid_save_raw_conf(const char* path, const char* option, const char* chunk, char** list, pl_err_t* errp);
int raid_save_mdadm_conf(const char* path, char** list, pl_err_t* errp);
// The numbered entries of "raid_dlist" in the order of their numbers, every
// entry kept (also repeated placeholders); NULL when there are none, or when
// memory ran out (*short_of_memory then set, when given).
char** raid_conf_disk_list(conf_t* conf, bool* short_of_memory = nullptr);
