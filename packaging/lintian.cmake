# Runs lintian on the package that deb.cmake made: any tag, down to the
# pedantic and informational ones, fails.
execute_process(COMMAND ${LINTIAN} --display-info --pedantic --display-experimental --info
                        --fail-on error,warning,info,pedantic ${DEB}
                RESULT_VARIABLE linted OUTPUT_VARIABLE said ERROR_VARIABLE complaints)
# Run as root lintian says so first; that is about the machine, not the package.
string(REPLACE "running with root privileges is not recommended!\n" "" complaints
       "${complaints}")
if(NOT linted EQUAL 0 OR NOT "${said}${complaints}" STREQUAL "")
    message(FATAL_ERROR "lintian had something to say:\n${said}${complaints}")
endif()
