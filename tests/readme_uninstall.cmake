# Runs the README's install of "Install and try it", then an install of the
# same build into another prefix as the tests run it (the install-rules
# test's own script), then the commands of "Uninstall" as they stand. Fails
# unless the removal leaves no file of the install, not the producer's folder,
# none of the service's settings and log files it names, and everything else
# beside them.
#   cmake -DREADME=<README.md> -DBUILD_DIR=<build> -DWORK=<scratch> -DINSTALL_CHECK=<install_manifest.cmake>
#         -DBINDIR=<bin> -DPRODUCER_DIR=<libdir/genicam> -P readme_uninstall.cmake
#
# The commands run from WORK, where `build` leads to BUILD_DIR, with
# /usr/local, /var/cache and /var/log moved into WORK; a removal that names
# any other absolute path is refused before anything runs.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/readme_commands.cmake")

file(READ "${README}" readme)

readme_install_command(install "${readme}")

readme_uninstall_commands(remove "${readme}")
readme_refuse_sudo("${install}${remove}" "the section \"### Uninstall\"")

set(prefix "${WORK}/usr-local")
set(cache "${WORK}/var-cache")
set(log "${WORK}/var-log")
foreach(part IN ITEMS install remove)
    string(REPLACE "/usr/local" "${prefix}" ${part} "${${part}}")
    string(REPLACE "/var/cache" "${cache}" ${part} "${${part}}")
    string(REPLACE "/var/log" "${log}" ${part} "${${part}}")
endforeach()
# This runs on the machine itself: only the moved folders may be touched.
string(REPLACE "${WORK}" "WORK" outside "${remove}")
if(outside MATCHES "(^|[ \t\n'\"=<>(])/")
    message(FATAL_ERROR "the section \"### Uninstall\" names a path the test cannot move aside:\n${remove}")
endif()

file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(CREATE_LINK "${BUILD_DIR}" "${WORK}/build" SYMBOLIC)
file(WRITE "${WORK}/commands.sh"
"set -e
fail() { echo \"README check: \$*\" >&2; exit 1; }
${install}
# What the tests do meanwhile: the install-rules test installs the same build
# elsewhere and removes that prefix again.
'${CMAKE_COMMAND}' -DBUILD_DIR='${BUILD_DIR}' -DPREFIX='${WORK}/tests-prefix' -DBINDIR='${BINDIR}' \\
    -DPRODUCER_DIR='${PRODUCER_DIR}' -P '${INSTALL_CHECK}' >/dev/null
# What the service leaves: its settings, and its log files of \"Without an
# init system\" with their rotated ones; beside them files of others.
mkdir -p '${cache}/brumo-gentl-v4l2' '${cache}/other' '${log}'
echo '{}' > '${cache}/brumo-gentl-v4l2/settings.json'
for name in brumo-gentl-v4l2-service.log brumo-gentl-v4l2-service.1.log brumo-gentl-v4l2-service.2.log \\
            brumo-gentl-v4l2-service.3.log brumo-gentl-v4l2-service.out; do
    echo line > '${log}'/\"\$name\"
done
echo kept > '${cache}/other/kept'
echo kept > '${log}/other.log'
${remove}
left=\$(find '${prefix}' -mindepth 1 ! -type d -print)
[ -z \"\$left\" ] || fail \"the removal left \$left\"
[ ! -e '${prefix}/${PRODUCER_DIR}' ] || fail 'the removal left the folder ${prefix}/${PRODUCER_DIR}'
[ ! -e '${cache}/brumo-gentl-v4l2' ] || fail 'the removal left ${cache}/brumo-gentl-v4l2'
left=\$(find '${log}' -name 'brumo-gentl-v4l2-service*' -print)
[ -z \"\$left\" ] || fail \"the removal left \$left\"
[ -e '${cache}/other/kept' ] && [ -e '${log}/other.log' ] || fail 'the removal took files of others'
echo README-UNINSTALL-PASSED
")

execute_process(COMMAND bash "${WORK}/commands.sh" WORKING_DIRECTORY "${WORK}" TIMEOUT 300
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT output MATCHES "README-UNINSTALL-PASSED")
    message(FATAL_ERROR "the README's removal or its checks failed (${result})\n"
                        "install:\n${install}\nremoval:\n${remove}\noutput:\n${output}\nerrors:\n${errors}")
endif()
file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
message(STATUS "the README's removal left nothing of the install behind")
