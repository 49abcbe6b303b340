# Packs the build into a .deb in a scratch folder and runs lintian on it:
# any error or warning fails.
set(out ${BUILD_DIR}/packaging/lintian)
file(REMOVE_RECURSE ${out})
file(MAKE_DIRECTORY ${out})
execute_process(COMMAND cpack -G DEB -B ${out} --config ${BUILD_DIR}/CPackConfig.cmake
                WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE packed OUTPUT_QUIET)
file(GLOB debs ${out}/*.deb)
if(NOT packed EQUAL 0 OR NOT debs)
    message(FATAL_ERROR "cpack did not make a package")
endif()
execute_process(COMMAND ${LINTIAN} --fail-on error,warning --info ${debs}
                RESULT_VARIABLE linted)
if(NOT linted EQUAL 0)
    message(FATAL_ERROR "lintian found errors or warnings")
endif()
