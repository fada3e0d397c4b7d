# The checks that are not GoogleTest suites, each a CTest test labelled by its kind:
# - lint, in every build with the tests: clang-format over the C++ sources, clang-tidy
#   and cppcheck on src/ through this build's compile_commands.json, shellcheck on the
#   scripts;
# - bench, in a build with UPCASE_BUILD_BENCH: the benchmark's smoke run on this
#   build's programs;
# - memcheck, in a build with UPCASE_MEMCHECK: the programs suite and the load driver
#   with every server and client under valgrind, and a check of the logs afterwards.
# A check whose tool was not found fails in CI (CI set) and is skipped elsewhere, with
# the reason either way. Included from the top level, whose directory ctest reads.

option(UPCASE_MEMCHECK "Run the programs' tests under valgrind memcheck (label memcheck)" OFF)
option(UPCASE_LINT "With the tests, also the lint checks (label lint)" ON)

if(NOT (UPCASE_BUILD_TESTS OR UPCASE_BUILD_BENCH))
    return()
endif()
enable_testing()  # the bench build has no tests of its own

set(UPCASE_CHECKS_DIR ${PROJECT_SOURCE_DIR}/tests/checks)

# upcase_check(NAME LABEL TOOL PACKAGE COMMAND...) — the test NAME, run in the source
# directory; where the program in TOOL was not found, a stand-in test that names the
# Debian PACKAGE instead.
function(upcase_check name label tool package)
    if(${tool})
        add_test(NAME ${name} COMMAND ${ARGN} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    else()
        message(WARNING "${name}: no ${package} found; the test will fail in CI and be "
            "skipped elsewhere (Debian: apt-get install ${package})")
        add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -D "CHECK=${name}"
            -D "REASON=${package} was not found when the build was configured"
            -P ${UPCASE_CHECKS_DIR}/unavailable.cmake)
        set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: ")
    endif()
    set_property(TEST ${name} APPEND PROPERTY LABELS ${label})
endfunction()

