// Buffered streams. Reading and writing are checked against the C library's
// stdio as an oracle: the same fixtures and the same operation scripts run
// through a kxfile_t and a FILE*, and every result, position and byte must
// agree. The rest covers the stream layer's own rules (text mode, modes and
// sharing, names and archives, drivers, buffering, cipher hooks, standard
// streams) and concurrent use of one stream.
#include "libpal/vfile/kxfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "libpal/basic/pl_alloc.h"
#include "libpal/basic/verr.h"
#include "libpal/os/file_test_util.h"
#include "libpal/os/os_fd.h"
#include "libpal/vfile/kxfile_drv.h"
#include "support/death_test.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

// ---- fixtures -----------------------------------------------------------------------

// Bytes with NULs and line feeds but no CR (a final CR is dropped from
// lines by design, which stdio does not do).
std::string binary_bytes(size_t n, unsigned seed) {
    // The generator is fully determined by its seed, so a case that fails with a given seed can be
    // replayed with the same bytes.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        const unsigned v = rng() % 64;
        // Of the 64 values of v, 8 give a NUL and 6 a line feed; the other 50 draw again and may
        // still land on either. Lines therefore stay short and often hold NULs.
        c = v < 8 ? '\0' : v < 14 ? '\n' : static_cast<char>(rng() % 256);
        if (c == '\r') c = 'r';
    }
    return s;
}

struct Fixture {
    // Serves as a file name and as part of a GoogleTest case name, so it must be unique and keep
    // to letters, digits and underscores.
    const char* name;
    std::string data;
};

// Built once: the suite's names and cases are made at start-up in every test
// process, so rebuilding the large fixtures per call costs each process seconds.
const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> all = [] {
        // The lines are 300001, 6 and 270001 bytes long with their line feeds, 570008 in all. The
        // 4096-byte line reads of the oracle take the long ones in many pieces, its 650000-byte
        // reads take each in one call.
        std::string long_lines = std::string(300000, 'L') + "\nshort\n" + std::string(270000, 'M') + "\n";
        return std::vector<Fixture>{
            {"lines", "alpha\nbeta\n\ngamma delta\n"},
            {"no_final_newline", "one\ntwo\nthree"},
            {"empty", ""},
            {"single_newline", "\n"},
            {"long_lines", long_lines},
            {"long_tail", std::string(600000, 'x')},
            {"binary", binary_bytes(70000, 7)},
            {"bom", "\xEF\xBB\xBFhead\nbody\n"},
        };
    }();
    return all;
}

// How the stream under test is buffered.
enum class Buf { Default, Small, None, Line };
const char* buf_name(Buf b) {
    switch (b) {
    case Buf::Default: return "default";
    case Buf::Small: return "small";
    case Buf::None: return "none";
    case Buf::Line: return "line";
    }
    return "?";
}

// A caller buffer of 64 usable bytes (plus the push-back area) for the
// small configuration; both sides get the same buffering.
struct Buffering {
    // The stream works inside this memory rather than copying it, so a Buffering object has to
    // live until both streams are closed.
    char ours[64 + KXFILE_PUSHBACK];
    char theirs[64];
    // Must run before the first read or write, because stdio allows setvbuf only on a fresh
    // stream. It returns void because a failing ASSERT expands to a plain return.
    void apply(Buf b, kxfile_t* f, FILE* fp) {
        switch (b) {
        case Buf::Default: break;
        case Buf::Small:
            // The stream's modes 0, 1 and 2 are paired here with _IOFBF, _IOLBF and _IONBF.
            ASSERT_EQ(kxfile_setvbuf(f, ours, 0, sizeof ours), 0);
            ASSERT_EQ(setvbuf(fp, theirs, _IOFBF, sizeof theirs), 0);
            break;
        case Buf::None:
            ASSERT_EQ(kxfile_setvbuf(f, nullptr, 2, 0), 0);
            ASSERT_EQ(setvbuf(fp, nullptr, _IONBF, 0), 0);
            break;
        case Buf::Line:
            ASSERT_EQ(kxfile_setvbuf(f, nullptr, 1, 0), 0);
            ASSERT_EQ(setvbuf(fp, nullptr, _IOLBF, BUFSIZ), 0);
            break;
        }
    }
};

// ---- differential reads -------------------------------------------------------------------

struct ReadCase {
    // An index into fixtures(), which keeps the parameter small; the data itself is looked up when
    // the case runs.
    size_t fixture;
    Buf buf;
    unsigned seed;
};

// GoogleTest finds this by argument-dependent lookup when it describes a case; without it the
// parameter would be printed as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << fixtures()[c.fixture].name << "/" << buf_name(c.buf) << "/" << c.seed;
}

// Case names may hold only letters, digits and underscores, so the parts are joined as in
// "long_tail_small_2" and not with the slashes PrintTo uses.
std::string read_case_name(const testing::TestParamInfo<ReadCase>& info) {
    return std::string(fixtures()[info.param.fixture].name) + "_" + buf_name(info.param.buf) + "_" +
           std::to_string(info.param.seed);
}

class KxfileReadOracle : public testing::TestWithParam<ReadCase> {};

// A random script of line reads, block reads, byte reads with one push-back,
// seeks and position reports runs on both streams; every answer is compared.
TEST_P(KxfileReadOracle, MatchesStdio) {
    const ReadCase& rc = GetParam();
    const Fixture& fx = fixtures()[rc.fixture];
    TempDir dir;
    const std::string path = dir.file("fixture");
    ASSERT_TRUE(write_file(path, fx.data));

    // Binary mode is needed for the comparison: in text mode the stream would skip the mark of the
    // "bom" fixture, which stdio delivers as three bytes.
    kxfile_t* f = kxfile_fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    FILE* fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    Buffering b;
    b.apply(rc.buf, f, fp);

    const int64_t size = static_cast<int64_t>(fx.data.size());
    // One generator drives both streams: each value is drawn once and handed to both sides, so
    // they run the same script and a seed repeats it exactly.
    std::mt19937 rng(rc.seed);
    // The largest request is 300001 items of 5 bytes, or 1500005 bytes, so every read of the
    // script fits.
    std::vector<char> ours(2000000), theirs(2000000);
    // True only straight after a byte read that delivered a byte. The C standard promises room for
    // one pushed byte, so any other operation clears it.
    bool may_unget = false;
    int last_c = 0;
    for (int step = 0; step < 400; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        const unsigned op = rng() % 9;
        if (op <= 2) {  // a line
            // Size 2 leaves room for one byte and the NUL, and 650000 exceeds the longest line of
            // any fixture, which is 600000 bytes.
            const size_t sizes[] = {2, 7, 100, 4096, 650000};
            const size_t n = sizes[rng() % 5];
            // fgets does not tell how much it read, and strlen would stop at a NUL inside the
            // line. The distance between the positions before and after gives the true length.
            const int64_t before = ftello(fp);
            char* a = kxfile_gets(ours.data(), n, f);
            char* e = fgets(theirs.data(), static_cast<int>(n), fp);
            ASSERT_EQ(a != nullptr, e != nullptr);
            const int64_t after = ftello(fp);
            ASSERT_EQ(kxfile_tell(f), after);
            if (e) {
                // The line may hold NULs: compare the bytes that were consumed.
                const size_t len = static_cast<size_t>(after - before);
                ASSERT_EQ(0, memcmp(ours.data(), theirs.data(), len));
                ASSERT_EQ(ours[len], '\0');
            }
            may_unget = false;
        } else if (op <= 4) {  // a block
            const size_t sizes[] = {1, 3, 64, 65, 4095, 300001};
            // Items of 5 bytes can end in a partial item. On the 13 bytes of "no_final_newline", a
            // request for 3 items from the start answers 2 and leaves the position at 13, so the
            // count and the position are both compared.
            const size_t item = rng() % 2 ? 1 : 5;
            const size_t count = sizes[rng() % 6];
            const size_t a = kxfile_read(ours.data(), item, count, f);
            const size_t e = fread(theirs.data(), item, count, fp);
            ASSERT_EQ(a, e);
            ASSERT_EQ(0, memcmp(ours.data(), theirs.data(), a * item));
            ASSERT_EQ(kxfile_tell(f), ftello(fp));
            may_unget = false;
        } else if (op == 5) {  // a byte, sometimes pushed back
            const int a = kxfile_getc(f);
            const int e = fgetc(fp);
            ASSERT_EQ(a, e);
            // After an end of file there is no byte to give back, so the next push-back step is
            // skipped.
            may_unget = e != EOF;
            last_c = e;
        } else if (op == 6) {
            if (may_unget) {
                // Half of the time a fixed letter is pushed instead of the byte just read, so a
                // stream that merely stepped back in the file would usually answer with the wrong
                // byte.
                const int pushed = rng() % 2 ? last_c : 'Q';
                ASSERT_EQ(kxfile_ungetc(pushed, f), ungetc(pushed, fp));
                ASSERT_EQ(kxfile_tell(f), ftello(fp));
                // The pushed byte is read back at once, so no later step starts with one pending.
                ASSERT_EQ(kxfile_getc(f), fgetc(fp));
            }
            may_unget = false;
        } else if (op == 7) {  // a seek
            // The values 0, 1 and 2 are SEEK_SET, SEEK_CUR and SEEK_END, and both sides take the
            // same numbers.
            const int whence = static_cast<int>(rng() % 3);
            const int64_t cur = ftello(fp);
            // First a target from the start of the file, up to 9 bytes past its end, then turned
            // into an offset for whence. In the 24-byte "lines" fixture a target of 30 becomes 6
            // for SEEK_END, or 20 for SEEK_CUR at position 10. An empty file is only ever sought
            // to 0.
            int64_t off = size ? static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 10)) : 0;
            if (whence == SEEK_CUR) off -= cur;   // never before the start
            if (whence == SEEK_END) off -= size;
            ASSERT_EQ(kxfile_seek(f, off, whence), fseeko(fp, off, whence));
            ASSERT_EQ(kxfile_tell(f), ftello(fp));
            may_unget = false;
        } else {
            // feof may answer any nonzero value, while kxfile_eof is held to exactly 1.
            ASSERT_EQ(kxfile_eof(f), feof(fp) ? 1 : 0);
            // Running into the end, or seeking past it, must not count as an error.
            ASSERT_EQ(kxfile_error(f), 0);
        }
    }
    fclose(fp);
    EXPECT_EQ(kxclose(f), 0);
}

