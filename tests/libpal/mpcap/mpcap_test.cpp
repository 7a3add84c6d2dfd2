#include "libpal/mpcap/mpcap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/pcap_oracle.h"
#include "support/text_oracle.h"

namespace fs = std::filesystem;
using text_oracle::read_file;
using text_oracle::TempDir;

namespace {

std::string hex(const std::string& bytes) { return text_oracle::to_hex(bytes); }

struct Dump {
    pcap_hdr_t* hdr = nullptr;
    pcap_dumper_t* d = nullptr;
    ~Dump() {
        if (d) pcap_dump_close(d);
        if (hdr) pcap_close(hdr);
    }
};

// Writes n records of 84 data bytes (100 bytes in the file each), record k
// stamped k seconds and k microseconds.
void write_records(pcap_dumper_t* d, int first, int n) {
    std::string data(84, 'x');
    for (int k = first; k < first + n; k++) {
        data[0] = static_cast<char>(k);
        pcap_rec_hdr_t rec{static_cast<uint32_t>(1000 + k), static_cast<uint32_t>(k), 84, 84};
        pcap_dump(d, &rec, data.data());
    }
    pcap_dump_flush(d);
}

}  // namespace

TEST(Mpcap, GlobalHeaderInBothByteOrders) {
    TempDir dir;
    struct Case {
        int order;
        const char* header;
        const char* record;  // ts 1, usec 2, lengths 3 and 3
    } const cases[] = {
        {0, "d4c3b2a10200040000000000000000000000010093000000", "01000000020000000300000003000000"},
        {1, "a1b2c3d40002000400000000000000000001000000000093", "00000001000000020000000300000003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        const fs::path p = dir.path() / ("h" + std::to_string(c.order) + ".pcap");
        Dump w;
        w.hdr = pcap_open_dead(147, 65536, c.order);
        ASSERT_NE(w.hdr, nullptr);
        w.d = pcap_dump_open(w.hdr, p.c_str());
        ASSERT_NE(w.d, nullptr);
        const pcap_rec_hdr_t rec{1, 2, 3, 3};
        pcap_dump(w.d, &rec, "abc");
        EXPECT_EQ(pcap_dump_flush(w.d), 0);
        const std::string bytes = read_file(p);
        ASSERT_EQ(bytes.size(), 24u + 16u + 3u);
        EXPECT_EQ(hex(bytes.substr(0, 24)), c.header);
        EXPECT_EQ(hex(bytes.substr(24, 16)), c.record);
        EXPECT_EQ(bytes.substr(40), "abc");
        // The capture tool agrees on link type, byte order and time stamp.
        EXPECT_EQ(pcap_oracle::summary(p), "user0\t1\t3\t1.000002\t1.000002");
    }
}

TEST(Mpcap, OpenFailsWithNothingLeft) {
    TempDir dir;
    Dump w;
    w.hdr = pcap_open_dead(147, 65536, 0);
    EXPECT_EQ(pcap_dump_open(w.hdr, (dir.path() / "no/such/dir.pcap").c_str()), nullptr);
    EXPECT_EQ(pcap_dump_open_append(w.hdr, (dir.path() / "no/such/dir.pcap").c_str()), nullptr);
    EXPECT_EQ(pcap_dump_fsync(nullptr), -1);
    EXPECT_EQ(pcap_dump_break(nullptr), -1);
}

// A capture file is written only as the daemon's own: what another account
// could plant at its name in a folder every account can write (a link, a
// second name of another file, a file of its own) is refused and logged
// with the path and the reason, creating and appending alike, and the file
// behind the name keeps its bytes.
TEST(Mpcap, PlantedEntriesAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "planting another account's file needs root";
    const struct {
        const char* name;
        void (*plant)(const std::string& victim, const std::string& at);
        const char* said;
    } cases[] = {
        {"link", [](const std::string& v, const std::string& at) { ASSERT_EQ(symlink(v.c_str(), at.c_str()), 0); },
         "it is a symbolic link"},
        {"second name", [](const std::string& v, const std::string& at) { ASSERT_EQ(link(v.c_str(), at.c_str()), 0); },
         "it has another name"},
        {"file of another account",
         [](const std::string&, const std::string& at) {
             std::ofstream(at) << "theirs";
             ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
         },
         "it is owned by uid 65534"},
    };
    Dump w;
    w.hdr = pcap_open_dead(147, 65536, 0);
    for (const auto& c : cases) {
        for (const bool append : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (append ? ", append" : ", create"));
            TempDir dir;
            const std::string victim = (dir.path() / "victim").string(), shared = (dir.path() / "shared").string();
            const std::string at = shared + "/log.pcap";
            std::ofstream(victim) << "precious";
            ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
            ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
            c.plant(victim, at);
            const std::string before = read_file(at);
            LogCapture log;
            EXPECT_EQ(append ? pcap_dump_open_append(w.hdr, at.c_str()) : pcap_dump_open(w.hdr, at.c_str()), nullptr);
            EXPECT_TRUE(log.contains("[" + at + "] is refused: " + c.said)) << log.text();
            EXPECT_EQ(read_file(victim), "precious");
            EXPECT_EQ(read_file(at), before);
        }
    }
}

