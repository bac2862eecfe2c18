# Runs the README's commands that need no init system, as they stand, in a
# private namespace: the install of "Install and try it", the start and the
# stop of "Without an init system" and the removals of "Uninstall". Fails
# unless the installed service runs detached, answers a consumer on its
# socket, stops on the stop command with its settings written back and its
# lock file and socket removed, and unless the removal leaves none of the
# installed files, not the producer's folder it emptied, and none of the
# service's settings and log files.
#   cmake -DREADME=<README.md> -DBUILD_DIR=<build> -DWORK=<scratch> -DLAUNCHER=<brumo_test_isolated>
#         -DCONSUMER=<gentl_consumer> -P readme_run_service.cmake
#
# The commands run from WORK, where `build` leads to BUILD_DIR, with
# /usr/local and /var/log moved into WORK. The service's socket, lock file and
# settings lie in the launcher's empty /tmp, /var/lock and /var/cache; where
# the launcher can make no namespace, the test is skipped rather than reach
# a service of the machine.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/readme_commands.cmake")

file(READ "${README}" readme)

readme_install_command(install "${readme}")

readme_section(service "${readme}" "## Run the installed service")
readme_section(no_init "${service}" "### Without an init system")
readme_command_blocks(no_init "${no_init}")
if(NOT no_init_COUNT EQUAL 2)
    message(FATAL_ERROR "the section \"### Without an init system\" holds ${no_init_COUNT} command blocks, "
                        "not the start and the stop")
endif()
set(start "${no_init_1}")
set(stop "${no_init_2}")
readme_uninstall_commands(remove "${readme}")
set(commands "${install}${start}${stop}${remove}")
readme_refuse_sudo("${commands}" "the section \"## Run the installed service\"")

set(prefix "${WORK}/usr-local")
set(log_dir "${WORK}/var-log")
foreach(part IN ITEMS install start stop remove)
    string(REPLACE "/usr/local" "${prefix}" ${part} "${${part}}")
    string(REPLACE "/var/log" "${log_dir}" ${part} "${${part}}")
endforeach()

# The checks between the commands. Each wait ends as soon as its condition
# holds; 120 s covers a sanitizer build's start on two loaded cores.
set(check_running [=[
# A start command that leaves a background job of this shell (rather than a
# process of its own, as `setsid -f` does) names it in $!.
started=${!:-}
[ "$started" != "$before_start" ] || started=
for tick in $(seq 1200); do
    if compgen -G "$socket_glob" >/dev/null && [ -s "$lock" ]; then break; fi
    # A start command that ran the program as its background job: it ended.
    if [ -n "$started" ] && ! kill -0 "$started" 2>/dev/null; then break; fi
    sleep 0.1
done
compgen -G "$socket_glob" >/dev/null || fail "no socket after the start command: its program ended, or 120 s passed"
[ -s "$lock" ] || fail "a socket, but no lock file naming the service"
pid=$(cat "$lock")
[ "$(readlink -f "/proc/$pid/exe")" = "$(readlink -f "$installed_service")" ] ||
    fail "the lock file names process $pid, not the installed service $installed_service"
# A consumer through the installed producer: its TLOpen reaches the service,
# which serves no camera by that name.
probe=$(GENICAM_GENTL64_PATH="$(dirname "$installed_producer")" "$consumer" --device readme-no-such-camera \
        --width 1 --height 1 --pixel-format 0 --frames 1 2>&1 || true)
case "$probe" in
    *"no device 'readme-no-such-camera'"*) ;;
    *) fail "the service did not answer a consumer: $probe" ;;
esac
kill -0 "$pid" 2>/dev/null || fail "the service ended on its own"
]=])
set(check_stopped [=[
[ ! -e "$lock" ] || fail "the stop command left the lock file"
! compgen -G "$socket_glob" >/dev/null || fail "the stop command left the socket"
[ -s /var/cache/brumo-gentl-v4l2/settings.json ] || fail "the service did not write its settings back"
# Ended: gone, or a zombie that its parent (this shell, or init) has still to reap.
for tick in $(seq 1200); do
    if ! kill -0 "$pid" 2>/dev/null || grep -q '^[^)]*) Z' "/proc/$pid/stat" 2>/dev/null; then break; fi
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && ! grep -q '^[^)]*) Z' "/proc/$pid/stat" 2>/dev/null &&
    fail "the service still runs 120 s after the stop command"
wait "$pid" 2>/dev/null || true
]=])
set(check_removed [=[
while IFS= read -r file; do
    [ ! -e "$file" ] || fail "the removal left $file"
done < installed.txt
# Nothing else lives in the producer's folder here: the removal leaves none.
[ ! -e "$(dirname "$installed_producer")" ] || fail "the removal left the folder $(dirname "$installed_producer")"
[ ! -e /var/cache/brumo-gentl-v4l2 ] || fail "the removal left the service's settings"
! compgen -G "$log_dir/brumo-gentl-v4l2-service*" >/dev/null || fail "the removal left log files: $(ls "$log_dir")"
]=])

