/*
 * Checks that log records become packets of a pcap file, whose bytes are compared directly and
 * through an independent reader. The type given at creation selects the link type, the schema and
 * the byte order. Each record's first 12 bytes, its time, move into the packet header and the rest
 * becomes the packet's data. The tests close or flush the writer before they look at the file,
 * since written packets may still be buffered.
 */
#include "libbsvf/pcap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "libpal/memory/mem_str.h"
#include "support/log_capture.h"
#include "support/pcap_oracle.h"
#include "support/text_oracle.h"

namespace fs = std::filesystem;
using text_oracle::read_file;
using text_oracle::TempDir;

namespace {

// A log record of exactly len bytes (len >= 40) stamped sec.usec, its
// integers in the given byte order.
std::string record(size_t len, uint64_t sec, uint32_t usec, int order) {
    std::string r(len, 'm');
    mem_set_u64(order, r.data(), 0, sec);
    mem_set_u32(order, r.data(), 8, usec);
    mem_set_u32(order, r.data(), 12, 4242);
    mem_set_u32(order, r.data(), 16, 7);
    r[20] = 6;
    // The zero before the 1 is written \000 because an octal escape takes up to three digits, and
    // \01 would be a single character. The five strings take 11 bytes; the literal's own
    // terminator is the twelfth.
    memcpy(&r[21], "t\0n\0f\0001\0fn\0", 12);
    r.back() = '\0';
    return r;
}

}  // namespace

TEST(BsvfPcap, LinkTypes) {
    LogCapture cap;
    // The two ends of the accepted range, 1 and 15, map to libpcap's DLT_USER0 and DLT_USER14; the
    // numbers just outside are refused.
    EXPECT_EQ(bsvf_type_2_dlt(1), 147);
    EXPECT_EQ(bsvf_type_2_dlt(15), 161);
    for (int type : {0, 16}) {
        cap.clear();
        EXPECT_EQ(bsvf_type_2_dlt(type), -1);
        EXPECT_TRUE(cap.contains("type=" + std::to_string(type) + " error")) << cap.text();
    }
    TempDir dir;
    EXPECT_EQ(bsvf_pcap_create((dir.path() / "x.pcap").c_str(), 16), nullptr);
    // In the link range but without a schema.
    cap.clear();
    EXPECT_EQ(bsvf_pcap_create((dir.path() / "x.pcap").c_str(), 4), nullptr);
    EXPECT_TRUE(cap.contains("bsv_value_init_form_type failed.")) << cap.text();
    EXPECT_EQ(bsvf_pcap_create((dir.path() / "no/dir.pcap").c_str(), 1), nullptr);
    EXPECT_TRUE(cap.contains("pcap_dump_open failed.")) << cap.text();
}

TEST(BsvfPcap, RecordsBecomePacketsWithTheirTimeStamps) {
    TempDir dir;
    struct Case {
        int type;
        const char* magic;
        const char* encap;
    } const cases[] = {{1, "d4c3b2a1", "user0"}, {2, "a1b2c3d4", "user1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const int order = bsv_type_get_os_endian(c.type);
        const fs::path p = dir.path() / ("t" + std::to_string(c.type) + ".pcap");
        bsvf_pcap_t* w = bsvf_pcap_create(p.c_str(), c.type);
        ASSERT_NE(w, nullptr);
        const std::string r = record(200, 1700000000, 654321, order);
        bsvf_pcap_write(w, r.data(), r.size());
        // No data with length 0 is accepted and gets the time 0, unlike a short record that has
        // data.
        bsvf_pcap_write(w, nullptr, 0);  // an empty packet
        EXPECT_EQ(bsvf_pcap_flush(w), 0);
        EXPECT_EQ(bsvf_pcap_sync(w), -1);
        EXPECT_EQ(bsvf_pcap_break(w), -1);
        EXPECT_EQ(bsvf_pcap_close(w), 0);

        const std::string bytes = read_file(p);
        EXPECT_EQ(text_oracle::to_hex(bytes.substr(0, 4)), c.magic);
        // The file header takes 24 bytes and each packet header 16; the record gives 200 - 12 =
        // 188 bytes of data and the empty packet none.
        ASSERT_EQ(bytes.size(), 24u + 16u + 188u + 16u);
        EXPECT_EQ(bytes.substr(40, 188), r.substr(12));  // from the process id on
        EXPECT_EQ(mem_get_u32(order, bytes.data(), 40), 4242u);
        // The empty packet's time of 0 is the earliest in the file, so the range starts at
        // 0.000000.
        EXPECT_EQ(pcap_oracle::summary(p), std::string(c.encap) + "\t2\t188\t0.000000\t1700000000.654321");
        if (c.type == 1) {
            EXPECT_EQ(pcap_oracle::packets(p),
                      (std::vector<std::string>{"1700000000.654321000\t188", "0.000000000\t0"}));
        }
    }
}

TEST(BsvfPcap, ShortRecordsAreRefused) {
    TempDir dir;
    LogCapture cap;
    const fs::path p = dir.path() / "s.pcap";
    bsvf_pcap_t* w = bsvf_pcap_create(p.c_str(), 1);
    // Twelve bytes are a time stamp with nothing after it, so no packet is written and the file
    // keeps only its 24 byte header.
    bsvf_pcap_write(w, "123456789012", 12);
    bsvf_pcap_close(w);
    EXPECT_TRUE(cap.contains("expr[len > 12]: chk_assert failed")) << cap.text();
    EXPECT_EQ(fs::file_size(p), 24u);
}

TEST(BsvfPcap, AppendAndSizeCap) {
    TempDir dir;
    const fs::path p = dir.path() / "a.pcap";
    const std::string r = record(96, 1700000000, 1, 0);  // 100 bytes in the file
    for (int round = 0; round < 2; round++) {
        bsvf_pcap_t* w = round ? bsvf_pcap_create_append(p.c_str(), 1) : bsvf_pcap_create(p.c_str(), 1);
        ASSERT_NE(w, nullptr);
        for (int k = 0; k < 6; k++) bsvf_pcap_write(w, r.data(), r.size());
        bsvf_pcap_close(w);
    }
    // Appending adds no second file header: 24 + 12 * 100 = 1224.
    ASSERT_EQ(fs::file_size(p), 1224u);
    EXPECT_EQ(pcap_oracle::summary(p), "user0\t12\t1008\t1700000000.000001\t1700000000.000001");

    bsvf_pcap_t* w = bsvf_pcap_create_append(p.c_str(), 1);
    bsvf_pcap_set_fsize(w, 1200);
    bsvf_pcap_write(w, r.data(), r.size());
    bsvf_pcap_flush(w);
    // The file already stood above the cap of 1200. 724 is 24 + 7 * 100: six of the twelve old
    // packets and the new one. All packets are alike, so the numbers do not show which six remain.
    EXPECT_EQ(fs::file_size(p), 724u);
    EXPECT_EQ(pcap_oracle::summary(p), "user0\t7\t588\t1700000000.000001\t1700000000.000001");
    bsvf_pcap_close(w);

    // A new file truncates the old one.
    w = bsvf_pcap_create(p.c_str(), 1);
    bsvf_pcap_close(w);
    EXPECT_EQ(fs::file_size(p), 24u);
}