if(UPCASE_BUILD_TESTS AND UPCASE_LINT)
    find_program(UPCASE_CLANG_FORMAT clang-format)
    find_program(UPCASE_CLANG_TIDY clang-tidy)
    find_program(UPCASE_CPPCHECK cppcheck)
    find_program(UPCASE_SHELLCHECK shellcheck)

    # Globbed again at each build, so that a new file is checked too.
    file(GLOB_RECURSE cxx_sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
        ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h
        ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h
        ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.h)
    file(GLOB program_sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
        ${PROJECT_SOURCE_DIR}/src/*.cpp)
    file(GLOB shell_scripts CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
        ${PROJECT_SOURCE_DIR}/scripts/*)
    list(APPEND shell_scripts .ci/run tests/checks/memcheck tests/checks/memcheck-launch
        debian/tests/serve-lines debian/tests/manual-pages)

    # scripts/format rewrites what this finds.
    upcase_check(lint.clang-format lint UPCASE_CLANG_FORMAT clang-format
        ${UPCASE_CLANG_FORMAT} --dry-run --Werror --style=file ${cxx_sources})
    # With the checked-in .clang-tidy, whose WarningsAsErrors makes any finding fail.
    upcase_check(lint.clang-tidy lint UPCASE_CLANG_TIDY clang-tidy
        ${UPCASE_CLANG_TIDY} --quiet -p ${PROJECT_BINARY_DIR} ${program_sources})
    upcase_check(lint.cppcheck lint UPCASE_CPPCHECK cppcheck
        ${UPCASE_CPPCHECK} --project=${PROJECT_BINARY_DIR}/compile_commands.json
        --file-filter=${PROJECT_SOURCE_DIR}/src/* --error-exitcode=1 --quiet
        --enable=warning,style,performance,portability --inline-suppr
        --suppress=missingIncludeSystem -I src)
    # --external-sources follows each `source`, looked up beside the script that sources it.
    upcase_check(lint.shellcheck lint UPCASE_SHELLCHECK shellcheck
        ${UPCASE_SHELLCHECK} --external-sources --source-path=SCRIPTDIR ${shell_scripts})
endif()

if(UPCASE_BUILD_BENCH)
    # Every row once, on tiny sizes, on programs built beside this tree as the package builds them.
    add_test(NAME bench.tiny COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/bench/bench.py --tiny
        --build-dir ${PROJECT_BINARY_DIR}/package)
    set_tests_properties(bench.tiny PROPERTIES LABELS bench)
endif()

if(NOT UPCASE_MEMCHECK)
    return()
endif()
if(UPCASE_SANITIZE)
    message(FATAL_ERROR "UPCASE_MEMCHECK and UPCASE_SANITIZE exclude each other: "
        "valgrind cannot run a sanitized program (use the preset \"memcheck\")")
endif()
# The suites that start the programs; each of their cases runs again as memcheck.CASE.
set(memcheck_suites programs_test stress_load)
foreach(suite IN LISTS memcheck_suites)
    if(NOT TARGET ${suite})
        message(FATAL_ERROR "UPCASE_MEMCHECK: no test target ${suite} to run under valgrind")
    endif()
endforeach()

find_program(UPCASE_VALGRIND valgrind)
if(NOT UPCASE_VALGRIND)
    upcase_check(memcheck.valgrind memcheck UPCASE_VALGRIND valgrind)
    return()
endif()

# The logs and the launcher lie outside the build tree, in the temporary area: a case
# runs a program as uid 65534, which must reach both even where the tree lies in a
# directory only root may enter. The name is this build's own.
set(memcheck_tmp "$ENV{TMPDIR}")
if(memcheck_tmp STREQUAL "")
    set(memcheck_tmp /tmp)
endif()
string(SHA1 build_id "${PROJECT_BINARY_DIR}")
string(SUBSTRING "${build_id}" 0 12 build_id)
set(memcheck_dir "${memcheck_tmp}/upcase-memcheck-${build_id}")
if(memcheck_dir MATCHES "[ \t\n]")
    message(FATAL_ERROR "UPCASE_MEMCHECK: the launcher's words are split on blanks, "
        "and ${memcheck_dir} has some (set TMPDIR to a path without)")
endif()

# What today's rules ask of every program run: no memory error (status 99 fails the
# case at once), no leak, and every descriptor reported at exit (read by the check).
# The launcher opens each log itself, as descriptor 9: see tests/checks/memcheck-launch.
# No gdbserver: its FIFO in the temporary area is named by the pid alone, and one
# that a killed run left behind, another user's, stops a later valgrind of that pid.
set(memcheck_launcher
    ${memcheck_dir}/launch ${UPCASE_VALGRIND} --tool=memcheck --vgdb=no --error-exitcode=99
    --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=definite,indirect,possible
    --track-fds=yes --log-fd=9)
list(JOIN memcheck_launcher " " memcheck_launcher)

add_test(NAME memcheck.setup COMMAND ${UPCASE_CHECKS_DIR}/memcheck setup ${memcheck_dir})
add_test(NAME memcheck.logs COMMAND ${UPCASE_CHECKS_DIR}/memcheck check ${memcheck_dir})
set_tests_properties(memcheck.setup PROPERTIES FIXTURES_SETUP memcheck LABELS memcheck)
set_tests_properties(memcheck.logs PROPERTIES FIXTURES_CLEANUP memcheck LABELS memcheck)

include(GoogleTest)
foreach(suite IN LISTS memcheck_suites)
    gtest_discover_tests(${suite} TEST_PREFIX memcheck. DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS memcheck FIXTURES_REQUIRED memcheck
        ENVIRONMENT "UPCASE_PROGRAM_LAUNCHER=${memcheck_launcher}"
        ENVIRONMENT_MODIFICATION UPCASE_STRESS_SIZE=set:small)
endforeach()
