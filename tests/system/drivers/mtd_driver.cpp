// Test driver: calls the MTD device operations inside the simulated appliance
// and prints each result on one line, so system tests can check them against
// the flash simulator's state.
//
//   mtd_driver STEP [ARGS] [STEP [ARGS] ...]
//
// DEV is a device path, or "null" for a null pointer. Steps:
//   info DEV LEN                   QUORMTDGetDeviceInfo into a LEN-byte buffer
//   info-nobuf DEV                 ... with a null buffer
//   partinfo DEV count             QUORMTDGetPartitionInfo counting (no buffer, size 0)
//   partinfo DEV copy SIZE         ... copying into a SIZE-byte buffer (also 0 or less)
//   partinfo DEV nobuf SIZE        ... no buffer with size SIZE
//   partinfo DEV noout             ... counting without the out-argument
//   resize DEV OFFSET SIZE         QUORMTDModifyPartitionSize
//   fisentry DEV NAME BASE SIZE LEN
//                                  QUORMTDModifyFISEntry ("null" NAME: null record)
//   erase DEV                      QUORMTDErasePartition
//   erase-range DEV START LEN      QUORMTDErasePartitionRange
//   lock DEV VALUE                 QUORMTDILock
// Output: "STEP result=R" plus, on success, the fields the call filled (for
// info into more than 32 bytes also whether the rest of the buffer is zero).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash/mtd.h"

namespace {

const char* Device(const char* arg)
{
    return strcmp(arg, "null") == 0 ? nullptr : arg;
}

uint32_t Number(const char* arg)
{
    return static_cast<uint32_t>(strtoul(arg, nullptr, 0));
}

void PrintEntries(const unsigned char* buffer, int count)
{
    for (int i = 0; i < count; ++i) {
        FISDirEntry entry;
        memcpy(&entry, buffer + i * quor::mtd::kFisEntrySize, sizeof entry);
        printf("entry name=%.16s flash_base=0x%08X size=0x%08X data_length=0x%08X\n", entry.name,
               entry.flash_base, entry.size, entry.data_length);
    }
}

// Runs the step at args[i]; returns how many words it used, 0 when unknown.
int Step(char** args, int left)
{
    const std::string step = args[0];
    auto need = [&](int words) { return left >= words; };
    if (step == "info" && need(3)) {
        const int length = atoi(args[2]);
        std::vector<unsigned char> buffer(length > 0 ? length : 1, 0xAA);
        const int r = QUORMTDGetDeviceInfo(Device(args[1]), buffer.data(), length);
        MTDInfo info{};
        memcpy(&info, buffer.data(), std::min<size_t>(sizeof info, buffer.size()));
        if (r != 0) {
            printf("info result=%d\n", r);
        } else {
            printf("info result=%d type=%u flags=0x%X size=0x%X erasesize=0x%X writesize=%u oobsize=%u", r,
                   info.type, info.flags, info.size, info.erasesize, info.writesize, info.oobsize);
            // The whole given length is zeroed, not only the record.
            if (length > static_cast<int>(sizeof info)) {
                const bool zero = std::all_of(buffer.begin() + sizeof info, buffer.end(),
                                              [](unsigned char b) { return b == 0; });
                printf(" rest=%s", zero ? "zero" : "not-zero");
            }
            printf("\n");
        }
        return 3;
    }
    if (step == "info-nobuf" && need(2)) {
        printf("info-nobuf result=%d\n", QUORMTDGetDeviceInfo(Device(args[1]), nullptr, 32));
        return 2;
    }
    if (step == "partinfo" && need(3)) {
        const std::string mode = args[2];
        int bytes = -12345;
        if (mode == "count" || mode == "noout") {
            const int r = QUORMTDGetPartitionInfo(Device(args[1]), nullptr, 0, mode == "count" ? &bytes : nullptr);
            printf("partinfo result=%d bytes=%d\n", r, bytes);
            return 3;
        }
        if ((mode == "copy" || mode == "nobuf") && need(4)) {
            const int size = atoi(args[3]);
            std::vector<unsigned char> buffer(size > 0 ? size : 1, 0xAA);
            const int r = QUORMTDGetPartitionInfo(Device(args[1]), mode == "copy" ? buffer.data() : nullptr, size,
                                                  &bytes);
            printf("partinfo result=%d bytes=%d\n", r, bytes);
            if (r > 0) {
                PrintEntries(buffer.data(), r);
            }
            return 4;
        }
        return 0;
    }
    if (step == "resize" && need(4)) {
        printf("resize result=%d\n", QUORMTDModifyPartitionSize(Device(args[1]), Number(args[2]), Number(args[3])));
        return 4;
    }
    if (step == "fisentry" && need(6)) {
        FISEntryRequest request{};
        strncpy(request.name, args[2], sizeof request.name - 1);
        request.flash_base = Number(args[3]);
        request.size = Number(args[4]);
        request.data_length = Number(args[5]);
        const bool null = strcmp(args[2], "null") == 0;
        printf("fisentry result=%d\n", QUORMTDModifyFISEntry(Device(args[1]), null ? nullptr : &request));
        return 6;
    }
    if (step == "erase" && need(2)) {
        printf("erase result=%d\n", QUORMTDErasePartition(Device(args[1])));
        return 2;
    }
    if (step == "erase-range" && need(4)) {
        printf("erase-range result=%d\n",
               QUORMTDErasePartitionRange(Device(args[1]), Number(args[2]), Number(args[3])));
        return 4;
    }
    if (step == "lock" && need(3)) {
        printf("lock result=%d\n", QUORMTDILock(Device(args[1]), atoi(args[2])));
        return 3;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc;) {
        const int used = Step(argv + i, argc - i);
        if (used == 0) {
            fprintf(stderr, "mtd_driver: bad step at '%s'\n", argv[i]);
            return 2;
        }
        i += used;
    }
    return 0;
}
