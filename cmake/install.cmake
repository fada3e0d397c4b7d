# Installed, the programs and their pages are upcase-server and upcase-client, names
# that fit beside other packages' commands; in the build tree they stay server and
# client. The helper library is linked into both and is not installed.
include(GNUInstallDirs)

foreach(program server client)
    install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${CMAKE_INSTALL_BINDIR}
            RENAME upcase-${program})
    # The pages carry the project's version, filled in here so that it has one source.
    set(page ${PROJECT_BINARY_DIR}/man/upcase-${program}.1)
    configure_file(${PROJECT_SOURCE_DIR}/man/upcase-${program}.1.in ${page} @ONLY)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
