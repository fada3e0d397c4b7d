# The checks that are not GoogleTest suites, each asked for by its option and labelled
# by its kind: lint, bench and memcheck, and the README's block beside the suites.
# Included from the top level, whose directory ctest reads.

if(UPCASE_LINT)
    upcase_find_tool(UPCASE_CLANG_FORMAT clang-format clang-format)
    upcase_find_tool(UPCASE_CLANG_TIDY clang-tidy clang-tidy)
    upcase_find_tool(UPCASE_CPPCHECK cppcheck cppcheck)
    upcase_find_tool(UPCASE_SHELLCHECK shellcheck shellcheck)

    # The analysers run on src/ as it is built; the checked-in .clang-tidy makes any
    # finding an error, and so does --error-exitcode for cppcheck.
    set_target_properties(wrap server client PROPERTIES
        CXX_CLANG_TIDY "${UPCASE_CLANG_TIDY};--quiet"
        CXX_CPPCHECK "${UPCASE_CPPCHECK};--error-exitcode=1;--quiet;--inline-suppr;\
--enable=warning,style,performance,portability;--suppress=missingIncludeSystem")

    # The one list of C++ sources, for lint.clang-format and the target format; globbed
    # again at each build, so that a new file is in it too.
    file(GLOB_RECURSE cxx_sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
        ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h
        ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h
        ${PROJECT_SOURCE_DIR}/fuzz/*.cpp ${PROJECT_SOURCE_DIR}/fuzz/*.h
        ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.h)
    # Named by path, so that a missing .clang-format fails rather than a built-in style.
    set(clang_format ${UPCASE_CLANG_FORMAT} --style=file:${PROJECT_SOURCE_DIR}/.clang-format)
    add_test(NAME lint.clang-format COMMAND ${clang_format} --dry-run --Werror ${cxx_sources}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    add_custom_target(format COMMAND ${clang_format} -i ${cxx_sources}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)

    # The shell scripts, known by their first line (a shell's #! or shellcheck's shell
    # directive), so that a script in another language is left out; an edit to any of
    # them configures again, in case that line changed.
    file(GLOB script_candidates CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${PROJECT_SOURCE_DIR}
        ${PROJECT_SOURCE_DIR}/scripts/* ${PROJECT_SOURCE_DIR}/.ci/*
        ${PROJECT_SOURCE_DIR}/tests/checks/* ${PROJECT_SOURCE_DIR}/debian/tests/*)
    set(shell_scripts "")
    foreach(script IN LISTS script_candidates)
        file(READ ${PROJECT_SOURCE_DIR}/${script} first_line LIMIT 200)
        string(REGEX MATCH "^[^\n]*" first_line "${first_line}")
        if(first_line MATCHES "^#!.*[/ ](ba|da)?sh( |$)" OR first_line MATCHES "^# shellcheck shell=")
            list(APPEND shell_scripts ${script})
        endif()
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${script})
    endforeach()
    # --external-sources follows each `source`, looked up beside the script that sources it.
    add_test(NAME lint.shellcheck
        COMMAND ${UPCASE_SHELLCHECK} --external-sources --source-path=SCRIPTDIR ${shell_scripts}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})

    # The names that the scripts take as unmet from apt's simulated build-dep, against
    # those that dpkg-checkbuilddeps, from dpkg-dev, finds unmet.
    upcase_find_tool(UPCASE_APT_GET apt-get apt)
    upcase_find_tool(UPCASE_DPKG_CHECKBUILDDEPS dpkg-checkbuilddeps dpkg-dev)
    add_test(NAME lint.build-depends COMMAND ${PROJECT_SOURCE_DIR}/tests/checks/build-depends)

    # scripts/package-check's probes of what reprotest can vary and run on here, given
    # tools that fail as they do elsewhere; where FUSE cannot mount, skipped (77).
    upcase_find_tool(UPCASE_DISORDERFS disorderfs disorderfs)
    add_test(NAME lint.package-probes
        COMMAND ${PROJECT_SOURCE_DIR}/tests/checks/package-probes ${PROJECT_SOURCE_DIR}/scripts/package-check)
    set_tests_properties(lint.package-probes PROPERTIES SKIP_RETURN_CODE 77)

    # scripts/remove-tools's choices, simulated by apt on made-up package databases.
    add_test(NAME lint.remove-tools COMMAND ${PROJECT_SOURCE_DIR}/tests/checks/remove-tools)
    set_tests_properties(lint.clang-format lint.shellcheck lint.build-depends lint.package-probes
        lint.remove-tools
        PROPERTIES LABELS lint)
endif()

if(UPCASE_BUILD_BENCH)
    # The benchmark's Python is /usr/bin's alone: one that comes first on PATH (a version
    # manager's shim) may be one that another user cannot run.
    upcase_find_tool(UPCASE_BENCH_PYTHON /usr/bin/python3 python3)
    # Every row once, on tiny sizes, on the programs this tree has just built.
    add_test(NAME bench.tiny COMMAND ${UPCASE_BENCH_PYTHON} ${PROJECT_SOURCE_DIR}/bench/bench.py
        --tiny --built ${PROJECT_BINARY_DIR})
    # The benchmark's own code: the turns of the rows that run several servers in turn.
    add_test(NAME bench.turns COMMAND ${UPCASE_BENCH_PYTHON}
        ${PROJECT_SOURCE_DIR}/bench/tests/turns_test.py ${PROJECT_BINARY_DIR})
    set_tests_properties(bench.tiny bench.turns PROPERTIES LABELS bench)
endif()

if(UPCASE_BUILD_TESTS)
    # The README's "Using the programs" block, run in sh as a reader pastes it, on the
    # programs of this tree: the block stays true wherever the programs' suites run.
    add_test(NAME readme.using COMMAND ${PROJECT_SOURCE_DIR}/tests/checks/readme-using
        ${PROJECT_SOURCE_DIR}/README.md $<TARGET_FILE_DIR:server>)
    set_tests_properties(readme.using PROPERTIES LABELS programs)
endif()

if(NOT UPCASE_MEMCHECK)
    return()
endif()
if(UPCASE_SANITIZE)
    message(FATAL_ERROR "UPCASE_MEMCHECK and UPCASE_SANITIZE exclude each other: "
        "valgrind cannot run a sanitized program (use the preset \"memcheck\")")
endif()
# The suites that start the programs, as upcase_add_test's MEMCHECK marks them; each
# of their cases runs again as memcheck.CASE.
get_property(memcheck_suites GLOBAL PROPERTY UPCASE_MEMCHECK_SUITES)
if(NOT memcheck_suites)
    message(FATAL_ERROR "UPCASE_MEMCHECK: no suite to run under valgrind (it needs the tests)")
endif()

upcase_find_tool(UPCASE_VALGRIND valgrind valgrind)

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

# Asked of every program run: no memory error (status 99 fails the case at once), no
# leak, every descriptor reported at exit; the launcher opens each log as descriptor 9.
set(memcheck_launcher
    ${memcheck_dir}/launch ${UPCASE_VALGRIND} --tool=memcheck --error-exitcode=99
    # No gdbserver: its FIFO is named by the pid alone, and one that a killed run left
    # behind, another user's, stops a later valgrind of that pid.
    --vgdb=no
    --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=definite,indirect,possible
    --track-fds=yes --log-fd=9)
list(JOIN memcheck_launcher " " memcheck_launcher)

add_test(NAME memcheck.setup COMMAND ${PROJECT_SOURCE_DIR}/tests/checks/memcheck setup ${memcheck_dir})
add_test(NAME memcheck.logs COMMAND ${PROJECT_SOURCE_DIR}/tests/checks/memcheck check ${memcheck_dir})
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
