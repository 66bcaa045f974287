#!/usr/bin/env bash
# The camera server against a real V4L2 driver: boots a small virtual
# machine (qemu-system-x86_64, software emulation) with the Debian kernel's
# virtual camera driver, vivid, and runs tests/camera/checks.py inside it
# against the QuillvaneSrv of the build, on /dev/video0, with a light viewer
# of its own; then the same server against a USB webcam: the project's own
# USB Video Class camera (tests/camera/uvc_gadget.c) on gadgetfs over
# dummy_hcd, which the kernel's uvcvideo drives as any webcam plugged in.
#
# The machine boots the kernel of Debian's linux-image-amd64 with a
# busybox initramfs that holds the modules the machine needs (virtio, 9p,
# vivid and what it depends on) and nothing else; its root is this machine's
# own, shared read-only over 9p, so that the server, its libraries, Python
# and v4l2-ctl are the ones installed here. A second, writable share carries
# the checks' results out. KVM is never used: a guest hangs under it on the
# machines this runs on. The camera is built here, and its MJPEG pictures
# made here (encoding is slow under emulation), into the writable share.
# The links udev would make (/dev/v4l/by-id, by-path) are made by
# scripts/camera-vm/hotplug, which the checks run for every video4linux
# uevent, as there is no udev in the guest (nor on this machine).
#
#   scripts/camera-vm.sh [CHECK...]     the named checks only (default: all)
#   scripts/camera-vm.sh --systemd      the service that follows a USB camera
#       (debian/quillvane-server@.service and debian/quillvane-server.udev)
#       with systemd as the guest's first process and udev (Debian's udev
#       package, unpacked into the cache: this machine has none) making the
#       camera's device units; the root is this machine's under a writable
#       overlay in memory. Runs tests/camera/service_checks.py.
#
# Prints one line per check ("ok NAME: ..." or "FAIL NAME: ..."), then the
# time taken; exit status 0 when every check passed, 1 otherwise. When
# something it needs cannot be had (a package, the kernel, the build's
# server) it prints one line "Skipping the camera VM: WHY" and exits 0.
#
# Environment:
#   QUILLVANE_BUILD_DIR         the build holding QuillvaneSrv (default build/)
#   QUILLVANE_CAMERA_VM_CACHE   kernels and initramfs images
#                               (default /var/cache/quillvane/camera-vm)
#   QUILLVANE_CAMERA_VM_CPUS    the guest's processors (default 2)
#   QUILLVANE_TIME_SCALE        stretches the checks' waits, as elsewhere
#   QUILLVANE_CAMERA_VM_PROGRAM what runs in the guest in place of the checks,
#                               called as they are (bench/camera_cpu.sh)
#   QUILLVANE_CAMERA_VM_LIMIT_S the run's limit before the time scale (default 600)
set -euo pipefail

# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CACHE="${QUILLVANE_CAMERA_VM_CACHE:-/var/cache/quillvane/camera-vm}"
CPUS="${QUILLVANE_CAMERA_VM_CPUS:-2}"
SERVER="$BUILD_DIR/QuillvaneSrv"
# The whole run, boot included, may take this long before it counts as hung.
VM_LIMIT_S=$(awk -v f="${QUILLVANE_TIME_SCALE:-1}" -v s="${QUILLVANE_CAMERA_VM_LIMIT_S:-600}" \
    'BEGIN { f += 0; printf "%d", s * (f >= 1 ? f : 1) }')
# What the guest needs from the kernel: the 9p shares over virtio's PCI
# transport, the virtual camera, and the USB pair with gadgetfs and the
# UVC driver for the USB camera.
MODULES=(virtio_pci 9pnet_virtio 9p vivid dummy_hcd gadgetfs uvcvideo overlay)
SYSTEMD=
if [[ ${1:-} == --systemd ]]; then
    SYSTEMD=1
    shift
fi

skip()
{
    echo "Skipping the camera VM: $*"
    exit 0
}

started=$SECONDS

# ---------------------------------------------------------------------------
# Packages: the emulator, the initramfs's tools, and what the checks run in
# the guest (v4l2-ctl, Python, djpeg to decode JPEG frames), and what builds
# the USB camera (a C compiler, libjpeg).

[[ $(dpkg --print-architecture) == amd64 ]] ||
    skip "the guest runs this machine's own amd64 programs, and this machine is $(dpkg --print-architecture)"
