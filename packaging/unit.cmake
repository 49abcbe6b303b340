# Checks the service's unit exactly as the package installs it: systemd-analyze
# verify finds every program it runs, and the one it starts is an executable
# file of the package.
set(root ${BUILD_DIR}/packaging/deb/root)
set(unit usr/lib/systemd/system/tikovar.service)
if(NOT EXISTS ${root}/${unit})
    message(FATAL_ERROR "the package has no ${unit}")
endif()

file(STRINGS ${root}/${unit} exec REGEX "^ExecStart=")
list(LENGTH exec count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "the unit should have one ExecStart=, not: ${exec}")
endif()
string(REGEX REPLACE "^ExecStart=([^ ]*).*" "\\1" program "${exec}")
execute_process(COMMAND dpkg-deb --contents ${DEB} OUTPUT_VARIABLE contents
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "\n-rwxr-xr-x [^\n]* \\.${program}\n" listed "\n${contents}")
if(NOT listed)
    message(FATAL_ERROR "ExecStart runs ${program}, which the package does not hold as an "
                        "executable file:\n${contents}")
endif()

# DynamicUser= names its user and group after User=, or else after the unit; a
# name that the package's sysusers.d makes too stops every start (217/USER).
file(STRINGS ${root}/${unit} dynamic REGEX "^DynamicUser=(yes|true|on|1)$")
if(dynamic)
    file(STRINGS ${root}/${unit} user REGEX "^User=")
    string(REGEX REPLACE "^User=" "" user "${user}")
    if(NOT user)
        set(user tikovar)
    endif()
    file(GLOB sysusers ${root}/usr/lib/sysusers.d/*.conf)
    foreach(conf IN LISTS sysusers)
        file(STRINGS ${conf} entries REGEX "^[ugm][ \t]")
        foreach(entry IN LISTS entries)
            string(REGEX REPLACE "^[ugm][ \t]+([^ \t]+).*" "\\1" name "${entry}")
            if(name STREQUAL user)
                message(FATAL_ERROR "the unit's dynamic user ${user} is also made by ${conf}: "
                                    "\"${entry}\"; systemd would refuse to start it")
            endif()
        endforeach()
    endforeach()
endif()

# verify reads the unit and its programs under a root: the package's files, and
# of this machine only the targets every unit depends on and what ExecReload runs.
set(system ${BUILD_DIR}/packaging/verify)
file(REMOVE_RECURSE ${system})
file(COPY ${root}/ DESTINATION ${system})
file(GLOB targets /usr/lib/systemd/system/*.target)
file(COPY ${targets} DESTINATION ${system}/usr/lib/systemd/system)
file(COPY /usr/bin/kill DESTINATION ${system}/usr/bin)
function(verify what)
    execute_process(COMMAND ${SYSTEMD_ANALYZE} verify --man=no --root=${system} ${system}/${unit}
                    RESULT_VARIABLE verified OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(NOT verified EQUAL 0 OR NOT "${said}" STREQUAL "")
        message(FATAL_ERROR "systemd-analyze verify, ${what}:\n${said}")
    endif()
endfunction()
verify("the unit alone")
# And with the package's example drop-in, installed as its comment says.
file(COPY ${root}/usr/share/doc/tikovar/examples/notify-network.conf
     DESTINATION ${system}/etc/systemd/system/tikovar.service.d)
verify("with the drop-in notify-network.conf")
