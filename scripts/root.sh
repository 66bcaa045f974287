#!/usr/bin/env bash
# Debian roots of another release or architecture, made with mmdebstrap and
# kept as tarballs in a cache outside the clone, and commands run inside a
# root unpacked from one.
#
# Usage: scripts/root.sh RELEASE ARCH [--] COMMAND [ARGS...]
#   Runs COMMAND as root inside the work root of Debian RELEASE (a codename:
#   bookworm, trixie) for ARCH (amd64, arm64), with the repository
#   bind-mounted at its own path and as the working directory. On a host
#   that already is RELEASE on ARCH the command runs on the host itself.
#   Exits with the command's status, or 77 after one line "Skipping ...: WHY"
#   when the root cannot be had here (no Debian archive in the apt
#   configuration, no emulation for ARCH, no mounts allowed).
#
# Sourced (source scripts/root.sh), it only defines functions:
#   root_tarball RELEASE ARCH VARIANT  the mmdebstrap tarball of VARIANT
#                                    (minbase: a bare system, for piuparts and
#                                    autopkgtest; buildd: with build-essential,
#                                    for sbuild); prints its path
#   root_path RELEASE ARCH           makes the work root when needed, prints its path
#   in_root RELEASE ARCH COMMAND...  what running the script does
#   in_root_at PATH COMMAND...       runs a command inside any root
#
# Under ${QUILLVANE_ROOTS:-/var/cache/quillvane/roots}/:
#   RELEASE-ARCH-VARIANT.tar(.gz)  mmdebstrap's system with the release's updates
#          and security updates, keyed (.key beside it) by release,
#          architecture, variant, mirrors and this recipe's version, remade
#          when the key changes, when it is missing, and once it is older
#          than QUILLVANE_ROOT_UPDATE_AGE seconds (3600): so each run has a
#          fresh one (sbuild, piuparts and autopkgtest update it again inside);
#   RELEASE-ARCH/work/  the minbase tarball unpacked, plus whatever the
#          scripts install with apt-get (the Windows build's cross tools,
#          the arm64 build's libraries), remade when its tarball is; brought
#          up to date at most once an hour.
# apt-get inside a work root is serialised with a lock, so that several
# runs can share one root; every mount of a command is made in a mount
# namespace of its own and goes with it, on every way out.
#
# Environment:
#   QUILLVANE_ROOTS           the cache (default /var/cache/quillvane/roots)
#   QUILLVANE_ROOT_UPDATE     "auto" (default): remake a tarball, update a
#                             work root, once older than
#                             QUILLVANE_ROOT_UPDATE_AGE seconds; 0: never; 1: now
#   QUILLVANE_ROOT_ALWAYS=1   use a root even when the host is RELEASE/ARCH
#   QUILLVANE_DEBIAN_MIRROR   the Debian archive, when the host's apt
#                             configuration has none (a Debian derivative)
#   QUILLVANE_DEBIAN_SECURITY the Debian security archive, likewise
#   QUILLVANE_ROOT_BINDS      further folders mounted inside at their own paths
#   QUILLVANE_ROOT_ENV        names of further variables passed inside
#                             (QUILLVANE_*, JOBS, FUZZ_*, CTEST_*, proxies
#                             and TERM always are; DISPLAY never)

QUILLVANE_ROOTS="${QUILLVANE_ROOTS:-/var/cache/quillvane/roots}"
ROOTS_REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What makes a root; a change here remakes every root (bump the version for
# a change the options do not show).
ROOTS_RECIPE_VERSION=2
ROOTS_KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
ROOTS_PATH_INSIDE=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
ROOTS_SKIP=77

roots_say()
{
    echo "root.sh: $*" >&2
}

# One skip line, and the skip status.
roots_skip()
{
    echo "Skipping the Debian $1 $2 root: $3"
    return "$ROOTS_SKIP"
}

roots_check_args()
{
    if [[ ! $1 =~ ^[a-z]+$ ]]; then
        roots_say "release must be a Debian codename (bookworm, trixie), not '$1'"
        return 2
    fi
    case $2 in
        amd64 | arm64) ;;
        *)
            roots_say "architecture must be amd64 or arm64, not '$2'"
            return 2
            ;;
    esac
    if [[ $(id -u) -ne 0 ]]; then
        roots_say "must run as root (sudo bash scripts/root.sh ...)"
        return 2
    fi
}

