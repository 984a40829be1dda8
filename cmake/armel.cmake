# ARMv5 soft-float (EABI) appliances: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armel.cmake
set(QUOR_CROSS_TRIPLET arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/arm-cross.cmake)
