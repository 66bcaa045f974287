#!/usr/bin/env bash
# Writes the signed apt repository of the Debian packages: one suite per
# Debian release, named by its code name (dists/bookworm, dists/trixie),
# each with component main and architectures amd64 and arm64 (and source,
# when source packages are given), made with reprepro: Debian's tool for
# exactly this, which keeps the pool, drops superseded versions, and writes
# and signs the indices (apt-ftparchive would leave the pool, the Release
# file and the signing to this script; aptly adds mirrors and snapshots,
# and a database of its own, that this does not need).
#
# Each package goes to the suite of the release its version names (Debian's
# scheme puts the release in the revision: 1.0.1-0~deb12u1 is bookworm's,
# 1.0.1-0~deb13u1 trixie's), or, when it names none, to the suite named
# with its folder (trixie=DIR). A suite keeps one version of each package
# and architecture: publishing a higher one replaces it, and the old file
# leaves the pool; a lower one is skipped, with a line that says so.
# Republishing a version with different contents is refused (apt would take
# the two for one file): bump the version, or start afresh with --fresh.
#
# The repository is signed (InRelease and Release.gpg) with a key kept
# outside the clone, in QUILLVANE_APT_KEY_DIR (a GnuPG home, mode 0700,
# default /var/cache/quillvane/apt-key/), made there on first use. Only its
# public part leaves it: OUT/quillvane-archive-keyring.gpg, the file users
# put in /usr/share/keyrings/. Back the key folder up: a repository signed
# with a new key is refused by every machine that has the old one.
#
# OUT is the folder to publish (dists/, pool/ and the keyring), as it is,
# on any web server; reprepro's own records (conf/, db/) stay beside it in
# OUT.reprepro/.
#
# Prints each suite's packages, the repository's size and the key's
# fingerprint; checks the signatures it wrote with gpgv before it ends.
#
# Usage: scripts/apt-repo.sh [--out OUT] [--fresh] [[RELEASE=]DIR|DEB...]
#   DIR     a folder of .deb (and .dsc) files; default: the folders that
#           scripts/package.sh fills, QUILLVANE_DEBS/RELEASE-ARCH/ and
#           QUILLVANE_DEBS/RELEASE-source/ (QUILLVANE_DEBS: default
#           /var/cache/quillvane/debs; its legacy-* folders, the old single
#           package kept for the upgrade checks, are left out)
#   --out   the repository (default: build-apt/repo/ in the clone)
#   --fresh start from an empty repository
#   --complete  fail unless every suite holds quillvane and quillvane-server
#           for every architecture (the release check's repository)
# Environment:
#   QUILLVANE_APT_KEY_DIR  the signing key's GnuPG home (see above)
#   QUILLVANE_APT_ORIGIN   the repository's Origin and Label (default Quillvane)

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

OUT="$ROOT/build-apt/repo"
FRESH=0
COMPLETE=0
SOURCES=()
while (($# > 0)); do
    case $1 in
        --out)
            OUT="${2:?--out needs a folder}"
            shift 2
            ;;
        --fresh)
            FRESH=1
            shift
            ;;
        --complete)
            COMPLETE=1
            shift
            ;;
        -h | --help)
            sed -n '2,/^$/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
            exit 0
            ;;
        -*)
            echo "apt-repo.sh: unknown option $1" >&2
            exit 2
            ;;
        *)
            SOURCES+=("$1")
            shift
            ;;
    esac
