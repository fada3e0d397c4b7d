# Stands in for a check whose tool was not found when the build was configured
# (cmake -D CHECK=name -D REASON=why -P unavailable.cmake). In CI (CI set) it fails
# with the reason; elsewhere it prints it, and the test counts as skipped.
if(NOT "$ENV{CI}" STREQUAL "")
    message(FATAL_ERROR "${CHECK}: FAILED: ${REASON}; CI runs every check")
endif()
message("${CHECK}: skipped: ${REASON}")
