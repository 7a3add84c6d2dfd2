// Remote files and directories: transfers in pieces over both transports
// and codecs, handle control and listings against our own server; what
// depends on an older server's version or platform against the stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "libkxsd/client/cli_peers.h"
#include "libkxsd/sd_buf.h"
#include "libkxsd/sd_cli_comm.h"
#include "libkxsd/sd_client.h"
#include "libpack/zcomp.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_stat.h"

using namespace cli_test;

namespace {

// Passed as the offset of a read, this stands for the handle's current position. After a seek to
// 1000, a 4000-byte read with it starts at 1000 and leaves the position at 5000.
constexpr uint64_t kAt = UINT64_MAX;

// Half random, half text: both codecs see something to do.
std::string sample(size_t n, unsigned seed) {
    // The seed changes the random first half alone. Each text line carries the length reached so
    // far, so lines differ from one another, and the text half depends only on n.
    std::string s = text_oracle::random_bytes(n / 2, seed);
    while (s.size() < n) s += "kxsd client sample line " + std::to_string(s.size()) + "\n";
    // The loop may run past n by part of a line; this cuts the result to exactly n bytes, which
    // the length checks in the tests count on.
    s.resize(n);
    return s;
}

// Each test works in a directory of its own below the server's. The counter is static because
// GoogleTest builds a new fixture object for every test; as a plain member it would restart at
// zero and tests would share "t1".
class ClientFiles : public ServerSuite<ClientFiles> {
protected:
    void SetUp() override {
        ServerSuite::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so control still
        // arrives here. Without this check the next line would use a server that may not have
        // started.
        if (HasFatalFailure()) return;
        data_ = std::filesystem::path(server_->dir()) / ("t" + std::to_string(++n_));
        std::filesystem::create_directories(data_);
    }
    // The same path goes to the server and to the test's own file calls, so what the client did
    // can be compared with what is on disk.
    std::string at(const std::string& rel) const { return (data_ / rel).string(); }
    static int n_;
    std::filesystem::path data_;
};
int ClientFiles::n_ = 0;

TEST_F(ClientFiles, WritesAndReadsBackInPiecesOverEveryTransportAndCodec) {
    // 5242883 bytes: the odd length is no multiple of an even block size, so such a transfer ends
    // in a partial piece.
    const std::string data = sample(5 * 1024 * 1024 + 3, 1);
    for (const Transport& k : kTransports) {
        SCOPED_TRACE(k.name());
        Conn c(server_->url(k.tls, k.query()));
        ASSERT_TRUE(c) << c.msg();
        // The name is built from the transport, such as "rw_p_" and the codec's name, so a round
        // does not pass on bytes an earlier transport left behind.
        const std::string path = at(std::string("rw_") + (k.tls ? "s_" : "p_") + k.pack);
        kxsd_cli_handle* f = kxsd_cli_open(c.get(), path.c_str(), RW | CREAT);
        ASSERT_NE(f, nullptr) << kxsd_cli_get_last_error(c.get());
        EXPECT_STREQ(kxsd_cli_get_path(f), path.c_str());
        EXPECT_EQ(kxsd_cli_get_block_size(f), c->bs);
        // The result is the total over all pieces, not the size of the last one. It is signed
        // because a failed call gives -1.
        ASSERT_EQ(kxsd_cli_pwrite(f, data.data(), data.size(), 0), static_cast<int64_t>(data.size()))
            << kxsd_cli_get_last_error(f);
        // A write at an explicit offset moves the handle's position too: from 0 it ends at the
        // data's length.
        EXPECT_EQ(f->pos, data.size());
        // Read straight from disk, so a write error cannot be hidden by a matching error in the
        // client's read path below.
        EXPECT_EQ(text_oracle::read_file(path), data);
        std::string back(data.size(), '\0');
        ASSERT_EQ(kxsd_cli_pread(f, back.data(), back.size(), 0), static_cast<int64_t>(data.size()));
        // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(back == data);
        // From the current position, after a seek.
        ASSERT_EQ(kxsd_cli_lseek(f, 1000, 0), 1000);
        std::string part(4000, '\0');
        ASSERT_EQ(kxsd_cli_pread(f, part.data(), part.size(), kAt), 4000);
        EXPECT_EQ(part, data.substr(1000, 4000));
        EXPECT_EQ(kxsd_cli_ftell(f), 5000);
        EXPECT_EQ(kxsd_cli_fsize(f), static_cast<int64_t>(data.size()));
        EXPECT_EQ(kxsd_cli_close(f), 0);
    }
}

TEST_F(ClientFiles, AConnectionKeepsNoLargeBufferBetweenTransfers) {
    // Transfers of several pieces, plain and stored-form: each is right,
    // and afterwards the connection holds no buffer of a piece's size (an
    // idle remote disk holds its small buffers alone).
    const std::string data = sample(3 * 1024 * 1024 + 5, 7);
    Conn c(server_->url(false, "pack=lz4"));
    ASSERT_TRUE(c) << c.msg();
    // The piece size the connect measured follows the machine's load: one
    // above what a connection keeps, whatever it measured.
    c->bs = 1 << 20;
    kxsd_cli_handle* f = kxsd_cli_open(c.get(), at("idle").c_str(), RW | CREAT);
    ASSERT_NE(f, nullptr) << kxsd_cli_get_last_error(c.get());
    // Run after each kind of transfer. Both directions are checked each time, since a write grows
    // the request buffer and a read the receive buffer, and either one left large would stay with
    // the connection.
    const auto idle = [&] {
        EXPECT_LE(static_cast<size_t>(c->recv_size), CLI_KEEP_BUF_SIZE);
        EXPECT_LE(c->req.buflen, CLI_KEEP_BUF_SIZE);
    };
    // At 1 MiB a piece, 3 MiB + 5 bytes makes four pieces, the last of them 5 bytes long.
    ASSERT_EQ(kxsd_cli_pwrite(f, data.data(), data.size(), 0), static_cast<int64_t>(data.size()));
    idle();
    std::string back(data.size(), '\0');
    ASSERT_EQ(kxsd_cli_pread(f, back.data(), back.size(), 0), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(back == data);
    idle();
    // The receive buffer went back to the store the server's sessions
    // share, which lends it to the next large read.
    EXPECT_GE(srv_buf_stored(), static_cast<size_t>(c->bs));
    // The packed calls below each move a single piece, here the first 1048576 bytes. They lie
    // wholly in the random half of the sample (1572866 bytes), so packing gains nothing on them.
    const uint32_t piece = static_cast<uint32_t>(c->bs);
    zcomp_ctx_t z{};
    strcpy(z.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    // zcomp_bound gives room for the worst case; data that does not shrink can come out longer
    // than it went in.
    std::string room(zcomp_bound(piece), '\0');
    const int n = zcomp_pack_ex(&z, data.data(), piece, room.data(), room.size());
    ASSERT_GT(n, 0);
    // Takes both lengths, unpacked and packed, and returns the unpacked one: the count is in file
    // bytes, not in bytes sent.
    EXPECT_EQ(kxsd_cli_pwritez(f, room.data(), piece, static_cast<uint32_t>(n), 0), static_cast<int64_t>(piece));
    idle();
    std::string got(piece, '\0');
    uint32_t plen = 0;
    ASSERT_EQ(kxsd_cli_preadz(f, got.data(), piece, &plen, 0), static_cast<int64_t>(piece));
    // A packed length of 0 means the bytes in the buffer are already plain. Both answers are valid
    // here, so the data is unpacked only when the length says so.
    if (plen) {
        std::string out(piece, '\0');
        EXPECT_EQ(zcomp_unpack_ex(&z, got.data(), plen, out.data(), out.size()), static_cast<int>(piece));
        got = out;
    }
    EXPECT_TRUE(got.compare(0, piece, data, 0, piece) == 0);
    zcomp_close_ex(&z);
    idle();
    EXPECT_EQ(kxsd_cli_close(f), 0);
}

TEST_F(ClientFiles, ReadsStopShortAtTheEndOfTheFile) {
    Conn c(server_->url());
    ASSERT_TRUE(c);
    const size_t bs = static_cast<size_t>(c->bs);
    // One and a half blocks, read with room for three: the first request returns a full block, the
    // second half a block, and that short answer ends the read without a third request.
    const std::string data = sample(bs + bs / 2, 2);
    text_oracle::write_file(at("short"), data);
    kxsd_cli_handle* f = kxsd_cli_open(c.get(), at("short").c_str(), RO);
    ASSERT_NE(f, nullptr);
    std::string back(3 * bs, '\0');
    // The log keeps growing over the server's life, so the test counts from here and compares the
    // difference.
    const size_t reads = server_->count_log("srv_read(): [");
    EXPECT_EQ(kxsd_cli_pread(f, back.data(), back.size(), kAt), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(back.substr(0, data.size()) == data);
    // The server logs a read before it answers it.
    EXPECT_EQ(server_->count_log("srv_read(): [") - reads, 2u);
    // A read of nothing is still one request.
    EXPECT_EQ(kxsd_cli_pread(f, back.data(), 0, 0), 0);
    // Starting 100 bytes past the end is no error; it reads as zero bytes.
    EXPECT_EQ(kxsd_cli_pread(f, back.data(), 10, data.size() + 100), 0);
}

// Each control call is checked by its effect: times through fstat, the size on disk after a
// truncate, the position through the info call. The order matters, as later checks rest on the
// size and position that earlier calls leave.
TEST_F(ClientFiles, HandleControlRoundTrips) {
    Conn c(server_->url());
    ASSERT_TRUE(c);
    text_oracle::write_file(at("ctl"), std::string(10000, 'x'));
    kxsd_cli_handle* f = kxsd_cli_open(c.get(), at("ctl").c_str(), RW);
    ASSERT_NE(f, nullptr);
    os_file_times_t t{};
    t.access_sec = 1700000000;
    t.access_nsec = 123;
    t.write_sec = 1600000000;
    t.write_nsec = 456789;
    ASSERT_EQ(kxsd_cli_futime(f, &t), 0) << kxsd_cli_get_last_error(f);
    pl_stat_t st{};
    ASSERT_EQ(kxsd_cli_fstat(f, &st), 0) << kxsd_cli_get_last_error(f);
    struct stat local {};
    // The server runs on this machine, so a local stat of the same path must show the same inode
    // and mode.
    ASSERT_EQ(stat(at("ctl").c_str(), &local), 0);
    EXPECT_EQ(st.len, 10000u);
    EXPECT_EQ(st.time_write, 1600000000);
    EXPECT_EQ(st.time_write_ns, 456789u);
    EXPECT_EQ(st.st_ino, local.st_ino);
    EXPECT_EQ(st.attrib_mode, local.st_mode);
    EXPECT_EQ(kxsd_cli_flock(f, OS_FILE_LOCK_EXCLUSIVE | OS_FILE_LOCK_NOWAIT, 0, 100), 0) << kxsd_cli_get_last_error(f);
    EXPECT_EQ(kxsd_cli_flock(f, OS_FILE_LOCK_UNLOCK, 0, 100), 0);
    EXPECT_EQ(kxsd_cli_fsync(f), 0);
    EXPECT_EQ(kxsd_cli_ftruncate(f, 4096), 0);
    EXPECT_EQ(std::filesystem::file_size(at("ctl")), 4096u);
    // Whence 2 counts from the end, so offset 0 gives the new size, 4096. This also sets the
    // position that the info call reports as its offset below.
    EXPECT_EQ(kxsd_cli_lseek(f, 0, 2), 4096);
    os_file_info_t info{};
    ASSERT_EQ(kxsd_cli_ioctl(f, OS_FILE_GET_INFO, &info, sizeof info), 0);
    EXPECT_EQ(info.size, 4096u);
    EXPECT_EQ(info.offset, 4096u);

    // A refused truncate gives -1 with the server's errno and text.
    kxsd_cli_handle* ro = kxsd_cli_open(c.get(), at("ctl").c_str(), RO);
    ASSERT_NE(ro, nullptr);
    // The handle is open for reading only, so the server turns the truncate down; the file stays
    // at 4096 bytes for it.
    EXPECT_EQ(kxsd_cli_ftruncate(ro, 1), -1);
    EXPECT_LT(kxsd_cli_get_last_errno(ro), 0);
    EXPECT_EQ(kxsd_cli_get_last_errno(ro), c->srv_errno);
    EXPECT_STRNE(kxsd_cli_get_last_error(ro), "");
    // The error class of that failure, without a request.
    int32_t cls = -1;
    // The connection is passed here instead of a file handle. cls starts at -1 so that a call
    // which leaves it unwritten can be noticed.
    EXPECT_EQ(kxsd_cli_ioctl(c.get(), OS_FILE_GET_ERR_TYPE, &cls, sizeof cls), 0);
    EXPECT_EQ(cls, os_err_class(2, c->srv_errno));
    EXPECT_EQ(kxsd_cli_close(ro), 0);
    EXPECT_EQ(kxsd_cli_close(f), 0);
    // Closing takes a handle off the connection's count, so nothing may remain after both closes.
    EXPECT_EQ(c->files.count, 0u);
}

TEST_F(ClientFiles, OtherOpenFormsAndFailures) {
    Conn c(server_->url());
    ASSERT_TRUE(c);
    text_oracle::write_file(at("forms"), "0123456789");
    kxsd_cli_handle* f = kxsd_cli_open2(c.get(), at("forms").c_str(), PL_O_RDONLY, 0644);
    ASSERT_NE(f, nullptr) << kxsd_cli_get_last_error(c.get());
    char buf[16] = {};
    // Four bytes from offset 3 of "0123456789" are "3456". The buffer was zeroed, which supplies
    // the NUL that the string comparison needs.
    EXPECT_EQ(kxsd_cli_pread(f, buf, 4, 3), 4);
    EXPECT_STREQ(buf, "3456");
    // The same file again, now through the open that takes Windows-style access and disposition
    // values; the server answers it on a POSIX system too.
    kxsd_cli_handle* w =
        kxsd_cli_wopen(c.get(), at("forms").c_str(), OS_NT_GENERIC_READ, 0, nullptr, OS_NT_OPEN_EXISTING, 0, 0);
    ASSERT_NE(w, nullptr) << kxsd_cli_get_last_error(c.get());
    EXPECT_EQ(kxsd_cli_pread(w, buf, 10, 0), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(kxsd_cli_open(c.get(), at("missing").c_str(), RO), nullptr);
    EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), c->srv_errno);
    EXPECT_LT(c->srv_errno, 0);
    // The two handles still open are f and w; the failed open must not leave an entry behind.
    EXPECT_EQ(c->files.count, 2u);
}

// Packed pieces pass as the server sent them (lz4), and packed bytes of
// our own are written as they are.
TEST_F(ClientFiles, PackedPiecesKeepTheirPackedForm) {
    Conn c(server_->url(false, "pack=lz4"));
    ASSERT_TRUE(c);
    // Bytes 0 to 149999 are random and the rest is text. The read of 200000 bytes from 1000
    // therefore covers 149000 random and 51000 text bytes, enough text for the packed form to be
    // shorter than the data.
    const std::string data = sample(300000, 3);
    text_oracle::write_file(at("z"), data);
    kxsd_cli_handle* f = kxsd_cli_open(c.get(), at("z").c_str(), RW);
    ASSERT_NE(f, nullptr);
    std::string packed(2 * 200000, '\0');
    uint32_t plen = 0;
    ASSERT_EQ(kxsd_cli_preadz(f, packed.data(), 200000, &plen, 1000), 200000) << kxsd_cli_get_last_error(f);
    EXPECT_GT(plen, 0u);
    EXPECT_LT(plen, 200000u);
    zcomp_ctx_t z{};
    strcpy(z.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    std::string out(200000, '\0');
    // The client passed the packed bytes on untouched, so the test has to unpack them itself with
    // the codec named in the URL.
    EXPECT_EQ(zcomp_unpack_ex(&z, packed.data(), plen, out.data(), out.size()), 200000);
    EXPECT_TRUE(out == data.substr(1000, 200000));

    const std::string mine = sample(100000, 4);
    std::string room(zcomp_bound(mine.size()), '\0');
    const int n = zcomp_pack_ex(&z, mine.data(), mine.size(), room.data(), room.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(kxsd_cli_pwritez(f, room.data(), static_cast<uint32_t>(mine.size()), static_cast<uint32_t>(n), 50),
              static_cast<int64_t>(mine.size()));
    zcomp_close_ex(&z);
    // Packed bytes went over the wire, yet the file holds the plain data from offset 50 on.
    EXPECT_TRUE(text_oracle::read_file(at("z")).substr(50, mine.size()) == mine);
}

// A packed read fills at most the buffer it is given (len bytes): data
// that does not pack (its packed form longer than len) arrives unpacked,
// with a packed length of 0, and what packs arrives packed. Each buffer is
// exactly len bytes, so a copy past it would not go unnoticed.
TEST_F(ClientFiles, PackedReadsStayWithinTheirBuffer) {
    Conn c(server_->url(false, "pack=lz4"));
    ASSERT_TRUE(c);
    constexpr uint32_t kLen = 65536;
    const std::string noise = text_oracle::random_bytes(kLen, 9);
    // The second half of a sample is text only, so two such halves of 32768 bytes make one buffer
    // of exactly kLen that packs well.
    const std::string text = sample(kLen, 10).substr(kLen / 2) + sample(kLen, 10).substr(kLen / 2);
    text_oracle::write_file(at("n"), noise + text);
    kxsd_cli_handle* f = kxsd_cli_open(c.get(), at("n").c_str(), RO);
    ASSERT_NE(f, nullptr);
    auto exact = std::make_unique<char[]>(kLen);
    // Starts at 1 so that the 0 expected below must come from the call.
    uint32_t plen = 1;
    ASSERT_EQ(kxsd_cli_preadz(f, exact.get(), kLen, &plen, 0), kLen) << kxsd_cli_get_last_error(f);
    EXPECT_EQ(plen, 0u);
    EXPECT_TRUE(std::string(exact.get(), kLen) == noise);
    // The text begins right after the noise, at offset kLen, so this read covers text alone.
    ASSERT_EQ(kxsd_cli_preadz(f, exact.get(), kLen, &plen, kLen), kLen) << kxsd_cli_get_last_error(f);
    EXPECT_GT(plen, 0u);
    EXPECT_LT(plen, kLen);
    zcomp_ctx_t z{};
    strcpy(z.name, "lz4");
    ASSERT_EQ(zcomp_open_ex(&z), 0);
    std::string out(kLen, '\0');
    EXPECT_EQ(zcomp_unpack_ex(&z, exact.get(), plen, out.data(), out.size()), static_cast<int>(kLen));
    zcomp_close_ex(&z);
    EXPECT_TRUE(out == text);
}

TEST_F(ClientFiles, ListingsGiveEveryEntryThenTheEnd) {
    const std::string dir = at("list");
    std::filesystem::create_directories(dir + "/sub");
    std::set<std::string> want = {".", "..", "sub"};
    // File i holds i bytes, so f0 is empty and f7 has the 7 bytes checked below.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i);
        text_oracle::write_file(dir + "/" + name, std::string(static_cast<size_t>(i), 'a'));
        want.insert(name);
    }
    const std::string long_name(250, 'n');
    text_oracle::write_file(dir + "/" + long_name, "x");
    want.insert(long_name);
    // The target does not exist and need not: a symlink stores its text unresolved. Its length
    // makes one row far longer than the others.
    const std::string target(3000, 't');
    ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
    want.insert("link");
    Conn c(server_->url());
    ASSERT_TRUE(c);
    kxsd_cli_dir* d = kxsd_cli_opendir(c.get(), dir.c_str());
    ASSERT_NE(d, nullptr) << kxsd_cli_get_last_error(c.get());
    std::vector<std::string> order;
    std::set<std::string> got;
    // readdir gives a null pointer at the end and on failure alike; the errno check after the loop
    // tells the two apart.
    while (const os_dirent_t* e = kxsd_cli_readdir(d)) {
        order.push_back(e->name);
        got.insert(e->name);
        if (strcmp(e->name, "link") == 0) {
            EXPECT_EQ(e->link, target);
        }
        if (strcmp(e->name, "f7") == 0) {
            EXPECT_EQ(e->status.len, 7u);
            EXPECT_EQ(e->status.type & 0xFF, OS_FILE_TYPE_REG);
            EXPECT_EQ(e->status.st_nlink, 1u);
        }
    }
    EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), 0) << kxsd_cli_get_last_error(c.get());
    // Compared as sets, because a directory has no promised order. The order seen is kept
    // separately for the seek check.
    EXPECT_EQ(got, want);
    EXPECT_EQ(kxsd_cli_telldir(d), order.size());
    EXPECT_EQ(kxsd_cli_readdir(d), nullptr);
    // Back to an index: the listing goes on from that entry.
    ASSERT_EQ(kxsd_cli_seekdir(d, 5), 0) << kxsd_cli_get_last_error(c.get());
    const os_dirent_t* e = kxsd_cli_readdir(d);
    ASSERT_NE(e, nullptr);
    // Indexes count from 0, so after a seek to 5 the next entry is the sixth one of the first
    // pass, and telldir then gives 6.
    EXPECT_EQ(e->name, order[5]);
    EXPECT_EQ(kxsd_cli_telldir(d), 6u);
    EXPECT_EQ(kxsd_cli_closedir(d), 0);

    // A pattern; a directory that is not there.
    kxsd_cli_dir* p = kxsd_cli_opendir2(c.get(), dir.c_str(), "f1*|sub", 0);
    ASSERT_NE(p, nullptr);
    std::set<std::string> some;
    while (const os_dirent_t* x = kxsd_cli_readdir(p)) some.insert(x->name);
    // The bar separates alternatives, and the pattern applies to "." and ".." as well, which is
    // why they are not in the count.
    EXPECT_EQ(some.size(), 12u);  // f1, f10..f19, sub
    EXPECT_EQ(kxsd_cli_opendir(c.get(), at("nothing").c_str()), nullptr);
    EXPECT_LT(kxsd_cli_get_last_errno(c.get()), 0);
    // d is closed and the failed opendir added nothing, so only p remains.
    EXPECT_EQ(c->dirs.count, 1u);
}

// ---- the stand-in server: older versions, other platforms, odd listings

class ClientFilesStub : public ::testing::Test {};

TEST_F(ClientFilesStub, ServersBefore164SeekThenRead) {
    StubServer stub;
    for (const char* ver : {"1.6.3", "1.6.4"}) {
        SCOPED_TRACE(ver);
        ASSERT_TRUE(stub.set(std::string(R"({"file": 100, "ver": ")") + ver + "\"}"));
        Conn c(stub.url());
        ASSERT_TRUE(c);
        kxsd_cli_handle* f = kxsd_cli_open(c.get(), "/f", RO);
        ASSERT_NE(f, nullptr);
        char buf[8];
        ASSERT_EQ(kxsd_cli_pread(f, buf, sizeof buf, 40), 8);
        EXPECT_EQ(buf[0], 40);
        ASSERT_EQ(kxsd_cli_pwrite(f, buf, 2, 90), 2);
        const bool old = strcmp(ver, "1.6.3") == 0;
        // For one read and one write the older version gets four requests: 15 twice, 12 and 13
        // once each. The newer one gets 29 and 30 once each, with the offset inside the request.
        EXPECT_EQ(stub.count(15), old ? 2u : 0u);
        EXPECT_EQ(stub.count(12), old ? 1u : 0u);
        EXPECT_EQ(stub.count(13), old ? 1u : 0u);
        EXPECT_EQ(stub.count(29), old ? 0u : 1u);
        EXPECT_EQ(stub.count(30), old ? 0u : 1u);
        if (!old) {
            EXPECT_NE(stub.seen().find(R"({"fd": 7, "len": 8, "offset": 40})"), std::string::npos);
        }
    }
}

TEST_F(ClientFilesStub, WindowsServersGetTheFileTimeoutsFirst) {
    StubServer stub;
    for (const char* ver : {"1.8.15", "1.8.16"}) {
        SCOPED_TRACE(ver);
        ASSERT_TRUE(stub.set(std::string(R"({"file": 100, "plat": "windows", "ver": ")") + ver + "\"}"));
        // The read timeout of 20 goes out as "19000" and the write timeout of 9 as "9000". The
        // read timeout is sent to the older version only, the write timeout to both.
        Conn c(stub.url("read_timeout=20&write_timeout=9"));
        ASSERT_TRUE(c);
        kxsd_cli_handle* f = kxsd_cli_open(c.get(), "/f", RW);
        ASSERT_NE(f, nullptr);
        // Opening only marks the timeouts as due; they are sent with the first read and the first
        // write.
        EXPECT_TRUE(f->rto_pending && f->wto_pending);
        char buf[8];
        ASSERT_EQ(kxsd_cli_pread(f, buf, sizeof buf, 0), 8);
        // Each transfer is made twice so that the last check can tell a timeout sent once from one
        // sent with every transfer.
        ASSERT_EQ(kxsd_cli_pread(f, buf, sizeof buf, 0), 8);
        ASSERT_EQ(kxsd_cli_pwrite(f, buf, 8, 0), 8);
        ASSERT_EQ(kxsd_cli_pwrite(f, buf, 8, 0), 8);
        const std::string seen = stub.seen();
        const bool old = strcmp(ver, "1.8.15") == 0;
        // "19000" and "9000" with their NULs.
        EXPECT_EQ(seen.find(R"("cmd": 10100, "len": 6, "data": "313930303000")") != std::string::npos, old) << seen;
        EXPECT_NE(seen.find(R"("cmd": 10105, "len": 5, "data": "3930303000")"), std::string::npos) << seen;
        // Looks for a second occurrence after the first. If there is no first one, npos + 1 wraps
        // to 0 and the search again finds nothing, so a command that was never sent passes too.
        for (const char* sub : {"\"cmd\": 10100,", "\"cmd\": 10105,"})
            EXPECT_EQ(seen.find(sub, seen.find(sub) + 1), std::string::npos) << sub;
    }
}

TEST_F(ClientFilesStub, GatedOpensSendNothing) {
    StubServer stub(R"({"ver": "1.8.1"})");
    Conn c(stub.url());
    ASSERT_TRUE(c);
    EXPECT_EQ(kxsd_cli_open(c.get(), "/a", RO | ARGS), nullptr);
    EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), VERR_NOT_IMPLEMENTED);
    EXPECT_STREQ(kxsd_cli_get_last_error(c.get()), "not supported, please upgrade kxsd to the latest version");
    // The list ends before its first name, so it is refused as empty.
    EXPECT_EQ(kxsd_cli_open(c.get(), "\0\0", RO | NAME_ZZ_END), nullptr);
    EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), VERR_GENERAL);
    EXPECT_STREQ(kxsd_cli_get_last_error(c.get()), "unkown error=9");
    EXPECT_EQ(kxsd_cli_opendir2(c.get(), "/d", nullptr, 1), nullptr);
    EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), VERR_NOT_SUPPORTED);
    EXPECT_STREQ(kxsd_cli_get_last_error(c.get()), "Not supported.");
    // A list of names goes as its escaped text.
    EXPECT_NE(kxsd_cli_open(c.get(), "a\0b\tc\0\0", RO | NAME_ZZ_END), nullptr);
    EXPECT_EQ(stub.count(10), 1u);
    EXPECT_EQ(stub.count(41) + stub.count(45), 0u);
    // Two escapings stack up: a NUL in the list becomes a backslash and a zero, and JSON then
    // doubles the backslash.
    EXPECT_NE(stub.seen().find(R"("path": "a\\0b\\tc\\0\\0")"), std::string::npos) << stub.seen();
}

