// Sub-codes of "ioctl2" that work without a job: user and group ids (12),
// path utilities (10001-10010), positions of directory listings (10050,
// 10051) and shell commands (10101). Each takes its argument text from the
// request's "data" (fields separated by TAB), writes into the output
// buffer, and gives 0 or -1 with the failure in the session's err.
//
// A path goes through the user's path rules before anything is done; the
// attribute and link sub-codes judge a final link itself, not its target.
#pragma once

struct sd_ctx;
struct srv_ioctl2_req;

// 12: "uid" or "gid" and a name: the id, "%u".
int srv_var_get(sd_ctx* ctx, srv_ioctl2_req* q);
// 10001: eleven statvfs figures of a path, TAB-separated.
int srv_statvfs(sd_ctx* ctx, srv_ioctl2_req* q);
// 10002: the target of a link, without NUL.
int srv_readlink(sd_ctx* ctx, srv_ioctl2_req* q);
// 10003: the attribute names of a path; 10004: the value of one (path TAB
// name); with "olen" 0 both answer the size they need (as zeros).
int srv_llsxattr(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_lgetxattr(sd_ctx* ctx, srv_ioctl2_req* q);
// 10005: removes one attribute (path TAB name); needs the write right.
int srv_lrmxattr(sd_ctx* ctx, srv_ioctl2_req* q);
// 10007: the client's current directory TAB the directory to change to:
// the new current directory (ending with "/").
int srv_cdir_mt(sd_ctx* ctx, srv_ioctl2_req* q);
// 10008: current directory TAB name: the name resolved against it.
int srv_realpath_mt(sd_ctx* ctx, srv_ioctl2_req* q);
// 10009: the process-wide file-creation mask from hexadecimal text (masked
// with 0777; the write right needed): the previous one, "%x".
int srv_umask(sd_ctx* ctx, srv_ioctl2_req* q);
// 10010: CRC-32 of a whole file, "%x".
int srv_get_crc32(sd_ctx* ctx, srv_ioctl2_req* q);
// 10050: moves the listing of "fd" to an entry index; 10051: its index.
int srv_seekdir(sd_ctx* ctx, srv_ioctl2_req* q);
int srv_telldir(sd_ctx* ctx, srv_ioctl2_req* q);
// 10101: runs a command line through the shell-command hook (shell right
// needed); the captured text travels with its NUL even after a failure.
int srv_run_shell_cmd(sd_ctx* ctx, srv_ioctl2_req* q);
// 10100: smartctl with the argument text (libsmctl); the printed text with
// its NUL. Needs the device-list or the shell right (-10), and arguments
// that change the drive also the write check; "olen" 0 is refused (-2).
int srv_smctl_run_cmd(sd_ctx* ctx, srv_ioctl2_req* q);
