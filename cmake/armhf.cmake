# ARMv7 hard-float (EABI) appliances: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
set(QUOR_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/arm-cross.cmake)
