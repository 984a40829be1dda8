// The check of a copied boot directory against its "checksum.quor".
#include "boot/checksum.h"

#include "quor/log.h"

int QUORBootVerifyPatch(const char* dir)
{
    if (QUORChecksumDirVerify(dir) != QUOR_CKSUM_OK) {
        QLOG_OP("fail to copy checksum file.");
        return -1;
    }
    return 0;
}
