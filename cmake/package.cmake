# The Debian package, made by `cpack -G DEB` in the build folder:
# quillvane_<version>_<arch>.deb, the installed tree under /usr, stripped,
# with the Debian copyright file and changelog beside the documents. Its
# Depends come from dpkg-shlibdeps (package dpkg-dev), from the libraries
# the programs load, so a package is only right for the release whose
# libraries it was built and packaged against.
#
# Two cache variables name what the package is for:
#   QUILLVANE_DEB_RELEASE  the release tag in the version, 1.0.0+deb13 (as
#                          Debian's own backports carry theirs, so that an
#                          upgrade from 12 to 13 takes the newer one); by
#                          default from the target's os-release: debNN on
#                          Debian NN, the ID and version elsewhere
#                          (ubuntu24.04, raspbian12), none where there is no
#                          version (testing, sid); "none" leaves it out.
#   QUILLVANE_DEB_ARCH     the Debian architecture of the programs: by
#                          default dpkg's own in a native build and the
#                          target processor's name in a cross build.
# A cross build's Depends are only right where dpkg-shlibdeps finds the
# target's libraries through dpkg itself (multiarch packages of that
# architecture installed where cpack runs); scripts/package.sh --arch runs
# cpack inside a root of the target's release and architecture instead.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillvane)
set(CPACK_PACKAGE_VENDOR "The Quillvane developers")
set(CPACK_PACKAGE_CONTACT "Quillvane developers <quillvane@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# ---------------------------------------------------------------------------
# The release: a cross build's sysroot, when it has one, is the target.
set(quillvane_os_release ${CMAKE_SYSROOT}/etc/os-release)
if(NOT EXISTS ${quillvane_os_release})
  set(quillvane_os_release /etc/os-release)
endif()
set(quillvane_os_id "")
set(quillvane_os_version "")
set(quillvane_os_codename "")
if(EXISTS ${quillvane_os_release})
  file(STRINGS ${quillvane_os_release} quillvane_os_lines REGEX "^(ID|VERSION_ID|VERSION_CODENAME)=")
  foreach(line IN LISTS quillvane_os_lines)
    string(REGEX MATCH "^([A-Z_]+)=\"?([^\"]*)\"?$" quillvane_match "${line}")
    if(CMAKE_MATCH_1 STREQUAL "ID")
      set(quillvane_os_id "${CMAKE_MATCH_2}")
    elseif(CMAKE_MATCH_1 STREQUAL "VERSION_ID")
      set(quillvane_os_version "${CMAKE_MATCH_2}")
    elseif(CMAKE_MATCH_1 STREQUAL "VERSION_CODENAME")
      set(quillvane_os_codename "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endif()
if(quillvane_os_version STREQUAL "")
  set(quillvane_release_tag none)
elseif(quillvane_os_id STREQUAL "debian")
  string(REGEX MATCH "^[0-9]+" quillvane_major "${quillvane_os_version}")
  set(quillvane_release_tag "deb${quillvane_major}")
else()
  # Only what a Debian version may hold after its "+".
  string(TOLOWER "${quillvane_os_id}${quillvane_os_version}" quillvane_release_tag)
  string(REGEX REPLACE "[^a-z0-9.~]" "" quillvane_release_tag "${quillvane_release_tag}")
endif()
set(QUILLVANE_DEB_RELEASE "${quillvane_release_tag}" CACHE STRING
    "release tag in the package's version (none: no tag)")
if(QUILLVANE_DEB_RELEASE STREQUAL "none" OR QUILLVANE_DEB_RELEASE STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
elseif(QUILLVANE_DEB_RELEASE MATCHES "^[a-z0-9][a-z0-9.~]*$")
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION}+${QUILLVANE_DEB_RELEASE})
else()
  message(FATAL_ERROR "QUILLVANE_DEB_RELEASE=${QUILLVANE_DEB_RELEASE}: only lower-case letters, digits, '.' and '~'")
endif()
# The changelog's distribution: the release's code name, as Debian's own.
if(quillvane_os_codename STREQUAL "")
  set(QUILLVANE_DEB_DISTRIBUTION unstable)
else()
  set(QUILLVANE_DEB_DISTRIBUTION ${quillvane_os_codename})
endif()

# ---------------------------------------------------------------------------
# The architecture: what the programs are built for, not what builds them.
if(CMAKE_CROSSCOMPILING)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" quillvane_processor)
  if(quillvane_processor MATCHES "^(aarch64|arm64)$")
    set(quillvane_deb_arch arm64)
  elseif(quillvane_processor MATCHES "^(x86_64|amd64)$")
    set(quillvane_deb_arch amd64)
  elseif(quillvane_processor MATCHES "^i[3-6]86$")
    set(quillvane_deb_arch i386)
  elseif(quillvane_processor MATCHES "^arm")
    set(quillvane_deb_arch armhf)
  elseif(quillvane_processor STREQUAL "ppc64le")
    set(quillvane_deb_arch ppc64el)
  else()
    set(quillvane_deb_arch ${quillvane_processor})
  endif()
else()
  find_program(QUILLVANE_DPKG dpkg)
  set(quillvane_deb_arch "")
  if(QUILLVANE_DPKG)
    execute_process(COMMAND ${QUILLVANE_DPKG} --print-architecture
                    OUTPUT_VARIABLE quillvane_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
set(QUILLVANE_DEB_ARCH "${quillvane_deb_arch}" CACHE STRING "Debian architecture of the package")
if(NOT QUILLVANE_DEB_ARCH STREQUAL "")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUILLVANE_DEB_ARCH})
endif()

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "viewer for a remote camera server, and a camera server")
# The extended description, under the summary line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "QuillvaneCli shows, in one X window, every frame a camera server pushes
to it over TCP or UDP: raw BGR frames, lists of changed pixels, JPEG, PNG
and other encoded images, and multipart parts, until ESC is pressed. It
takes no arguments and reads its settings from QuillvaneCli.txt in its
working directory.
.
QuillvaneSrv is its companion camera server: it serves a moving test
pattern, a V4L2 camera, a video file, a folder of images or a network
camera's stream (RTSP, HTTP), in every framing the viewer reads, to every
viewer at once, up to --max-viewers (8 by default), over TCP or UDP.")

