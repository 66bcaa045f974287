# What the checks of the server's flag lists share (sourced).

# The flags QuillvaneSrv --help lists, one a line, sorted.
help_flags()
{
    "$1" --help | grep -oE '^ {2}--[a-z-]+' | tr -d ' ' | sort -u
}

# Fails, saying how, unless the two lists are the same and not empty:
#   same_flags WHERE HELP_FLAGS OTHER_FLAGS
same_flags()
{
    local where=$1 help=$2 other=$3
    if [[ -z $help || -z $other ]]; then
        echo "no flags found: --help gave [$help], $where [$other]" >&2
        exit 1
    fi
    if [[ $help != "$other" ]]; then
        echo "$where and --help differ (< --help, > $where):" >&2
        diff <(echo "$help") <(echo "$other") >&2 || true
        exit 1
    fi
}