TEST(Mpcap, AppendWritesTheHeaderOnlyIntoAnEmptyFile) {
    TempDir dir;
    const fs::path p = dir.path() / "a.pcap";
    Dump w;
    w.hdr = pcap_open_dead(148, 65536, 0);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        w.d = pcap_dump_open_append(w.hdr, p.c_str());
        ASSERT_NE(w.d, nullptr);
        write_records(w.d, round * 2, 2);
        pcap_dump_close(w.d);
        w.d = nullptr;
        EXPECT_EQ(fs::file_size(p), 24u + 100u * 2 * (round + 1));
    }
    EXPECT_EQ(pcap_oracle::summary(p), "user1\t6\t504\t1000.000000\t1005.000005");
}

TEST(Mpcap, SizeCapKeepsTheNewestRecordsInAValidFile) {
    TempDir dir;
    for (int order : {0, 1}) {
        SCOPED_TRACE(order);
        const fs::path p = dir.path() / ("cap" + std::to_string(order) + ".pcap");
        Dump w;
        w.hdr = pcap_open_dead(147, 65536, order);
        w.d = pcap_dump_open(w.hdr, p.c_str());
        ASSERT_NE(w.d, nullptr);
        write_records(w.d, 0, 12);
        ASSERT_EQ(fs::file_size(p), 1224u);

        pcap_dump_set_fsize(w.d, 2000);  // below the cap: nothing happens
        EXPECT_EQ(fs::file_size(p), 1224u);

        // A reader that has the file open keeps seeing the whole old file:
        // the kept part replaces it by a rename, never in place.
        std::ifstream before(p, std::ios::binary);
        pcap_dump_set_fsize(w.d, 1200);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}).size(), 1224u);
        EXPECT_EQ(fs::file_size(p), 624u);
        EXPECT_EQ(pcap_oracle::summary(p), "user0\t6\t504\t1006.000006\t1011.000011");  // 0-5 dropped

        write_records(w.d, 12, 1);  // later records follow the kept ones
        if (order == 0) {
            // A full reader walks every packet of the trimmed file.
            std::vector<std::string> pkts = pcap_oracle::packets(p);
            ASSERT_EQ(pkts.size(), 7u);
            EXPECT_EQ(pkts.front(), "1006.000006000\t84");
            EXPECT_EQ(pkts.back(), "1012.000012000\t84");
        } else {
            EXPECT_EQ(pcap_oracle::summary(p), "user0\t7\t588\t1006.000006\t1012.000012");
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), order + 1)
            << "a temporary file was left behind";
    }
}

TEST(Mpcap, SizeCapLeavesAnInconsistentFileAlone) {
    TempDir dir;
    LogCapture cap;
    const fs::path p = dir.path() / "bad.pcap";
    Dump w;
    w.hdr = pcap_open_dead(147, 65536, 0);
    w.d = pcap_dump_open(w.hdr, p.c_str());
    // A record header that claims more bytes than the file holds.
    const std::string data(84, 'y');
    pcap_rec_hdr_t rec{1, 0, 5000, 5000};
    pcap_dump(w.d, &rec, nullptr);
    rec.incl_len = rec.orig_len = 84;
    for (int k = 0; k < 11; k++) pcap_dump(w.d, &rec, data.data());
    pcap_dump_flush(w.d);
    const std::string old = read_file(p);
    pcap_dump_set_fsize(w.d, 1000);
    EXPECT_TRUE(cap.contains("file error offset=5040 fsize=1140")) << cap.text();
    EXPECT_EQ(read_file(p), old);
}
