// quor-flashsim: a NOR flash chip simulated in user space. Its FUSE files
// mtd0.. answer the Linux MTD character-device interface, so the updater and
// mtd-utils run against it unchanged.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "fs.h"

namespace {

constexpr char kHelp[] = R"(Usage:
  quor-flashsim create STATE [DESCRIPTION]
  quor-flashsim serve STATE MOUNTPOINT [--background] [--pid-file FILE] [--faults PLAN] [--journal FILE]
  quor-flashsim inspect STATE [--json]
  quor-flashsim boot-check STATE [--compare NAME=FILE]...
  quor-flashsim --help

create      Writes a new chip into the directory STATE (created when absent; refused
            when it already holds a chip): geometry, partition map, images, lock bits
            and a RedBoot FIS directory in the last erase block, one entry a partition
            (mem_base = flash_base, entry_point 0, data_length = the image's size).
            Without a description: an 8 MiB chip with 64 KiB blocks and the default map
            mtd0 "RedBoot", mtd1 "zImage", mtd2 "rd.gz", mtd3 "vendor",
            mtd4 "RedBoot config", mtd5 "FIS directory", all erased.
serve       Mounts the chip's files mtd0.. on MOUNTPOINT and serves them until
            unmounted (fusermount3 -u MOUNTPOINT) or sent SIGTERM. --background
            returns once the files are ready; --pid-file records the serving process
            (removed when it ends); --journal appends "N KIND FILE ADDRESS LENGTH NS"
            for every counted operation and every read to FILE: the operation's
            number (for a read: the operations before it), its kind (erase, write,
            lock, unlock, resize, fis-update, read), the file, the chip address
            (hex) and length it reaches, and its modelled device time in
            nanoseconds. One server per state directory.
inspect     Prints the chip, its timing and the modelled device time of the counted
            operations and of the reads, each partition's window, lock count and CRC-32 of its
            whole window, and each FIS entry with the CRC-32 of its data_length bytes
            at flash_base. --json prints the same as one JSON object.
boot-check  Reads the FIS directory as the boot loader does and checks that "RedBoot",
            "zImage" and "rd.gz" (names compared ignoring case) exist with data inside
            their partitions that is not erased, and that the directory holds the
            entry named exactly "FIS directory", without which the kernel's RedBoot
            parser makes no partitions; --compare also requires an entry's data to
            equal FILE. Exit 0 bootable, 1 not bootable, 2 unreadable state.

Description (one line each, '#' starts a comment, "quotes" keep blanks):
  chip size=8M erasesize=64K [check-writes=yes|no] [erase-time=700ms] [program-time=11us]
       [program-unit=2] [read-time=70ns] [read-unit=2]
  part mtdN name=NAME offset=N size=N [image=FILE] [data-length=N] [fis=yes|no] [lock=yes|no]
  fis-directory entries|empty|none
  Numbers: decimal, 0x hex, K or M suffix (binary). Windows are whole erase blocks.
  Relative image paths are taken from the description's directory. Any part line
  replaces the whole default map. check-writes: a write that needs an erase first
  fails with EIO instead of storing old AND new. fis-directory empty leaves the
  last block erased; none leaves it to the images. With entries, a partition
  named "FIS directory" must be the last erase block. Names keep their blanks.
  Timing (times with ns, us, ms or s): erase-time per erase block, program-time per
  program-unit bytes (2: a word; 32 or 64: a write buffer), read-time per read-unit
  bytes. Defaults: the typical figures of the Macronix MX29LV640E data sheet.
  An erase costs its blocks, a write its program units, a read its read units, a
  FIS entry update one erase and the program of the whole directory block; lock,
  unlock and resize cost nothing.

Fault plan for serve (one rule a line, counts start with the serve):
  fail KIND TARGET K               the K-th request of KIND on TARGET fails with EIO
  fail fis-update TARGET K [keep=N]
                                   a failing fis-update leaves the directory block
                                   erased, as when its program fails after the erase;
                                   with keep=N the first N bytes of the new directory
                                   are programmed again, as an interrupted program
                                   leaves them
  flip write TARGET K [at=N] [bit=B]
                                   after the K-th write on TARGET, bit B of the byte at
                                   offset N of the partition or block flips (default:
                                   the first byte written, bit 0)
  flip read TARGET K [at=N] [bit=B]
                                   the K-th read on TARGET returns its bytes with bit B
                                   of the byte at offset N flipped (default: the first
                                   byte it returns from TARGET, bit 0); the chip keeps
                                   its bytes. With at=N only the reads that return
                                   that byte count
  power-cut N [keep=BYTES]         after N operations the power goes: the next request
                                   does only its first BYTES (default 0) and fails, and
                                   every request after it fails with EIO
  KIND: erase, write, lock, unlock, resize, fis-update, read. TARGET: mtdN (requests
  sent to that file), block:N (requests reaching erase block N of the chip; a request
  stops at the failing block, earlier blocks done) or any. A flip's offset N must lie
  inside its target (for any: inside every partition). A read is one read request as
  the server gets it: the files are served with direct I/O, so one read() call is one
  read as long as its buffer spans at most 256 pages (1 MiB; dd bs=16384 makes one a
  block), counted on its file (block:N: the reads reaching the block) from the serve's
  start; reads past the end of a window return nothing and do not count.
  A failing read returns EIO and nothing else. Operations are the requests of the
  other kinds that reach the chip; reads, queries and requests refused before they
  change anything do not count.

Erase and write run block by block: a locked block stops them with EROFS after the
blocks before it are done. Lock requests need whole erase blocks (EINVAL otherwise).

State directory: chip (geometry), map (file offset size name a line), locks (one
'0'/'1' a block), counter (operations ever), chip.img (the chip's bytes).

Requests served: MEMGETINFO, MEMGETREGIONCOUNT, MEMERASE, MEMERASE64, MEMLOCK,
MEMUNLOCK, MEMISLOCKED, partition resize 0x40084D16 {offset, size} and FIS entry
update 0x401C4D17 {name[16], flash_base, size, data_length} (sent to the FIS
directory partition: the matching entry in its first erase block is rewritten).
)";

int Usage()
{
    fputs("usage: quor-flashsim create|serve|inspect|boot-check ... (see --help)\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return Usage();
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        fputs(kHelp, stdout);
        return 0;
    }
    const std::string command = args[0];
    std::vector<std::string> positional;
    flashsim::ServeOptions serve;
    bool json = false;
    std::vector<std::pair<std::string, std::string>> compare;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (command == "serve" && a == "--background") {
            serve.background = true;
        } else if (command == "serve" && a == "--pid-file" && hasValue) {
            serve.pidFile = args[++i];
        } else if (command == "serve" && a == "--faults" && hasValue) {
            serve.faults = args[++i];
        } else if (command == "serve" && a == "--journal" && hasValue) {
            serve.journal = args[++i];
        } else if (command == "inspect" && a == "--json") {
            json = true;
        } else if (command == "boot-check" && a == "--compare" && hasValue) {
            const std::string& pair = args[++i];
            const auto eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) {
                return Usage();
            }
            compare.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        } else if (a.rfind("--", 0) == 0) {
            fprintf(stderr, "quor-flashsim %s: unknown option %s\n", command.c_str(), a.c_str());
            return 2;
        } else {
            positional.push_back(a);
        }
    }
    if (command == "create" && (positional.size() == 1 || positional.size() == 2)) {
        return flashsim::CreateCommand(positional[0], positional.size() == 2 ? positional[1] : "");
    }
    if (command == "serve" && positional.size() == 2) {
        serve.state = positional[0];
        serve.mountpoint = positional[1];
        return flashsim::Serve(serve);
    }
    if (command == "inspect" && positional.size() == 1) {
        return flashsim::InspectCommand(positional[0], json);
    }
    if (command == "boot-check" && positional.size() == 1) {
        return flashsim::BootCheckCommand(positional[0], compare);
    }
    return Usage();
}
