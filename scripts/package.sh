#!/usr/bin/env bash
# Builds the Debian packages from debian/ with Debian's own tools and proves
# them with Debian's own tools, for each release and architecture asked:
#
#   source      the orig tarball (the repository's tracked files, less
#               debian/, with fixed times and owners), and a source package
#               per release: debian/changelog with one entry on top naming
#               the release's version (1.0.1-0~deb12u1, 1.0.1-0~deb13u1);
#   sbuild      in unshare mode, in a cached mmdebstrap buildd tarball of the
#               release (scripts/root.sh): the build's tests labelled buildd
#               run there; arm64 is cross-built (sbuild --host=arm64 in the
#               amd64 tarball: about 4 times as fast as under qemu-user) or,
#               with QUILLVANE_ARM64_BUILD=qemu, built under emulation;
#   lintian     --pedantic -I -E, failing on warnings and errors (debian/*.
#               lintian-overrides says why for what is let through);
#   piuparts    install and purge in a bare minbase tarball; upgrade from
#               the single package of 1.0.0 (1.0.0+debNN, built once from
#               commit d742610 and cached); on Debian 13 also from the
#               Debian 12 build across the release upgrade;
#   autopkgtest debian/tests in a bare tarball (autopkgtest-virt-unshare):
#               the viewer's window under Xvfb, the server on its test
#               pattern as its unit runs it;
#   boot        the unit under systemd: the bare root booted under
#               systemd-nspawn, the packages installed, debian/tests/service
#               run inside (amd64 only; a boot that does not come up is one
#               Skipping line);
#   reprotest   the source built twice with reprotest's variations (build
#               path, environment, umask, locale, time, time zone, ...) in
#               the release's work root: bit-identical or it fails.
#
# The packages go to /var/cache/quillvane/debs/RELEASE-ARCH/ (.debs,
# .changes, .buildinfo, build log), remade by each run; the source packages
# to /var/cache/quillvane/debs/RELEASE-source/. Prints one line per step
# with its time and exits non-zero at the first that fails.
#
# Usage: scripts/package.sh [--release bookworm|trixie]... [--arch amd64|arm64]...
#   (default: this machine's release and architecture)
# Environment:
#   QUILLVANE_PACKAGE_CHECKS  the checks to run after the build (default:
#                        lintian piuparts autopkgtest boot reprotest)
#   QUILLVANE_ARM64_BUILD  cross (default) or qemu
#   QUILLVANE_DEBS       where the packages go (default /var/cache/quillvane/debs)
#   JOBS                 parallel build jobs (default: nproc)
# What sbuild's unshare mode needs on a fresh machine: the packages sbuild,
# mmdebstrap and uidmap, and subordinate ids for root in /etc/subuid and
# /etc/subgid (none by default for root); this script adds what is missing.

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# shellcheck source=root.sh
source "$ROOT/scripts/root.sh"

DEBS="${QUILLVANE_DEBS:-/var/cache/quillvane/debs}"
CHECKS=" ${QUILLVANE_PACKAGE_CHECKS:-lintian piuparts autopkgtest boot reprotest} "
# The last commit of the single package quillvane 1.0.0+debNN.
LEGACY_COMMIT=d742610
TOOLS=(sbuild mmdebstrap uidmap arch-test lintian piuparts autopkgtest reprotest diffoscope-minimal
    faketime apt-utils dpkg-dev systemd-container)
# The unit as debhelper installs it, for the boot check.
UNIT=quillvane-server.service

say()
{
    echo "package.sh: $*"
}

fail()
{
    echo "package.sh: FAILED: $*" >&2
    exit 1
}

# Runs a step, its output into LOG, one line with its time; the log's end
# when it fails:   timed NAME LOG COMMAND...
timed()
{
    local name=$1 log=$2 started=$SECONDS status=0
    shift 2
    "$@" >"$log" 2>&1 || status=$?
    if ((status != 0)); then
        tail -n 40 "$log" >&2
        fail "$name (status $status, log: $log)"
    fi
    say "  $name: $((SECONDS - started)) s"
}