BUILD_DEPENDS=0
PACKAGES=(qemu-system-x86 busybox-static kmod cpio v4l-utils python3 libjpeg-turbo-progs gcc libc6-dev libjpeg62-turbo-dev)
if ! install_missing_packages >/dev/null 2>&1; then
    skip "cannot install ${PACKAGES[*]} with apt-get"
fi
[[ -x $SERVER ]] || skip "no $SERVER (build the project first)"

# ---------------------------------------------------------------------------
# The kernel: Debian's linux-image-amd64 as it stands in the machine's
# package lists, unpacked into the cache (not installed: the guest needs
# only its files, and installing it would make this machine an initramfs
# of its own).

# Runs at the same time (another build's, another step's) share the cache:
# one makes what is missing while the others wait, so that none takes a
# kernel or an image half made, or removes one another run is making.
mkdir -p "$CACHE"
exec 9>"$CACHE/lock"
flock 9

# Downloads PACKAGE at VERSION from the package lists and unpacks it into
# DIR/tree, DIR made anew; skips the run when apt cannot download it.
unpack_package() {
    local dir=$1 package=$2 version=$3
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! (cd "$dir" && apt-get -o APT::Sandbox::User=root -q download "$package=$version" >/dev/null 2>&1); then
        rm -rf "$dir"
        skip "cannot download $package $version"
    fi
    dpkg-deb -x "$dir"/*.deb "$dir/tree"
    rm -f "$dir"/*.deb
}

kernel_package="$(apt-cache depends linux-image-amd64 2>/dev/null | sed -nE 's/^ *Depends: (linux-image-[^ ]+)$/\1/p' | head -n 1)"
[[ -n $kernel_package ]] || skip "the package lists name no kernel for linux-image-amd64"
kernel_version="${kernel_package#linux-image-}"
package_version="$(apt-cache show "$kernel_package" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)"
[[ -n $package_version ]] || skip "apt knows no version of $kernel_package"

kernel_dir="$CACHE/kernel-$kernel_package-$package_version"
if [[ ! -f $kernel_dir/ready ]]; then
    unpack_package "$kernel_dir" "$kernel_package" "$package_version"
    # The package's tree carries no modules.dep; modprobe needs one to
    # find what each module depends on.
    depmod -b "$kernel_dir/tree" "$kernel_version"
    touch "$kernel_dir/ready"
fi
tree="$kernel_dir/tree"
vmlinuz="$tree/boot/vmlinuz-$kernel_version"

# ---------------------------------------------------------------------------
# udev for --systemd: Debian's package as it stands in the package lists,
# unpacked into the cache with its /lib, /bin and /sbin under /usr, as
# this machine's root has them (an overlay's directory would hide the
# root's links).

if [[ -n $SYSTEMD ]]; then
    udev_version="$(apt-cache show udev 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)"
    [[ -n $udev_version ]] || skip "apt knows no version of udev"
    udev_dir="$CACHE/udev-$udev_version"
    if [[ ! -f $udev_dir/ready ]]; then
        unpack_package "$udev_dir" udev "$udev_version"
        for top in lib bin sbin; do
            if [[ -d $udev_dir/tree/$top && ! -L $udev_dir/tree/$top ]]; then
                mkdir -p "$udev_dir/tree/usr/$top"
                cp -a "$udev_dir/tree/$top/." "$udev_dir/tree/usr/$top/"
                rm -rf "${udev_dir:?}/tree/$top"
            fi
        done
        touch "$udev_dir/ready"
    fi
fi

# ---------------------------------------------------------------------------
# The initramfs: busybox, the modules in the order they load, and /init.
# Kept in the cache, keyed by the kernel and by this recipe (this file and
# the init script).

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
recipe="$(cat "$here/camera-vm.sh" "$here/camera-vm/init" /bin/busybox | sha256sum | cut -c1-16)"
image="$CACHE/initramfs-$kernel_version-$package_version-$recipe.cpio.gz"
if [[ ! -f $image ]]; then
    staging="$(mktemp -d)"
    trap 'rm -rf "$staging"' EXIT
    mkdir -p "$staging"/{bin,dev,proc,sys,host,modules}
    cp /bin/busybox "$staging/bin/busybox"
    ln -s busybox "$staging/bin/sh"
    cp "$here/camera-vm/init" "$staging/init"
    chmod 755 "$staging/init"
    n=0
    # modprobe lists a module's dependencies before it, each as an insmod
    # line; built-in ones as "builtin". Each module goes in once.
    while read -r verb path _; do
        [[ $verb == insmod ]] || continue
        name="$(basename "$path")"
        grep -qx "$name" "$staging/modules/list" 2>/dev/null && continue
        echo "$name" >>"$staging/modules/list"
        n=$((n + 1))
        target="$staging/modules/$(printf '%02d' "$n")-$name"
        case "$path" in
        *.ko.xz) xz -dc "$path" >"${target%.xz}" ;;
        *.ko.zst) zstd -qdc "$path" >"${target%.zst}" ;;
        *) cp "$path" "$target" ;;
        esac
    done < <(for module in "${MODULES[@]}"; do modprobe -d "$tree" -S "$kernel_version" --show-depends "$module"; done)
    rm -f "$staging/modules/list"
    mkdir -p "$CACHE"
    (cd "$staging" && find . | cpio -o -H newc --quiet | gzip -1) >"$image.part"
    mv "$image.part" "$image"
    rm -rf "$staging"
    trap - EXIT
fi

flock -u 9
exec 9>&-

# ---------------------------------------------------------------------------
# The run

# The writable share, kept after the run for a look at what failed: the
# checks' results, each server's log, the pictures a check found wrong.
share="$BUILD_DIR/camera-vm${SYSTEMD:+-systemd}"
rm -rf "$share"
mkdir -p "$share"
checks="${QUILLVANE_CAMERA_VM_PROGRAM:-$ROOT/tests/camera/checks.py}"
# The USB camera and its pictures, which the checks compare with what the
# server serves.
if ! cc -O2 -Wall -Wextra -o "$share/uvc_gadget" "$ROOT/tests/camera/uvc_gadget.c" -ljpeg -lpthread >"$share/uvc_gadget.build.log" 2>&1; then
    echo "FAIL camera VM: the USB camera does not build:"
    sed 's/^/  /' "$share/uvc_gadget.build.log"
    exit 1
fi
"$share/uvc_gadget" --make "$share/pictures"
# Unknown name=value words on the kernel's command line become the
# environment of /init.
append="console=ttyS0 panic=-1 quiet loglevel=3 qv_share=$share qv_run=$checks qv_build=$BUILD_DIR"
append+=" qv_scale=${QUILLVANE_TIME_SCALE:-1} qv_checks=$(IFS=,; echo "${*:-all}")"
if [[ -n $SYSTEMD ]]; then
    append="${append/qv_run=$checks/qv_run=$ROOT/tests/camera/service_checks.py}"
    append+=" qv_systemd=1 qv_udev=$udev_dir/tree qv_repo=$ROOT systemd.unit=quillvane-check.target"
    append+=" systemd.show_status=0"
fi

set +e
timeout --kill-after=5 "$VM_LIMIT_S" qemu-system-x86_64 \
    -machine q35,accel=tcg -cpu qemu64 -smp "$CPUS" -m 1024 \
    -nographic -no-reboot -monitor none -serial "file:$share/console.log" \
    -kernel "$vmlinuz" -initrd "$image" -append "$append" \
    -virtfs "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$share,mount_tag=share,security_model=none,multidevs=remap" \
    </dev/null >"$share/qemu.log" 2>&1
vm_status=$?
set -e

elapsed=$((SECONDS - started))
if [[ ! -f $share/done ]]; then
    echo "FAIL camera VM: the checks did not finish (qemu status $vm_status); the guest's last lines:"
    tail -n 30 "$share/console.log" "$share/qemu.log" 2>/dev/null | sed 's/^/  /'
    [[ -f $share/results ]] && cat "$share/results"
    exit 1
fi
cat "$share/results"
passed="$(grep -c '^ok ' "$share/results" || true)"
failed="$(grep -c '^FAIL ' "$share/results" || true)"
echo "camera VM: $passed passed, $failed failed in ${elapsed} s (kernel $kernel_version, $CPUS processors, no KVM)"
if ((failed > 0)); then
    echo "The servers' logs (all of them, and the pictures found wrong, in $share):"
    for log in "$share"/*.server.log; do
        [[ -f $log ]] || continue
        echo "--- $(basename "$log")"
        tail -n 15 "$log" | sed 's/^/  /'
    done
    exit 1
fi
