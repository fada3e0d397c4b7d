# upcase_find_tool(VAR PROGRAM PACKAGE): VAR is the path of PROGRAM. A check that was
# asked for needs its tool, so without it configuring stops and names the Debian PACKAGE.
function(upcase_find_tool var program package)
    find_program(${var} ${program})
    if(NOT ${var})
        message(FATAL_ERROR "${program} was not found: install the Debian package ${package}")
    endif()
endfunction()
