# Shared part of the ARM toolchain files: Debian's cross compilers, the
# foreign-architecture libraries installed beside the host's (multiarch), and
# qemu user-mode emulation so that ctest and test discovery run the ARM
# programs unchanged. The including file sets QUOR_CROSS_TRIPLET.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER ${QUOR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUOR_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUOR_CROSS_TRIPLET})

# GCC notes every std::pair/std::optional argument whose passing changed in
# GCC 7.1; that matters only when linking code built by an older GCC, and we
# link none, so the notes only bury the real warnings.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Headers and libraries come from the multiarch folders (/usr/lib/<triplet>)
# and the cross compiler's own root; programs such as pkg-config from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QUOR_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see only the target's .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUOR_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

# The target's loader, C library and C++ runtime are the multiarch packages
# installed beside the host's (libc6:ARCH, libstdc++6:ARCH), so qemu needs no
# separate root: mixing the cross toolchain's own loader with the multiarch C
# library crashes threads and forks.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