# sbuild's unshare mode maps root's subordinate ids into the build.
subordinate_ids()
{
    local file
    for file in /etc/subuid /etc/subgid; do
        grep -q '^root:' "$file" 2>/dev/null && continue
        say "adding subordinate ids for root to $file (sbuild's unshare mode)"
        echo 'root:1000000:65536' >>"$file"
    done
}

# The package's upstream version and the revision every release's build
# is made from (debian/changelog's top entry).
VERSION="$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)"
UPSTREAM=${VERSION%-*}

# Debian 12 is deb12, 13 deb13: the number of the release's name.
release_number()
{
    case $1 in
        bookworm) echo 12 ;;
        trixie) echo 13 ;;
        *) fail "no release number known for $1" ;;
    esac
}

# The orig tarball: what git tracks (as it is in the work tree), less
# debian/, sorted, owned by root, at the last commit's time: the same
# bytes for the same files.
make_orig()
{
    ORIG=$DEBS/source/quillvane_$UPSTREAM.orig.tar.xz
    mkdir -p "$DEBS/source"
    (cd "$ROOT" && git ls-files -z --cached | grep -zv '^debian/' |
        tar --null -T - --transform "s|^|quillvane-$UPSTREAM/|" --sort=name --mtime="@$(git log -1 --format=%ct)" \
            --owner=0 --group=0 --numeric-owner --mode=go-w -cf - | xz -6 -T1) >"$ORIG.new"
    mv "$ORIG.new" "$ORIG"
}

# The release's source package: the orig, debian/ and a changelog entry on
# top for the release. Its date is one second after the entry below it, so
# that the same sources make the same package. Sets DSC.
make_source()
{
    local release=$1 number out tree date
    number="$(release_number "$release")"
    out=$DEBS/$release-source
    rm -rf "$out"
    mkdir -p "$out"
    cp "$ORIG" "$out/"
    tree=$out/quillvane-$UPSTREAM
    tar -C "$out" -xf "$ORIG"
    cp -a "$ROOT/debian" "$tree/"
    date="$(date -u -R -d "@$(($(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Timestamp) + 1))")"
    {
        printf 'quillvane (%s~deb%su1) %s; urgency=medium\n\n  * Built for Debian %s.\n\n -- %s  %s\n\n' \
            "$VERSION" "$number" "$release" "$number" "$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Maintainer)" "$date"
        cat "$ROOT/debian/changelog"
    } >"$tree/debian/changelog"
    # The scheme, as dpkg sorts it: above the single package of 1.0.0 of the
    # same release, below Debian's own first upload, below Debian 13's build.
    local version=$VERSION~deb${number}u1
    dpkg --compare-versions "$version" gt "1.0.0+deb$number" &&
        dpkg --compare-versions "$version" lt "$UPSTREAM-1" &&
        dpkg --compare-versions "$version" lt "$VERSION~deb$((number + 1))u1" ||
        fail "version $version does not sort between 1.0.0+deb$number and $UPSTREAM-1"
    (cd "$out" && dpkg-source -b "quillvane-$UPSTREAM" >/dev/null)
    rm -rf "$tree"
    DSC="$(ls "$out"/*.dsc)"
}

build()
{
    local release=$1 arch=$2 out=$3 build_arch tar host_opt
    build_arch=$arch
    host_opt=(--arch="$arch")
    if [[ $arch != "$(dpkg --print-architecture)" && ${QUILLVANE_ARM64_BUILD:-cross} == cross ]]; then
        build_arch="$(dpkg --print-architecture)"
        host_opt=(--build="$build_arch" --host="$arch")
    fi
    tar="$(root_tarball "$release" "$build_arch" buildd)" || fail "no $release $build_arch tarball: $ROOTS_WHY"
    rm -rf "$out"
    mkdir -p "$out"
    (cd "$out" && sbuild --chroot-mode=unshare --chroot="$tar" --dist="$release" "${host_opt[@]}" \
        --no-run-lintian --no-run-piuparts --no-run-autopkgtest --no-source --jobs="$JOBS" \
        --build-dir="$out" "$DSC")
    CHANGES="$(ls "$out"/*.changes)"
}