// A name list must fit its request as escaped text (4095 characters) and
// end within 8192 bytes; one that does not fails here and sends nothing.
TEST_F(ClientFilesStub, NameListsThatDoNotFitTheOpenFailHere) {
    StubServer stub;
    Conn c(stub.url());
    ASSERT_TRUE(c);
    const std::string end(2, '\0');
    // Each list ends in two NULs, which escape to four characters. So 4091 letters give 4095 and
    // just fit, 4092 give 4096, and 2100 TABs give 4200 + 4 = 4204.
    struct Case {
        std::string list;
        bool fits;
    } cases[] = {
        {std::string(4091, 'a') + end, true},  // "a...a\0\0": 4095 characters
        {std::string(4092, 'a') + end, false},
        {std::string(2100, '\t') + end, false},  // a TAB takes two
        {std::string(9000, 'a') + end, false},   // no end within 8192 bytes
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.list.size());
        // Opens counted so far, so that each case is judged by its own request.
        const size_t opens = stub.count(10);
        kxsd_cli_handle* f = kxsd_cli_open(c.get(), k.list.c_str(), RO | NAME_ZZ_END);
        EXPECT_EQ(f != nullptr, k.fits);
        EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), k.fits ? 0 : VERR_FILENAME_TOO_LONG)
            << kxsd_cli_get_last_error(c.get());
        EXPECT_EQ(stub.count(10), opens + (k.fits ? 1 : 0));
    }
    EXPECT_NE(stub.seen().find("\"path\": \"" + std::string(4091, 'a') + R"(\\0\\0")"), std::string::npos);
    EXPECT_EQ(c->files.count, 1u);
}