// Eight fixtures, three bufferings and two seeds make 48 combinations. The size limit takes out
// the unbuffered runs of "long_lines" and "long_tail", which leaves 44 cases.
std::vector<ReadCase> read_cases() {
    std::vector<ReadCase> cases;
    const size_t n = fixtures().size();
    for (size_t i = 0; i < n; i++)
        for (Buf b : {Buf::Default, Buf::Small, Buf::None})
            for (unsigned seed : {1u, 2u}) {
                // Unbuffered reads take a system call per byte: small fixtures only.
                if (b == Buf::None && fixtures()[i].data.size() > 100000) continue;
                cases.push_back({i, b, seed});
            }
    return cases;
}

// The case list is built during static initialisation. That works because fixtures() keeps its
// table in a function-local static, which is ready on first use whatever the order of
// initialisation.
INSTANTIATE_TEST_SUITE_P(Fixtures, KxfileReadOracle, testing::ValuesIn(read_cases()), read_case_name);

// Whole-file passes: lines, getline and bytes against fgets, getline and
// fgetc on every fixture.
TEST(KxfileRead, WholeFilePassesMatchStdio) {
    TempDir dir;
    for (const Fixture& fx : fixtures()) {
        SCOPED_TRACE(fx.name);
        const std::string path = dir.file(fx.name);
        ASSERT_TRUE(write_file(path, fx.data));

        kxfile_t* f = kxfile_fopen(path.c_str(), "rb");
        FILE* fp = fopen(path.c_str(), "rb");
        ASSERT_TRUE(f && fp);
        // Both getline functions allocate and grow the buffer across calls. Each buffer goes back
        // to its own allocator afterwards: os_free for the stream's, free for stdio's.
        char* line = nullptr;
        size_t cap = 0;
        char* theirs = nullptr;
        size_t their_cap = 0;
        for (;;) {
            const ssize_t a = kxfile_getline(&line, &cap, f);
            const ssize_t e = getline(&theirs, &their_cap, fp);
            ASSERT_EQ(a, e);
            if (e < 0) break;
            // One byte more than the length, so the closing NUL is compared as well.
            ASSERT_EQ(0, memcmp(line, theirs, static_cast<size_t>(e) + 1));
            // The reported capacity has to cover the line and its NUL, hence strictly greater than
            // the length.
            ASSERT_GT(cap, static_cast<size_t>(a));
        }
        EXPECT_EQ(kxfile_eof(f), 1);
        os_free(line);
        free(theirs);

        // The line pass left both streams at their end; the byte pass starts over from the first
        // byte.
        kxfile_rewind(f);
        rewind(fp);
        std::string a, e;
        // c is an int so that the byte 0xFF, delivered as 255, is not mistaken for the -1 that
        // ends the loop.
        for (int c; (c = kxfile_getc(f)) != -1;) a.push_back(static_cast<char>(c));
        for (int c; (c = fgetc(fp)) != EOF;) e.push_back(static_cast<char>(c));
        EXPECT_EQ(a, e);
        // Comparing with the source as well catches an error that both sides might share.
        EXPECT_EQ(a, fx.data);
        fclose(fp);
        kxclose(f);
    }
}

// ---- differential writes ---------------------------------------------------------------------

struct WriteCase {
    // Given unchanged to kxfile_fopen and to fopen, so it must be a mode both understand.
    const char* mode;
    Buf buf;
    unsigned seed;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.mode << "/" << buf_name(c.buf) << "/" << c.seed; }

class KxfileWriteOracle : public testing::TestWithParam<WriteCase> {};

// A random script of block writes, bytes, texts, formatted texts, seeks,
// flushes and (in update modes) reads runs on both streams into two files;
// positions are compared as it runs and the files byte for byte at the end.
TEST_P(KxfileWriteOracle, MatchesStdio) {
    const WriteCase& wc = GetParam();
    TempDir dir;
    const std::string ours_path = dir.file("ours");
    const std::string theirs_path = dir.file("theirs");
    // Both files start with the same 5000 bytes so that the modes differ in effect: "wb" and "w+b"
    // discard them, "ab" writes after them and "r+b" overwrites them in place.
    const std::string seed_data = binary_bytes(5000, 3);
    ASSERT_TRUE(write_file(ours_path, seed_data));
    ASSERT_TRUE(write_file(theirs_path, seed_data));

    kxfile_t* f = kxfile_fopen(ours_path.c_str(), wc.mode);
    FILE* fp = fopen(theirs_path.c_str(), wc.mode);
    ASSERT_TRUE(f && fp);
    Buffering b;
    b.apply(wc.buf, f, fp);

    // Append cases skip the seek and position steps. The C standard leaves the initial position of
    // an append stream to the implementation, so there is no common answer to hold the stream to.
    const bool append = wc.mode[0] == 'a';
    const bool update = strchr(wc.mode, '+') != nullptr;
    const std::string source = binary_bytes(400000, wc.seed) + "tail\nline\n";
    std::mt19937 rng(wc.seed);
    std::vector<char> ours(5000), theirs(5000);
    for (int step = 0; step < 300; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        const unsigned op = rng() % 10;
        if (op <= 3) {
            // 63, 64 and 65 fall just below, on and just above the 64 usable bytes of the small
            // buffer, and 70000 is far beyond it.
            const size_t sizes[] = {1, 5, 63, 64, 65, 1000, 70000};
            const size_t n = sizes[rng() % 7];
            // The modulus keeps at + n inside source, which is 400010 bytes long against a largest
            // n of 70000.
            const size_t at = rng() % (source.size() - n);
            ASSERT_EQ(kxfile_write(source.data() + at, 1, n, f), fwrite(source.data() + at, 1, n, fp));
        } else if (op == 4) {
            const int c = static_cast<int>(rng() % 256);
            ASSERT_EQ(kxfile_putc(c, f), fputc(c, fp));
        } else if (op == 5) {
            // fputs promises only a non-negative value on success, so its answer is mapped to the
            // 0 or -1 that kxfile_puts gives.
            ASSERT_EQ(kxfile_puts("text\nwith lines\n", f), fputs("text\nwith lines\n", fp) >= 0 ? 0 : -1);
        } else if (op == 6) {
            const unsigned v = rng();
            ASSERT_EQ(kxfile_printf(f, "%u:%s\n", v, "fmt"), fprintf(fp, "%u:%s\n", v, "fmt"));
        } else if (op == 7) {
            if (!append) {
                // This is the current position and not the size of the file. The new offset lies
                // between 0 and it, so the script only moves back or stays and never leaves a gap.
                const int64_t end = ftello(fp);
                const int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(end + 1));
                ASSERT_EQ(kxfile_seek(f, off, SEEK_SET), fseeko(fp, off, SEEK_SET));
                // In modes without '+' the second draw is not made, so the same seed runs a
                // different script in "wb" than in "w+b".
                if (update && rng() % 2) {  // read a little; a seek follows before the next write
                    const size_t n = rng() % 200;
                    const size_t a = kxfile_read(ours.data(), 1, n, f);
                    ASSERT_EQ(a, fread(theirs.data(), 1, n, fp));
                    ASSERT_EQ(0, memcmp(ours.data(), theirs.data(), a));
                    ASSERT_EQ(kxfile_tell(f), ftello(fp));
                    // Standard C requires a positioning call between a read and a following write
                    // on an update stream. A seek by 0 satisfies that without moving either side.
                    ASSERT_EQ(kxfile_seek(f, 0, SEEK_CUR), fseeko(fp, 0, SEEK_CUR));
                }
            }
        } else if (op == 8) {
            ASSERT_EQ(kxfile_flush(f), fflush(fp));
        } else if (!append) {
            ASSERT_EQ(kxfile_tell(f), ftello(fp));
        }
    }
    EXPECT_EQ(kxfile_error(f), 0);
    // Both streams must be closed before the files are read, since the last output may still sit
    // in their buffers.
    EXPECT_EQ(kxclose(f), 0);
    fclose(fp);
    const std::string a = read_file(ours_path);
    const std::string e = read_file(theirs_path);
    ASSERT_EQ(a.size(), e.size());
    // Compared as a bool so that a mismatch does not print two large binary files; the sizes were
    // checked just before.
    EXPECT_TRUE(a == e);
}

