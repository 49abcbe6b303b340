# Run at install time (install(CODE)): fills in the installed paths that a file
# names for the prefix it is installed under, which for a package (CPack
# installs under /usr) is not the prefix configured (/usr/local by default).
# In: source, name, destination (relative to the prefix), work (a scratch
# folder), compress (gzip it, as Debian wants a manual page), and the relative
# install folders the files name.
set(PREFIX "${CMAKE_INSTALL_PREFIX}")
set(SERVICE_PROGRAM "${PREFIX}/${libexecdir}/tikovar/tikovar-service")
set(UNIT_DIR "${PREFIX}/lib/systemd/system")
set(DATA_DIR "${PREFIX}/${datadir}")
# Each destination its own scratch file: two installs may run at once.
string(SHA1 where "$ENV{DESTDIR}${PREFIX}")
set(out "${work}/${where}/${name}")
configure_file("${source}" "${out}" @ONLY)
if(compress)
    execute_process(COMMAND gzip -9nf "${out}" COMMAND_ERROR_IS_FATAL ANY)
    set(out "${out}.gz")
endif()
file(INSTALL "${out}" DESTINATION "${PREFIX}/${destination}")