TEST_F(ClientFilesStub, ListingTextsAcrossBatchesAndBrokenRows) {
    // Fields are separated by tabs, with the name and the link target last; a regular file has an
    // empty target, hence the closing tab. Modes 33188 and 41471 are octal 100644 and 120777, a
    // regular file and a symlink.
    const std::string row1 = "2\t33188\t0\t0\t1\t2\t3\t10\t4\t5\t6\t1\t7\t0\t99\t4096\t8\tone\t";
    const std::string row2 = "258\t41471\t0\t0\t1\t2\t3\t10\t4\t5\t6\t1\t7\t0\t98\t4096\t0\tlnk\tone";
    // The listing text, the names that must still come through, and the final errno. An empty row
    // ends a listing. Whole rows before a broken one are delivered, while a row without its
    // newline is not.
    struct Case {
        std::string text;
        std::vector<std::string> names;
        int last_errno;
    } cases[] = {
        {row1 + "\n" + row2 + "\n\n", {"one", "lnk"}, 0},
        // No end row: the next batch ("\n") ends it.
        {row1 + "\n", {"one"}, 0},
        {row1 + "\n2\t3\n", {"one"}, VERR_NET_PROTOCOL},
        {row1, {}, VERR_NET_PROTOCOL},
    };
    StubServer stub;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        std::string json = "{\"dir_text\": \"";
        // JSON strings may not hold raw control characters, so tabs and newlines are written as
        // escapes.
        for (char ch : k.text) json += ch == '\t' ? "\\t" : ch == '\n' ? "\\n" : std::string(1, ch);
        ASSERT_TRUE(stub.set(json + "\"}"));
        Conn c(stub.url());
        ASSERT_TRUE(c);
        kxsd_cli_dir* d = kxsd_cli_opendir(c.get(), "/d");
        // Opening succeeds for broken texts as well; the fault shows only when the rows are read.
        ASSERT_NE(d, nullptr);
        std::vector<std::string> names;
        while (const os_dirent_t* e = kxsd_cli_readdir(d)) {
            names.push_back(e->name);
            if (names.size() == 1) {
                EXPECT_EQ(e->status.st_ino, 99u);
                EXPECT_EQ(e->status.time_write_ns, 5u);
                EXPECT_EQ(e->status.st_blocks, 8u);
            }
            if (names.size() == 2) {
                EXPECT_STREQ(e->link, "one");
            }
        }
        EXPECT_EQ(names, k.names);
        EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), k.last_errno);
        EXPECT_EQ(kxsd_cli_closedir(d), 0);
    }
}

