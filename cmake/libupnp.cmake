# libupnp 1.14 linked statically, as the target libupnp::static, and its sanitized twin (ASan
# and UBSan, built by scripts/setup into build/deps/pupnp-san) as libupnp::san where it exists.
#
# Taken from build/deps/pupnp (built by scripts/setup) when it is there, otherwise from the
# system's pkg-config libupnp >= 1.14 and its static archives. Debian 12's own 1.8 is refused:
# it moves every port below 49152 up to 49152, so the daemon's default port cannot work on it.

set(QUILLAN_LIBUPNP_MIN 1.14)
set(QUILLAN_DEPS_DIR "${CMAKE_SOURCE_DIR}/build/deps/pupnp" CACHE PATH
  "libupnp install prefix (scripts/setup builds one here)")

find_package(Threads REQUIRED)

# The static archives need only libc and pthread (the UUIDs are libupnp's own); extra_libs
# carries what a system build may add (its Libs.private, e.g. OpenSSL).
function(quillan_libupnp_import target incdir upnp_a ixml_a extra_libs origin version)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  # ixml.h is included as <ixml.h>, so the upnp/ directory itself is on the path.
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${incdir}"
    INTERFACE_LINK_LIBRARIES "${upnp_a};${ixml_a};${extra_libs};Threads::Threads")
  # Where off_t is 32 bits by default (the 32-bit router), the library was built with 64-bit
  # file offsets; its users must agree, or the off_t arguments no longer match.
  file(STRINGS "${incdir}/upnpconfig.h" _largefile REGEX "^#[ \t]*define[ \t]+UPNP_LARGEFILE_SENSITIVE")
  if(_largefile)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_DEFINITIONS _FILE_OFFSET_BITS=64)
  endif()
  message(STATUS "libupnp ${version} (${target}) from ${origin}")
endfunction()

set(_quillan_pupnp "${QUILLAN_DEPS_DIR}")
set(_quillan_pupnp_pc "${_quillan_pupnp}/lib/pkgconfig/libupnp.pc")

if(EXISTS "${_quillan_pupnp}/lib/libupnp.a" AND EXISTS "${_quillan_pupnp}/lib/libixml.a"
   AND EXISTS "${_quillan_pupnp}/include/upnp/upnp.h" AND EXISTS "${_quillan_pupnp_pc}")
  file(STRINGS "${_quillan_pupnp_pc}" _quillan_pc_version REGEX "^Version:")
  string(REGEX REPLACE "^Version:[ \t]*" "" _quillan_pc_version "${_quillan_pc_version}")
  if(_quillan_pc_version VERSION_LESS QUILLAN_LIBUPNP_MIN)
    message(FATAL_ERROR "${_quillan_pupnp} holds libupnp ${_quillan_pc_version}, "
      "${QUILLAN_LIBUPNP_MIN} or newer is needed: remove it and run scripts/setup again")
  endif()
  quillan_libupnp_import(libupnp::static "${_quillan_pupnp}/include/upnp" "${_quillan_pupnp}/lib/libupnp.a"
    "${_quillan_pupnp}/lib/libixml.a" "" "${_quillan_pupnp}" "${_quillan_pc_version}")
else()
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(QUILLAN_SYS_UPNP QUIET "libupnp>=${QUILLAN_LIBUPNP_MIN}")
  endif()
  if(QUILLAN_SYS_UPNP_FOUND)
    find_path(QUILLAN_SYS_UPNP_H upnp.h HINTS ${QUILLAN_SYS_UPNP_INCLUDE_DIRS})
    find_file(QUILLAN_SYS_UPNP_A libupnp.a HINTS ${QUILLAN_SYS_UPNP_LIBRARY_DIRS})
    find_file(QUILLAN_SYS_IXML_A libixml.a HINTS ${QUILLAN_SYS_UPNP_LIBRARY_DIRS})
  endif()
  if(QUILLAN_SYS_UPNP_FOUND AND QUILLAN_SYS_UPNP_H AND QUILLAN_SYS_UPNP_A AND QUILLAN_SYS_IXML_A)
    set(_quillan_sys_extra ${QUILLAN_SYS_UPNP_STATIC_LIBRARIES})
    list(REMOVE_ITEM _quillan_sys_extra upnp ixml pthread)
    quillan_libupnp_import(libupnp::static "${QUILLAN_SYS_UPNP_H}" "${QUILLAN_SYS_UPNP_A}"
      "${QUILLAN_SYS_IXML_A}" "${_quillan_sys_extra}" "the system (pkg-config)"
      "${QUILLAN_SYS_UPNP_VERSION}")
  else()
    message(FATAL_ERROR "libupnp ${QUILLAN_LIBUPNP_MIN} or newer with static libraries was not "
      "found (neither in ${_quillan_pupnp} nor through pkg-config): run scripts/setup first")
  endif()
endif()

# The sanitized twin: only where setup built it next to the plain tree (not for the router).
# The sanitized core and quillan.san link it, so that the sanitizers see libupnp's own faults.
set(_quillan_pupnp_san "${QUILLAN_DEPS_DIR}-san")
if(EXISTS "${_quillan_pupnp_san}/lib/libupnp.a" AND EXISTS "${_quillan_pupnp_san}/lib/libixml.a"
   AND EXISTS "${_quillan_pupnp_san}/include/upnp/upnp.h"
   AND EXISTS "${_quillan_pupnp_san}/lib/pkgconfig/libupnp.pc")
  file(STRINGS "${_quillan_pupnp_san}/lib/pkgconfig/libupnp.pc" _quillan_san_version
    REGEX "^Version:")
  string(REGEX REPLACE "^Version:[ \t]*" "" _quillan_san_version "${_quillan_san_version}")
  quillan_libupnp_import(libupnp::san "${_quillan_pupnp_san}/include/upnp"
    "${_quillan_pupnp_san}/lib/libupnp.a" "${_quillan_pupnp_san}/lib/libixml.a" ""
    "${_quillan_pupnp_san}" "${_quillan_san_version}")
endif()
