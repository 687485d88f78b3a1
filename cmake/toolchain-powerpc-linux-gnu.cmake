# 32-bit big-endian PowerPC Linux (the router), with Debian's cross compilers
# (g++-powerpc-linux-gnu). Test binaries run under qemu-user, so ctest works on the build host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(QUILLAN_CROSS_TRIPLE powerpc-linux-gnu)
set(CMAKE_C_COMPILER ${QUILLAN_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUILLAN_CROSS_TRIPLE}-g++)

# The router runs past January 2038: glibc's 64-bit time_t, which it offers only together with
# 64-bit file offsets. Everything built for the target takes both (libupnp, GoogleTest, quillan,
# hovrin, the tests), as a library and its users must agree on time_t and off_t. CMake reads
# these only when a build tree is first configured: scripts/setup and scripts/cross-ppc
# configure theirs anew when this file changes.
set(QUILLAN_TARGET_FLAGS "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_C_FLAGS_INIT "${QUILLAN_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QUILLAN_TARGET_FLAGS}")
# The 64-bit time_t brings 64-bit division and conversion into libupnp's timers (__divdi3,
# __floatdidf), which the C++ driver would take from libgcc_s.so: linked from libgcc's archive,
# the daemon still needs nothing on the router but libc.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc")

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