// A refill after the block size grew makes the listing buffer larger: a
// batch larger than the first buffer comes through whole.
TEST_F(ClientFilesStub, ListingBufferFollowsALargerBlockSize) {
    // The row is written with JSON escapes already in place, since it goes straight into the
    // settings text.
    const auto row = [](const std::string& name) {
        return "2\\t33188\\t0\\t0\\t1\\t2\\t3\\t10\\t4\\t5\\t6\\t1\\t7\\t0\\t99\\t4096\\t8\\t" + name + "\\t\\n";
    };
    std::vector<std::string> want = {"first"};
    std::string big;
    for (int i = 0; i < 40; ++i) {
        want.push_back("name" + std::to_string(i));
        big += row(want.back());
    }
    // One text per batch. The first is a single row of 50 bytes; the second holds 40 rows and the
    // empty end row, 2031 bytes, far more than a 512-byte buffer takes.
    StubServer stub("{\"dir_text\": [\"" + row("first") + "\", \"" + big + "\\n\"]}");
    Conn c(stub.url());
    ASSERT_TRUE(c);
    // Set before the listing is opened, so the first batch is asked for with 512 bytes.
    c->bs = 512;
    kxsd_cli_dir* d = kxsd_cli_opendir(c.get(), "/d");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    // The block size grows inside the loop, after the first entry is out, so the next refill finds
    // the new size and must enlarge the buffer before it asks for 65536 bytes.
    while (const os_dirent_t* e = kxsd_cli_readdir(d)) {
        names.push_back(e->name);
        c->bs = 0x10000;
    }
    EXPECT_EQ(kxsd_cli_get_last_errno(c.get()), 0) << kxsd_cli_get_last_error(c.get());
    EXPECT_EQ(names, want);
    EXPECT_EQ(d->buf_size, 0x10000u);
    const std::string seen = stub.seen();
    EXPECT_NE(seen.find(R"({"fd": 9, "len": 512})"), std::string::npos) << seen;
    EXPECT_NE(seen.find(R"({"fd": 9, "len": 65536})"), std::string::npos) << seen;
    EXPECT_EQ(kxsd_cli_closedir(d), 0);
}

}  // namespace