# True when this machine is Debian RELEASE (or a derivative built on it, such
# as Raspberry Pi OS) on ARCH, so that no root is needed.
roots_host_is()
{
    [[ ${QUILLVANE_ROOT_ALWAYS:-0} == 1 ]] && return 1
    local id="" like="" codename=""
    [[ -r /etc/os-release ]] || return 1
    id="$(. /etc/os-release && echo "${ID:-}")"
    like="$(. /etc/os-release && echo "${ID_LIKE:-}")"
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    [[ $id == debian || " $like " == *" debian "* ]] || return 1
    [[ $codename == "$1" ]] || return 1
    [[ $(dpkg --print-architecture 2>/dev/null) == "$2" ]]
}

roots_installed()
{
    [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]
}

# Installs the host packages that are missing.
roots_host_packages()
{
    local missing=() package
    for package in "$@"; do
        roots_installed "$package" || missing+=("$package")
    done
    ((${#missing[@]} == 0)) && return 0
    roots_say "installing on the host: ${missing[*]}"
    apt-get update >&2 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >&2
}

# The Debian archive and security archive, as this machine's apt knows them
# (deb822 .sources or sources.list alike): the URIs whose Release files say
# Origin Debian, label Debian or Debian-Security. Sets ROOTS_MIRROR and
# ROOTS_SECURITY (empty when there is none).
roots_find_mirrors()
{
    ROOTS_MIRROR="${QUILLVANE_DEBIAN_MIRROR:-}"
    ROOTS_SECURITY="${QUILLVANE_DEBIAN_SECURITY:-}"
    [[ -n $ROOTS_MIRROR && -n $ROOTS_SECURITY ]] && return 0
    local policy
    policy="$(apt-cache policy 2>/dev/null)"
    if ! grep -q 'o=Debian,' <<<"$policy"; then
        # Lists never fetched on this machine: fetch them once.
        apt-get update >&2 || true
        policy="$(apt-cache policy 2>/dev/null)"
    fi
    local found
    found="$(awk '
        $2 ~ /^(https?|ftp|file):/ { uri = $2; next }
        uri != "" && $1 == "release" {
            if ($2 ~ /(^|,)o=Debian(,|$)/ && $2 ~ /(^|,)l=Debian(,|$)/ && !archive) archive = uri
            if ($2 ~ /(^|,)o=Debian(,|$)/ && $2 ~ /(^|,)l=Debian-Security(,|$)/ && !security) security = uri
            uri = ""
        }
        END { print archive; print security }' <<<"$policy")"
    [[ -n $ROOTS_MIRROR ]] || ROOTS_MIRROR="$(sed -n 1p <<<"$found")"
    [[ -n $ROOTS_SECURITY ]] || ROOTS_SECURITY="$(sed -n 2p <<<"$found")"
    ROOTS_MIRROR="${ROOTS_MIRROR%/}"
    ROOTS_SECURITY="${ROOTS_SECURITY%/}"
}

# The archive keyring must hold RELEASE's key; an older host keyring gets
# the newest debian-archive-keyring from the host's own archive.
roots_keyring()
{
    local release=$1
    roots_host_packages debian-archive-keyring || return 1
    [[ -e /usr/share/keyrings/debian-archive-$release-stable.gpg ]] && return 0
    roots_say "the host's keyring lacks $release's key: upgrading debian-archive-keyring"
    apt-get update >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y debian-archive-keyring >&2
    [[ -e /usr/share/keyrings/debian-archive-$release-stable.gpg ]]
}

# Emulation of a foreign ARCH: qemu-user's static emulators registered with
# binfmt_misc, with the F flag (the emulator is opened at registration, so
# that it runs inside a root that does not hold it).
roots_emulation()
{
    local arch=$1 host qemu entry
    host="$(dpkg --print-architecture)"
    [[ $host == "$arch" ]] && return 0
    case $arch in
        arm64) qemu=aarch64 ;;
        amd64) qemu=x86_64 ;;
    esac
    ROOTS_WHY="no emulator for $arch on $host"
    # qemu-user-static until Debian 12; later releases ship the static
    # emulators in qemu-user and register them with qemu-user-binfmt.
    if ! roots_installed qemu-user-static && ! roots_installed qemu-user-binfmt; then
        local candidate=qemu-user-static
        if [[ -z "$(apt-cache show qemu-user-static 2>/dev/null)" ]]; then
            candidate="qemu-user-binfmt"
        fi
        roots_host_packages "$candidate" binfmt-support || return 1
    fi
    if [[ ! -e /proc/sys/fs/binfmt_misc/status ]]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || {
            ROOTS_WHY="binfmt_misc cannot be mounted here"
            return 1
        }
    fi
    entry=/proc/sys/fs/binfmt_misc/qemu-$qemu
    if [[ ! -e $entry ]]; then
        update-binfmts --enable "qemu-$qemu" >/dev/null 2>&1 || true
    fi
    if [[ ! -e $entry ]]; then
        ROOTS_WHY="qemu-$qemu is not registered with binfmt_misc"
        return 1
    fi
    grep -qx enabled "$entry" || echo 1 >"$entry"
    if ! grep -q '^flags:.*F' "$entry"; then
        # Registered without F (by hand, or an older binfmt-support): register
        # it again with F, same magic and emulator.
        local interpreter magic mask
        interpreter="$(sed -n 's/^interpreter //p' "$entry")"
        magic="$(sed -n 's/^magic //p' "$entry" | sed 's/../\\x&/g')"
        mask="$(sed -n 's/^mask //p' "$entry" | sed 's/../\\x&/g')"
        echo -1 >"$entry"
        printf ':qemu-%s:M::%b:%b:%s:OCF\n' "$qemu" "$magic" "$mask" "$interpreter" \
            >/proc/sys/fs/binfmt_misc/register 2>/dev/null || {
            ROOTS_WHY="qemu-$qemu cannot be registered with the F flag"
            return 1
        }
    fi
}

# Runs a command inside the root at PATH in a mount namespace of its own:
# /proc, /sys, /dev (with /dev/pts and /dev/shm), /run as a fresh tmpfs (for
# ip netns), the host's /tmp (X sockets and the X lock files, so that a
# display number is never taken twice) and the repository at its own path;
# the roots' cache at its own path; as root, in the repository, with HOME=/root, a plain PATH and only the
# variables named at the top.
#   roots_run PATH COMMAND [ARGS...]
roots_run()
{
    local root=$1 name
    shift
    local env=(HOME=/root "PATH=$ROOTS_PATH_INSIDE" LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive
        "TERM=${TERM:-dumb}")
    while IFS= read -r name; do
        [[ $name == DISPLAY || $name == XAUTHORITY ]] && continue
        env+=("$name=${!name}")
    done < <(compgen -e | grep -E '^(QUILLVANE_|FUZZ_|CTEST_|GTEST_)|^(JOBS|http_proxy|https_proxy|no_proxy)$' || true)
    for name in ${QUILLVANE_ROOT_ENV:-}; do
        [[ -n ${!name+set} ]] && env+=("$name=${!name}")
    done
    if [[ -e /etc/resolv.conf ]] && ! cmp -s /etc/resolv.conf "$root/etc/resolv.conf"; then
        cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    fi
    unshare --mount --propagation private -- bash -c '
        root=$1 repo=$2 cache=$3 binds=$4
        shift 4
        set -e
        mounted=()
        undo() {
            local i
            for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
                umount -l "${mounted[i]}" 2>/dev/null || true
            done
        }
        trap undo EXIT
        trap "exit 130" INT
        trap "exit 143" TERM
        put() { # put TARGET MOUNT-ARGS...
            local target=${root%/}$1
            mkdir -p "$target"
            shift
            mount "$@" "$target"
            mounted+=("$target")
        }
        # The root a mount point of its own: ip netns exec remounts / .
        put / --bind "$root"
        put /proc -t proc proc
        put /sys --rbind /sys
        put /dev --rbind /dev
        [[ -e $root/dev/pts/ptmx ]] || put /dev/pts -t devpts devpts -o newinstance,ptmxmode=0666
        mountpoint -q "$root/dev/shm" || put /dev/shm -t tmpfs tmpfs -o mode=1777
        put /run -t tmpfs tmpfs -o mode=0755
        mkdir -p "$root/run/lock" "$root/run/shm"
        put /tmp --bind /tmp
        put "$repo" --bind "$repo"
        # The cache at its own path too (its tarballs for the tools inside).
        [[ -d $cache ]] && put "$cache" --bind "$cache"
        for bind in $binds; do
            [[ -d $bind ]] && put "$bind" --bind "$bind"
        done
        set +e
        chroot "$root" /usr/bin/env -i "${@}"
        ' roots-run "$root" "$ROOTS_REPO" "$QUILLVANE_ROOTS" "${QUILLVANE_ROOT_BINDS:-}" "${env[@]}" \
        /bin/bash -c 'cd "$1" && shift && exec "$@"' roots-cd "$ROOTS_REPO" "$@"
}

# Runs apt-get inside a root under the root's apt lock (the lock that the
# apt-get inside the work root takes too).
roots_apt()
{
    local root=$1
    shift
    mkdir -p "$root/var/lib/quillvane"
    {
        flock 8 && roots_run "$root" /usr/bin/apt-get -o DPkg::Lock::Timeout=600 "$@"
    } 8>"$root/var/lib/quillvane/apt.lock"
}

# apt-get update and dist-upgrade of a root, their output into LOG (its end
# shown when they fail), one line saying what changed:
#   roots_apt_logged ROOT LOG
roots_apt_logged()
{
    local root=$1 log=$2
    if roots_apt "$root" -q update >"$log" 2>&1 &&
        roots_apt "$root" -q -y dist-upgrade >>"$log" 2>&1 &&
        roots_apt "$root" clean >>"$log" 2>&1; then
        roots_say "$root: $(grep -E '^[0-9]+ upgraded' "$log" | tail -n 1)"
        return 0
    fi
    tail -n 20 "$log" >&2
    return 1
}

# What a root that commands use gets beyond the base: apt-get and apt that
# wait for each other, and no services started by packages' scripts.
roots_prepare_for_use()
{
    local root=$1 tool
    mkdir -p "$root/var/lib/quillvane" "$root/usr/local/sbin"
    for tool in apt-get apt; do
        cat >"$root/usr/local/sbin/$tool" <<EOF
#!/bin/sh
# Several runs share this root (scripts/root.sh): one apt at a time.
exec flock /var/lib/quillvane/apt.lock /usr/bin/$tool "\$@"
EOF
        chmod 755 "$root/usr/local/sbin/$tool"
    done
    echo 'DPkg::Lock::Timeout "600";' >"$root/etc/apt/apt.conf.d/90quillvane-lock-wait"
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
}

# Whether FILE is older than QUILLVANE_ROOT_UPDATE_AGE (or the update is
# forced, 1, or never done, 0).
roots_stale()
{
    case ${QUILLVANE_ROOT_UPDATE:-auto} in
        0) return 1 ;;
        1) [[ " ${QUILLVANE_ROOTS_UPDATED:-} " != *" $1 "* ]] ;;
        *) (($(date +%s) - $(stat -c %Y "$1") >= ${QUILLVANE_ROOT_UPDATE_AGE:-3600})) ;;
    esac
}

