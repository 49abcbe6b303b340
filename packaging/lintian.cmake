# Packs the build into a .deb in a scratch folder and runs lintian on it: any
# tag, down to the pedantic and informational ones, fails.
set(out ${BUILD_DIR}/packaging/lintian)
file(REMOVE_RECURSE ${out})
file(MAKE_DIRECTORY ${out})
execute_process(COMMAND cpack -G DEB -B ${out} --config ${BUILD_DIR}/CPackConfig.cmake
                WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE packed OUTPUT_QUIET)
file(GLOB debs ${out}/*.deb)
if(NOT packed EQUAL 0 OR NOT debs)
    message(FATAL_ERROR "cpack did not make a package")
endif()
execute_process(COMMAND ${LINTIAN} --display-info --pedantic --display-experimental --info
                        --fail-on error,warning,info,pedantic ${debs}
                RESULT_VARIABLE linted OUTPUT_VARIABLE said ERROR_VARIABLE complaints)
# Run as root lintian says so first; that is about the machine, not the package.
string(REPLACE "running with root privileges is not recommended!\n" "" complaints
       "${complaints}")
if(NOT linted EQUAL 0 OR NOT "${said}${complaints}" STREQUAL "")
    message(FATAL_ERROR "lintian had something to say:\n${said}${complaints}")
endif()