done
DEBS="${QUILLVANE_DEBS:-/var/cache/quillvane/debs}"
if ((${#SOURCES[@]} == 0)); then
    for release in bookworm trixie; do
        for kind in amd64 arm64 source; do
            [[ -d $DEBS/$release-$kind ]] && SOURCES+=("$release=$DEBS/$release-$kind")
        done
    done
    ((${#SOURCES[@]} > 0)) || {
        echo "apt-repo.sh: no packages in $DEBS (scripts/package.sh makes them)" >&2
        exit 1
    }
fi
OUT="$(realpath -m "$OUT")"
STATE="$OUT.reprepro"
KEY_DIR="$(realpath -m "${QUILLVANE_APT_KEY_DIR:-/var/cache/quillvane/apt-key}")"
ORIGIN="${QUILLVANE_APT_ORIGIN:-Quillvane}"
KEYRING_NAME=quillvane-archive-keyring.gpg
# The suites, by the Debian release number that a version carries.
declare -A SUITE_OF=([12]=bookworm [13]=trixie)
declare -A RELEASE_OF=([bookworm]=12 [trixie]=13)
ARCHITECTURES="amd64 arm64"

say()
{
    echo "apt-repo.sh: $*"
}

fail()
{
    echo "apt-repo.sh: $*" >&2
    exit 1
}

# ---------------------------------------------------------------------------
# The signing key

# A secret key kept in the clone would end up committed or published.
case $KEY_DIR/ in
    "$ROOT"/* | "$OUT"/* | "$STATE"/*) fail "the key folder $KEY_DIR is inside the clone or the repository: keep it outside (QUILLVANE_APT_KEY_DIR)" ;;
esac

# The fingerprint of the key folder's signing key, made there when it has
# none: ed25519 (which gpgv and sqv, the verifiers of Debian 12's and 13's
# apt, both accept), no passphrase (the release check signs unattended), no
# expiry (an expired key would stop every user's apt update until a new
# keyring reached them).
signing_key()
{
    local fpr
    mkdir -p "$KEY_DIR"
    chmod 0700 "$KEY_DIR"
    fpr="$(GNUPGHOME="$KEY_DIR" gpg --batch --with-colons --list-secret-keys 2>/dev/null |
        awk -F: '$1 == "fpr" { print $10; exit }')"
    if [[ -z $fpr ]]; then
        say "no signing key in $KEY_DIR: making one" >&2
        local log
        if ! log="$(GNUPGHOME="$KEY_DIR" gpg --batch --pinentry-mode loopback --passphrase '' \
            --quick-generate-key "$ORIGIN apt repository" ed25519 sign never 2>&1)"; then
            echo "$log" >&2
            fail "gpg could not make the signing key in $KEY_DIR"
        fi
        fpr="$(GNUPGHOME="$KEY_DIR" gpg --batch --with-colons --list-secret-keys 2>/dev/null |
            awk -F: '$1 == "fpr" { print $10; exit }')"
    fi
    [[ -n $fpr ]] || fail "no signing key in $KEY_DIR"
    echo "$fpr"
}

# ---------------------------------------------------------------------------
# The packages

# The suite of a package file: the one of the Debian release in its version
# (~deb12u1, +deb13u2, ~bpo12+1, +deb12), or the one named with its folder
# when the version names none; a version that names another release than
# its folder's is refused.
suite_of()
{
    local file=$1 given=$2 version number suite=""
    if [[ $file == *.dsc ]]; then
        version="$(sed -n 's/^Version: //p' "$file" | head -n 1)"
    else
        version="$(dpkg-deb -f "$file" Version)"
    fi
    number="$(grep -oE '(deb|bpo)[0-9]+' <<<"$version" | tail -n 1 | tr -dc 0-9)"
    [[ -n $number ]] && suite="${SUITE_OF[$number]:-}"
    if [[ -n $given && -n $suite && $given != "$suite" ]]; then
        fail "$(basename "$file"): its version $version is $suite's, but its folder was given as $given's"
    fi
    suite="${suite:-$given}"
    [[ -n $suite ]] ||
        fail "$(basename "$file"): its version $version names no release of ${!SUITE_OF[*]}: give its folder as RELEASE=DIR"
    echo "$suite"
}

# Fills DEBS and DSCS with "SUITE FILE" lines from the folders and files.
DEBS=()
DSCS=()
add_file()
{
    local file=$1 given=$2 suite
    suite="$(suite_of "$file" "$given")" || exit 1
    case $file in
        *.deb) DEBS+=("$suite $(realpath "$file")") ;;
        *.dsc) DSCS+=("$suite $(realpath "$file")") ;;
    esac
}

collect()
{
    local source given path file
    for source in "${SOURCES[@]}"; do
        given=""
        path=$source
        if [[ $source == *=* ]]; then
            given="${source%%=*}"
            path="${source#*=}"
            [[ -n ${RELEASE_OF[$given]:-} ]] || fail "unknown release $given (${!RELEASE_OF[*]})"
        fi
        if [[ -d $path ]]; then
            for file in "$path"/*.deb "$path"/*.dsc; do
                [[ -e $file ]] && add_file "$file" "$given"
            done
        elif [[ -f $path && ($path == *.deb || $path == *.dsc) ]]; then
            add_file "$path" "$given"
        else
            fail "no such folder or package: $path"
        fi
    done
    ((${#DEBS[@]} > 0)) || fail "no .deb files in ${SOURCES[*]} (scripts/package.sh makes them)"
}

# ---------------------------------------------------------------------------
# The repository

# reprepro's configuration: one distribution per release, signed with the
# key; a suite without packages of its own is still written (an empty one
# tells apt "nothing here" rather than 404).
configure()
{
    local fpr=$1 suite
    mkdir -p "$STATE/conf" "$OUT"
    : >"$STATE/conf/distributions.new"
    for suite in bookworm trixie; do
        cat >>"$STATE/conf/distributions.new" <<EOF
Origin: $ORIGIN
Label: $ORIGIN
Codename: $suite
Version: ${RELEASE_OF[$suite]}
Architectures: $ARCHITECTURES source
Components: main
Description: $ORIGIN packages for Debian ${RELEASE_OF[$suite]} ($suite)
SignWith: $fpr

EOF
    done
    mv "$STATE/conf/distributions.new" "$STATE/conf/distributions"
    # For reprepro run by hand on STATE: the published tree is apart.
    cat >"$STATE/conf/options" <<EOF
outdir $OUT
basedir $STATE
EOF
}

repo()
{
    GNUPGHOME="$KEY_DIR" reprepro -b "$STATE" --outdir "$OUT" "$@"
}

# Adds every package; a same-named file of another content stops it. The
# indices are written once, after the last (main), so that a run that
# stops half-way publishes nothing of it.
include_all()
{
    local line log
    log="$(mktemp)"
    for line in "${DEBS[@]}"; do
        include_one includedeb "$line" "$log" " (a version already published with other contents must be bumped, or use --fresh)"
        # A lower version than the one published is skipped, and says so.
        grep -h 'Skipping inclusion' "$log" | sed 's/^/apt-repo.sh:   /' || true
    done
    for line in "${DSCS[@]+"${DSCS[@]}"}"; do
        include_one includedsc "$line" "$log"
    done
    rm -f "$log"
}

# reprepro's COMMAND (includedeb or includedsc) for LINE ("SUITE FILE"), its
# output in LOG; a refusal stops the run with that output, LOG removed and
# HINT added to the message.
# include_one COMMAND LINE LOG [HINT]
include_one()
{
    local command=$1 suite="${2%% *}" file="${2#* }" log=$3 hint=${4:-}
    if ! repo --export=never "$command" "$suite" "$file" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        fail "reprepro refused $(basename "$file") for $suite$hint"
    fi
}

# The signatures as apt will check them, with the exported keyring alone.
verify()
{
    local suite dir
    for suite in bookworm trixie; do
        dir="$OUT/dists/$suite"
        [[ -f $dir/InRelease && -f $dir/Release.gpg ]] || fail "$suite has no InRelease or Release.gpg"
        gpgv --quiet --keyring "$OUT/$KEYRING_NAME" "$dir/InRelease" 2>/dev/null ||
            fail "$suite/InRelease does not verify with $KEYRING_NAME"
        gpgv --quiet --keyring "$OUT/$KEYRING_NAME" "$dir/Release.gpg" "$dir/Release" 2>/dev/null ||
            fail "$suite/Release.gpg does not verify with $KEYRING_NAME"
    done
}

main()
{
    local fpr suite lines
    for tool in reprepro gpg gpgv dpkg-deb; do
        command -v "$tool" >/dev/null || {
            PACKAGES=(reprepro gnupg gpgv dpkg)
            BUILD_DEPENDS=0
            install_missing_packages >&2
            break
        }
    done
    collect
    exec 9>>"${KEY_DIR%/}.lock"
    flock 9
    fpr="$(signing_key)"
    if ((FRESH)); then
        rm -rf "$OUT" "$STATE"
    fi
    configure "$fpr"
    include_all
    # Rewrites every index and signs it (also the suites nothing was added
    # to, and after a key change), then drops files nothing refers to.
    repo export
    repo deleteunreferenced
    GNUPGHOME="$KEY_DIR" gpg --batch --yes --export "$fpr" >"$OUT/$KEYRING_NAME.new"
    mv "$OUT/$KEYRING_NAME.new" "$OUT/$KEYRING_NAME"
    # gpg-agent, started for the signing, goes with it.
    GNUPGHOME="$KEY_DIR" gpgconf --kill gpg-agent 2>/dev/null || true
    verify

    for suite in bookworm trixie; do
        lines="$(repo list "$suite" | sed -E 's/^[^|]*\|[^|]*\|([^:]*): /\1 /' | sort)"
        if [[ -z $lines ]]; then
            say "$suite: no packages"
        else
            say "$suite:"
            sed 's/^/    /' <<<"$lines"
        fi
    done
    say "$OUT: $(du -sh --apparent-size "$OUT" | cut -f1), signed by $fpr (key in $KEY_DIR)"
    say "users' keyring: $OUT/$KEYRING_NAME"
    if ((COMPLETE)); then
        local missing=() arch package
        for suite in bookworm trixie; do
            for arch in $ARCHITECTURES; do
                for package in quillvane quillvane-server; do
                    [[ -n $(repo -A "$arch" -T deb list "$suite" "$package") ]] || missing+=("$suite/$arch/$package")
                done
            done
        done
        ((${#missing[@]} == 0)) || fail "incomplete: no ${missing[*]}"
    fi
}

main
