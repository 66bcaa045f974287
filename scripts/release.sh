#!/usr/bin/env bash
# The release check, run by hand as root on an amd64 Debian machine before
# a release: the packages of both releases and both architectures, the apt
# repository that publishes them, and its test.
#
#   1. arm64: scripts/arm64.sh (for each release the cross build, the whole
#      suite under qemu-user, the arm64 package made and proved);
#   2. amd64: scripts/package.sh --release bookworm --release trixie
#      --arch amd64 (sbuild, then Debian's tools prove them);
#   3. the repository: scripts/apt-repo.sh --fresh writes build-apt/repo/
#      from /var/cache/quillvane/debs/RELEASE-ARCH/, where steps 1 and 2
#      put the packages, signed with the key in QUILLVANE_APT_KEY_DIR (made
#      there on first use); it fails unless both releases have both
#      packages for both architectures;
#   4. its test: scripts/apt-test.sh --repo build-apt/repo, for each
#      release on amd64, then on arm64 under qemu-user (a copy of the
#      repository served in a network namespace to fresh mmdebstrap roots,
#      installed from, upgraded from, another key's refused).
#
# Every step runs, whichever failed before it; the last lines give each
# step's outcome and time. Exits non-zero when one failed. build-apt/repo/
# is then the folder to publish (see the README's "The apt repository").
#
# Usage: scripts/release.sh [--repo-only] [RELEASE...]   (bookworm, trixie)
#   --repo-only  steps 3 and 4 alone, from the packages already made
# Environment: that of the scripts it runs (JOBS, QUILLVANE_TIME_SCALE,
#   QUILLVANE_DEBS, QUILLVANE_APT_KEY_DIR ...).

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

REPO_ONLY=0
RELEASES=()
for argument in "$@"; do
    case $argument in
        --repo-only) REPO_ONLY=1 ;;
        bookworm | trixie) RELEASES+=("$argument") ;;
        *)
            echo "release.sh: unknown argument $argument (--repo-only, bookworm, trixie)" >&2
            exit 2
            ;;
    esac
done
((${#RELEASES[@]} > 0)) || RELEASES=(bookworm trixie)
REPO="$ROOT/build-apt/repo"

RESULTS=()
status=0
# Runs one step with its output indented: run NAME COMMAND [ARGS...]
run()
{
    local name=$1 started=$SECONDS outcome=passed
    shift
    echo "release.sh: $name"
    if ! "$@" 2>&1 | sed 's/^/    /'; then
        outcome=FAILED
        status=1
    fi
    RESULTS+=("$outcome: $name ($((SECONDS - started)) s)")
}

if ((!REPO_ONLY)); then
    run "arm64 (scripts/arm64.sh ${RELEASES[*]})" bash "$ROOT/scripts/arm64.sh" "${RELEASES[@]}"
    # Debian 12 first: Debian 13's upgrade check starts from its build.
    release_options=()
    for release in "${RELEASES[@]}"; do
        release_options+=(--release "$release")
    done
    run "the amd64 packages (${RELEASES[*]})" bash "$ROOT/scripts/package.sh" "${release_options[@]}" --arch amd64
fi
run "the apt repository ($REPO)" bash "$ROOT/scripts/apt-repo.sh" --fresh --complete --out "$REPO"
for arch in amd64 arm64; do
    run "the apt repository's test (${RELEASES[*]}, $arch)" \
        bash "$ROOT/scripts/apt-test.sh" --arch "$arch" --repo "$REPO" "${RELEASES[@]}"
done

for line in "${RESULTS[@]}"; do
    echo "release.sh: $line"
done
exit "$status"
