// Process-wide run settings and their defaults.
#include "settings.h"

char gszVolumePath[32] = "/volume1";
char gszPatchDir[256] = "";
char gszLanguage[8] = "enu";
char gszProgramPath[1024] = "";
int gbNetworkInstall = 0;
int gbGroupUpdate = 0;
int gbEmmcBoot = 0;
char gszBootMountPoint[256] = "";