# Makes, when missing, stale or made otherwise, the tarball of RELEASE/ARCH/
# VARIANT with mmdebstrap: the release, its updates and security updates
# from the mirrors of this machine's apt, signed by the archive keyring.
# Caller holds its lock.
roots_make_tarball()
{
    local release=$1 arch=$2 variant=$3 tar=$4 key
    key="recipe=$ROOTS_RECIPE_VERSION release=$release arch=$arch variant=$variant mirror=$ROOTS_MIRROR security=$ROOTS_SECURITY"
    if [[ -f $tar && "$(cat "$tar.key" 2>/dev/null)" == "$key" ]] && ! roots_stale "$tar"; then
        return 0
    fi
    roots_host_packages mmdebstrap arch-test || return 1
    roots_keyring "$release" || {
        ROOTS_WHY="the archive keyring has no key for $release"
        return 1
    }
    local sources=("deb [signed-by=$ROOTS_KEYRING] $ROOTS_MIRROR $release main"
        "deb [signed-by=$ROOTS_KEYRING] $ROOTS_MIRROR $release-updates main")
    [[ -z $ROOTS_SECURITY ]] || sources+=("deb [signed-by=$ROOTS_KEYRING] $ROOTS_SECURITY $release-security main")
    roots_say "making $tar with mmdebstrap"
    local started=$SECONDS
    # mmdebstrap tells a tarball by its name's ending.
    local new=${tar/%.tar/.new.tar}
    new=${new/%.tar.gz/.new.tar.gz}
    rm -rf "$new"
    if ! mmdebstrap --variant="$variant" --arch="$arch" --components=main "$release" "$new" "${sources[@]}" \
        >"$tar.log" 2>&1 || ! mv "$new" "$tar"; then
        tail -n 20 "$tar.log" >&2
        rm -rf "$new"
        ROOTS_WHY="mmdebstrap failed (log: $tar.log)"
        return 1
    fi
    echo "$key" >"$tar.key"
    export QUILLVANE_ROOTS_UPDATED="${QUILLVANE_ROOTS_UPDATED:-} $tar"
    roots_say "$tar made in $((SECONDS - started)) s"
}

