cmake_minimum_required(VERSION 3.25)
# Makes what the package's postinst makes, under a scratch root of the package's
# files: the user and group from its sysusers.d entry, then the metrics' folder
# and file from its tmpfiles.d entry; checks them as the node exporter and the
# service will find them.
set(root ${BUILD_DIR}/packaging/metrics-root)
file(REMOVE_RECURSE ${root})
file(COPY ${BUILD_DIR}/packaging/deb/root/ DESTINATION ${root})
file(MAKE_DIRECTORY ${root}/etc ${root}/run ${root}/var/lib)
foreach(db passwd group shadow gshadow)
    if(EXISTS /etc/${db})
        file(COPY /etc/${db} DESTINATION ${root}/etc)
    endif()
endforeach()
foreach(tool "systemd-sysusers" "systemd-tmpfiles;--create")
    execute_process(COMMAND ${tool} --root=${root} tikovar.conf
                    RESULT_VARIABLE done OUTPUT_QUIET ERROR_VARIABLE said)
    if(NOT done EQUAL 0)
        message(FATAL_ERROR "${tool}: ${said}")
    endif()
endforeach()

file(STRINGS ${root}/etc/group line REGEX "^tikovar:")
string(REGEX REPLACE "^tikovar:[^:]*:([0-9]+):.*" "\\1" gid "${line}")
if(NOT gid MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no group tikovar: ${line}")
endif()
# The service writes (the group, by a rename in the folder); everyone reads.
foreach(pair "run/tikovar;2775 0 ${gid} directory" "run/tikovar/tikovar.prom;644 0 ${gid} regular empty file")
    list(GET pair 0 path)
    list(GET pair 1 expected)
    execute_process(COMMAND stat -c "%a %u %g %F" ${root}/${path} OUTPUT_VARIABLE got
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(NOT got STREQUAL expected)
        message(SEND_ERROR "/${path}: ${got}, not ${expected}")
    endif()
endforeach()
# The unit's default file is that one, in the folder it may write.
file(STRINGS ${root}/usr/lib/systemd/system/tikovar.service unit)
foreach(line "Environment=TIKOVAR_DEFAULT_METRICS_FILE=%t/tikovar/tikovar.prom"
             "ReadWritePaths=-%t/tikovar" "User=tikovar" "Group=tikovar")
    if(NOT line IN_LIST unit)
        message(SEND_ERROR "the unit has no ${line}")
    endif()
endforeach()
