#!/usr/bin/env bash
# The README's table of the server's flags names exactly the flags that
# QuillvaneSrv --help lists: a flag added to one and not the other fails.
#
# Usage: readme_flags_test.sh SERVER README

set -euo pipefail

server=$1
readme=$2

help_flags="$("$server" --help | grep -oE '^ {2}--[a-z-]+' | tr -d ' ' | sort -u)"
# The first cell of each row of the table headed "| flag | default |".
table_flags="$(awk '/^\| flag \| default \|/ { in_table = 1; next }
                    in_table && !/^\|/ { exit }
                    in_table { print $2 }' "$readme" |
               grep -oE '^`--[a-z-]+' | tr -d '`' | sort -u)"

if [[ -z $help_flags || -z $table_flags ]]; then
    echo "no flags found: --help gave [${help_flags}], the README's table [${table_flags}]" >&2
    exit 1
fi
if [[ $help_flags != "$table_flags" ]]; then
    echo "the README's flag table and --help differ (< --help, > README):" >&2
    diff <(echo "$help_flags") <(echo "$table_flags") >&2 || true
    exit 1
fi
echo "$(wc -l <<<"$help_flags") flags, the same in --help and the README"