// Four modes, four bufferings and two seeds give 32 cases, with none left out.
std::vector<WriteCase> write_cases() {
    std::vector<WriteCase> cases;
    for (const char* mode : {"wb", "ab", "r+b", "w+b"})
        for (Buf b : {Buf::Default, Buf::Small, Buf::None, Buf::Line})
            for (unsigned seed : {11u, 12u}) cases.push_back({mode, b, seed});
    return cases;
}

std::string write_case_name(const testing::TestParamInfo<WriteCase>& info) {
    std::string mode;
    // A '+' is not allowed in a case name, so "r+b" becomes "rpb", as in "rpb_small_11".
    for (const char* p = info.param.mode; *p; p++) mode += *p == '+' ? 'p' : *p;
    return mode + "_" + buf_name(info.param.buf) + "_" + std::to_string(info.param.seed);
}

INSTANTIATE_TEST_SUITE_P(Modes, KxfileWriteOracle, testing::ValuesIn(write_cases()), write_case_name);

// ---- text mode and the edge cases of reading ------------------------------------------------------

kxfile_t* open_data(const TempDir& dir, const std::string& data, const char* mode) {
    // Each call writes the same path again, so tests that call this more than once with one
    // directory close the earlier stream first. A null result means that either the write or the
    // open failed.
    const std::string path = dir.file("data");
    if (!write_file(path, data)) return nullptr;
    return kxfile_fopen(path.c_str(), mode);
}

// Reads until kxfile_gets answers null. A line longer than n - 1 bytes comes back in several
// pieces, and a NUL in the data would cut an entry short, so it suits text without NULs.
std::vector<std::string> all_lines(kxfile_t* f, size_t n = 4096) {
    std::vector<std::string> lines;
    std::vector<char> buf(n + 1);
    while (kxfile_gets(buf.data(), n, f)) lines.emplace_back(buf.data());
    return lines;
}

TEST(KxfileText, LinesDropTheirCarriageReturns) {
    struct Case {
        const char* data;
        const char* mode;
        std::vector<std::string> lines;
    };
    // A CR just before a line feed, and one that ends the file, are dropped in "r" and "rb" alike.
    // The binary flag matters for byte reads, not for lines.
    const Case cases[] = {
        {"a\r\nb\r\n", "r", {"a\n", "b\n"}},
        {"a\r\nb\r\n", "rb", {"a\n", "b\n"}},
        {"first\nlast", "r", {"first\n", "last"}},
        {"first\nlast\r", "r", {"first\n", "last"}},
        {"first\nlast\r", "rb", {"first\n", "last"}},
        {"\r\n\r\n", "r", {"\n", "\n"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.data);
        kxfile_t* f = open_data(dir, c.data, c.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(all_lines(f), c.lines);
        EXPECT_EQ(kxfile_eof(f), 1);
        kxclose(f);
    }
}

// A CR inside a line is read as written wherever the buffer's edges fall: a
// line read through a window of 1 to 9 bytes (or none) is the line read
// through the default buffer.
TEST(KxfileText, LinesReadTheSameWhateverTheBuffer) {
    const std::string data = "\rkey=a\rb\r\nx\r\r\ny\rz\n\rend\r";
    // Only one CR directly before a line feed, or the last byte of the file, goes. So "x\r\r\n"
    // keeps its first CR, and the CRs before "key", between "a" and "b" and before "end" all stay,
    // although the stream is in text mode.
    const std::vector<std::string> want = {"\rkey=a\rb\n", "x\r\n", "y\rz\n", "\rend"};
    TempDir dir;
    for (size_t window = 0; window <= 9; window++) {
        SCOPED_TRACE("window " + std::to_string(window));
        kxfile_t* f = open_data(dir, data, "r");
        ASSERT_NE(f, nullptr);
        // With a window of 1 a CR and the line feed after it are never in the buffer together, so
        // the decision to drop the CR has to carry over a refill. The vector outlives the stream,
        // which is closed inside the loop body.
        std::vector<uint8_t> buf(KXFILE_PUSHBACK + window);
        ASSERT_EQ(window ? kxfile_setvbuf(f, buf.data(), 0, buf.size()) : kxfile_setvbuf(f, nullptr, 2, 0), 0);
        EXPECT_EQ(all_lines(f), want);
        kxclose(f);
    }
}

TEST(KxfileText, ByteReadsSkipCarriageReturnsOnlyInTextMode) {
    TempDir dir;
    char buf[8] = {};
    kxfile_t* f = open_data(dir, "a\rb", "r");
    // The file holds three bytes, but the skipped CR is not counted, so the answer is 2.
    EXPECT_EQ(kxfile_read(buf, 1, 3, f), 2u);
    EXPECT_EQ(std::string(buf, 2), "ab");
    kxclose(f);
    f = open_data(dir, "a\rb", "rb");
    EXPECT_EQ(kxfile_read(buf, 1, 3, f), 3u);
    EXPECT_EQ(std::string(buf, 3), "a\rb");
    kxclose(f);
}

TEST(KxfileText, TinyLineBuffers) {
    TempDir dir;
    kxfile_t* f = open_data(dir, "xyz\n", "r");
    // Filled with '#' so that the NUL written by the one-byte read below can be told from memory
    // left untouched.
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(kxfile_gets(buf, 0, f), nullptr);
    // Room for the NUL alone gives an empty string and success, and consumes nothing, as the
    // position check shows. A size of 0 has no room even for that and answers null.
    EXPECT_EQ(kxfile_gets(buf, 1, f), buf);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(kxfile_tell(f), 0);
    EXPECT_EQ(kxfile_gets(buf, 3, f), buf);
    EXPECT_STREQ(buf, "xy");
    kxclose(f);
}

TEST(KxfileText, ByteOrderMarkIsSkippedInTextModeOnly) {
    TempDir dir;
    const std::string data = "\xEF\xBB\xBFtext\n";
    kxfile_t* f = open_data(dir, data, "r");
    EXPECT_EQ(kxfile_getc(f), 't');
    EXPECT_EQ(f->code_page, KXFILE_CP_UTF8);
    kxclose(f);
    f = open_data(dir, data, "rb");
    // The byte comes back as the positive value 0xEF and not as a sign-extended char.
    EXPECT_EQ(kxfile_getc(f), 0xEF);
    kxclose(f);
    // A text without a mark starts at its first byte, with no flag left.
    f = open_data(dir, "ab", "r");
    EXPECT_EQ(kxfile_getc(f), 'a');
    EXPECT_EQ(kxfile_error(f), 0);
    kxclose(f);
}

TEST(KxfileText, OtherCodePagesCannotBeConverted) {
    kxfile_t* f = kxfile_open_str("line\n");
    char buf[16];
    EXPECT_STREQ(kxgets_to_utf8(buf, sizeof buf, f), "line\n");
    // Going back to the start makes the same line available again, so the null answer below comes
    // from the conversion and not from the end of the text.
    kxfile_rewind(f);
    f->code_page = 936;
    LogCapture cap;
    EXPECT_EQ(kxgets_to_utf8(buf, sizeof buf, f), nullptr);
    EXPECT_TRUE(cap.contains("str_iconv_to_utf8 failed"));
    kxclose(f);
}

TEST(KxfileRead, TellKeepsTheReadAhead) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 100; i++) data.push_back(static_cast<char>('A' + i % 26));
    kxfile_t* f = open_data(dir, data, "rb");
    char buf[10];
    ASSERT_EQ(kxfile_read(buf, 1, 10, f), 10u);
    // The position counts the bytes handed to the caller and not those read ahead. The next byte
    // is therefore data[10], and afterwards the position is 11.
    EXPECT_EQ(kxfile_tell(f), 10);
    EXPECT_EQ(kxfile_getc(f), data[10]);
    int64_t pos = 0;
    EXPECT_EQ(kxfile_getpos(f, &pos), 0);
    EXPECT_EQ(pos, 11);
    kxclose(f);
}

TEST(KxfileRead, NinePushedBytesComeBackInReverse) {
    TempDir dir;
    kxfile_t* f = open_data(dir, "0123456789", "rb");
    ASSERT_EQ(kxfile_getc(f), '0');
    // Nine fit because the byte already read frees one place beside the 8 bytes kept in front of
    // the buffer; the tenth is refused.
    for (int i = 0; i < 9; i++) ASSERT_EQ(kxfile_ungetc('a' + i, f), 'a' + i) << i;
    EXPECT_EQ(kxfile_ungetc('z', f), -1);
    EXPECT_EQ(kxfile_ungetc(-1, f), -1);
    // Last in, first out: 'i' comes first and 'a' last. The file then goes on at '1', since '0'
    // had been consumed before the pushing began.
    for (int i = 8; i >= 0; i--) EXPECT_EQ(kxfile_getc(f), 'a' + i);
    EXPECT_EQ(kxfile_getc(f), '1');
    kxclose(f);
}

