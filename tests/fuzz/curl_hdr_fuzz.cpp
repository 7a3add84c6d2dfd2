// Reply header blocks of HTTP and FTP servers (status lines, redirects,
// Content-Range, Content-Length, the lines libcurl makes for FTP) fed line by
// line to the curl back end's header parser, as libcurl hands them over.
// The record holds only values the parser can have read, and a status line
// starts it again: the lines after the last one give the same record alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "libblock/bd_curl.h"

namespace {

curl_probe_rec parse_lines(const uint8_t* data, size_t size, size_t* last_status) {
    curl_probe_rec r;
    curl_probe_reset(&r);
    size_t at = 0;
    while (at < size) {
        const void* nl = memchr(data + at, '\n', size - at);
        const size_t end = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) + 1 : size;
        const char* line = reinterpret_cast<const char*>(data + at);
        size_t skip = 0;
        while (skip < end - at && (line[skip] == ' ' || line[skip] == '\t')) ++skip;
        // The parser reads the first 511 bytes of a line.
        if (last_status && skip + 5 <= 511 && end - at - skip >= 5 && memcmp(line + skip, "HTTP/", 5) == 0)
            *last_status = at;
        curl_hdr_parse(&r, line, end - at);
        at = end;
    }
    return r;
}

bool same(const curl_probe_rec& a, const curl_probe_rec& b) {
    return a.content_length == b.content_length && a.total == b.total && a.range_start == b.range_start &&
           a.response_code == b.response_code && a.chunked == b.chunked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_log();
    if (size > 65536) return 0;
    size_t last = 0;
    const curl_probe_rec all = parse_lines(data, size, &last);
    if (all.content_length < -1 || all.total < -1 || all.range_start < -1 || all.response_code < 0 ||
        all.response_code > 999 || all.chunked > 1)
        abort();
    if (!same(all, parse_lines(data + last, size - last, nullptr))) abort();
    return 0;
}
