// Checksum files: the line parser, the verification walk (with a stand-in for
// the per-file check), the sampling rule and the tool record. Whatever uses
// the fixed record path or /usr/bin/cksum is tested inside the simulated
// appliance instead.
#include "quor/checksum_file.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

namespace qc = quor::checksum;

using quor::test::ReadAll;
using quor::test::TempDir;

namespace {

// ---------------------------------------------------------------------------
// Parser

struct LineCase {
    const char* what;
    std::string line;
    bool parses;
    std::vector<std::string> fields;
};

TEST(ChecksumParser, FileLines)
{
    const std::string longName(300, 'n');
    const LineCase cases[] = {
        {"plain", "123 45 hda1.tgz 50 300\n", true, {"123", "45", "hda1.tgz", "50", "300"}},
        {"blanks and tabs", " \t123\t\t45 a \t50  300", true, {"123", "45", "a", "50", "300"}},
        {"extra words ignored", "1 2 a 3 4 rd.gz more\n", true, {"1", "2", "a", "3", "4"}},
        {"16 characters cut after 15, rest shifts", "1234567890123456 45 a 50 300\n", true,
         {"123456789012345", "6", "45", "a", "50"}},
        {"carriage return is a character", "1 2 a\r 3 4\r\n", true, {"1", "2", "a\r", "3", "4\r"}},
        {"name cut after 255", "1 2 " + longName + " 3 4\n", true,
         {"1", "2", longName.substr(0, 255), std::string(15, 'n'), std::string(15, 'n')}},
        {"fifth field missing", "1 2 a 3\n", false, {}},
        {"only blanks", " \t \n", false, {}},
        {"empty", "", false, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = qc::ParseFileLine(c.line);
        ASSERT_EQ(parsed.has_value(), c.parses) << c.what;
        if (parsed) {
            const std::vector<std::string> got{std::string(parsed->checksum), std::string(parsed->size),
                                               std::string(parsed->name), std::string(parsed->key),
                                               std::string(parsed->sample)};
            EXPECT_EQ(got, c.fields) << c.what;
        }
    }
}

TEST(ChecksumParser, Trailers)
{
    struct {
        const char* line;
        bool valid;
        std::int64_t sizes, keys, samples;
    } cases[] = {
        {"#Quorcksum 10 25 300\n", true, 10, 25, 300},
        {"# \tQuorcksum\t-2 0 7", true, -2, 0, 7},
        {"#Quorcksum 1 2 3 trailing words\n", true, 1, 2, 3},
        {"#quorcksum 1 2 3\n", false, 0, 0, 0},
        {"#Quorcksum1 2 3 4\n", false, 0, 0, 0},
        {"#Quorcksum 1 2\n", false, 0, 0, 0},
        {"#Quorcksum 1 2 3x\n", false, 0, 0, 0},
        {"# a comment\n", false, 0, 0, 0},
        {"Quorcksum 1 2 3\n", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto t = qc::ParseTrailer(c.line);
        ASSERT_EQ(t.has_value(), c.valid) << c.line;
        if (t) {
            EXPECT_EQ(t->sizes, c.sizes) << c.line;
            EXPECT_EQ(t->keys, c.keys) << c.line;
            EXPECT_EQ(t->samples, c.samples) << c.line;
        }
    }
}

TEST(ChecksumParser, TrailerSumsWrapAt32Bits)
{
    qc::TrailerSums sums;
    sums.Add(INT_MAX, 3, 100);
    sums.Add(INT_MAX, 4, 200);
    EXPECT_EQ(sums.Line(), "#Quorcksum -2 7 300\n");
    EXPECT_TRUE(sums.Matches(*qc::ParseTrailer(sums.Line())));
    EXPECT_FALSE(sums.Matches(*qc::ParseTrailer("#Quorcksum 4294967294 7 300\n")));
}

// ---------------------------------------------------------------------------
// Verification walk

// The stand-in check: a listed name passes with its size and sample, or
// fails with its code; names it does not know fail the line.
struct FakeFiles {
    struct Result {
        int rc;
        std::int64_t size;
        std::int64_t sample;
    };
    std::map<std::string, Result> files;
    std::vector<std::string> checked;

    int Verify(const std::string& text)
    {
        checked.clear();
        // fmemopen refuses an empty buffer; an empty stream is the same thing.
        std::FILE* f = text.empty() ? std::fopen("/dev/null", "r")
                                    : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        const int rc = qc::VerifyLines(f, [this](const qc::FileLine& line, std::int64_t, qc::Checked& out) {
            const std::string name(line.name);
            checked.push_back(name);
            const auto it = files.find(name);
            if (it == files.end()) {
                return static_cast<int>(QUOR_CKSUM_ERR_MISMATCH);
            }
            out = {it->second.size, it->second.sample};
            return it->second.rc;
        });
        std::fclose(f);
        return rc;
    }
};

TEST(ChecksumVerifyWalk, EndingsTrailersAndBadLines)
{
    FakeFiles fake;
    fake.files = {{"a", {0, 10, 300}}, {"b", {0, 20, 400}}, {"short", {QUOR_CKSUM_ERR_KEY, 0, 0}}};
    const std::string a = "1 10 a 15 300\n";
    const std::string b = "2 20 b 27 400\n";
    std::string longLine = "1 10 a 15 300";
    longLine += std::string(511 - longLine.size(), ' ') + b;  // b becomes a line of its own
    struct {
        const char* what;
        std::string text;
        int rc;
        std::vector<std::string> checked;
    } cases[] = {
        {"empty file", "", QUOR_CKSUM_ERR_MISMATCH, {}},
        {"only a trailer", "#Quorcksum 0 0 0\n", QUOR_CKSUM_ERR_MISMATCH, {}},
        {"one line", a, 0, {"a"}},
        {"final line without newline", a + "2 20 b 27 400", 0, {"a", "b"}},
        {"empty line between good lines", a + "\n" + b, QUOR_CKSUM_ERR_MISMATCH, {"a"}},
        {"trailer with right sums ends the list", a + "#Quorcksum 10 15 300\n" + "\n", 0, {"a"}},
        {"trailer with right sums after two", a + b + "# Quorcksum 30 42 700\n", 0, {"a", "b"}},
        {"trailer with a wrong size sum", a + "#Quorcksum 11 15 300\n", QUOR_CKSUM_ERR_MISMATCH, {"a"}},
        {"trailer with a wrong key sum", a + "#Quorcksum 10 16 300\n", QUOR_CKSUM_ERR_MISMATCH, {"a"}},
        {"trailer with a wrong sample sum", a + "#Quorcksum 10 15 301\n", QUOR_CKSUM_ERR_MISMATCH, {"a"}},
        {"hash line that is not a trailer", a + "# built by hand\n" + b, QUOR_CKSUM_ERR_MISMATCH, {"a"}},
        {"missing field", a + "2 20 b 27\n", QUOR_CKSUM_ERR_MISMATCH, {"a"}},
        {"key that is not a number", "1 10 a x15 300\n", QUOR_CKSUM_ERR_MISMATCH, {}},
        {"checksum of 16 characters shifts the fields", "1234567890123456 10 a 15 300\n",
         QUOR_CKSUM_ERR_MISMATCH, {}},
        {"the check's code is passed on", a + "3 5 short 4 9\n" + b, QUOR_CKSUM_ERR_KEY, {"a", "short"}},
        {"a line over 511 characters continues as the next", longLine, 0, {"a", "b"}},
        {"leading NUL", std::string("\0 1 a 2 3\n", 10), QUOR_CKSUM_ERR_MISMATCH, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fake.Verify(c.text), c.rc) << c.what;
        EXPECT_EQ(fake.checked, c.checked) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Sampling

struct SampleCase {
    const char* what;
    std::string content;
    std::int64_t key;
    int rc;
    std::int64_t position;  // handed back: the position before the move away from the end
    std::int64_t sampledAt; // where the four bytes are read
};

std::int64_t SumAt(const std::string& content, std::int64_t at)
{
    std::int64_t sum = 0;
    for (std::int64_t i = at; i < at + 4 && i < static_cast<std::int64_t>(content.size()); ++i) {
        sum += static_cast<unsigned char>(content[i]);
    }
    return sum;
}

TEST(ChecksumSample, RegularFiles)
{
    TempDir dir;
    const std::string ten = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\xff";
    const SampleCase cases[] = {
        {"10 bytes, key 19: position 9 sampled at 5", ten, 19, 0, 9, 5},
        {"5 bytes, key 8: position 3 sampled at 1", "abcde", 8, 0, 3, 1},
        {"10 bytes, key 17: position 7 sampled at 3", ten, 17, 0, 7, 3},
        {"10 bytes, key 16: position 6 stays", ten, 16, 0, 6, 6},
        {"10 bytes, key 15: position 5 stays", ten, 15, 0, 5, 5},
        {"10 bytes, key 10: position 0", ten, 10, 0, 0, 0},
        {"3 bytes: position 0 reads all three", "xyz", 3, 0, 0, 0},
        {"3 bytes, position 2 moves to 0", "xyz", 5, 0, 2, 0},
        {"4 bytes, position 1 moves to 0", "wxyz", 5, 0, 1, 0},
        {"key below the size", ten, 9, QUOR_CKSUM_ERR_KEY, 0, 0},
        {"key 0 below the size", ten, 0, QUOR_CKSUM_ERR_KEY, 0, 0},
        {"position far past the end", ten, 100, QUOR_CKSUM_ERR_READ, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string path = dir.Write("f", c.content);
        std::int64_t position = c.key;
        std::int64_t sample = -1;
        std::int64_t size = -1;
        ASSERT_EQ(QUORChecksumFileSample(path.c_str(), &position, &sample, &size), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(position, c.position) << c.what;
            EXPECT_EQ(size, static_cast<std::int64_t>(c.content.size())) << c.what;
            EXPECT_EQ(sample, SumAt(c.content, c.sampledAt)) << c.what;
        }
    }
}

TEST(ChecksumSample, SpecialFilesAndEmptyOnesHaveFixedValues)
{
    TempDir dir;
    dir.Write("empty", "");
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("0123456789abc", dir.File("link").c_str()), 0);
    const bool devices = mknod(dir.File("blk").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0 &&
                         mknod(dir.File("chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    struct {
        const char* name;
        std::int64_t key;
        std::int64_t size, position, sample;
    } cases[] = {
        {"empty", 5, 0, 0, 2767},
        {"empty", -1, 0, 0, 2767},
        {"fifo", 0, 0, 51, 1824},
        {"blk", 12345, 0, 117, 2552},
        {"chr", 0, 0, 130, 1814},
        {"link", 13 + 7, 13, 7, 7},  // a link's sample is its position; nothing is read
        {"link", 13 + 40, 13, 40, 40},
    };
    for (const auto& c : cases) {
        if (!devices && (std::string(c.name) == "blk" || std::string(c.name) == "chr")) {
            continue;  // mknod needs privileges this run does not have
        }
        std::int64_t position = c.key;
        std::int64_t sample = 0;
        std::int64_t size = -1;
        ASSERT_EQ(QUORChecksumFileSample(dir.File(c.name).c_str(), &position, &sample, &size), 0) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(position, c.position) << c.name;
        EXPECT_EQ(sample, c.sample) << c.name;
    }
    std::int64_t position = 12;
    std::int64_t sample = 0;
    std::int64_t size = 0;
    EXPECT_EQ(QUORChecksumFileSample(dir.File("link").c_str(), &position, &sample, &size), QUOR_CKSUM_ERR_KEY);
    EXPECT_EQ(QUORChecksumFileSample(dir.File("missing").c_str(), &position, &sample, &size),
              QUOR_CKSUM_ERR_STAT);
}

TEST(ChecksumSample, RandomPositionVerifiesAgainThroughItsKey)
{
    // What the generator writes (size + position) must lead the verifier to
    // the same bytes, also when the position lies near the end.
    TempDir dir;
    std::string content;
    for (int i = 0; i < 9; ++i) {
        content.push_back(static_cast<char>(i * 29 + 1));
    }
    const std::string path = dir.Write("f", content);
    for (int round = 0; round < 200; ++round) {
        std::int64_t position = -1;
        std::int64_t sample = 0;
        std::int64_t size = 0;
        ASSERT_EQ(QUORChecksumFileSample(path.c_str(), &position, &sample, &size), 0);
        ASSERT_GE(position, 0);
        ASSERT_LT(position, size);
        std::int64_t again = size + position;
        std::int64_t sample2 = 0;
        ASSERT_EQ(QUORChecksumFileSample(path.c_str(), &again, &sample2, &size), 0);
        EXPECT_EQ(again, position);
        EXPECT_EQ(sample2, sample);
    }
}

TEST(ChecksumSample, KeyMinusOneTakesTheUnseededLibraryGenerator)
{
    // The C library's generator without srand() runs as after srand(1): a
    // patch built twice gets the same positions.
    TempDir dir;
    const std::string path = dir.Write("f", std::string(1000003, 'x'));
    std::srand(1);
    std::vector<std::int64_t> expected;
    for (int i = 0; i < 3; ++i) {
        expected.push_back(std::rand() % 1000003);
    }
    std::srand(1);
    std::vector<std::int64_t> got;
    for (int i = 0; i < 3; ++i) {
        std::int64_t position = -1;
        std::int64_t sample = 0;
        std::int64_t size = 0;
        ASSERT_EQ(QUORChecksumFileSample(path.c_str(), &position, &sample, &size), 0);
        got.push_back(position);
    }
    EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------
// Tool record and line generator, with stand-in tools

std::string RecordOf(const TempDir& dir, const char* tool, const std::string& path, int* rc)
{
    const std::string record = dir.File("record");
    const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    *rc = qc::WriteToolRecord(fd, tool, path.c_str());
    close(fd);
    return ReadAll(record);
}

TEST(ChecksumToolRecord, ByFileType)
{
    TempDir dir;
    const std::string file = dir.Write("data", "hello");
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("data", dir.File("link").c_str()), 0);
    int rc = -1;
    // /bin/echo stands in for the tool: it prints its arguments back.
    EXPECT_EQ(RecordOf(dir, "/bin/echo", file, &rc), "-o 3 " + file + "\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(RecordOf(dir, "/bin/echo", dir.File("fifo"), &rc), "0 0\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(RecordOf(dir, "/bin/echo", dir.File("link"), &rc), "0 4\n");
    EXPECT_EQ(rc, 0);
    if (mknod(dir.File("blk").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0) {
        EXPECT_EQ(RecordOf(dir, "/bin/echo", dir.File("blk"), &rc), "0 0\n");
        EXPECT_EQ(rc, 0);
    }
    RecordOf(dir, "/bin/false", file, &rc);
    EXPECT_EQ(rc, QUOR_CKSUM_ERR_TOOL);
    RecordOf(dir, "/nonexistent/cksum", file, &rc);
    EXPECT_EQ(rc, QUOR_CKSUM_ERR_TOOL);
    // A record that cannot take the bytes.
    const int readOnly = open(file.c_str(), O_RDONLY);
    ASSERT_GE(readOnly, 0);
    EXPECT_EQ(qc::WriteToolRecord(readOnly, "/bin/echo", file.c_str()), QUOR_CKSUM_ERR_COPY);
    EXPECT_EQ(qc::WriteToolRecord(readOnly, "/bin/echo", dir.File("fifo").c_str()), QUOR_CKSUM_ERR_TOOL);
    close(readOnly);
}

TEST(ChecksumLineMake, ToolLineKeyAndSampleFromInsideTheFolder)
{
    TempDir dir;
    const std::string content = "0123456789";
    dir.Write("payload", content);
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);

    std::string line;
    ASSERT_EQ(qc::MakeLine("/bin/echo", dir.path.c_str(), "payload", line), 0);
    // echo prints "-o 3 payload": the bare name, so the tool ran inside the folder.
    std::int64_t key = 0;
    std::int64_t sample = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "-o 3 payload %" SCNd64 " %" SCNd64 "\n", &key, &sample), 2) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_GE(key, 10);
    EXPECT_LT(key, 20);
    std::int64_t position = key;
    std::int64_t expected = 0;
    std::int64_t size = 0;
    ASSERT_EQ(QUORChecksumFileSample(dir.File("payload").c_str(), &position, &expected, &size), 0);
    EXPECT_EQ(sample, expected);

    char after[4096];
    ASSERT_NE(getcwd(after, sizeof(after)), nullptr);
    EXPECT_STREQ(after, before);

    // A name may begin with '#': the line begins with the checksum.
    dir.Write("#payload", content);
    ASSERT_EQ(qc::MakeLine("/bin/echo", dir.path.c_str(), "#payload", line), 0);
    EXPECT_EQ(line.rfind("-o 3 #payload ", 0), 0u) << line;

    EXPECT_EQ(qc::MakeLine("/bin/false", dir.path.c_str(), "payload", line), QUOR_CKSUM_ERR_TOOL);
    EXPECT_EQ(qc::MakeLine("/bin/echo", dir.File("missing").c_str(), "payload", line), QUOR_CKSUM_ERR_OPEN);
    ASSERT_EQ(getcwd(after, sizeof(after)), after);
    EXPECT_STREQ(after, before);
}

TEST(ChecksumLineMake, RefusesWhatCouldNotVerify)
{
    TempDir dir;
    dir.Write("payload", "0123456789");
    ASSERT_EQ(symlink("payload", dir.File("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0700), 0);
    // A tool whose line, with key and sample, is longer than a line may be.
    const std::string longTool = dir.Write("long-tool", "#!/bin/sh\nprintf '%0500d %s\\n' 1 \"$3\"\n");
    ASSERT_EQ(chmod(longTool.c_str(), 0755), 0);
    const std::string name256(256, 'n');
    struct {
        const char* what;
        std::string tool;
        std::string name;
        int rc;
    } cases[] = {
        {"empty name", "/bin/echo", "", QUOR_CKSUM_ERR_MISMATCH},
        {"two words", "/bin/echo", "two words", QUOR_CKSUM_ERR_MISMATCH},
        {"tab", "/bin/echo", "tab\tname", QUOR_CKSUM_ERR_MISMATCH},
        {"an option to the tool", "/bin/echo", "-o", QUOR_CKSUM_ERR_MISMATCH},
        {"name over 255 characters", "/bin/echo", name256, QUOR_CKSUM_ERR_MISMATCH},
        {"symbolic link", "/bin/echo", "link", QUOR_CKSUM_ERR_MISMATCH},
        {"FIFO", "/bin/echo", "fifo", QUOR_CKSUM_ERR_MISMATCH},
        {"folder", "/bin/echo", "sub", QUOR_CKSUM_ERR_MISMATCH},
        {"missing file", "/bin/echo", "missing", QUOR_CKSUM_ERR_STAT},
        {"line over 511 characters", longTool, "payload", QUOR_CKSUM_ERR_COPY},
    };
    for (const auto& c : cases) {
        std::string line = "untouched";
        EXPECT_EQ(qc::MakeLine(c.tool.c_str(), dir.path.c_str(), c.name.c_str(), line), c.rc) << c.what;
        EXPECT_EQ(line, "untouched") << c.what;
    }
}

// ---------------------------------------------------------------------------
// Files past 2 GiB and 4 GiB. Sparse, so they cost neither disk nor time,
// also under emulation on the 32-bit ARM targets, where long has 32 bits.

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr unsigned char kMark[4] = {0x11, 0x22, 0x44, 0x88};
constexpr std::int64_t kMarkSum = 0x11 + 0x22 + 0x44 + 0x88;

// A sparse file of `size` bytes, zero but for kMark at each of `marks`.
void MakeSparse(const std::string& path, std::int64_t size, const std::vector<std::int64_t>& marks)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0) << path;
    for (const std::int64_t at : marks) {
        ASSERT_EQ(pwrite(fd, kMark, sizeof(kMark), at), static_cast<ssize_t>(sizeof(kMark))) << at;
    }
    ASSERT_EQ(close(fd), 0);
}

struct LargeCase {
    std::int64_t size;
    std::int64_t position;   // as the key names it
    std::int64_t sampledAt;  // where the four bytes are read
};

TEST(ChecksumLargeFiles, SampledThroughKeysPast32Bits)
{
    const std::int64_t size15 = 3 * kGiB / 2;
    const std::int64_t size25 = 5 * kGiB / 2;
    const std::int64_t size45 = 9 * kGiB / 2;
    const LargeCase cases[] = {
        {size15, 0, 0},                          // key = size, just below 2^31
        {size15, kGiB + 1, kGiB + 1},            // key 2.5 GiB: above 2^31 - 1
        {size15, size15 - 1, size15 - 5},        // moved away from the end
        {size25, 0, 0},                          // key 2.5 GiB
        {size25, 2 * kGiB + 12345, 2 * kGiB + 12345},  // position above 2^31 - 1, key above 2^32
        {size25, size25 - 2, size25 - 6},
        {size45, 4 * kGiB + 7, 4 * kGiB + 7},    // position above 2^32, key near 9 GiB
        {size45, 3 * kGiB, 3 * kGiB},
        {size45, size45 - 3, size45 - 7},
    };
    TempDir dir;
    std::int64_t made = -1;
    for (const auto& c : cases) {
        const std::string path = dir.File("payload");
        if (c.size != made) {
            std::vector<std::int64_t> marks;
            for (const auto& other : cases) {
                if (other.size == c.size) {
                    marks.push_back(other.sampledAt);
                }
            }
            MakeSparse(path, c.size, marks);
            made = c.size;
        }
        std::int64_t position = c.size + c.position;
        std::int64_t sample = -1;
        std::int64_t size = -1;
        ASSERT_EQ(QUORChecksumFileSample(path.c_str(), &position, &sample, &size), QUOR_CKSUM_OK) << c.position;
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(sample, kMarkSum) << "read elsewhere than " << c.sampledAt;
    }
    // A key one below the size is refused, not wrapped into a position.
    std::int64_t position = size45 - 1;
    std::int64_t sample = 0;
    std::int64_t size = 0;
    EXPECT_EQ(QUORChecksumFileSample(dir.File("payload").c_str(), &position, &sample, &size), QUOR_CKSUM_ERR_KEY);
}

// The checksum line of a large file, made by the generator and read back by
// the verifier's walk and numeric check (the tool's text comparison is the
// same at any size and runs inside the simulated appliance).
TEST(ChecksumLargeFiles, LineWrittenAndVerified)
{
    TempDir dir;
    for (const std::int64_t fileSize : {3 * kGiB / 2, 5 * kGiB / 2, 9 * kGiB / 2}) {
        const std::string sizeText = std::to_string(fileSize);
        // The stand-in tool prints what cksum -o 3 would: checksum, size, name.
        const std::string tool = dir.Write("tool", "#!/bin/sh\necho 4242 " + sizeText + " \"$3\"\n");
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
        // The generator's position comes from the unseeded generator: seeded
        // here, it is known in advance and the bytes there can be marked.
        std::srand(24);
        const std::int64_t expectedPosition = std::rand() % fileSize;
        std::srand(24);
        const std::int64_t readAt = expectedPosition >= fileSize - 3 ? expectedPosition - 4 : expectedPosition;
        const std::string path = dir.File("payload");
        MakeSparse(path, fileSize, {readAt});

        std::string line;
        ASSERT_EQ(qc::MakeLine(tool.c_str(), dir.path.c_str(), "payload", line), QUOR_CKSUM_OK) << fileSize;
        EXPECT_EQ(line, "4242 " + sizeText + " payload " + std::to_string(fileSize + expectedPosition) + " " +
                            std::to_string(kMarkSum) + "\n");

        const auto fields = qc::ParseFileLine(line);
        ASSERT_TRUE(fields.has_value());
        qc::TrailerSums sums;
        sums.Add(*qc::ParseDecimal(fields->size), *qc::ParseDecimal(fields->key), *qc::ParseDecimal(fields->sample));
        std::string text = line + sums.Line();
        const auto verify = [&] {
            std::FILE* f = fmemopen(text.data(), text.size(), "r");
            const int rc = qc::VerifyLines(f, [&](const qc::FileLine& l, std::int64_t key, qc::Checked& out) {
                return qc::CheckSample(dir.File(std::string(l.name)).c_str(), l, key, out);
            });
            std::fclose(f);
            return rc;
        };
        EXPECT_EQ(verify(), QUOR_CKSUM_OK) << text;

        // The sample proves the bytes at that 64-bit position were read.
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "\x01", 1, readAt), 1);
        close(fd);
        EXPECT_EQ(verify(), QUOR_CKSUM_ERR_MISMATCH) << text;
    }
}

TEST(ChecksumDirVerify, RefusesAnEmptyDirectoryArgument)
{
    EXPECT_EQ(QUORChecksumDirVerify(nullptr), QUOR_CKSUM_ERR_NO_DIR);
    EXPECT_EQ(QUORChecksumDirVerify(""), QUOR_CKSUM_ERR_NO_DIR);
}

}  // namespace