# The tarball's path, made or refreshed first; sets ROOTS_WHY on failure.
#   root_tarball RELEASE ARCH VARIANT
root_tarball()
{
    local release=$1 arch=$2 variant=$3 tar status=0
    roots_check_args "$release" "$arch" || return
    ROOTS_WHY=""
    mkdir -p "$QUILLVANE_ROOTS" && roots_emulation "$arch" && roots_find_mirrors || return 1
    if [[ -z $ROOTS_MIRROR ]]; then
        ROOTS_WHY="the apt configuration names no Debian archive (set QUILLVANE_DEBIAN_MIRROR)"
        return 1
    fi
    # piuparts reads a gzipped tarball only; sbuild's is read fastest plain.
    tar=$QUILLVANE_ROOTS/$release-$arch-$variant.tar
    [[ $variant == buildd ]] || tar+=.gz
    {
        flock 9 && roots_make_tarball "$release" "$arch" "$variant" "$tar"
    } 9>"$tar.lock" || status=1
    ((status == 0)) || return 1
    echo "$tar"
}

# Makes the work root (the minbase tarball unpacked) when it is missing or
# not from the current tarball. Caller holds the work lock.
roots_make_work()
{
    local dir=$1 tar=$2 key
    key="$(cat "$tar.key") made=$(stat -c %Y "$tar")"
    if [[ -d $dir/work && "$(cat "$dir/work.key" 2>/dev/null)" == "$key" ]]; then
        return 0
    fi
    roots_say "making the work root from $tar: $dir/work"
    rm -rf --one-file-system "$dir/work.new" "$dir/work.key"
    mkdir -p "$dir/work.new"
    tar -C "$dir/work.new" -xf "$tar" || return 1
    roots_prepare_for_use "$dir/work.new"
    rm -rf --one-file-system "$dir/work"
    mv "$dir/work.new" "$dir/work"
    echo "$key" >"$dir/work.key"
    # mmdebstrap leaves no package lists: the first use updates it.
    rm -f "$dir/work.updated"
}

