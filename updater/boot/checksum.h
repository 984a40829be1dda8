// The check of a copied directory against its "checksum.quor": the boot
// partition after an install, the recovery copy of the patch. The format,
// the verifier and the line generator live in the library.
#pragma once

#include "quor/checksum_file.h"

// Verifies `dir` against its "checksum.quor". 0 on success; otherwise logs
// one line and returns -1 (the reason is not passed on).
int QUORBootVerifyPatch(const char* dir);
