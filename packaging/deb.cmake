# Packs the build into a .deb in a scratch folder and unpacks it beside, for
# the tests that check the package as apt would install it.
set(out ${BUILD_DIR}/packaging/deb)
file(REMOVE_RECURSE ${out})
file(MAKE_DIRECTORY ${out})
execute_process(COMMAND cpack -G DEB -B ${out} --config ${BUILD_DIR}/CPackConfig.cmake
                WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE packed OUTPUT_QUIET)
file(GLOB debs ${out}/*.deb)
if(NOT packed EQUAL 0 OR NOT debs)
    message(FATAL_ERROR "cpack did not make a package")
endif()
file(RENAME ${debs} ${out}/tikovar.deb)
execute_process(COMMAND dpkg-deb --extract ${out}/tikovar.deb ${out}/root
                COMMAND_ERROR_IS_FATAL ANY)
