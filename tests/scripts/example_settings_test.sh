#!/usr/bin/env bash
# The example settings file that is installed is the one the README and the
# viewer's manual page show: a line changed in one and not the others fails.
#
# Usage: example_settings_test.sh EXAMPLE README PAGE

set -euo pipefail

example=$1
readme=$2
page=$3

# Compares the example with the copy the named document shows.
compare()
{
    local name=$1 copy=$2
    if [[ -z $copy ]]; then
        echo "no example settings file found in $name" >&2
        return 1
    fi
    diff -u --label "$example" --label "$name" "$example" <(echo "$copy") >&2
}

# The README's code block that starts with the file's name.
readme_copy="$(awk '/^```/ { if (in_block) exit; next }
                    /^% QuillvaneCli\.txt$/ { in_block = 1 }
                    in_block' "$readme")"
# The page's example (between .EX and .EE) that starts with the file's name.
page_copy="$(awk '/^\.EX/ { in_example = 1; first = 1; next }
                  /^\.EE/ { if (found) exit; in_example = 0; next }
                  in_example && first { first = 0; found = ($0 == "% QuillvaneCli.txt") }
                  in_example && found' "$page")"

status=0
compare "$readme" "$readme_copy" || status=1
compare "$page" "$page_copy" || status=1
if ((status == 0)); then
    echo "$(wc -l <"$example") lines, the same in the example, the README and the manual page"
fi
exit "$status"
