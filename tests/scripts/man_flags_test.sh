#!/usr/bin/env bash
# The server's manual page lists under OPTIONS exactly the flags that
# QuillvaneSrv --help lists, and carries the version that --version prints:
# a flag added to one and not the other, or a page left at another version,
# fails.
#
# Usage: man_flags_test.sh SERVER PAGE   (PAGE: the page as the build made it)

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/flag_lists.sh"

server=$1
page=$2

flags="$(help_flags "$server")"
# The tag of each item (the line after .TP) in OPTIONS that starts with a
# flag: ".BI \-\-size " W" x H" gives --size. The items of the lists nested
# in an item (the sources, the framings) start with no flag.
page_flags="$(awk '/^\.SH / { in_options = ($2 == "OPTIONS"); next }
                   in_options && tag { print; tag = 0; next }
                   in_options && /^\.TP/ { tag = 1 }' "$page" |
              grep -oE '^\.B[IR]? +(\\-){2}([a-z]|\\-)+' | grep -oE '(\\-){2}([a-z]|\\-)+' |
              sed 's/\\-/-/g' | sort -u)"

same_flags "the manual page's OPTIONS" "$flags" "$page_flags"

version="$("$server" --version)"
version=${version#QuillvaneSrv }
if ! grep -qE "^\.TH .*\"Quillvane ${version//./\\.}\"" "$page"; then
    echo "the page's .TH line does not name version $version: $(grep -m1 '^\.TH' "$page")" >&2
    exit 1
fi
echo "$(wc -l <<<"$flags") flags, the same in --help and the manual page; version $version"