TEST(KxfileRead, WrongDirectionSetsTheErrorFlag) {
    TempDir dir;
    char buf[4];
    kxfile_t* f = open_data(dir, "abc", "rb");
    EXPECT_EQ(kxfile_write("x", 1, 1, f), 0u);
    EXPECT_EQ(kxfile_putc('x', f), -1);
    // The flag stays set until kxfile_clearerr; the failed calls themselves answer 0 items or -1.
    EXPECT_EQ(kxfile_error(f), 1);
    kxfile_clearerr(f);
    EXPECT_EQ(kxfile_error(f), 0);
    kxclose(f);
    f = kxfile_fopen(dir.file("w").c_str(), "wb");
    EXPECT_EQ(kxfile_read(buf, 1, 1, f), 0u);
    EXPECT_EQ(kxfile_getc(f), -1);
    EXPECT_EQ(kxfile_error(f), 1);
    kxclose(f);
}

// ---- writing rules ------------------------------------------------------------------------------

TEST(KxfileWrite, LineBufferedStreamWritesUpToTheLastLineFeed) {
    TempDir dir;
    const std::string path = dir.file("lb");
    kxfile_t* f = kxfile_fopen(path.c_str(), "wb");
    ASSERT_EQ(kxfile_setlinebuf(f), 0);
    // The answer counts all 5 bytes accepted, although only the 3 up to the line feed have reached
    // the file. "cd" waits until the next line feed completes its line.
    EXPECT_EQ(kxfile_write("ab\ncd", 1, 5, f), 5u);
    EXPECT_EQ(read_file(path), "ab\n");
    EXPECT_EQ(kxfile_putc('\n', f), '\n');
    EXPECT_EQ(read_file(path), "ab\ncd\n");
    kxclose(f);
}

TEST(KxfileWrite, TellWritesOutPendingOutput) {
    TempDir dir;
    const std::string path = dir.file("t");
    kxfile_t* f = kxfile_fopen(path.c_str(), "wb");
    EXPECT_EQ(kxfile_write("hello", 1, 5, f), 5u);
    EXPECT_EQ(read_file(path), "");
    // Asking for the position of a stream with pending output is not a pure query: the 5 buffered
    // bytes are written to the file first. The reads of the file before and after show it.
    EXPECT_EQ(kxfile_tell(f), 5);
    EXPECT_EQ(read_file(path), "hello");
    kxclose(f);
}

TEST(KxfileWrite, PutcAnswersTheByteOnBothPaths) {
    TempDir dir;
    const std::string path = dir.file("p");
    kxfile_t* f = kxfile_fopen(path.c_str(), "wb");
    kxfile_setvbuf(f, nullptr, 2, 0);  // every byte takes the slow path
    // Only the low 8 bits are written, 0x1FF giving 0xFF. The answer is that byte as 255, which a
    // caller can tell from the -1 of a failure.
    EXPECT_EQ(kxfile_putc(0x1FF, f), 0xFF);
    kxfile_t* g = kxfile_fopen(dir.file("q").c_str(), "wb");
    EXPECT_EQ(kxfile_putc(0x1FF, g), 0xFF);  // fast path: room in the buffer
    EXPECT_EQ(kxfile_putc(0x1FF, g), 0xFF);
    kxclose(f);
    kxclose(g);
    EXPECT_EQ(read_file(path), "\xFF");
    EXPECT_EQ(read_file(dir.file("q")), "\xFF\xFF");
}

TEST(KxfileWrite, CrLfModeExpandsLoneLineFeeds) {
    TempDir dir;
    const std::string path = dir.file("crlf");
    kxfile_t* f = kxfile_fopen(path.c_str(), "wb");
    // The flag is set directly on the open stream, before the first write, so that all of the
    // output is expanded.
    f->flags |= KXFILE_F_CRLF;
    const std::string big(20000, '\n');  // several chunks
    // The answer counts the caller's 7 bytes, not the 9 that reach the file. The line feed after
    // "b" already has its CR and gets no second one.
    EXPECT_EQ(kxfile_write("a\nb\r\nc\n", 1, 7, f), 7u);
    EXPECT_EQ(kxfile_write(big.data(), 1, big.size(), f), big.size());
    kxclose(f);
    std::string want = "a\r\nb\r\nc\r\n";
    for (size_t i = 0; i < big.size(); i++) want += "\r\n";
    EXPECT_EQ(read_file(path), want);
}

TEST(KxfileWrite, FailedDriverWriteLosesTheBufferAndSetsTheError) {
    // On Linux each write to this device fails with ENOSPC, which gives a driver error without a
    // scripted driver.
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    kxfile_t* f = kxfile_fdopen(fd, "wb");
    EXPECT_EQ(kxfile_write("0123456789", 1, 10, f), 10u);  // buffered
    EXPECT_EQ(kxfile_flush(f), -1);
    EXPECT_EQ(kxfile_error(f), 1);
    EXPECT_EQ(kxfile_flush(f), 0);  // nothing is left to write
    EXPECT_EQ(kxfile_write("x", 1, 1, f), 1u);
    // The single byte was accepted into the buffer, so its failure appears only now, when closing
    // writes it out.
    EXPECT_EQ(kxclose(f), -1);
}

// ---- a scripted driver --------------------------------------------------------------------------

// Serves reads and writes from a script: each read or write takes the next
// answer (a byte count, or -1) from its list; an empty list gives the whole
// request. Records the names and flags it was opened with.
struct Script {
    std::vector<int64_t> reads;
    std::vector<int64_t> writes;
    // The content behind reads, seeks and the size. Writes are gathered in written and leave it as
    // it is.
    std::string data = std::string(100, 'd');
    int64_t pos = 0;
    std::string written;
    std::string opened_name;
    os_file_flag_t opened_flags = 0;
    int closes = 0;
};
// Global because the driver's functions are lambdas without captures, which can reach only static
// data. Tests assign {} before use, so no script or record carries over from an earlier one.
Script g_script;

// Runs a check that changes the whole process (hooks that cannot be removed,
// the standard streams) in a child, which must report success.
#define EXPECT_CHILD_OK(check) EXPECT_EXIT(_exit((check) ? 0 : 1), testing::ExitedWithCode(0), "")

using KxfileOpenDeathTest = ThreadsafeDeathTest;
using KxfileCryptDeathTest = ThreadsafeDeathTest;
using KxfileStdDeathTest = ThreadsafeDeathTest;

int64_t take(std::vector<int64_t>& list, int64_t whole) {
    // With writes of {3, 1, 2} a 10-byte output leaves in pieces of 3, 1, 2 and then 4, as the
    // empty list grants whatever is asked.
    if (list.empty()) return whole;
    const int64_t r = list.front();
    list.erase(list.begin());
    // Caps an answer at the size of the request, so a script cannot overrun the buffer. A -1
    // passes through, being smaller than any request.
    return std::min(r, whole);
}

const kxfile_drv_t kScriptDrv = {
    .mount = nullptr,
    .umount = nullptr,
    .open =
        [](void*, const char* name, os_file_flag_t flags) -> void* {
            g_script.opened_name = name;
            g_script.opened_flags = flags;
            return &g_script;
        },
    .close =
        [](void*) {
            g_script.closes++;
            return 0;
        },
    .size = [](void*) -> int64_t { return static_cast<int64_t>(g_script.data.size()); },
    .seek =
        [](void*, int64_t off, int whence) -> int64_t {
            const int64_t end = static_cast<int64_t>(g_script.data.size());
            const int64_t base = whence == 0 ? 0 : whence == 1 ? g_script.pos : end;
            // Positions past the end are accepted and only negative ones refused, which is why the
            // read below has to clamp the remaining length to 0.
            if (base + off < 0) return -1;
            return g_script.pos = base + off;
        },
    .read =
        [](void*, void* buf, size_t len) -> int64_t {
            const int64_t end = static_cast<int64_t>(g_script.data.size());
            const int64_t left = std::max<int64_t>(0, end - g_script.pos);
            const int64_t n = take(g_script.reads, std::min<int64_t>(left, static_cast<int64_t>(len)));
            if (n > 0) memcpy(buf, g_script.data.data() + g_script.pos, static_cast<size_t>(n));
            if (n > 0) g_script.pos += n;
            return n;
        },
    .write =
        [](void*, const void* buf, size_t len) -> int64_t {
            const int64_t n = take(g_script.writes, static_cast<int64_t>(len));
            if (n > 0) g_script.written.append(static_cast<const char*>(buf), static_cast<size_t>(n));
            return n;
        },
    .flush = nullptr,
    .user = nullptr,
};

TEST(KxfileDriver, ShortWritesAreRetriedUntilEverythingIsOut) {
    g_script = {};
    g_script.writes = {3, 1, 2};
    kxfile_t* f = kxfile_open_drv("s", "wb", &kScriptDrv);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kxfile_write("0123456789", 1, 10, f), 10u);
    // The buffered write above has not called the driver yet; all four driver calls happen inside
    // this flush.
    EXPECT_EQ(kxfile_flush(f), 0);
    EXPECT_EQ(g_script.written, "0123456789");
    kxclose(f);
}