# apt-get update and upgrade of ROOT (base or work) at most once per run.
roots_update()
{
    local dir=$1 which=$2 stamp
    stamp=$dir/$which.updated
    case ${QUILLVANE_ROOT_UPDATE:-auto} in
        0) return 0 ;;
        1) ;;
        *)
            [[ " ${QUILLVANE_ROOTS_UPDATED:-} " == *" $dir/$which "* ]] && return 0
            if [[ -e $stamp ]] &&
                (($(date +%s) - $(stat -c %Y "$stamp") < ${QUILLVANE_ROOT_UPDATE_AGE:-3600})); then
                return 0
            fi
            ;;
    esac
    roots_say "bringing the $which root up to date: $dir/$which"
    if roots_apt_logged "$dir/$which" "$dir/$which-apt.log"; then
        touch "$stamp"
        export QUILLVANE_ROOTS_UPDATED="${QUILLVANE_ROOTS_UPDATED:-} $dir/$which"
    else
        # A mirror out of reach does not stop a run that has a root.
        roots_say "could not bring the $which root up to date; going on with it as it is"
    fi
}

# Makes a work root ready for use; sets ROOTS_WHY on failure.
#   roots_ensure RELEASE ARCH
roots_ensure()
{
    local release=$1 arch=$2 dir=$QUILLVANE_ROOTS/$1-$2 tar status=0
    if ! unshare --mount --propagation private true 2>/dev/null; then
        ROOTS_WHY="this machine allows no mount namespace (unshare --mount)"
        return 1
    fi
    tar="$(root_tarball "$release" "$arch" minbase)" || return 1
    mkdir -p "$dir"
    {
        flock 9 && roots_make_work "$dir" "$tar"
    } 9>"$dir/work.lock" || status=1
    if ((status != 0)); then
        ROOTS_WHY="${ROOTS_WHY:-the work root could not be unpacked from $tar}"
        return 1
    fi
    roots_update "$dir" work
}

