# Install rules: the two programs and their manual pages. The helper library is
# linked into both programs and is not installed.
include(GNUInstallDirs)

install(TARGETS server client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The pages carry the project's version, filled in here so that it has one source.
# They are installed compressed, as man expects them on a Debian system.
set(UPCASE_MAN_PAGES server.1 client.1)
find_program(UPCASE_GZIP gzip)
foreach(page IN LISTS UPCASE_MAN_PAGES)
    set(configured ${PROJECT_BINARY_DIR}/man/${page})
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${configured} @ONLY)
    if(UPCASE_GZIP)
        # -n leaves the name and time out of the header, so a rebuild gives the same bytes.
        execute_process(COMMAND ${UPCASE_GZIP} -9 -n -c ${configured}
                        OUTPUT_FILE ${configured}.gz
                        RESULT_VARIABLE gzip_status)
        if(NOT gzip_status EQUAL 0)
            message(FATAL_ERROR "gzip of ${configured} failed: ${gzip_status}")
        endif()
        set(configured ${configured}.gz)
    endif()
    install(FILES ${configured} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
