# Hardening of everything the build compiles and links, as distributions
# build their packages (Debian's dpkg-buildflags with hardening=+all, and the
# same set on the RPM side):
#
#   -fstack-protector-strong      canaries in functions with arrays or
#                                 addresses of locals
#   -D_FORTIFY_SOURCE=2           checked string and memory functions (needs
#                                 optimisation: not in Debug builds)
#   -fstack-clash-protection      stack pages probed as a frame grows
#   -fcf-protection               CET branch targets and shadow stack (x86)
#   -Wformat -Werror=format-security
#   PIE, -z relro -z now          read-only relocations, bound at start
#
# On by default; off in sanitizer and fuzzing builds, whose own
# instrumentation these would only get in the way of.  Flags a distribution
# already passes in CFLAGS/CXXFLAGS (its own _FORTIFY_SOURCE level, say) are
# left as they are.
include (CheckCXXCompilerFlag)
include (CheckLinkerFlag)
include (CheckPIESupported)

option (VRQ_HARDENING "Build with the distributions' hardening flags" ON)

if (NOT VRQ_HARDENING OR VRQ_SANITIZE OR VRQ_BUILD_FUZZERS
    OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message (STATUS "Hardening flags: off")
    return()
endif()

set (_vrq_hardening_compile)
foreach (flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string (MAKE_C_IDENTIFIER "VRQ_HAS${flag}" var)
    check_cxx_compiler_flag (${flag} ${var})
    if (${var})
        list (APPEND _vrq_hardening_compile ${flag})
    endif()
endforeach()
list (APPEND _vrq_hardening_compile -Wformat -Werror=format-security)
add_compile_options (${_vrq_hardening_compile})

string (TOUPPER "${CMAKE_BUILD_TYPE}" _vrq_build_type)
if (NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_vrq_build_type}}" MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions ($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    list (APPEND _vrq_hardening_compile "-D_FORTIFY_SOURCE=2 (optimised builds)")
endif()

check_pie_supported (LANGUAGES C CXX)
if (CMAKE_CXX_LINK_PIE_SUPPORTED)
    set (CMAKE_POSITION_INDEPENDENT_CODE ON)
    list (APPEND _vrq_hardening_compile PIE)
endif()

check_linker_flag (CXX "LINKER:-z,relro,-z,now" VRQ_HAS_RELRO_NOW)
if (VRQ_HAS_RELRO_NOW)
    add_link_options (LINKER:-z,relro,-z,now)
    list (APPEND _vrq_hardening_compile "-z relro -z now")
endif()

list (JOIN _vrq_hardening_compile " " _vrq_hardening_compile)
message (STATUS "Hardening flags: ${_vrq_hardening_compile}")
