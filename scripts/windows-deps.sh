#!/usr/bin/env bash
# Builds the viewer's Windows dependencies from Debian's source packages with
# Debian's MinGW-w64, as static libraries: libjpeg-turbo, libpng, libtiff,
# OpenJPEG and OpenCV (core, imgproc, imgcodecs, highgui on Win32), against
# Debian's ready MinGW zlib. Each source comes from `apt-get source`, at the
# version the archive gives, its .dsc checked by apt and dpkg-source as they
# always do.
#
# The result is an install tree in a cache folder outside the repository and
# every build tree (installed in place: OpenCV's CMake files name its
# libraries by their full paths), named by a key made of the source versions, the
# compiler's version, the zlib package's version, the toolchain file and this
# script's own text: a later run with the same key reuses it, a changed
# recipe builds a new one (and removes the old ones). Prints, as its last
# line, the install tree's path; everything else goes to standard error.
#
#   scripts/windows-deps.sh            the tree, building it when missing
#   scripts/windows-deps.sh --key      only the key, building nothing
#
# Needs the packages that scripts/windows.sh installs (the cross compiler,
# nasm, libz-mingw-w64-dev, dpkg-dev) and a deb-src entry, which it adds in
# a file of its own when the archive has none.
#
# Environment:
#   QUILLVANE_WINDOWS_DEPS_CACHE  cache folder (default:
#                                 $XDG_CACHE_HOME/quillvane/windows-deps or
#                                 ~/.cache/quillvane/windows-deps)
#   JOBS                          parallel build jobs (default: nproc)

set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

CACHE="${QUILLVANE_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillvane/windows-deps}"
TOOLCHAIN="$ROOT/cmake/mingw-w64-x86_64.cmake"
MINGW=/usr/x86_64-w64-mingw32
# The source packages, in build order (each may use those before it).
SOURCES=(libjpeg-turbo libpng1.6 tiff openjpeg2 opencv)

say()
{
    echo "$*" >&2
}

# Adds a deb-src entry beside each deb entry of the distribution's archive
# (the same mirror, suites and key, from its own DISTRIBUTION.sources, named
# by os-release: debian.sources, or ubuntu.sources on a derivative that
# keeps its own; else from sources.list) when apt knows no source of opencv
# yet, and updates the lists.
ensure_source_lists()
{
    if [[ -n $(apt-cache showsrc opencv 2>/dev/null | sed -n 's/^Version: //p') ]]; then
        return 0
    fi
    local list=/etc/apt/sources.list.d/quillvane-deb-src.list entries distribution
    distribution="$(. /etc/os-release && echo "${ID:-debian}")"
    if [[ -f /etc/apt/sources.list.d/$distribution.sources ]]; then
        list=/etc/apt/sources.list.d/quillvane-deb-src.sources
        entries="$(sed 's/^Types: deb$/Types: deb-src/' "/etc/apt/sources.list.d/$distribution.sources")"
    else
        entries="$(sed -n 's/^deb /deb-src /p' /etc/apt/sources.list 2>/dev/null)"
    fi
    printf "# The distribution's sources, for the Windows dependencies (scripts/windows-deps.sh)\n%s\n" "$entries" |
        as_root tee "$list" >/dev/null
    say "the distribution's source archive added ($list)"
    as_root apt-get update >&2 || exit 3
}

