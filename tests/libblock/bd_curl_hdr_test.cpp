// The curl back end's header parser: status lines start the record again,
// lengths and ranges are read strictly, and long or odd lines are harmless.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libblock/bd_curl.h"

namespace {

curl_probe_rec parse(const std::vector<std::string>& lines) {
    curl_probe_rec r;
    curl_probe_reset(&r);
    for (const std::string& l : lines) curl_hdr_parse(&r, l.data(), l.size());
    return r;
}

TEST(CurlHeaders, ReadsWhatEachReplySays) {
    struct Case {
        std::vector<std::string> lines;
        int64_t length, total, start;
        long code;
        int chunked;
    } cases[] = {
        {{"HTTP/1.1 200 OK\r\n", "Content-Length: 1234\r\n", "\r\n"}, 1234, -1, -1, 200, 0},
        {{"HTTP/1.1 206 Partial\r\n", "content-range: bytes 0-0/99999\r\n", "Content-Length: 1\r\n"}, 1, 99999, 0, 206,
         0},
        {{"HTTP/1.1 206 Partial\r\n", "Content-Range: bytes 100-199/*\r\n"}, -1, -1, 100, 206, 0},
        {{"HTTP/1.1 416 No\r\n", "Content-Range: bytes */500\r\n"}, -1, 500, -1, 416, 0},
        // A redirect's own length and range stay with its hop.
        {{"HTTP/1.1 302 Found\r\n", "Content-Length: 5\r\n", "Content-Range: bytes 7-8/9\r\n", "\r\n",
          "HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n"},
         -1, -1, -1, 200, 1},
        {{"HTTP/2 200\r\n", "  Content-Length:   77  \r\n"}, 77, -1, -1, 200, 0},
        // FTP replies and the lines libcurl makes for them.
        {{"220 ready\r\n", "213 300123\r\n", "Content-Length: 300123\r\n", "Accept-ranges: bytes\r\n"}, 300123, -1, -1,
         0, 0},
        // Numbers that are not plain decimals are not lengths.
        {{"Content-Length: -5\r\n"}, -1, -1, -1, 0, 0},
        {{"Content-Length: 12abc\r\n"}, -1, -1, -1, 0, 0},
        {{"Content-Length: 99999999999999999999999\r\n"}, -1, -1, -1, 0, 0},
        {{"Content-Range: bytes x-y/z\r\n"}, -1, -1, -1, 0, 0},
        {{"Transfer-Encoding: Chunked\r\n"}, -1, -1, -1, 0, 1},
    };
    for (const Case& c : cases) {
        const curl_probe_rec r = parse(c.lines);
        const std::string where = c.lines.front();
        EXPECT_EQ(r.content_length, c.length) << where;
        EXPECT_EQ(r.total, c.total) << where;
        EXPECT_EQ(r.range_start, c.start) << where;
        EXPECT_EQ(r.response_code, c.code) << where;
        EXPECT_EQ(r.chunked, c.chunked) << where;
    }
}

// Only the first 511 bytes of a line are read; a line of any length and
// bytes of any value are taken without harm.
TEST(CurlHeaders, LongAndBinaryLines) {
    const std::string padded = "Content-Length: " + std::string(600, ' ') + "42\r\n";
    EXPECT_EQ(parse({padded}).content_length, -1);
    const std::string near = "Content-Length:" + std::string(480, ' ') + "42\r\n";
    EXPECT_EQ(parse({near}).content_length, 42);
    std::string binary(4096, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
    const curl_probe_rec r = parse({binary, std::string(), "HTTP/"});
    EXPECT_EQ(r.content_length, -1);
}

}  // namespace