# A flat apt repository of the packages in DIR (no debug symbols).
flat_repository()
{
    (cd "$1" && apt-ftparchive packages . >Packages && apt-ftparchive release . >Release)
}

# The single package of 1.0.0 as its own scripts made it: CPack in a
# buildd root of the release, built once and cached. Sets LEGACY.
legacy_package()
{
    local release=$1 arch=$2 number dir tar
    number="$(release_number "$release")"
    dir=$DEBS/legacy-$release-$arch
    LEGACY=$dir/quillvane_1.0.0+deb${number}_$arch.deb
    [[ -f $LEGACY ]] && return 0
    mkdir -p "$dir/src"
    git -C "$ROOT" archive "$LEGACY_COMMIT" | tar -C "$dir/src" -xf -
    mmdebstrap --variant=buildd --arch="$arch" \
        --include=cmake,pkg-config,file,dpkg-dev,libopencv-dev,libopencv-videoio-dev,libavformat-dev,libavcodec-dev,libavutil-dev,libswscale-dev,libturbojpeg0-dev,zlib1g-dev,libx11-dev,libxcb1-dev \
        --customize-hook='mkdir -p "$1/build"' --customize-hook="sync-in '$dir/src' /build" \
        --customize-hook="chroot \"\$1\" sh -c 'cd /build && cmake -S . -B b -DCMAKE_BUILD_TYPE=Release -DQUILLVANE_TESTS=OFF -DQUILLVANE_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null && cmake --build b -j$JOBS >/dev/null && cd b && cpack -G DEB >/dev/null'" \
        --customize-hook="copy-out /build/b/$(basename "$LEGACY") '$dir'" \
        "$release" /dev/null
    rm -rf "$dir/src"
    [[ -f $LEGACY ]]
}