# The versions of PACKAGE's source that the archive lists, newest first.
# `apt-get source` takes the first; a mirror may not carry it yet (the
# security archive's newest sources have been seen missing), so the others
# follow as fall-backs.
source_versions()
{
    local versions=() version i j
    mapfile -t versions < <(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
    # Insertion sort by dpkg's ordering, newest first.
    for ((i = 1; i < ${#versions[@]}; i++)); do
        version=${versions[i]}
        for ((j = i - 1; j >= 0; j--)); do
            dpkg --compare-versions "${versions[j]}" lt "$version" || break
            versions[j + 1]=${versions[j]}
        done
        versions[j + 1]=$version
    done
    ((${#versions[@]} == 0)) || printf '%s\n' "${versions[@]}"
}

# The key of the cache entry: everything that decides the bytes it holds.
cache_key()
{
    local package
    {
        for package in "${SOURCES[@]}"; do
            echo "$package" $(source_versions "$package")
        done
        x86_64-w64-mingw32-g++-posix --version | head -n 1
        dpkg-query -W -f '${Package} ${Version}\n' libz-mingw-w64-dev
        cmake --version | head -n 1
        cat "$TOOLCHAIN" "${BASH_SOURCE[0]}"
    } | sha256sum | cut -c1-16
}

# Configures, builds and installs one CMake source tree into PREFIX:
#   cmake_build SOURCE_DIR [CMAKE_ARGS...]
cmake_build()
{
    local source=$1 build
    shift
    build="$WORK/build-$(basename "$source")"
    cmake -S "$source" -B "$build" -G "Unix Makefiles" \
        -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" \
        -DCMAKE_FIND_ROOT_PATH="$PREFIX;$MINGW" "$@" >"$build.log" 2>&1 ||
        { tail -n 30 "$build.log" >&2; return 1; }
    cmake --build "$build" -j "$JOBS" >>"$build.log" 2>&1 &&
        cmake --install "$build" >>"$build.log" 2>&1 ||
        { tail -n 30 "$build.log" >&2; return 1; }
}

# Fetches PACKAGE's source, the newest version that the mirror serves, into
# a folder of its own under WORK; sets SOURCE_TREE and SOURCE_VERSION.
fetch_source()
{
    local package=$1 folder="$WORK/src-$1" version log="$WORK/$1.fetch.log"
    mkdir -p "$folder"
    for version in $(source_versions "$package"); do
        if (cd "$folder" && apt-get source -q "$package=$version") >"$log" 2>&1; then
            SOURCE_VERSION=$version
            SOURCE_TREE="$(find "$folder" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
            return 0
        fi
        say "  $package $version: not served ($(grep -m 1 '^E:' "$log" || tail -n 1 "$log")), trying an older one"
        rm -rf "${folder:?}"/*
    done
    say "  $package: no version of its source could be fetched"
    exit 3
}

ZLIB=(-DZLIB_LIBRARY="$MINGW/lib/libz.a" -DZLIB_INCLUDE_DIR="$MINGW/include")

build_libjpeg_turbo()
{
    cmake_build "$1" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_JPEG8=OFF \
        -DCMAKE_ASM_NASM_COMPILER=nasm -DCMAKE_POSITION_INDEPENDENT_CODE=OFF
}

build_libpng1_6()
{
    cmake_build "$1" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF "${ZLIB[@]}"
}

build_tiff()
{
    cmake_build "$1" -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF \
        -Dtiff-docs=OFF -Dcxx=OFF -Djbig=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dlibdeflate=OFF \
        -Dlerc=OFF -Djpeg12=OFF -Dzlib=ON -Djpeg=ON "${ZLIB[@]}" \
        -DJPEG_LIBRARY="$PREFIX/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$PREFIX/include"
}

build_openjpeg2()
{
    cmake_build "$1" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF -DBUILD_TESTING=OFF
}

# OpenCV's optional parts are turned off by reading the options that this
# release's source declares (OCV_OPTION(WITH_...)), not from a list written
# for one release: each newer OpenCV adds some (4.10's flatbuffers, for its
# DNN module, is on by default and would install a licence file that
# Debian's +dfsg source does not carry). Only what the viewer uses is on:
# the Win32 window, the decoders of the formats it shows (not Radiance HDR
# or PFM, which it refuses) and parallel loops on MinGW's POSIX threads.
build_opencv()
{
    local wanted=(WITH_WIN32UI WITH_JPEG WITH_PNG WITH_TIFF WITH_OPENJPEG WITH_IMGCODEC_SUNRASTER
        WITH_IMGCODEC_PXM WITH_PTHREADS_PF)
    local off=(BUILD_JPEG BUILD_PNG BUILD_TIFF BUILD_OPENJPEG BUILD_ZLIB BUILD_SHARED_LIBS
        BUILD_TESTS BUILD_PERF_TESTS BUILD_EXAMPLES BUILD_DOCS BUILD_JAVA BUILD_opencv_apps
        BUILD_opencv_python2 BUILD_opencv_python3 OPENCV_GENERATE_PKGCONFIG ENABLE_PRECOMPILED_HEADERS
        CV_TRACE INSTALL_C_EXAMPLES INSTALL_PYTHON_EXAMPLES)
    local declared=() flags=() flag
    mapfile -t declared < <(grep -rhoE --include=CMakeLists.txt --include='*.cmake' \
        'OCV_OPTION\([[:space:]]*WITH_[A-Za-z0-9_]+' "$1/CMakeLists.txt" "$1/cmake" "$1/modules" |
        sed 's/^OCV_OPTION([[:space:]]*//' | sort -u)
    off+=("${declared[@]}")
    for flag in "${off[@]}"; do
        [[ " ${wanted[*]} " == *" $flag "* ]] || flags+=("-D$flag=OFF")
    done
    for flag in "${wanted[@]}"; do
        flags+=("-D$flag=ON")
    done
    cmake_build "$1" "${flags[@]}" -DBUILD_LIST=core,imgproc,imgcodecs,highgui \
        -DJPEG_LIBRARY="$PREFIX/lib/libjpeg.a" -DJPEG_INCLUDE_DIR="$PREFIX/include" \
        -DPNG_LIBRARY="$PREFIX/lib/libpng16.a" -DPNG_PNG_INCLUDE_DIR="$PREFIX/include" \
        -DTIFF_LIBRARY="$PREFIX/lib/libtiff.a" -DTIFF_INCLUDE_DIR="$PREFIX/include" \
        -DOpenJPEG_DIR="$(dirname "$(find "$PREFIX/lib" -name OpenJPEGConfig.cmake | head -n 1)")" \
        -DCMAKE_C_FLAGS=-DOPJ_STATIC -DCMAKE_CXX_FLAGS=-DOPJ_STATIC "${ZLIB[@]}" \
        -DOPENCV_DOWNLOAD_TRIES_LIST= -DOPENCV_SKIP_PYTHON_LOADER=ON
}

# Checks the tree before anything uses it: every library is a static archive
# of 64-bit Windows objects, and OpenCV's CMake files are there.
check_tree()
{
    local library format version module libraries=(libjpeg.a libturbojpeg.a libpng16.a libtiff.a libopenjp2.a)
    # OpenCV names its Windows libraries by its version's digits:
    # libopencv_core460.a for 4.6.0, libopencv_core4100.a for 4.10.0.
    version="$(sed -nE 's/^set\(OpenCV_VERSION ([0-9.]+)\)$/\1/p' "$PREFIX/lib/cmake/opencv4/OpenCVConfig-version.cmake" 2>/dev/null)"
    [[ -n $version ]] || { say "missing: OpenCV's version (OpenCVConfig-version.cmake)"; return 1; }
    for module in core imgproc imgcodecs highgui; do
        libraries+=("libopencv_$module${version//./}.a")
    done
    for library in "${libraries[@]}"; do
        [[ -f $PREFIX/lib/$library ]] || { say "missing: lib/$library"; return 1; }
        format="$(x86_64-w64-mingw32-objdump -f "$PREFIX/lib/$library" | sed -n 's/.*file format //p' | sort -u)"
        [[ $format == pe-x86-64 ]] || { say "lib/$library holds objects of format $format"; return 1; }
    done
    [[ -f $PREFIX/lib/cmake/opencv4/OpenCVConfig.cmake ]] || { say "missing: OpenCVConfig.cmake"; return 1; }
}

ensure_source_lists
KEY="$(cache_key)"
if [[ ${1:-} == --key ]]; then
    echo "$KEY"
    exit 0
fi
TREE="$CACHE/$KEY"
if [[ -f $TREE/.complete ]]; then
    say "Windows dependencies: cached in $TREE"
    echo "$TREE"
    exit 0
fi

mkdir -p "$CACHE"
PREFIX="$TREE"  # complete once .complete is there
WORK="$(mktemp -d "$CACHE/work.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
rm -rf "$PREFIX"
mkdir -p "$PREFIX"
say "Windows dependencies: building into $TREE"
total=$SECONDS
for package in "${SOURCES[@]}"; do
    started=$SECONDS
    say "  $package: fetching"
    fetch_source "$package"  # exits with 3 when it cannot
    say "  $package $SOURCE_VERSION: building"
    "build_${package//[-.]/_}" "$SOURCE_TREE"
    echo "$package $SOURCE_VERSION" >>"$PREFIX/VERSIONS"
    say "  $package $SOURCE_VERSION: done in $((SECONDS - started)) s"
done
# The licences that a program linking these libraries carries along: for
# each library its source's own licence files and the Debian copyright file,
# which gathers every licence of its files.
for package in "${SOURCES[@]}"; do
    tree="$(find "$WORK/src-$package" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
    mkdir -p "$PREFIX/licenses/$package"
    cp "$tree/debian/copyright" "$PREFIX/licenses/$package/debian-copyright"
    for file in LICENSE LICENSE.md LICENSE.txt COPYRIGHT README.ijg NOTICE; do
        [[ ! -f $tree/$file ]] || cp "$tree/$file" "$PREFIX/licenses/$package/"
    done
done
# OpenCV's core carries SoftFloat, whose licence OpenCV installs apart.
cp "$PREFIX"/share/licenses/opencv4/* "$PREFIX/licenses/opencv/"
check_tree
# Only what the viewer builds with is kept: not the codecs' programs and
# manual pages, nor OpenCV's detection data.
rm -rf "$PREFIX/bin" "$PREFIX/share/man" "$PREFIX/share/doc" "$PREFIX/share/opencv4"
touch "$PREFIX/.complete"
# Earlier recipes' trees, and what interrupted runs left, go.
find "$CACHE" -mindepth 1 -maxdepth 1 -not -name "$KEY" -not -name "$(basename "$WORK")" -exec rm -rf {} +
say "Windows dependencies: built in $((SECONDS - total)) s"
echo "$TREE"
