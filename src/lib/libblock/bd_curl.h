// The "curl" back end: files behind http, https, ftp, ftps, scp and sftp
// URLs as read-only block devices, through libcurl's easy interface.
//
// The header parser below reads the reply headers of every transfer (HTTP
// status lines and fields, FTP replies and the lines libcurl makes up for
// them); it is declared here for its tests and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/block.h"

// What the headers of one transfer said; a new status line ("HTTP/...")
// starts the record again, so the headers of a redirect hop never count for
// the reply that follows it.
struct curl_probe_rec {
    int64_t content_length;  // Content-Length, -1 unknown
    int64_t total;           // the length after "/" of Content-Range, -1 unknown or "*"
    int64_t range_start;     // the first byte of Content-Range, -1 none
    long response_code;      // of the status line; after a transfer, libcurl's
    uint8_t chunked;         // Transfer-Encoding names chunked
};

void curl_probe_reset(curl_probe_rec* rec);
// One header line as libcurl hands it over (not terminated; CR LF kept).
// Only its first 511 bytes are read. Never fails: a field it cannot read
// leaves the record as it was.
void curl_hdr_parse(curl_probe_rec* rec, const char* line, size_t len);

// Releases libcurl's global state when an open started it: curl's result,
// else 1.
int bdrv_curl_exit();