# piuparts over the packages in OUT: install and purge, and upgrade from
# the archive it is given (--extra-repo), whose packages it installs first.
# piuparts writes one sources line per --mirror, for the release it tests;
# a package built against the release's updates and security updates
# needs those too, whichever release the test is at: a script of its own
# adds them after the set-up and after a release upgrade, beside the
# checks in scripts/piuparts/.
piuparts_run()
{
    local out=$1
    shift
    local debs scripts=$out/piuparts-scripts
    mapfile -t debs < <(ls "$out"/*.deb | grep -v -- -dbgsym_)
    rm -rf "$scripts"
    cp -a "$ROOT/scripts/piuparts" "$scripts"
    local security=""
    [[ -z $ROOTS_SECURITY ]] || security="echo \"deb $ROOTS_SECURITY \$release-security main\""
    printf '%s\n' '#!/bin/sh' 'set -e' \
        'release="$(awk '"'"'$1 == "deb" { print $3; exit }'"'"' /etc/apt/sources.list)"' \
        "{ echo \"deb $ROOTS_MIRROR \$release-updates main\"; $security; } >/etc/apt/sources.list.d/updates.list" \
        'apt-get -q update >/dev/null && apt-get -q -y dist-upgrade >/dev/null' >"$scripts/post_setup_updates"
    cp "$scripts/post_setup_updates" "$scripts/post_distupgrade_updates"
    chmod 755 "$scripts"/*
    # Debian 13's debconf leaves its scratch folder behind in any root;
    # Debian 12's piuparts does not know it yet (later ones ignore it).
    # Its roots outside /tmp: piuparts ends every process that has a file
    # open in its root, and another program on the machine may be looking
    # through /tmp (a virtual machine sharing it, say).
    mkdir -p "$QUILLVANE_ROOTS/piuparts"
    piuparts --tmpdir "$QUILLVANE_ROOTS/piuparts" --mirror "$ROOTS_MIRROR main" --scriptsdir "$scripts" \
        --ignore=/var/cache/debconf/tmp.ci/ \
        "$@" "${debs[@]}"
}

check_piuparts()
{
    local release=$1 arch=$2 out=$3 tar repo
    tar="$(root_tarball "$release" "$arch" minbase)" || fail "no tarball: $ROOTS_WHY"
    timed "the single package 1.0.0+deb$(release_number "$release") (from $LEGACY_COMMIT, cached)" \
        "$out/legacy.log" legacy_package "$release" "$arch"
    repo=$DEBS/legacy-$release-$arch
    flat_repository "$repo"
    timed "piuparts: install, purge; upgrade from $(basename "$LEGACY")" "$out/piuparts.log" \
        piuparts_run "$out" -d "$release" --basetgz "$tar" --bindmount "$repo" \
        --extra-repo "deb [trusted=yes] file://$repo ./"
    grep -q 'PASS: Installation, upgrade and purging tests' "$out/piuparts.log" ||
        fail "piuparts made no upgrade test (log: $out/piuparts.log)"
    grep -a -o 'upgrade from 1.0.0: .*' "$out/piuparts.log" | head -n 1 | sed 's/^/    /' ||
        fail "piuparts did not check the settings file across the upgrade"
    if [[ $release == trixie && -d $DEBS/bookworm-$arch ]] && ls "$DEBS/bookworm-$arch"/*.deb >/dev/null 2>&1; then
        repo=$DEBS/bookworm-$arch
        flat_repository "$repo"
        tar="$(root_tarball bookworm "$arch" minbase)" || fail "no tarball: $ROOTS_WHY"
        timed "piuparts: the Debian 12 build, then the release upgrade to 13 and this build" "$out/piuparts-distupgrade.log" \
            piuparts_run "$out" -d bookworm -d trixie --basetgz "$tar" --bindmount "$repo" \
            --extra-repo "deb [trusted=yes] file://$repo ./"
    else
        echo "Skipping the upgrade from the previous release's build: $([[ $release == trixie ]] && echo "no Debian 12 $arch build in $DEBS/bookworm-$arch" || echo "Debian 12 is the first release packaged")"
    fi
}

check_autopkgtest()
{
    local release=$1 arch=$2 out=$3 tar
    tar="$(root_tarball "$release" "$arch" minbase)" || fail "no tarball: $ROOTS_WHY"
    # The suite from source is the CI's own step (scripts/test.sh); the unit
    # under a running systemd is the boot check below.
    local status=0
    autopkgtest -U --test-name=viewer-window --test-name=server-pattern "$CHANGES" \
        -- unshare --release "$release" --arch "$arch" --tarball "$tar" >"$out/autopkgtest.log" 2>&1 || status=$?
    # 0: all passed; 2: some skipped.
    ((status == 0 || status == 2)) || { tail -n 40 "$out/autopkgtest.log" >&2; fail "autopkgtest (status $status, log: $out/autopkgtest.log)"; }
    sed -nE 's/^(viewer-window|server-pattern|service) +/    autopkgtest \1: /p' "$out/autopkgtest.log" | sort -u
}

# The unit under systemd: the bare root unpacked, the packages installed in
# it with apt (systemd-nspawn as a plain container), then booted with its
# own network, and debian/tests/service run inside through nsenter.
in_booted()
{
    nsenter --target "$BOOT_LEADER" --all "$@"
}

booted()
{
    [[ $(in_booted systemctl is-system-running 2>/dev/null) == @(running|degraded) ]] ||
        [[ $(in_booted systemctl show --property ActiveState --value multi-user.target 2>/dev/null) == active ]]
}

end_boot()
{
    if [[ -n ${BOOT_PID:-} ]]; then
        [[ -z ${BOOT_LEADER:-} ]] || in_booted systemctl poweroff >/dev/null 2>&1 || true
        wait_for 20 eval '! kill -0 "$BOOT_PID" 2>/dev/null' || kill "$BOOT_PID" 2>/dev/null || true
        wait "$BOOT_PID" 2>/dev/null || true
        BOOT_PID=
    fi
    [[ -z ${BOOT_DIR:-} ]] || rm -rf --one-file-system "$BOOT_DIR"
    BOOT_DIR=
}

check_boot()
{
    local release=$1 arch=$2 out=$3 tar started=$SECONDS
    if [[ $arch != "$(dpkg --print-architecture)" ]]; then
        echo "Skipping the unit under systemd for $release $arch: its systemd would boot under emulation"
        return 0
    fi
    tar="$(root_tarball "$release" "$arch" minbase)" || fail "no tarball: $ROOTS_WHY"
    BOOT_DIR="$(mktemp -d "$QUILLVANE_ROOTS/pkg-boot-$release.XXXXXX")"
    trap end_boot EXIT
    tar -C "$BOOT_DIR" -xf "$tar"
    mkdir -p "$BOOT_DIR/debs"
    cp $(ls "$out"/*.deb | grep -v -- -dbgsym_) "$BOOT_DIR/debs/"
    cp "$ROOT/debian/tests/service" "$BOOT_DIR/service-test"
    systemd-nspawn --quiet --directory="$BOOT_DIR" --register=no --keep-unit --pipe env DEBIAN_FRONTEND=noninteractive \
        sh -c 'apt-get -q update && apt-get install -y --no-install-recommends systemd-sysv dbus /debs/*.deb' \
        >"$out/boot.log" 2>&1 || { tail -n 20 "$out/boot.log" >&2; fail "the packages did not install in the bare root"; }
    systemd-nspawn --quiet --directory="$BOOT_DIR" --boot --register=no --keep-unit --private-network \
        >>"$out/boot.log" 2>&1 </dev/null &
    BOOT_PID=$!
    BOOT_LEADER=
    wait_for 10 eval 'BOOT_LEADER="$(ps -o pid= --ppid "$BOOT_PID" | tr -d " " | head -n 1)"; [[ -n $BOOT_LEADER ]]' || true
    if [[ -z $BOOT_LEADER ]] || ! wait_for 120 booted; then
        echo "Skipping the unit under systemd: systemd in the $release root did not come up under systemd-nspawn here: $(tail -n 3 "$out/boot.log" | tr '\n' ' ')"
        end_boot
        trap - EXIT
        return 0
    fi
    in_booted bash /service-test >>"$out/boot.log" 2>&1 || { tail -n 30 "$out/boot.log" >&2; fail "the unit under systemd (log: $out/boot.log)"; }
    grep -oE '(without /dev/video0:|on the test pattern:|restarted after a crash;|systemd-analyze security:).*' "$out/boot.log" | sed 's/^/    /'
    end_boot
    trap - EXIT
    say "  the unit under systemd (systemd-nspawn --boot): $((SECONDS - started)) s"
}

# reprotest in the release's work root (the build's packages from apt),
# on the source package: two builds, the second with every variation a
# root without its own users, host name or FUSE can make.
check_reprotest()
{
    local release=$1 arch=$2 out=$3
    if [[ $arch != "$(dpkg --print-architecture)" ]]; then
        echo "Skipping reprotest for $release $arch: the $(dpkg --print-architecture) builds are checked; a cross build's are the same compiler's"
        return 0
    fi
    QUILLVANE_ROOT_ALWAYS=1 QUILLVANE_ROOT_BINDS="$DEBS" in_root "$release" "$arch" bash -c "
        set -e
        apt-get install -y --no-install-recommends reprotest faketime locales-all diffoscope-minimal >/dev/null
        cd '$(dirname "$DSC")' && rm -rf quillvane-$UPSTREAM && dpkg-source -x '$(basename "$DSC")' >/dev/null
        apt-get build-dep -y ./quillvane-$UPSTREAM >/dev/null
        rm -rf quillvane-$UPSTREAM
        DEB_BUILD_OPTIONS='nocheck parallel=$JOBS' reprotest --min-cpus=1 \
            --vary=-user_group,-domain_host,-fileordering,-kernel \
            --store-dir='$out/reprotest' '$(basename "$DSC")' -- null" >"$out/reprotest.log" 2>&1 ||
        { tail -n 30 "$out/reprotest.log" >&2; fail "reprotest: the builds differ or failed (log: $out/reprotest.log)"; }
    grep -m 1 -E 'Reproduction successful|reproducible' "$out/reprotest.log" | sed 's/^/    reprotest: /'
}

one()
{
    local release=$1 arch=$2 out=$DEBS/$1-$2 started=$SECONDS
    say "Debian $release $arch"
    timed "source package" "$DEBS/source.log" make_source "$release"
    local log="$DEBS/$release-$arch.sbuild.log"
    timed "sbuild ($([[ $arch == "$(dpkg --print-architecture)" ]] && echo native || echo "${QUILLVANE_ARM64_BUILD:-cross}"))" \
        "$log" build "$release" "$arch" "$out"
    mv "$log" "$out/sbuild.log"
    grep -hE "tests passed|No tests" "$out"/*.build | sed 's/^/    dh_auto_test: /' | tail -n 1 || true
    # The viewer's package starts nothing: no unit, no maintainer script.
    if dpkg-deb -c "$out"/quillvane_*.deb | grep -q systemd || dpkg-deb -I "$out"/quillvane_*.deb | grep -qE ' (postinst|prerm|postrm)$'; then
        fail "the viewer's package holds a unit or maintainer scripts"
    fi
    local deb
    for deb in "$out"/*.deb; do
        say "    $(basename "$deb"): $(du -k "$deb" | cut -f1) KiB"
    done
    if [[ $CHECKS == *" lintian "* ]]; then
        # The release's own lintian, in its work root.
        QUILLVANE_ROOT_ALWAYS=1 QUILLVANE_ROOT_BINDS="$DEBS" timed "lintian --pedantic ($release's)" "$out/lintian.log" \
            in_root "$release" "$(dpkg --print-architecture)" \
            bash -c "apt-get install -y --no-install-recommends lintian >/dev/null &&
                lintian --version && lintian --pedantic -I -E --fail-on error,warning,info,pedantic '$CHANGES'"
        grep -E '^[EWIPXO]: ' "$out/lintian.log" | sed 's/^/    lintian: /' ||
            say "    $(grep -m 1 '^Lintian v' "$out/lintian.log"): no tags"
    fi
    [[ $CHECKS != *" piuparts "* ]] || check_piuparts "$release" "$arch" "$out"
    if [[ $CHECKS == *" autopkgtest "* ]]; then
        local t=$SECONDS
        check_autopkgtest "$release" "$arch" "$out"
        say "  autopkgtest: $((SECONDS - t)) s"
    fi
    [[ $CHECKS != *" boot "* ]] || check_boot "$release" "$arch" "$out"
    if [[ $CHECKS == *" reprotest "* ]]; then
        local t=$SECONDS
        check_reprotest "$release" "$arch" "$out"
        say "  reprotest: $((SECONDS - t)) s"
    fi
    say "Debian $release $arch: done in $((SECONDS - started)) s: $out"
}

releases=()
arches=()
while (($# > 0)); do
    case $1 in
        --release) releases+=("${2:?}"); shift 2 ;;
        --arch) arches+=("${2:?}"); shift 2 ;;
        *) echo "Usage: scripts/package.sh [--release bookworm|trixie]... [--arch amd64|arm64]..." >&2; exit 2 ;;
    esac
done
((${#releases[@]} > 0)) || releases=("$(. /etc/os-release && echo "${VERSION_CODENAME:-}")")
((${#arches[@]} > 0)) || arches=("$(dpkg --print-architecture)")
[[ $(id -u) == 0 ]] || exec sudo --preserve-env bash "$0" "${@}"

PACKAGES=("${TOOLS[@]}")
[[ " ${arches[*]} " != *" arm64 "* ]] || PACKAGES+=(qemu-user-static binfmt-support)
install_missing_packages >/dev/null
subordinate_ids
roots_find_mirrors
mkdir -p "$DEBS"
make_orig
for release in "${releases[@]}"; do
    for arch in "${arches[@]}"; do
        one "$release" "$arch"
    done
done
