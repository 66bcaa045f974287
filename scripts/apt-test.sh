#!/usr/bin/env bash
# Proves the apt repository the way a user meets it. For each release asked
# (default: bookworm and trixie), on this machine's architecture or --arch:
#
#   1. writes the repository of the packages in DIR (scripts/apt-repo.sh,
#      signed with a key made for this run), or takes a copy of a written
#      one (--repo; its own key then signs what the test publishes into the
#      copy), and serves it over HTTP (python3 -m http.server) on 127.0.0.1
#      inside a network namespace of its own (apt-test-PID), from which
#      nothing else can be reached;
#   2. takes a fresh Debian root of the release (scripts/root.sh's minbase
#      tarball: mmdebstrap's, cached under /var/cache/quillvane/roots/ keyed
#      by release and architecture), unpacked and brought up to date with
#      the archive, in which nothing of ours was ever installed. Outside the
#      namespace apt fetches there the release's package lists and the
#      .debs that our packages depend on (kept in
#      /var/cache/quillvane/apt-test/RELEASE-ARCH/ from run to run); then
#      the root runs in the namespace, where only the repository answers;
#   3. in the root, as the README tells a user: the keyring in
#      /usr/share/keyrings, a deb822 .sources file with Signed-By,
#      apt-get update, apt install quillvane (the server must not come
#      with it), then apt install quillvane-server (its unit is enabled;
#      no systemd runs in the root, so deb-systemd-invoke starts nothing:
#      checked);
#   4. publishes a newer build into the same repository (the same packages
#      with a higher version, made with dpkg-deb -R) and checks that
#      apt-get update && apt upgrade takes both;
#   5. writes a repository of a still higher version signed with another
#      key: as a new source (with our Signed-By) apt-get update must fail
#      with "is not signed"; served in place of ours, apt keeps the index
#      files it had (Debian 12's and 13's apt-get update then only warn,
#      and exit 0), so apt upgrade must offer nothing. apt's lines are
#      shown; they must name the other key.
#
# apt-get update in the namespace refreshes only the sources in
# /etc/apt/sources.list.d/ (ours): the Debian archive's, in the root's
# /etc/apt/sources.list, cannot be reached there, and the lists fetched for
# it in step 2 are kept (APT::Get::List-Cleanup=false).
#
# Prints a line per step and one per release with its time; exits non-zero
# when a check fails. A release with no packages of its own in DIR, or a
# machine where the root cannot be made, says so in one "Skipping" line.
# As root.
#
# Usage: scripts/apt-test.sh [--arch ARCH] [--debs DIR | --repo REPO] [RELEASE...]
#   DIR   a folder of packages (default: those scripts/package.sh made, in
#         /var/cache/quillvane/debs/RELEASE-ARCH/: see scripts/apt-repo.sh)
#   REPO  a repository that scripts/apt-repo.sh wrote (build-apt/repo),
#         signed with the key in QUILLVANE_APT_KEY_DIR
# Environment:
#   QUILLVANE_APT_TEST_KEEP  1 keeps the work folder (/tmp/apt-test-*)
#   and scripts/root.sh's (QUILLVANE_ROOTS, QUILLVANE_DEBIAN_MIRROR ...)

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ARCH="$(dpkg --print-architecture)"
DEBS_DIR=""
REPO=""
RELEASES=()
while (($# > 0)); do
    case $1 in
        --arch)
            ARCH="${2:?--arch needs an architecture}"
            shift 2
            ;;
        --debs)
            DEBS_DIR="${2:?--debs needs a folder}"
            shift 2
            ;;
        --repo)
            REPO="$(realpath "${2:?--repo needs a folder}")"
            shift 2
            ;;
        bookworm | trixie)
            RELEASES+=("$1")
            shift
            ;;
        *)
            echo "apt-test.sh: unknown argument $1 (--arch ARCH, --debs DIR, bookworm, trixie)" >&2
            exit 2
            ;;
    esac
