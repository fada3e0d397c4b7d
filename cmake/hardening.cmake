# The protections that Debian's dpkg-buildflags gives every package (with
# hardening=+all), applied once to every target: stack protector, stack clash
# protection, control-flow protection, _FORTIFY_SOURCE at the highest level that
# the compiler and C library support, read-only relocations with immediate
# binding, and position-independent executables. The optimisation level stays
# the build type's. A sanitizer build, the fuzzer's included, leaves them out: ASan
# replaces the checked functions with its own and reports what they would stop.
include(CMakeDependentOption)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

cmake_dependent_option(UPCASE_HARDEN "Build with the hardening flags of a Debian package" ON
    "NOT UPCASE_SANITIZE;NOT UPCASE_BUILD_FUZZER" OFF)

if(NOT UPCASE_HARDEN)
    return()
endif()

# upcase_harden_compile_flags(FLAG...) — adds the flags, tried together, to every
# compilation, or stops the configuration when the compiler lacks them: a hardened
# build never quietly drops one.
function(upcase_harden_compile_flags)
    string(JOIN " " flags ${ARGN})
    string(MAKE_C_IDENTIFIER "UPCASE_HAS${flags}" result)
    check_cxx_compiler_flag("${flags}" ${result})
    if(NOT ${result})
        message(FATAL_ERROR "UPCASE_HARDEN: ${CMAKE_CXX_COMPILER} does not take ${flags}")
    endif()
    add_compile_options(${ARGN})
endfunction()

# upcase_fortify_level(OUT) — 3 where the C library honours it (glibc 2.34 and a
# compiler with __builtin_dynamic_object_size), else 2.
function(upcase_fortify_level out)
    set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles([[
        #include <cstdio>
        #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
        #error fortify level 3 is not in force
        #endif
        int main() { return 0; }]] UPCASE_FORTIFY_3)
    if(UPCASE_FORTIFY_3)
        set(${out} 3 PARENT_SCOPE)
    else()
        set(${out} 2 PARENT_SCOPE)
    endif()
endfunction()

upcase_harden_compile_flags(-fstack-protector-strong)
upcase_harden_compile_flags(-fstack-clash-protection)
upcase_harden_compile_flags(-Wformat -Werror=format-security)
upcase_harden_compile_flags(-Wdate-time)
# Control-flow protection has a different name on each architecture that has it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    upcase_harden_compile_flags(-fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    upcase_harden_compile_flags(-mbranch-protection=standard)
endif()
# Paths in the objects are relative to the source tree, so the build directory
# does not change the bytes of the programs.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)

# Fortification needs optimisation; a build type without it would only warn.
upcase_fortify_level(UPCASE_FORTIFY_LEVEL)
add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${UPCASE_FORTIFY_LEVEL}>")

add_link_options(LINKER:-z,relro LINKER:-z,now)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
