# 32-bit big-endian PowerPC Linux (the router), with Debian's cross compilers
# (g++-powerpc-linux-gnu). Test binaries run under qemu-user, so ctest works on the build host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(QUILLAN_CROSS_TRIPLE powerpc-linux-gnu)
set(CMAKE_C_COMPILER ${QUILLAN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUILLAN_CROSS_TRIPLE}-g++)

# Prefixes given on the command line (e.g. a cross-built GoogleTest) are searched as well.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${QUILLAN_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QUILLAN_QEMU_PPC NAMES qemu-ppc qemu-ppc-static)
if(QUILLAN_QEMU_PPC)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILLAN_QEMU_PPC} -L /usr/${QUILLAN_CROSS_TRIPLE})
endif()
