// The texts the qemu back end hands to its children, built apart from
// starting them (so that what a client's text can turn into is checked on
// its own).
#pragma once

#include <string>
#include <vector>

#include "libpal/basic/pl_err.h"
#include "libpal/os/os_file.h"

// qemu-nbd's argument vector: tool, "-r" for a read-only open, "-f" and the
// format when one is named, then the image text. No socket is named: the
// child serves the one it is handed as its descriptor 3 (LISTEN_FDS).
std::vector<std::string> bdrv_qemu_nbd_argv(const char* tool, os_file_flag_t flags, const std::string& image,
                                            const std::string& format = {});

// The qemu format a plain path names by its extension (its query left
// out, any letter case): "qcow2" for ".qcow2", "vpc" for ".vhd", ...; NULL
// for a URL or another extension. The back end takes exactly these names,
// and reads each only as its format.
const char* bdrv_qemu_format_of(const char* path);

// The image text of a URL of the scheme list: the URL without its password,
// query and fragment (the argument vector of a process is visible to all,
// and qemu reads a URL's query as options). 0, or -1 with errp filled when
// it does not parse.
int bdrv_qemu_net_image(const char* url, std::string* out, pl_err_t* errp);

// A format name as qemu-img gives it: letters, digits, "-" and "_".
bool bdrv_qemu_format_name(const char* text);

// A judged chain of formats (top first, each a format name) as qemu's
// "json:" text: each level's format, its file through qemu-nbd's
// descriptor ("/dev/fd/4", "/dev/fd/5", ...: its 3 is its socket) and its
// backing, null after the last.
std::string bdrv_qemu_chain_json(const std::vector<std::string>& formats);

// Removes from the folder tmp (judged as the temporary folder is) the
// private folders of the children's sockets that a process of this user
// left behind (killed while it made one): those whose name names a run of
// a process that has ended (or whose id now belongs to another run, or
// another boot), with their socket. Folders of another user, of a process
// that still runs, of a run that cannot be told, other names and folders
// that hold anything else stay. The number removed. The driver's start
// runs it on the temporary folder.
int bdrv_qemu_sweep(const char* tmp);