file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}" "${log_dir}")
file(CREATE_LINK "${BUILD_DIR}" "${WORK}/build" SYMBOLIC)
file(WRITE "${WORK}/commands.sh"
"set -e
if [ \"\${BRUMO_TEST_ISOLATION:-}\" != namespace ]; then
    echo 'README-RUN-SERVICE-SKIPPED: no private namespace for the service paths'
    exit 0
fi
# The real service writes the machine's usbfs limit at start; a value it
# refuses keeps it from touching it.
export BRUMO_GENTL_U3V_USBFS_MEMORY=none
consumer='${CONSUMER}'
log_dir='${log_dir}'
lock=/var/lock/brumo-gentl-v4l2-service
socket_glob='/tmp/brumo-gentl-v4l2_service_*_rel.socket'
fail() { echo \"README check: \$*\" >&2; exit 1; }
# A failed check must not leave the service running in the namespace.
trap 'set +e; touch checked; for job in \$(jobs -p); do kill -KILL \"\$job\" 2>/dev/null; done
      [ ! -s \"\$lock\" ] || kill -KILL \"\$(cat \"\$lock\")\" 2>/dev/null
      true' EXIT
# Bounds the section's own waits: a stop command that never returns ends
# the test here, with the service, rather than outlive the caller's time-out.
( set +e
  end=\$((SECONDS + 300))
  while [ \$SECONDS -lt \$end ]; do [ ! -e checked ] || exit 0; sleep 0.1; done
  [ ! -s \"\$lock\" ] || kill -KILL \"\$(cat \"\$lock\")\"
  kill -KILL \$\$ ) </dev/null >/dev/null 2>&1 &
watchdog=\$!
${install}
cp build/install_manifest.txt installed.txt
installed_service=$(grep '/brumo-gentl-v4l2-service\$' installed.txt)
installed_producer=$(grep '/libbrumo-gentl-v4l2[.]cti\$' installed.txt)
before_start=\${!:-}
${start}
${check_running}
${stop}
${check_stopped}
${remove}
${check_removed}
touch checked
wait "\$watchdog"
echo README-RUN-SERVICE-PASSED
")

execute_process(COMMAND "${LAUNCHER}" /bin/bash "${WORK}/commands.sh" WORKING_DIRECTORY "${WORK}" TIMEOUT 400
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
set(report "commands:\n${commands}\noutput:\n${output}\nerrors:\n${errors}")
if(output MATCHES "README-RUN-SERVICE-SKIPPED")
    message(STATUS "${output}")
    file(REMOVE "${WORK}/build")
    file(REMOVE_RECURSE "${WORK}")
    return()
endif()
if(NOT result EQUAL 0 OR NOT output MATCHES "README-RUN-SERVICE-PASSED")
    message(FATAL_ERROR "the README's commands or their checks failed (${result})\n${report}")
endif()
file(REMOVE "${WORK}/build")
file(REMOVE_RECURSE "${WORK}")
message(STATUS "the README's commands installed, started, stopped and removed the service")
