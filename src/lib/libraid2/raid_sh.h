// The raid command: given a RAID description file, opens the set and reports
// it ("show_info"), or writes new md version-1.2 superblocks onto its members
// and then reports the new set ("create_mdadm"). Members are opened through
// the block device layer. The result is a tab-separated text of blocks
// headed "RESULT", "RAID_INFO" and "DISK_INFO".
#pragma once

struct str_buf_t;

// raid [-m show_info|create_mdadm] [-p "1.2|<option>|<chunk>"] [-h] <description>.
// The result text goes to standard output; 1 for -h and for a missing
// description path, else 0 whatever the result inside the text.
int raid_main(int argc, char** argv);
// Appends the result text to out. A NULL mode is "show_info".
void raid_cmd(const char* path, const char* create_params, const char* mode, str_buf_t* out);
