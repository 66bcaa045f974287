#!/usr/bin/env bash
# The README's table of the server's flags names exactly the flags that
# QuillvaneSrv --help lists: a flag added to one and not the other fails.
#
# Usage: readme_flags_test.sh SERVER README

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/flag_lists.sh"

server=$1
readme=$2

flags="$(help_flags "$server")"
# The first cell of each row of the table headed "| flag | default |".
table_flags="$(awk '/^\| flag \| default \|/ { in_table = 1; next }
                    in_table && !/^\|/ { exit }
                    in_table { print $2 }' "$readme" |
               grep -oE '^`--[a-z-]+' | tr -d '`' | sort -u)"

same_flags "the README's flag table" "$flags" "$table_flags"
echo "$(wc -l <<<"$flags") flags, the same in --help and the README"
