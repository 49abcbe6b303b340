# Installs the build into a scratch folder and checks the programs as they are
# installed: no RUNPATH or RPATH, since the libraries are the system's, and no
# compiler notes (.comment).
set(out ${BUILD_DIR}/packaging/installed)
file(REMOVE_RECURSE ${out})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${out}
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
    message(FATAL_ERROR "the build did not install")
endif()
foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND ${READELF} --wide --dynamic --section-headers ${out}/${program}
                    RESULT_VARIABLE read OUTPUT_VARIABLE elf)
    if(NOT read EQUAL 0)
        message(FATAL_ERROR "${program}: not readable as ELF")
    endif()
    string(REGEX MATCH "\\((RUNPATH|RPATH)\\)[^\n]*" path "${elf}")
    if(path)
        message(SEND_ERROR "${program}: ${path}")
    endif()
    if(elf MATCHES " \\.comment ")
        message(SEND_ERROR "${program}: has a .comment section")
    endif()
endforeach()
