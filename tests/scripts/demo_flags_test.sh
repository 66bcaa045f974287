#!/usr/bin/env bash
# scripts/demo.sh refuses, with one line and status 2 and before it installs
# or builds anything, each server flag that the viewer's settings decide;
# otherwise the server would listen or send where the viewer does not look.
#
# Usage: demo_flags_test.sh DEMO_SCRIPT

set -uo pipefail

demo=$1
failures=0
for flags in "--port 40178" "--port=40178" "--udp" "--address 0.0.0.0" "--size 320x240" \
    "--fps 5 --size=320x240"; do
    # shellcheck disable=SC2086  # the words of one case
    error="$(bash "$demo" $flags 2>&1 >/dev/null)"
    status=$?
    # A locale that this machine lacks (LANG or LC_ALL naming one not
    # installed, as a build machine may) makes bash itself warn first; that
    # line is the shell's, not the script's.
    error="$(grep -v '^bash: warning: setlocale: ' <<<"$error")"
    flag="$(grep -oE -- '--(port|udp|address|size)' <<<"$flags" | head -n 1)"
    if ((status != 2)) || [[ $(wc -l <<<"$error") != 1 || $error != *"$flag comes from the viewer's settings"* ]]; then
        echo "demo.sh $flags: status $status, said: $error" >&2
        failures=$((failures + 1))
    fi
done
((failures == 0)) && echo "every flag the viewer's settings decide is refused"
exit "$failures"