# The Debian copyright file, in the machine-readable format, from LICENSE:
# its copyright line and its text, each line indented, blank lines as ".".
file(READ LICENSE quillvane_license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" quillvane_match "${quillvane_license}")
set(QUILLVANE_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n" "" quillvane_text "${quillvane_license}")
string(STRIP "${quillvane_text}" quillvane_text)
string(REGEX REPLACE "\n\n" "\n.\n" quillvane_text "${quillvane_text}")
string(REGEX REPLACE "\n" "\n " QUILLVANE_LICENSE_TEXT " ${quillvane_text}")
configure_file(packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)

# The changelog, gzipped. The package's version has no Debian revision
# (the sources are packaged by their own developers), which makes it a
# native package, whose changelog Debian names changelog.gz.
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   COMMAND ${GZIP_PROGRAM} -9nkf changelog
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
                   WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

# Both go into the package only: a plain `cmake --install` leaves them out.
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${QUILLVANE_DOC_DIR} COMPONENT debian EXCLUDE_FROM_ALL)

# The server as a system service, in the package only too (absolute paths:
# /etc is not under the prefix, and a user's `cmake --install --prefix
# ~/.local` must not try to write there). /usr/lib/systemd/system is where
# Debian 13 puts units and Debian 12's systemd reads them as well. The
# settings file is a conffile: an edited one survives upgrades and a
# remove, and goes with a purge. The maintainer scripts enable and start
# the unit as debhelper's would; strict permissions give them 0755 and the
# conffiles list 0644, as lintian wants.
install(FILES packaging/quillvane-server.service DESTINATION /usr/lib/systemd/system
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/quillvane-server.default DESTINATION /etc/default RENAME quillvane-server
        COMPONENT debian EXCLUDE_FROM_ALL)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Quillvane;ALL;/" "${CMAKE_BINARY_DIR};Quillvane;debian;/")

include(CPack)
