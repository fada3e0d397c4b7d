# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE). Every time
# stamp in the package is SOURCE_DATE_EPOCH: as given, else the date of the last
# commit of the source tree, else (outside a git checkout) the date of the first
# release, so that the same tree always gives the same bytes.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    return()
endif()
set(upcase_epoch ${CPACK_UPCASE_RELEASE_EPOCH})
if(CPACK_UPCASE_GIT)
    # Only a checkout whose top is the source tree itself: not a repository that
    # merely contains an unpacked copy of it.
    execute_process(COMMAND ${CPACK_UPCASE_GIT} -C ${CPACK_UPCASE_SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE upcase_top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE upcase_status ERROR_QUIET)
    file(REAL_PATH "${CPACK_UPCASE_SOURCE_DIR}" upcase_source)
    if(upcase_status EQUAL 0 AND upcase_top)
        file(REAL_PATH "${upcase_top}" upcase_top)
    endif()
    if(upcase_status EQUAL 0 AND upcase_top STREQUAL upcase_source)
        execute_process(COMMAND ${CPACK_UPCASE_GIT} -C ${CPACK_UPCASE_SOURCE_DIR} log -1 --format=%ct
                        OUTPUT_VARIABLE upcase_commit_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                        RESULT_VARIABLE upcase_status ERROR_QUIET)
        if(upcase_status EQUAL 0 AND upcase_commit_epoch MATCHES "^[0-9]+$")
            set(upcase_epoch ${upcase_commit_epoch})
        endif()
    endif()
endif()
set(ENV{SOURCE_DATE_EPOCH} ${upcase_epoch})
message(STATUS "SOURCE_DATE_EPOCH=${upcase_epoch}")
