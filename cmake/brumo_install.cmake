# Install rules: only the two deliverables are installed, at the places a
# GenTL consumer and a service manager look for them. Tests, benchmarks, the
# static libraries and headers of the components are never installed.
include(GNUInstallDirs)

# The producer's directory, which consumers find through GENICAM_GENTL64_PATH.
set(BRUMO_INSTALL_PRODUCER_DIR "${CMAKE_INSTALL_LIBDIR}/genicam")

# Builds exactly what is installed, without the tests.
add_custom_target(deliverables)

# brumo_install_service(<target>): the service program, into bin.
function(brumo_install_service target)
    install(TARGETS ${target} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
    add_dependencies(deliverables ${target})
endfunction()

# brumo_install_producer(<target>): the producer (.cti), into <libdir>/genicam.
function(brumo_install_producer target)
    install(TARGETS ${target} LIBRARY DESTINATION "${BRUMO_INSTALL_PRODUCER_DIR}" NAMELINK_SKIP)
    add_dependencies(deliverables ${target})
endfunction()
