# Install rules: the two programs, their manual pages, and the licence and change
# log in the documentation directory. The helper library is linked into both
# programs and is not installed.
include(GNUInstallDirs)

install(TARGETS server client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cmake --install --strip, or the package) also drops what a
# Debian package's strip drops: the compilers' .comment notes and the .note section.
if(CMAKE_STRIP)
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            foreach(program $<TARGET_FILE_NAME:server> $<TARGET_FILE_NAME:client>)
                execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
                                RESULT_VARIABLE strip_status)
                if(NOT strip_status EQUAL 0)
                    message(FATAL_ERROR \"strip of \${program} failed: \${strip_status}\")
                endif()
            endforeach()
        endif()")
endif()

find_program(UPCASE_GZIP gzip)

# upcase_install_compressed(FILE DESTINATION) — installs FILE, a file of the build
# tree, as FILE.gz when gzip is at hand (as man and Debian expect), else as it is.
function(upcase_install_compressed file destination)
    if(UPCASE_GZIP)
        # -n leaves the name and time out of the header, so a rebuild gives the same bytes.
        execute_process(COMMAND ${UPCASE_GZIP} -9 -n -c ${file}
                        OUTPUT_FILE ${file}.gz
                        RESULT_VARIABLE gzip_status)
        if(NOT gzip_status EQUAL 0)
            message(FATAL_ERROR "gzip of ${file} failed: ${gzip_status}")
        endif()
        set(file ${file}.gz)
    endif()
    install(FILES ${file} DESTINATION ${destination})
endfunction()

# The pages carry the project's version, filled in here so that it has one source.
foreach(page server.1 client.1)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
    upcase_install_compressed(${PROJECT_BINARY_DIR}/man/${page} ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The change log's newest entry must be this version: a release bumps both.
set(UPCASE_CHANGELOG ${PROJECT_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${UPCASE_CHANGELOG} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog begins \"${changelog_head}\", "
                        "not an entry for ${PROJECT_NAME} ${PROJECT_VERSION}")
endif()
configure_file(${UPCASE_CHANGELOG} ${PROJECT_BINARY_DIR}/doc/changelog COPYONLY)
upcase_install_compressed(${PROJECT_BINARY_DIR}/doc/changelog ${CMAKE_INSTALL_DOCDIR})

# The machine-readable copyright file, with the licence text taken from LICENSE so
# that the two cannot drift apart.
set(UPCASE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${UPCASE_LICENSE})
file(READ ${UPCASE_LICENSE} license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted[^\n]*\n.*)$")
    message(FATAL_ERROR "LICENSE is not the MIT licence with one copyright line")
endif()
set(UPCASE_COPYRIGHT ${CMAKE_MATCH_1})
# A field's continuation lines start with a space; an empty line is written " .".
string(STRIP "${CMAKE_MATCH_2}" license_text)
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REGEX REPLACE "\n" "\n " license_text " ${license_text}")
set(UPCASE_LICENSE_TEXT "${license_text}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/doc/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# What lintian is told to accept in the package, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${PROJECT_NAME})