TEST(KxfileDriver, AWriteThatMovesNothingFails) {
    g_script = {};
    // Only one 0 is scripted, so a stream that tried again would succeed on the second call and
    // answer 3 instead of 0.
    g_script.writes = {0};
    kxfile_t* f = kxfile_open_drv("s", "wb", &kScriptDrv);
    // Without a buffer the driver is called inside kxfile_write itself, so the failure shows in
    // its answer rather than at a later flush.
    kxfile_setvbuf(f, nullptr, 2, 0);
    EXPECT_EQ(kxfile_write("abc", 1, 3, f), 0u);  // not a loop for ever
    EXPECT_EQ(kxfile_error(f), 1);
    kxclose(f);
}

TEST(KxfileDriver, AFailedRefillKeepsTheBytesAlreadyDelivered) {
    g_script = {};
    // The first refill brings 9 of the 10 bytes and the next one fails. The caller still gets the
    // 9 and learns of the failure from the error flag.
    g_script.reads = {9, -1, -1};
    kxfile_t* f = kxfile_open_drv("s", "rb", &kScriptDrv);
    char buf[10] = {};
    EXPECT_EQ(kxfile_read(buf, 1, 10, f), 9u);
    EXPECT_EQ(std::string(buf, 9), std::string(9, 'd'));
    EXPECT_EQ(kxfile_error(f), 1);
    kxclose(f);
}

TEST(KxfileDriver, StreamsWithoutAReadOrWriteFailCleanly) {
    kxfile_t* s = kxfile_open_str("text");
    EXPECT_EQ(kxfile_write("x", 1, 1, s), 0u);  // read-only mode
    kxclose(s);
    kxfile_t* m = kxfile_open_mem();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kxfile_error(m), 0);  // the byte-order-mark check leaves no trace
    char c;
    EXPECT_EQ(kxfile_read(&c, 1, 1, m), 0u);
    EXPECT_EQ(kxfile_error(m), 1);
    kxclose(m);
}

// ---- names, modes and sharing -------------------------------------------------------------------

TEST(KxfileOpen, ModeAndSharingGrammar) {
    struct Case {
        const char* mode;
        int share;
        int rc;
        os_file_flag_t of;
        uint32_t sf;
    };
    // These flags name what is denied: a read mode carries NO_WRITE, a write mode NO_READ, and an
    // update mode neither.
    const uint32_t R = KXFILE_F_NO_WRITE, W = KXFILE_F_NO_READ, A = KXFILE_F_APPEND, B = KXFILE_F_BINARY;
    // Position matters in a mode: "rb+" and "r+b" allow updates, but the '+' in "rbb+" and "rbt+"
    // is passed over and the stream stays read-only. Share 0 picks a default that depends on the
    // mode: "r" lets others read, write and delete, while "r+" lets them only read. Share 128
    // depends on it too, allowing readers beside "rb" and nobody beside "w".
    const Case cases[] = {
        {"r", 0, 0, RO | SHREAD | SHWRIT | SHDEL, R},
        {"r+", 0, 0, RW | SHREAD, 0},
        {"rb+", 16, 0, RW, B},
        {"r+b", 16, 0, RW, B},
        {"r++", 16, 0, RW, 0},
        {"rbb+", 16, 0, RO, R | B},
        {"rbt+", 16, 0, RO, R | B},
        {"rtb", 16, 0, RO, R | B},
        {"w", 16, 0, WO | CREAT | TRUNC, W},
        {"wt", 16, 0, WO | CREAT | TRUNC, W},
        {"a", 16, 0, WO | CREAT | APPEND, W | A},
        {"a+", 32, 0, RW | CREAT | APPEND | SHREAD, A},
        {"w", 48, 0, WO | CREAT | TRUNC | SHWRIT, W},
        {"w", 64, 0, WO | CREAT | TRUNC | SHREAD | SHWRIT | SHDEL, W},
        {"rb", 128, 0, RO | SHREAD, R | B},
        {"w", 128, 0, WO | CREAT | TRUNC, W},
        {"", 0, -1, 0, 0},
        {"x", 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.share));
        os_file_flag_t of = 0;
        uint32_t sf = 0;
        ASSERT_EQ(kxfile_mode_parse(c.mode, c.share, &of, &sf), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(of, c.of);
            EXPECT_EQ(sf, c.sf);
        }
    }
    os_file_flag_t of = 0;
    uint32_t sf = 0;
    // Cleared first, so a value left by an earlier call cannot pass the check below.
    errno = 0;
    EXPECT_EQ(kxfile_mode_parse("r", 8, &of, &sf), -1);
    EXPECT_EQ(errno, os_verr_2_errno(VERR_INVALID_PARAMETER));
}

TEST(KxfileOpen, QueryKeysOnlyWithAnExplicitDriver) {
    TempDir dir;
    const std::string path = dir.file("y.log");
    kxfile_t* f = kxfile_open((path + "?cp=936").c_str(), "a", 32);
    ASSERT_NE(f, nullptr);
    // The default driver cuts the query off the name but does not apply cp: the code page stays
    // UTF-8, and the file exists under the path without the query.
    EXPECT_EQ(f->code_page, KXFILE_CP_UTF8);
    EXPECT_EQ(f->drv, &kxfile_drv_os_file);
    kxclose(f);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    g_script = {};
    f = kxfile_open_drv("/x/y.ini?cp=936", "w", &kScriptDrv);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code_page, 936);
    EXPECT_EQ(g_script.opened_name, "/x/y.ini");
    // The only key was consumed, so neither the name nor the flags show the driver that there was
    // a query.
    EXPECT_EQ(g_script.opened_flags & ARGS, 0u);
    kxclose(f);

    f = kxfile_open_drv("/x/y.ini?type=abc&cp=1", "r", &kScriptDrv);
    ASSERT_NE(f, nullptr);
    // Keys the stream layer does not use stay in the name for the driver, and ARGS announces them.
    // The cp key is taken out even though it came second.
    EXPECT_EQ(g_script.opened_name, "/x/y.ini?type=abc");
    EXPECT_EQ(g_script.opened_flags, RO | SHREAD | SHWRIT | SHDEL | ARGS);
    kxclose(f);
}

