// The updater program's main(): everything else is in the library.
#include "quor/process.h"
#include "updater.h"

int main(int argc, char* argv[])
{
    quor::RestoreChildSignal();
    return UpdaterMain(argc, argv);
}
