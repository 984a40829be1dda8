#include "boot/checksum.h"

#include <syslog.h>

int QUORBootVerifyPatch(const char* dir)
{
    if (QUORChecksumDirVerify(dir) != QUOR_CKSUM_OK) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "QUORBootVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}