TEST(KxfileOpen, VolumeNamesAndArchivePaths) {
    LogCapture cap;
    EXPECT_EQ(kxfile_open("0:/a/b", "r", 0), nullptr);
    EXPECT_TRUE(cap.contains("vol_idx=0 > max_vol_count=0"));

    // Without an archive driver a ".zip/" path is a plain path.
    TempDir dir;
    // A real directory with an archive's extension, so the path has the shape of an archive path
    // but can be opened as an ordinary file.
    ASSERT_EQ(mkdir(dir.file("a.ZIP").c_str(), 0755), 0);
    const std::string inner = dir.file("a.ZIP/in.txt");
    ASSERT_TRUE(write_file(inner, "zipped\n"));
    kxfile_t* f = kxfile_fopen(inner.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[16];
    EXPECT_STREQ(kxfile_gets(buf, sizeof buf, f), "zipped\n");
    kxclose(f);
}

// With an archive driver: mounting, volume names and temporary mounts.
bool run_archive_driver() {
    // Static because the driver's lambdas capture nothing. The log of calls is compared as a whole
    // at the end, which checks the order of mounts and unmounts as well as their number.
    static std::vector<std::string> calls;
    static int mounts = 0;
    static const kxfile_drv_t arch = {
        .mount =
            [](const char* path, pl_err_t* errp) -> void* {
                calls.push_back(std::string("mount ") + path);
                if (strstr(path, "bad")) {
                    PL_ERR_SET(errp, -1, "no such archive");
                    return nullptr;
                }
                // Mounts are numbered from 1 and the number itself is the handle. It is never
                // dereferenced, and it cannot be null, which would mean failure. A refused mount
                // returns earlier and uses up no number.
                return reinterpret_cast<void*>(static_cast<intptr_t>(++mounts));
            },
        .umount = [](void* m) { calls.push_back("umount " + std::to_string(reinterpret_cast<intptr_t>(m))); },
        .open =
            [](void* m, const char* name, os_file_flag_t) -> void* {
                calls.push_back("open " + std::to_string(reinterpret_cast<intptr_t>(m)) + " " + name);
                // Entries are served by the string driver, so the close, size, seek and read
                // functions borrowed below work on the handle its open returned.
                return strstr(name, "missing") ? nullptr : kxfile_drv_str.open(nullptr, "content", RO);
            },
        .close = kxfile_drv_str.close,
        .size = kxfile_drv_str.size,
        .seek = kxfile_drv_str.seek,
        .read = kxfile_drv_str.read,
        .write = nullptr,
        .flush = nullptr,
        .user = nullptr,
    };
    kxfile_vfs_set_drv(&arch);
    // Receives the volume's index as text. The "0" is then the prefix in "0:/dir/x.txt" and the
    // argument for the unmount.
    char index[4096];
    bool ok = kxfile_vfs_mount("/data/one.zip", index) == 0 && std::string(index) == "0";
    LogCapture cap;
    ok = ok && kxfile_vfs_mount("/data/bad.zip", index) == -1;
    ok = ok && cap.contains("mount [/data/bad.zip] error: no such archive");
    kxfile_t* f = kxfile_fopen("0:/dir/x.txt", "rb");
    ok = ok && f && (f->flags & KXFILE_F_VOL);
    char buf[16] = {};
    ok = ok && kxfile_read(buf, 1, 7, f) == 7 && std::string(buf) == "content";
    kxclose(f);  // a volume stays mounted
    // A backslash ends the archive part as a slash does, and the case of the extension does not
    // matter. The driver is asked to mount "/data/Pack.Zip" and to open "sub/y.txt" in it.
    kxfile_t* g = kxfile_fopen("/data/Pack.Zip\\sub/y.txt", "rb");
    ok = ok && g && g->vfs_handle;
    kxclose(g);  // a temporary mount goes with its stream
    // When the entry cannot be opened, the mount made for it must be undone at once; "umount 3" in
    // the list below stands for that.
    ok = ok && kxfile_fopen("/data/p.7z/missing", "rb") == nullptr;
    ok = ok && kxfile_vfs_umount("5") == -1 && kxfile_vfs_umount("0") == 0;
    const std::vector<std::string> want = {
        "mount /data/one.zip", "mount /data/bad.zip", "open 1 /dir/x.txt", "mount /data/Pack.Zip",
        "open 2 sub/y.txt",    "umount 2",            "mount /data/p.7z",  "open 3 missing",
        "umount 3",            "umount 1",
    };
    ok = ok && calls == want;
    // The parent sees only an exit code, so the calls are printed here to show where the sequence
    // went wrong.
    if (!ok)
        for (const auto& c : calls) fprintf(stderr, "%s\n", c.c_str());
    return ok;
}

TEST_F(KxfileOpenDeathTest, ArchiveDriverHooks) { EXPECT_CHILD_OK(run_archive_driver()); }

TEST_F(KxfileOpenDeathTest, BadArchiveDriverIsFatal) {
    static const kxfile_drv_t no_mount = {};
    EXPECT_FATAL(kxfile_vfs_set_drv(&no_mount), "expr\\[drv->mount != NULL\\]: assert failed");
    EXPECT_FATAL(kxfile_vfs_set_drv(nullptr), "expr\\[drv != NULL\\]: assert failed");
}

TEST_F(KxfileOpenDeathTest, NullOrDeadStreamIsFatal) {
    EXPECT_FATAL(kxfile_getc(nullptr), "expr\\[f!=NULL\\]: assert failed");
    // All zero, so its magic number is wrong and the check stops before any other member is used.
    kxfile_t fake = {};
    EXPECT_FATAL(kxfile_flush(&fake), "expr\\[f->magic==VFILE_MAGIC\\]: assert failed");
}

TEST(KxfileOpen, ReopenMovesTheStreamToAnotherFile) {
    TempDir dir;
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    ASSERT_TRUE(write_file(a, "from a\n"));
    kxfile_t* f = kxfile_fopen(a.c_str(), "r");
    char buf[16];
    ASSERT_STREQ(kxfile_gets(buf, sizeof buf, f), "from a\n");
    // On success the same pointer is returned, so other holders of f stay valid while the file
    // behind it changes.
    ASSERT_EQ(kxfile_reopen(b.c_str(), "w", f), f);
    EXPECT_EQ(kxfile_puts("to b", f), 0);
    // Now writable, so a flush of every stream reaches it.
    EXPECT_EQ(kxfile_flush(nullptr), 0);
    EXPECT_EQ(read_file(b), "to b");
    ASSERT_EQ(kxfile_reopen(a.c_str(), "r", f), f);
    EXPECT_STREQ(kxfile_gets(buf, sizeof buf, f), "from a\n");
    EXPECT_EQ(kxfile_reopen(dir.file("none/x").c_str(), "r", f), nullptr);  // f is closed
}

// ---- drivers ------------------------------------------------------------------------------------

TEST(KxfileDriver, RegistryAndDefaultDriver) {
    // The position in this array is the type number each driver is expected under; numbers on
    // either side of the range give null.
    const kxfile_drv_t* want[] = {&kxfile_drv_os_file, &kxfile_drv_str, &kxfile_drv_tmp,
                                  &kxfile_drv_mem,     &kxfile_drv_popen, &kxfile_drv_fd};
    for (int t = 0; t < 6; t++) EXPECT_EQ(kxfile_drv_by_type(t), want[t]);
    EXPECT_EQ(kxfile_drv_by_type(6), nullptr);
    EXPECT_EQ(kxfile_drv_by_type(-1), nullptr);
    EXPECT_EQ(kxfile_drv_is_os_file(), 1);
    kxfile_set_default_drv(&kScriptDrv);
    EXPECT_EQ(kxfile_drv_default(), &kScriptDrv);
    EXPECT_EQ(kxfile_drv_is_os_file(), 0);
    g_script = {};
    kxfile_t* f = kxfile_fopen("plain?q=1", "wb");
    EXPECT_EQ(g_script.opened_name, "plain?q=1");  // the whole name for another default driver
    kxclose(f);
    // The default driver is shared by the whole process. Left in place, the scripted one would
    // serve the plain opens of later tests.
    kxfile_set_default_drv(nullptr);
    EXPECT_EQ(kxfile_drv_default(), &kxfile_drv_os_file);
}

TEST(KxfileDriver, StringStream) {
    kxfile_t* f = kxfile_open_str("hello");
    char buf[4] = {};
    EXPECT_EQ(kxfile_read(buf, 1, 3, f), 3u);
    EXPECT_EQ(std::string(buf, 3), "hel");
    EXPECT_EQ(kxfile_read(buf, 1, 3, f), 2u);
    EXPECT_EQ(std::string(buf, 2), "lo");
    EXPECT_EQ(kxfile_read(buf, 1, 3, f), 0u);
    EXPECT_EQ(kxfile_eof(f), 1);
    EXPECT_EQ(kxfile_size(f), 5);
    // Any position is accepted; outside the text nothing comes.
    for (int64_t pos : {int64_t{-3}, int64_t{5}, int64_t{1000}}) {
        EXPECT_EQ(kxfile_seek(f, pos, 0), 0);
        EXPECT_EQ(kxfile_getc(f), -1);
    }
    // Two back from the end of "hello" is position 3, the second 'l'; reading it moves the
    // position to 4.
    EXPECT_EQ(kxfile_seek(f, -2, 2), 0);
    EXPECT_EQ(kxfile_getc(f), 'l');
    EXPECT_EQ(kxfile_tell(f), 4);
    kxclose(f);
}

TEST(KxfileDriver, MemoryStream) {
    kxfile_t* f = kxfile_open_mem();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kxfile_write("abc", 1, 3, f), 3u);
    // Leaves a gap: "abc" fills 0 to 2 and "xy" goes to 6 and 7, so bytes 3 to 5 must come out as
    // NULs. With 'B' put at position 1 the result is 8 bytes long.
    EXPECT_EQ(kxfile_seek(f, 6, 0), 0);
    EXPECT_EQ(kxfile_write("xy", 1, 2, f), 2u);
    EXPECT_EQ(kxfile_seek(f, 1, 0), 0);
    EXPECT_EQ(kxfile_putc('B', f), 'B');
    // The check below looks straight into the driver's memory, so output still held in the
    // stream's buffer has to be passed on first.
    EXPECT_EQ(kxfile_flush(f), 0);
    auto* m = static_cast<kxfile_mem_t*>(f->handle);
    EXPECT_EQ(std::string(m->mb.data, m->mb.len), std::string("aBc\0\0\0xy", 8));
    // The data is followed by a NUL that len does not count.
    EXPECT_EQ(m->mb.data[m->mb.len], '\0');
    EXPECT_EQ(kxfile_size(f), 8);
    EXPECT_EQ(kxfile_tell(f), 2);
    errno = 0;
    EXPECT_EQ(kxfile_seek(f, -1, 0), -1);
    EXPECT_EQ(errno, os_verr_2_errno(VERR_INVALID_PARAMETER));
    // A large write grows the buffer.
    const std::string big = binary_bytes(1 << 20, 5);
    EXPECT_EQ(kxfile_seek(f, 0, 2), 0);
    EXPECT_EQ(kxfile_write(big.data(), 1, big.size(), f), big.size());
    EXPECT_EQ(kxfile_flush(f), 0);
    // The data pointer is read again through m, since growing the buffer may have moved it.
    EXPECT_EQ(std::string(m->mb.data + 8, m->mb.len - 8), big);
    kxclose(f);

    errno = 0;
    // A memory stream cannot be opened just for reading; "a" is accepted below.
    EXPECT_EQ(kxfile_open_type(KXFILE_TYPE_MEM, "", "r"), nullptr);
    EXPECT_EQ(errno, os_verr_2_errno(VERR_ACCESS_DENIED));
    f = kxfile_open_type(KXFILE_TYPE_MEM, "", "a");
    ASSERT_NE(f, nullptr);
    kxclose(f);
}

