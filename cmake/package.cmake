# The Debian package, made by `cpack -G DEB` in the build folder:
# quillvane_<version>_<arch>.deb, the installed tree under /usr, stripped,
# with the Debian copyright file and changelog beside the documents. Its
# Depends come from dpkg-shlibdeps (package dpkg-dev), from the libraries
# the programs load.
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
pattern, a V4L2 camera, a video file or a folder of images, in every
framing the viewer reads, to one viewer at a time.")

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
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Quillvane;ALL;/" "${CMAKE_BINARY_DIR};Quillvane;debian;/")

include(CPack)