root_path()
{
    roots_check_args "$1" "$2" || return
    if ! roots_ensure "$1" "$2"; then
        roots_skip "$1" "$2" "$ROOTS_WHY" >&2
        return
    fi
    echo "$QUILLVANE_ROOTS/$1-$2/work"
}

in_root()
{
    local release=$1 arch=$2
    shift 2
    [[ ${1:-} == -- ]] && shift
    if (($# == 0)); then
        roots_say "no command given"
        return 2
    fi
    if roots_host_is "$release" "$arch"; then
        if [[ $(id -u) -eq 0 ]]; then
            (cd "$ROOTS_REPO" && "$@")
        else
            (cd "$ROOTS_REPO" && sudo "$@")
        fi
        return
    fi
    roots_check_args "$release" "$arch" || return
    roots_ensure "$release" "$arch" || {
        roots_skip "$release" "$arch" "$ROOTS_WHY"
        return
    }
    in_root_at "$QUILLVANE_ROOTS/$release-$arch/work" "$@"
}

in_root_at()
{
    local root=$1
    shift
    if [[ ! -x $root/bin/sh ]]; then
        roots_say "not a root: $root"
        return 2
    fi
    roots_run "$root" "$@"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -uo pipefail
    if (($# < 3)); then
        echo "Usage: $0 RELEASE ARCH [--] COMMAND [ARGS...]" >&2
        exit 2
    fi
    if [[ $(id -u) -ne 0 ]] && command -v sudo >/dev/null 2>&1; then
        exec sudo --preserve-env bash "$0" "$@"
    fi
    in_root "$@"
    exit # read no further: this file may change while a command runs
fi