TEST(KxfileDriver, TemporaryFile) {
    kxfile_t* f = kxfile_open_tmp();
    ASSERT_NE(f, nullptr);
    const std::string data = binary_bytes(300000, 9);
    EXPECT_EQ(kxfile_write(data.data(), 1, data.size(), f), data.size());
    EXPECT_EQ(kxfile_seek(f, 0, 0), 0);
    std::string back(data.size(), '\0');
    EXPECT_EQ(kxfile_read(back.data(), 1, back.size(), f), back.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(kxfile_seek(f, 10, 0), 0);
    EXPECT_EQ(kxfile_write("ZZ", 1, 2, f), 2u);
    EXPECT_EQ(kxfile_seek(f, 9, 0), 0);
    char buf[4] = {};
    EXPECT_EQ(kxfile_read(buf, 1, 4, f), 4u);
    // The two bytes replaced 10 and 11 in place, so reading 4 from position 9 gives the old byte
    // 9, "ZZ" and the old byte 12.
    EXPECT_EQ(std::string(buf, 4), std::string(1, data[9]) + "ZZ" + data[12]);
    EXPECT_EQ(kxfile_size(f), 0);
    kxclose(f);
}

// The command's output read through a stream against the C library's popen.
TEST(KxfileDriver, CommandOutputMatchesStdioPopen) {
    const char* cmd = "seq 1 30000; printf 'last line without newline'";
    kxfile_t* f = kxfile_popen(cmd, "r");
    ASSERT_NE(f, nullptr);
    FILE* fp = popen(cmd, "r");
    ASSERT_NE(fp, nullptr);
    char a[256], e[256];
    int lines = 0;
    for (;;) {
        const char* got = kxfile_gets(a, sizeof a, f);
        const char* want = fgets(e, sizeof e, fp);
        ASSERT_EQ(got != nullptr, want != nullptr);
        if (!want) break;
        ASSERT_STREQ(a, e);
        lines++;
    }
    // 30000 numbers and the final text, which counts as a line without a line feed.
    EXPECT_EQ(lines, 30001);
    pclose(fp);
    // The whole output is kept: any position can be read again.
    EXPECT_EQ(kxfile_seek(f, -4, 2), 0);
    EXPECT_STREQ(kxfile_gets(a, sizeof a, f), "line");
    EXPECT_EQ(kxfile_size(f), kxfile_tell(f));
    EXPECT_EQ(kxclose(f), 0);

    // The command's exit status does not come through: opening succeeds and closing answers 0.
    f = kxfile_popen("exit 3", "r");  // no output: an empty stream
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kxfile_getc(f), -1);
    EXPECT_EQ(kxfile_eof(f), 1);
    EXPECT_EQ(kxclose(f), 0);
}