done
((${#RELEASES[@]} > 0)) || RELEASES=(bookworm trixie)

# shellcheck source=root.sh
source "$ROOT/scripts/root.sh"
CACHE=/var/cache/quillvane
PORT=8080
KEYRING=/usr/share/keyrings/quillvane-archive-keyring.gpg
# apt-get update of our sources alone (see the header).
UPDATE_OURS=(apt-get update -o Dir::Etc::SourceList=/dev/null -o APT::Get::List-Cleanup=false)

say()
{
    echo "apt-test.sh: $*"
}

# Ends this release's test: fail MESSAGE
fail()
{
    echo "apt-test.sh: FAILED: $*" >&2
    return 1
}

# ---------------------------------------------------------------------------
# The work folder, the namespace and the server (one set per run)

WORK=""
GOOD_KEY=""
NETNS=""
SERVER_PID=""
cleanup()
{
    stop_server
    [[ -n $NETNS ]] && ip netns delete "$NETNS" 2>/dev/null
    if [[ -n $WORK ]]; then
        if [[ ${QUILLVANE_APT_TEST_KEEP:-0} == 1 ]]; then
            say "work folder kept: $WORK"
        else
            rm -rf "$WORK"
        fi
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stop_server()
{
    if [[ -n $SERVER_PID ]]; then
        kill "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
        SERVER_PID=""
    fi
}

# Serves WORK/www on the namespace's 127.0.0.1:PORT; the repository under
# test is the symbolic link WORK/www/quillvane, which publish_at swaps.
start_server()
{
    local i
    ip netns exec "$NETNS" /usr/bin/python3 -m http.server "$PORT" --bind 127.0.0.1 \
        --directory "$WORK/www" >>"$WORK/http.log" 2>&1 &
    SERVER_PID=$!
    for ((i = 0; i < 100; i++)); do
        ip netns exec "$NETNS" bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT" 2>/dev/null && return 0
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.1
    done
    cat "$WORK/http.log" >&2
    fail "the HTTP server did not start in $NETNS"
}

publish_at()
{
    ln -sfn "$1" "$WORK/www/quillvane.new"
    mv -T "$WORK/www/quillvane.new" "$WORK/www/quillvane"
}

# ---------------------------------------------------------------------------
# The roots

# Runs a command in the root TREE, with /proc, /dev and /sys mounted and
# the apt archive cache ARCHIVES at /var/cache/apt/archives, all in a mount
# namespace that goes with the command; in the test's network namespace
# when NETNS is given:
#   in_tree TREE ARCHIVES NETNS|"" COMMAND [ARGS...]
in_tree()
{
    local tree=$1 archives=$2 netns=$3 wrap=()
    shift 3
    [[ -n $netns ]] && wrap=(ip netns exec "$netns")
    "${wrap[@]}" unshare --mount --propagation private -- bash -c '
        set -e
        tree=$1 archives=$2
        shift 2
        mount -t proc proc "$tree/proc"
        mount --rbind /dev "$tree/dev"
        mount -t sysfs sysfs "$tree/sys"
        mkdir -p "$archives/partial"
        mount --bind "$archives" "$tree/var/cache/apt/archives"
        exec chroot "$tree" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
            LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"' bash "$tree" "$archives" "$@"
}

# A fresh root of the release in TREE: the minbase tarball of
# scripts/root.sh (mmdebstrap's, cached under /var/cache/quillvane/roots/,
# remade when older than an hour), unpacked and brought up to date with the
# Debian archive. Status 77, its reason in ROOTS_WHY, when it cannot be had
# here.
fresh_root()
{
    local release=$1 tree=$2 archives=$3 tarball log="$WORK/refresh-$1.log"
    tarball="$(root_tarball "$release" "$ARCH" minbase)" || return 77
    mkdir -p "$tree"
    tar -C "$tree" --numeric-owner -xpf "$tarball"
    [[ -z $(ls -A "$tree/etc/apt/sources.list.d") && -s $tree/etc/apt/sources.list ]] ||
        fail "the $release root keeps its Debian sources elsewhere than /etc/apt/sources.list" || return
    # What would keep a service from starting apart from systemd's absence.
    [[ ! -e $tree/usr/sbin/policy-rc.d ]] || fail "the $release root has a policy-rc.d" || return
    cp -L /etc/resolv.conf "$tree/etc/resolv.conf"
    if ! in_tree "$tree" "$archives" "" bash -c 'apt-get update && apt-get -y full-upgrade' >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        fail "the $release root could not be brought up to date (log: $log)"
        return
    fi
}

# ---------------------------------------------------------------------------
# Packages

# The version of PACKAGE in the repository REPO for RELEASE and ARCH, or "".
repo_version()
{
    local repo=$1 release=$2 arch=$3 package=$4
    awk -v p="$package" '$1 == "Package:" { on = $2 == p } on && $1 == "Version:" { print $2; exit }' \
        "$repo/dists/$release/main/binary-$arch/Packages" 2>/dev/null || true
}

repo_file()
{
    local repo=$1 release=$2 arch=$3 package=$4
    awk -v p="$package" '$1 == "Package:" { on = $2 == p } on && $1 == "Filename:" { print $2; exit }' \
        "$repo/dists/$release/main/binary-$arch/Packages"
}

# The package file DEB again, with version NEW in place of its own wherever
# its control file names it (its Version and its relations to its siblings),
# into folder OUT.
reversion()
{
    local deb=$1 new=$2 out=$3 dir old
    dir="$(mktemp -d "$WORK/reversion.XXXXXX")"
    old="$(dpkg-deb -f "$deb" Version)"
    dpkg-deb -R "$deb" "$dir/tree"
    OLD="$old" NEW="$new" perl -pi -e 's/\Q$ENV{OLD}\E(?=[)\s]|$)/$ENV{NEW}/g' "$dir/tree/DEBIAN/control"
    dpkg-deb --build "$dir/tree" "$out" >/dev/null
    rm -rf "$dir"
}

# RELEASE's two packages in the repository GOOD, again at version NEW
# (reversion(), into $WORK/NAME), published by scripts/apt-repo.sh ARG...
# signed with the key in KEY_DIR; its output, in $WORK/publish-NAME.log, is
# shown when it fails.
# publish_again RELEASE GOOD NEW NAME KEY_DIR ARG...
publish_again()
{
    local release=$1 good=$2 new=$3 name=$4 key_dir=$5 p
    shift 5
    mkdir -p "$WORK/$name"
    for p in quillvane quillvane-server; do
        reversion "$good/$(repo_file "$good" "$release" "$ARCH" "$p")" "$new" "$WORK/$name"
    done
    QUILLVANE_APT_KEY_DIR="$key_dir" bash "$ROOT/scripts/apt-repo.sh" "$@" \
        "$release=$WORK/$name" >"$WORK/publish-$name.log" 2>&1 ||
        { cat "$WORK/publish-$name.log" >&2 && return 1; }
}

# In the root, each of PACKAGE=VERSION must be installed at that version.
expect_installed()
{
    local tree=$1 item package version have
    shift
    for item in "$@"; do
        package="${item%%=*}"
        version="${item#*=}"
        have="$(chroot "$tree" dpkg-query -W -f '${db:Status-Abbrev} ${Version}' "$package" 2>/dev/null || true)"
        [[ $have == "ii  $version" ]] || fail "$package should be installed at $version, is: ${have:-not installed}" || return
    done
}

# ---------------------------------------------------------------------------
# One release

test_release()
{
    local release=$1 tree="$WORK/root-$1" archives="$CACHE/apt-test/$1-$ARCH" t
    local v1 v2 v3 p log="$WORK/apt-$1.log" pids pid sources key
    local good="$WORK/repo-good" foreign="$WORK/repo-foreign"
    v1="$(repo_version "$good" "$release" "$ARCH" quillvane)"
    if [[ -z $v1 || -z $(repo_version "$good" "$release" "$ARCH" quillvane-server) ]]; then
        echo "Skipping the apt repository test on Debian $release $ARCH: no quillvane and quillvane-server packages of it in ${DEBS_DIR:-${QUILLVANE_DEBS:-/var/cache/quillvane/debs}} (scripts/package.sh makes them)"
        return 77
    fi
    [[ $(repo_version "$good" "$release" "$ARCH" quillvane-server) == "$v1" ]] ||
        fail "$release: quillvane and quillvane-server differ in version" || return
    v2="$v1+1"
    v3="$v1+2"

    say "$release $ARCH: a fresh root"
    t=$SECONDS
    local status=0
    fresh_root "$release" "$tree" "$archives" || status=$?
    if ((status == 77)); then
        echo "Skipping the apt repository test on Debian $release $ARCH: no root: ${ROOTS_WHY:-see above}"
        return 77
    fi
    ((status == 0)) || return 1
    # The Debian packages ours need, fetched while the archive can be
    # reached; ours come from the repository alone.
    mkdir -p "$tree/tmp/ours"
    for p in quillvane quillvane-server; do
        cp "$good/$(repo_file "$good" "$release" "$ARCH" "$p")" "$tree/tmp/ours/"
    done
    if ! in_tree "$tree" "$archives" "" bash -c 'apt-get install -y --download-only /tmp/ours/*.deb' >"$log" 2>&1; then
        tail -n 20 "$log" >&2
        fail "$release: the Debian packages that ours depend on could not be fetched (log: $log)" || return
    fi
    rm -rf "$tree/tmp/ours" "$archives"/quillvane*.deb "$tree/etc/resolv.conf"
    say "  $(du -sh --apparent-size "$archives" | cut -f1) of Debian packages at hand, $((SECONDS - t)) s"

    say "$release $ARCH: the keyring, a .sources file with Signed-By, apt-get update (over HTTP in $NETNS)"
    t=$SECONDS
    publish_at "$good"
    install -m 0644 "$good/quillvane-archive-keyring.gpg" "$tree$KEYRING"
    sources="Types: deb
URIs: http://127.0.0.1:$PORT/quillvane
Suites: $release
Components: main
Signed-By: $KEYRING"
    printf '%s\n' "$sources" >"$tree/etc/apt/sources.list.d/quillvane.sources"
    [[ ! -e $tree/run/systemd/system ]] || fail "$release: the root claims a running systemd" || return
    if ! in_tree "$tree" "$archives" "$NETNS" "${UPDATE_OURS[@]}" >"$log" 2>&1; then
        cat "$log" >&2
        fail "$release: apt-get update of the repository" || return
    fi
    if grep -qE '^(W|E|Err):' "$log"; then
        cat "$log" >&2
        fail "$release: apt-get update of the repository warned" || return
    fi

    say "$release $ARCH: apt install quillvane"
    if ! in_tree "$tree" "$archives" "$NETNS" apt-get install -y quillvane >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        fail "$release: apt install quillvane" || return
    fi
    grep -qF " http://127.0.0.1:$PORT/quillvane $release/main $ARCH quillvane $ARCH $v1 " "$log" ||
        { cat "$log" >&2 && fail "$release: quillvane was not fetched from the repository"; } || return
    expect_installed "$tree" "quillvane=$v1" || return
    ! chroot "$tree" dpkg-query -W -f '${db:Status-Abbrev}' quillvane-server 2>/dev/null | grep -q '^i' ||
        fail "$release: installing the viewer brought the server" || return

    say "$release $ARCH: apt install quillvane-server"
    if ! in_tree "$tree" "$archives" "$NETNS" apt-get install -y quillvane-server >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        fail "$release: apt install quillvane-server" || return
    fi
    expect_installed "$tree" "quillvane-server=$v1" || return
    [[ -L $tree/etc/systemd/system/multi-user.target.wants/quillvane-server.service ]] ||
        fail "$release: the server's unit was not enabled" || return
    # No systemd runs in the root (no /run/systemd/system), so
    # deb-systemd-invoke started nothing: the namespace holds the HTTP
    # server alone.
    pids="$(ip netns pids "$NETNS" | grep -vx "$SERVER_PID" || true)"
    if [[ -n $pids ]]; then
        for pid in $pids; do ps -o pid=,args= -p "$pid" || true; done >&2
        fail "$release: installing the server left processes running" || return
    fi
    say "  $v1 of both from http://127.0.0.1:$PORT/quillvane; the unit enabled, nothing started (no systemd in the root), $((SECONDS - t)) s"

    say "$release $ARCH: a newer build ($v2) published; apt-get update, apt upgrade"
    t=$SECONDS
    publish_again "$release" "$good" "$v2" "newer-$release" "$GOOD_KEY" --out "$good" ||
        fail "$release: publishing $v2" || return
    [[ $(repo_version "$good" "$release" "$ARCH" quillvane) == "$v2" ]] ||
        fail "$release: the repository does not offer $v2" || return
    if ! in_tree "$tree" "$archives" "$NETNS" bash -c \
        "$(printf '%q ' "${UPDATE_OURS[@]}") && apt-get upgrade -y" >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        fail "$release: apt upgrade to $v2" || return
    fi
    grep -q '^2 upgraded, 0 newly installed, 0 to remove' "$log" ||
        { tail -n 30 "$log" >&2 && fail "$release: apt upgrade did not take both packages"; } || return
    expect_installed "$tree" "quillvane=$v2" "quillvane-server=$v2" || return
    say "  both at $v2, $((SECONDS - t)) s"

    # Signed with another key: a repository apt has not seen before is
    # refused outright; one that apt knows, served anew by someone without
    # the key, keeps the index files apt had (bookworm's apt-get update only
    # warns then, and exits 0), so upgrade finds nothing.
    say "$release $ARCH: repositories signed with another key (offering $v3)"
    t=$SECONDS
    publish_again "$release" "$good" "$v3" "foreign-$release" "$WORK/key-foreign" --fresh --out "$foreign" ||
        fail "$release: writing the foreign repository" || return
    key="$(foreign_fingerprint)"
    ln -sfn "$foreign" "$WORK/www/foreign"

    say "  a new source of it, with our Signed-By:"
    printf '%s\n' "${sources/\/quillvane/\/foreign}" >"$tree/etc/apt/sources.list.d/foreign.sources"
    status=0
    in_tree "$tree" "$archives" "$NETNS" "${UPDATE_OURS[@]}" >"$log" 2>&1 || status=$?
    rm "$tree/etc/apt/sources.list.d/foreign.sources"
    show_refusal "$log"
    ((status != 0)) || fail "$release: apt-get update took a new source signed with another key (exit 0)" || return
    grep -qE "NO_PUBKEY ${key: -16}|${key}" "$log" || fail "$release: apt's refusal does not name the other key" || return
    grep -qF "The repository 'http://127.0.0.1:$PORT/foreign $release InRelease' is not signed." "$log" ||
        fail "$release: apt did not call the new source unsigned" || return

    say "  served in place of ours:"
    publish_at "$foreign"
    status=0
    in_tree "$tree" "$archives" "$NETNS" "${UPDATE_OURS[@]}" >"$log" 2>&1 || status=$?
    publish_at "$good"
    show_refusal "$log"
    grep -qE "NO_PUBKEY ${key: -16}|${key}" "$log" || fail "$release: apt's refusal does not name the other key" || return
    if ! in_tree "$tree" "$archives" "$NETNS" bash -c "apt-cache policy quillvane && apt-get upgrade -y" >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        fail "$release: apt upgrade after the refused update" || return
    fi
    grep -q "Candidate: $v2" "$log" || { cat "$log" >&2 && fail "$release: the refused repository's $v3 became the candidate"; } || return
    grep -q '^0 upgraded, 0 newly installed' "$log" ||
        { tail -n 30 "$log" >&2 && fail "$release: apt upgrade took packages after the refused update"; } || return
    expect_installed "$tree" "quillvane=$v2" "quillvane-server=$v2" || return
    say "  both refused (apt-get update exit $status the second time); nothing upgraded, both still at $v2, $((SECONDS - t)) s"

    # Debian packages no longer in the archive leave the cache.
    in_tree "$tree" "$archives" "" apt-get autoclean >/dev/null 2>&1 || true
    rm -rf "$tree"
}

# apt's lines about a refused repository, indented.
show_refusal()
{
    grep -E '^(W|E|Err):|NO_PUBKEY|not signed|Missing key' "$1" | sed 's/^/    apt: /' || true
}

foreign_fingerprint()
{
    GNUPGHOME="$WORK/key-foreign" gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }'
}

# ---------------------------------------------------------------------------

main()
{
    local release status=0 summary=() started outcome line
    if [[ $(id -u) != 0 ]]; then
        echo "Skipping the apt repository test: it needs root (network namespace, chroot)"
        exit 0
    fi
    PACKAGES=(mmdebstrap reprepro gnupg gpgv iproute2 python3 util-linux perl)
    BUILD_DEPENDS=0
    install_missing_packages >/dev/null
    WORK="$(mktemp -d /tmp/apt-test-XXXXXX)"
    if ! ip netns add "apt-test-$$" 2>"$WORK/netns.log"; then
        echo "Skipping the apt repository test: no network namespace here ($(head -n 1 "$WORK/netns.log"))"
        exit 0
    fi
    NETNS="apt-test-$$"
    ip -n "$NETNS" link set lo up
    mkdir -p "$WORK/www"

    if [[ -n $REPO ]]; then
        [[ -f $REPO/quillvane-archive-keyring.gpg && -d $REPO.reprepro ]] ||
            { echo "apt-test.sh: $REPO is not a repository that scripts/apt-repo.sh wrote" >&2 && exit 1; }
        say "a copy of the repository $REPO"
        cp -a "$REPO" "$WORK/repo-good"
        cp -a "$REPO.reprepro" "$WORK/repo-good.reprepro"
        GOOD_KEY="${QUILLVANE_APT_KEY_DIR:-/var/cache/quillvane/apt-key}"
    else
        say "the repository of ${DEBS_DIR:-the packages scripts/package.sh made} (signed with a key made for this run)"
        GOOD_KEY="$WORK/key-good"
        QUILLVANE_APT_KEY_DIR="$GOOD_KEY" bash "$ROOT/scripts/apt-repo.sh" --fresh --out "$WORK/repo-good" ${DEBS_DIR:+"$DEBS_DIR"} |
            sed 's/^/    /'
    fi
    start_server

    for release in "${RELEASES[@]}"; do
        started=$SECONDS
        outcome=0
        test_release "$release" || outcome=$?
        case $outcome in
            0) summary+=("Debian $release $ARCH: passed in $((SECONDS - started)) s") ;;
            77) summary+=("Debian $release $ARCH: skipped") ;;
            *)
                summary+=("Debian $release $ARCH: FAILED after $((SECONDS - started)) s")
                status=1
                ;;
        esac
        rm -rf "$WORK/root-$release"
    done
    for line in "${summary[@]}"; do
        say "$line"
    done
    return "$status"
}

main
