# A Debian package of what the install rules put in place: `cpack -G DEB` in a
# build directory. Name and version come from project().
set(UPCASE_PACKAGE_MAINTAINER "unix-upcase maintainers <maintainers@unix-upcase.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${UPCASE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# The long description, in lines short enough for a package manager's display.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "server listens on the local stream socket serv.socket in its working"
    "directory and answers every chunk that a client sends with its upper-case"
    "form, one client at a time. client connects to it from the same directory,"
    "sends its standard input line by line and prints each reply.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${UPCASE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is computed from the programs' shared libraries (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Reproducible: the same tree gives the same bytes, whatever the build directory
# and whenever it is built. The time stamps come from cmake/package-date.cmake;
# the fallback there is the date of the 1.0.0 entry in packaging/changelog.
find_program(UPCASE_GIT git)
set(CPACK_UPCASE_GIT ${UPCASE_GIT})
set(CPACK_UPCASE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_UPCASE_RELEASE_EPOCH 1797595200)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package-date.cmake)

# A source package holds the checked-in tree, not the build trees or the repository.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/" "/scratch/")

include(CPack)
