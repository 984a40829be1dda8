// cksum: prints a checksum, a length and the name of each file (standard
// input when no file is named). The updater reads "-o 3" output to prove the
// files of a patch intact, so that output must never change.
//
//   -o 1   historic BSD sum: 16-bit rotating sum, length in 1024-byte blocks
//   -o 2   historic System V sum: byte sum folded to 16 bits, 512-byte blocks
//   -o 3   the POSIX CRC-32 and the length in bytes (also the default)
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include "block_reader.h"
#include "quor/crc32.h"

namespace {

using quor::cksum::BlockReader;
using quor::cksum::BlockSink;

constexpr char kProgram[] = "cksum";

enum class Algorithm { Bsd = 1, SysV = 2, Crc = 3 };

// Standard input read without an operand shows no name, as the classic tools do.
void PrintName(const char* name)
{
    if (name != nullptr) {
        printf(" %s", name);
    }
    putchar('\n');
}

class BsdSum final : public BlockSink {
public:
    void Update(std::span<const std::uint8_t> data) override
    {
        // Each step depends on the last: a 16-bit rotate and add keep the chain
        // short. For the same reason two stretches cannot be summed apart.
        std::uint16_t s = sum_;
        for (std::uint8_t b : data) {
            s = static_cast<std::uint16_t>(std::rotr(s, 1) + b);
        }
        sum_ = s;
        length_ += data.size();
    }
    void Print(const char* name) const
    {
        printf("%05u %5" PRIu64, static_cast<unsigned>(sum_), (length_ + 1023) / 1024);
        PrintName(name);
    }

private:
    std::uint16_t sum_ = 0;
    std::uint64_t length_ = 0;
};

class SysVSum final : public BlockSink {
public:
    void Update(std::span<const std::uint8_t> data) override
    {
        // The byte sum wraps at 32 bits, as the historic program's did.
        std::uint32_t s = sum_;
        for (std::uint8_t b : data) {
            s += b;
        }
        sum_ = s;
        length_ += data.size();
    }
    std::unique_ptr<BlockSink> Fork() const override { return std::make_unique<SysVSum>(); }
    void Append(const BlockSink& later) override
    {
        const auto& next = static_cast<const SysVSum&>(later);
        sum_ += next.sum_;
        length_ += next.length_;
    }
    void Print(const char* name) const
    {
        const std::uint32_t r = (sum_ & 0xffff) + (sum_ >> 16);
        const std::uint32_t folded = (r & 0xffff) + (r >> 16);
        printf("%" PRIu32 " %" PRIu64, folded, (length_ + 511) / 512);
        PrintName(name);
    }

private:
    std::uint32_t sum_ = 0;
    std::uint64_t length_ = 0;
};

class CrcSum final : public BlockSink {
public:
    void Update(std::span<const std::uint8_t> data) override { crc_.Update(data); }
    std::unique_ptr<BlockSink> Fork() const override { return std::make_unique<CrcSum>(); }
    void Append(const BlockSink& later) override { crc_.Append(static_cast<const CrcSum&>(later).crc_); }
    void Print(const char* name) const
    {
        printf("%" PRIu32 " %" PRIu64, crc_.Final(), crc_.Length());
        PrintName(name);
    }

private:
    quor::crc::PosixCrc crc_;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd_ > 2) {
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

void Complain(const char* name, int err)
{
    fflush(stdout);
    fprintf(stderr, "%s: %s: %s\n", kProgram, name, strerror(err));
}

// One file operand ("-" and no operand mean standard input). `name` is what
// the line shows, null when no operand was given.
template <class Sum>
bool SumOne(const char* path, const char* name, BlockReader& reader)
{
    const bool useStdin = std::string_view(path) == "-";
    // Devices are read like files: no O_NONBLOCK, no type test.
    Fd fd(useStdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        Complain(path, errno);
        return false;
    }
    if (!useStdin) {
        posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    Sum sum;
    if (const int err = reader.ReadAll(fd.get(), sum); err != 0) {
        Complain(path, err);
        return false;
    }
    sum.Print(name);
    return true;
}

template <class Sum>
bool SumAll(int count, char** operands, BlockReader& reader)
{
    if (count == 0) {
        return SumOne<Sum>("-", nullptr, reader);
    }
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        ok = SumOne<Sum>(operands[i], operands[i], reader) && ok;
    }
    return ok;
}

void PrintHelp()
{
    printf(
        "Usage: %s [-o 1|2|3] [FILE]...\n"
        "Print a checksum, a length and the name of each FILE, one line per file.\n"
        "With no FILE, or when FILE is -, read standard input (no name is printed\n"
        "when no FILE is given). Devices are read like regular files.\n"
        "\n"
        "  -o 1        BSD sum: 16-bit rotating checksum, length in 1024-byte blocks\n"
        "              (same output as 'sum -r')\n"
        "  -o 2        System V sum: byte sum folded to 16 bits, length in 512-byte\n"
        "              blocks (same output as 'sum -s')\n"
        "  -o 3        POSIX CRC-32 and the length in bytes (the default; same output\n"
        "              as POSIX 'cksum')\n"
        "  -h, --help  print this help and exit\n"
        "\n"
        "Exit status: 0 when every file was read, 1 when one could not be read\n"
        "(the others are still summed) or the output could not be written, 2 for\n"
        "a usage error.\n",
        kProgram);
}

int UsageError(const char* message)
{
    if (message != nullptr) {
        fprintf(stderr, "%s: %s\n", kProgram, message);
    }
    fprintf(stderr, "Usage: %s [-o 1|2|3] [FILE]...\nTry '%s --help' for more information.\n", kProgram,
            kProgram);
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    static const option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    Algorithm algorithm = Algorithm::Crc;
    int opt;
    while ((opt = getopt_long(argc, argv, "ho:", kLong, nullptr)) != -1) {
        switch (opt) {
        case 'h':
            PrintHelp();
            return 0;
        case 'o':
            if (strcmp(optarg, "1") == 0) {
                algorithm = Algorithm::Bsd;
            } else if (strcmp(optarg, "2") == 0) {
                algorithm = Algorithm::SysV;
            } else if (strcmp(optarg, "3") == 0) {
                algorithm = Algorithm::Crc;
            } else {
                return UsageError("the argument of -o must be 1, 2 or 3");
            }
            break;
        default:
            return UsageError(nullptr);
        }
    }

    BlockReader reader;
    const int count = argc - optind;
    char** operands = argv + optind;

    bool ok = false;
    switch (algorithm) {
    case Algorithm::Bsd:
        ok = SumAll<BsdSum>(count, operands, reader);
        break;
    case Algorithm::SysV:
        ok = SumAll<SysVSum>(count, operands, reader);
        break;
    case Algorithm::Crc:
        ok = SumAll<CrcSum>(count, operands, reader);
        break;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: write error: %s\n", kProgram, strerror(errno));
        return 1;
    }
    return ok ? 0 : 1;
}