TEST(KxfileDriver, RawDescriptors) {
    TempDir dir;
    const std::string path = dir.file("raw");
    ASSERT_TRUE(write_file(path, "0123456789"));
    const int fd = open(path.c_str(), O_RDWR);
    kxfile_t* f = kxfile_fdopen(fd, "r+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kxfile_fileno(f), fd);
    EXPECT_EQ(kxfile_size(f), 10);
    EXPECT_EQ(kxfile_getc(f), '0');
    // The seek stands between a read and a write. The byte read may have pulled in more of the
    // file, and without it "ab" could land behind that read-ahead instead of at positions 5 and 6.
    EXPECT_EQ(kxfile_seek(f, 5, 0), 0);
    EXPECT_EQ(kxfile_write("ab", 1, 2, f), 2u);
    EXPECT_EQ(kxclose(f), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the stream owned the descriptor
    EXPECT_EQ(read_file(path), "01234ab789");
    EXPECT_EQ(kxfile_fdopen(-1, "r"), nullptr);
}

TEST(KxfileDriver, PipeReadsLoseNothingToTheMarkCheck) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const std::string data = "first line\nsecond\n";
    // The 18 bytes fit in the pipe, so the write does not wait for a reader. Closing the write end
    // then lets the reader see an end of file.
    ASSERT_EQ(write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(p[1]);
    // Text mode looks for a byte-order mark, and a pipe cannot be sought back. The bytes examined
    // have to stay in the stream, or the first line would lose its beginning.
    kxfile_t* f = kxfile_fdopen(p[0], "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(all_lines(f), (std::vector<std::string>{"first line\n", "second\n"}));
    kxclose(f);
}

TEST(KxfileDriver, NumberedTableEntries) {
    pl_file_init();
    TempDir dir;
    const std::string path = dir.file("n");
    ASSERT_TRUE(write_file(path, "numbered\n"));
    const int idx = pl_open(path.c_str(), PL_O_RDONLY, 0);
    // Entries 0 to 2 of the table belong to the standard streams.
    ASSERT_GE(idx, 3);
    kxfile_t* f = kxfile_open_fdno(idx, "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(kxfile_table_index(f), idx);
    char buf[16];
    EXPECT_STREQ(kxfile_gets(buf, sizeof buf, f), "numbered\n");
    EXPECT_EQ(kxclose(f), 0);
    // Closing the stream does not free the table entry; pl_close does, and after that the same
    // number is refused as an invalid handle.
    EXPECT_EQ(pl_close(idx), 0);  // the table still held it
    errno = 0;
    EXPECT_EQ(kxfile_open_fdno(idx, "r"), nullptr);
    EXPECT_EQ(errno, os_verr_2_errno(VERR_INVALID_HANDLE));
    pl_file_exit();
}

// ---- closing and flushing ----------------------------------------------------------------------

TEST(KxfileClose, BorrowedHandleIsFlushedButLeftOpen) {
    TempDir dir;
    const std::string path = dir.file("borrowed");
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // The 0 says that the stream does not own the handle. kxclose writes out the buffered "kept"
    // but leaves fd open, so the direct write below continues right after it.
    kxfile_t* f = kxfile_open_handle(kxfile_fd_to_handle(fd), KXFILE_TYPE_FD, 0, "wb");
    EXPECT_EQ(kxfile_write("kept", 1, 4, f), 4u);
    EXPECT_EQ(kxclose(f), 0);
    EXPECT_EQ(read_file(path), "kept");
    EXPECT_EQ(write(fd, "!", 1), 1);
    close(fd);
    EXPECT_EQ(read_file(path), "kept!");
}

TEST(KxfileClose, FlushAllLeavesReadOnlyStreamsAlone) {
    TempDir dir;
    const std::string path = dir.file("ro");
    ASSERT_TRUE(write_file(path, std::string(1000, 'r')));
    const int ro_fd = open(path.c_str(), O_RDONLY);
    // A second open and not a dup, so the two descriptors have separate offsets that can be
    // checked one by one.
    const int rw_fd = open(path.c_str(), O_RDWR);
    kxfile_t* ro = kxfile_fdopen(ro_fd, "rb");
    kxfile_t* rw = kxfile_fdopen(rw_fd, "r+b");
    const std::string w_path = dir.file("w");
    kxfile_t* w = kxfile_fopen(w_path.c_str(), "wb");
    EXPECT_EQ(kxfile_getc(ro), 'r');
    EXPECT_EQ(kxfile_getc(rw), 'r');
    EXPECT_EQ(kxfile_write("pending", 1, 7, w), 7u);
    EXPECT_EQ(kxfile_flush(nullptr), 0);
    // Reading one byte took in the whole 1000-byte file, and the flush leaves that offset alone.
    // The update stream instead goes back to 1, the position its caller has reached.
    EXPECT_EQ(lseek(ro_fd, 0, SEEK_CUR), 1000);  // read-ahead kept
    EXPECT_EQ(lseek(rw_fd, 0, SEEK_CUR), 1);     // sought back over the read-ahead
    EXPECT_EQ(read_file(w_path), "pending");
    kxclose(ro);
    kxclose(rw);
    kxclose(w);
}

// ---- buffering and cipher hooks ------------------------------------------------------------------

TEST(KxfileBuffering, SetvbufModes) {
    kxfile_t* f = kxfile_open_mem();
    uint8_t* own = f->buf;
    char small[4];
    // Four bytes cannot even hold the push-back area. The call still answers 0, and the stream
    // goes on with its own buffer at the default size.
    EXPECT_EQ(kxfile_setvbuf(f, small, 0, sizeof small), 0);
    EXPECT_EQ(f->buf, own);
    EXPECT_EQ(f->buf_size, KXFILE_DEFAULT_BSIZE);
    EXPECT_NE(f->flags & KXFILE_F_USER_BUF, 0u);
    EXPECT_EQ(kxfile_setvbuf(f, nullptr, 1, 0), 0);
    EXPECT_EQ(f->lbf, '\n');
    // An unknown mode is refused, yet the line buffering set just before is gone afterwards.
    EXPECT_EQ(kxfile_setvbuf(f, nullptr, 3, 0), -1);
    EXPECT_EQ(f->lbf, -1);
    EXPECT_EQ(kxfile_setvbuf(f, nullptr, 2, 0), 0);
    // On an unbuffered stream this answers 0 but changes nothing: there is still no buffer and no
    // line-feed trigger.
    EXPECT_EQ(kxfile_setlinebuf(f), 0);
    EXPECT_EQ(f->buf_size, 0u);
    EXPECT_EQ(f->lbf, -1);
    char mine[72];
    EXPECT_EQ(kxfile_setbuffer(f, mine, sizeof mine), 0);
    // The first 8 of the 72 bytes are kept for pushed-back bytes, which leaves 64 for data.
    EXPECT_EQ(f->buf, reinterpret_cast<uint8_t*>(mine) + 8);
    EXPECT_EQ(f->buf_size, 64u);
    kxclose(f);
}

TEST(KxfileBuffering, SmallDefaultSizeIsWarnedAndTaken) {
    LogCapture cap;
    EXPECT_EQ(kxfile_set_rw_bsize(1024), 0);
    EXPECT_TRUE(cap.contains("bs=1024 error: may too small"));
    kxfile_t* f = kxfile_open_mem();
    EXPECT_EQ(f->buf_size, 1024u);
    kxclose(f);
    // The default size is process-wide and applies to streams opened later, so it is put back for
    // the tests that follow.
    EXPECT_EQ(kxfile_set_rw_bsize(KXFILE_DEFAULT_BSIZE), 0);
}

TEST(KxfileCrypt, WithoutHooksKeysAreIgnored) {
    TempDir dir;
    const std::string path = dir.file("plain");
    kxfile_t* f = kxfile_fopen((path + "?alg=x&key=secret").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->crypt, nullptr);
    // Without hooks both cipher calls fail, but the stream stays usable and its text reaches the
    // file unchanged.
    EXPECT_EQ(kxfile_crypt_open(f, "", "secret"), -1);
    EXPECT_EQ(kxfile_puts("plain", f), 0);
    EXPECT_EQ(kxfile_crypt_close(f), -1);
    kxclose(f);
    EXPECT_EQ(read_file(path), "plain");
}

// The hooks are process-wide and cannot be removed: this runs in a child.
bool run_crypt_hooks() {
    struct Calls {
        std::vector<std::string> opens;
        int closes = 0;
        // One entry per call of the data hook: direction, length and file position.
        std::vector<std::tuple<int, size_t, int64_t>> data;
    };
    static Calls calls;
    static int state = 0;
    kxfile_set_crypt_func(
        [](const char* alg, const char* key) -> void* {
            calls.opens.push_back(std::string(alg) + "/" + key);
            return std::string(key) == "refuse" ? nullptr : &state;
        },
        [](void*) { calls.closes++; },
        [](void*, int dir, void* p, size_t len, int64_t pos) {
            calls.data.emplace_back(dir, len, pos);
            auto* b = static_cast<uint8_t*>(p);
            // Each byte is XORed with the low byte of its position in the file. Applying it twice
            // restores the byte, so one hook serves both directions, and a wrong position would
            // spoil the text read back.
            for (size_t i = 0; i < len; i++) b[i] ^= static_cast<uint8_t>(pos + static_cast<int64_t>(i));
            return 0;
        });
    TempDir dir;
    const std::string path = dir.file("c");
    bool ok = write_file(path, std::string(100, '\0'));
    char buf[4096 + 8];
    kxfile_t* f = kxfile_fopen((path + "?key=k1").c_str(), "r+b");
    ok = ok && f && f->crypt == &state && calls.opens == std::vector<std::string>{"/k1"};
    kxfile_setvbuf(f, buf, 0, sizeof buf);
    ok = ok && kxfile_seek(f, 100, 0) == 0 && kxfile_write("0123456789", 1, 10, f) == 10;
    ok = ok && kxfile_flush(f) == 0;
    // The ten buffered bytes reach the hook in one call, with direction 1 for writing and their
    // position in the file, not in the buffer.
    ok = ok && calls.data.size() == 1 && calls.data[0] == std::make_tuple(1, size_t{10}, int64_t{100});
    const std::string raw = read_file(path);
    // '0' is 0x30 and position 100 is 0x64, so the byte stored in the file is 0x54.
    ok = ok && raw.size() == 110 && raw[100] == static_cast<char>('0' ^ 100);
    // Reading back through the cipher gives the plain bytes.
    char back[10] = {};
    ok = ok && kxfile_seek(f, 100, 0) == 0 && kxfile_read(back, 1, 10, f) == 10;
    ok = ok && std::string(back, 10) == "0123456789";
    kxclose(f);
    ok = ok && calls.closes == 1;
    ok = ok && kxfile_fopen((path + "?alg=a&key=refuse").c_str(), "rb") == nullptr;
    // When the open hook answers null the whole open fails. No cipher state was made, so the close
    // hook is not called and its count stays at 1.
    ok = ok && calls.opens.back() == "a/refuse" && calls.closes == 1;
    return ok;
}

TEST_F(KxfileCryptDeathTest, HooksSeePositionsAndTransformBytes) { EXPECT_CHILD_OK(run_crypt_hooks()); }

TEST_F(KxfileCryptDeathTest, NullHookIsFatal) {
    EXPECT_FATAL(kxfile_set_crypt_func(nullptr, nullptr, nullptr), "expr\\[_o!=NULL\\]: assert failed");
}

// ---- standard streams ----------------------------------------------------------------------------

bool run_std_streams() {
    TempDir dir;
    const std::string out = dir.file("stdout");
    const int out_fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // Descriptor 1 is replaced before the library starts, so the standard stream set up below
    // writes to the file.
    dup2(out_fd, 1);
    close(out_fd);
    bool ok = pl_file_init() == 0 && kxfile_init() == 0;
    ok = ok && kx_stdin && kx_stdout && kx_stderr;
    ok = ok && kx_stderr->buf_size == 0 && kx_stdout->buf_size == KXFILE_DEFAULT_BSIZE;
    // The stream only borrows the library's handle. That is why descriptor 1 can still be written
    // to after kx_stdout has been closed.
    ok = ok && kx_stdout->handle == g_pl_stdout && !kx_stdout->owns_handle;
    ok = ok && kxfile_std_set_handle(3, nullptr) == -1;
    // kx_puts adds a line feed, as the final text shows, while kxfile_puts writes just what it is
    // given.
    ok = ok && kx_printf("%s", "to stdout\n") == 10 && kx_puts("second") == 0;
    // Closing also clears the global pointer, which the recreation below relies on.
    ok = ok && kxclose(kx_stdout) == 0 && kx_stdout == nullptr;  // written out on close
    ok = ok && write(1, "fd 1 still open\n", 16) == 16;
    kxfile_init_std_env();
    ok = ok && kx_stdout && kx_putchar('!') == '!';
    // The '!' is still in the buffer at this point, and shutting down has to write it out. A
    // second call finds nothing left and still answers 0.
    ok = ok && kxfile_exit() == 0 && !kx_stdin && !kx_stdout && !kx_stderr;
    ok = ok && kxfile_exit() == 0;
    pl_file_exit();
    ok = ok && read_file(out) == "to stdout\nsecond\nfd 1 still open\n!";
    return ok;
}

TEST_F(KxfileStdDeathTest, StartCloseAndRecreate) { EXPECT_CHILD_OK(run_std_streams()); }

// ---- concurrency ----------------------------------------------------------------------------------

// Writers share one stream with a small buffer; records never interleave.
// Meanwhile other threads open and close streams and flush them all.
TEST(KxfileConcurrency, SharedStreamAndStreamList) {
    // Ends the test if a lock is never released, since the joins below would otherwise wait for
    // ever.
    Watchdog dog(60);
    TempDir dir;
    const std::string path = dir.file("shared");
    kxfile_t* f = kxfile_fopen(path.c_str(), "wb");
    // A record is 20 bytes long, so five fill the 100 usable bytes and the shared buffer is
    // written out again and again while the other threads run.
    char buf[100 + KXFILE_PUSHBACK];
    kxfile_setvbuf(f, buf, 0, sizeof buf);
    constexpr int kWriters = 4;
    constexpr int kLines = 400;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; t++)
        threads.emplace_back([f, t] {
            for (int i = 0; i < kLines; i++) {
                // Both ways of writing pass a record in a single call. The stream keeps one call
                // whole; a record split over two calls could be interrupted by another writer.
                if (i % 2)
                    kxfile_printf(f, "writer %d line %05d\n", t, i);
                else {
                    char line[64];
                    const int n = snprintf(line, sizeof line, "writer %d line %05d\n", t, i);
                    kxfile_write(line, 1, static_cast<size_t>(n), f);
                }
            }
        });
    std::thread churn([&] {
        // At least 200 rounds and, beyond that, until the writers have finished, so there is
        // overlap whichever side is faster.
        for (int i = 0; i < 200 || !done; i++) {
            kxfile_t* m = kxfile_open_mem();
            kxfile_puts("x", m);
            kxclose(m);
        }
    });
    std::thread flusher([&] {
        for (int i = 0; i < 200 || !done; i++) kxfile_flush(nullptr);
    });
    for (auto& t : threads) t.join();
    done = true;
    churn.join();
    flusher.join();
    // Closed only after every thread that uses f has been joined.
    EXPECT_EQ(kxclose(f), 0);

    std::map<int, int> next;
    const std::string text = read_file(path);
    size_t at = 0;
    int lines = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        int t = -1, i = -1;
        // %d reads "00012" as decimal 12, where %i would take the leading zeros as octal.
        ASSERT_EQ(sscanf(text.substr(at, nl - at).c_str(), "writer %d line %d", &t, &i), 2);
        // A missing map entry starts at 0, the first line number of each writer. A lost, repeated
        // or reordered record breaks the count from there on.
        EXPECT_EQ(i, next[t]++);  // each writer's lines in order, none lost
        at = nl + 1;
        lines++;
    }
    // 4 writers with 400 lines each make 1600. This also catches records missing at the end, which
    // the running numbers cannot show.
    EXPECT_EQ(lines, kWriters * kLines);
}

}  // namespace
