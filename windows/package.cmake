# The Windows download, in the build folder:
#   cpack                      quillvane-<version>-win64.zip
#   cmake --build . -t installer  quillvane-<version>-win64-setup.exe
# Both hold the same tree: the viewer, the commented example settings file,
# the README, the licence, and the licences of every library linked into
# the viewer (licenses/).

set(QUILLVANE_MINGW_DOCS /usr/share/doc CACHE PATH "Where Debian keeps the MinGW-w64 packages' copyright files")

install(TARGETS QuillvaneCli RUNTIME DESTINATION .)
install(FILES ${QUILLVANE_ROOT}/docs/QuillvaneCli.txt ${QUILLVANE_ROOT}/README.md ${QUILLVANE_ROOT}/LICENSE
        DESTINATION .)
install(DIRECTORY ${QUILLVANE_WINDOWS_DEPS}/licenses/ DESTINATION licenses)
# zlib, and MinGW-w64's runtime: its C runtime start-up and winpthreads,
# and GCC's libgcc and libstdc++.
foreach(package libz-mingw-w64 mingw-w64-common mingw-w64-x86-64-dev gcc-mingw-w64-base)
  install(FILES ${QUILLVANE_MINGW_DOCS}/${package}/copyright DESTINATION licenses/${package}
          RENAME debian-copyright)
endforeach()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME quillvane)
set(CPACK_PACKAGE_VENDOR "The Quillvane developers")
set(CPACK_PACKAGE_FILE_NAME quillvane-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The installer: the same tree, staged by `cmake --install`, packed by
# Debian's NSIS as a 64-bit installer (installer.nsi).
find_program(MAKENSIS makensis)
if(MAKENSIS)
  set(stage ${CMAKE_BINARY_DIR}/installer-stage)
  set(QUILLVANE_INSTALLER quillvane-${PROJECT_VERSION}-win64-setup.exe)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${QUILLVANE_INSTALLER}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${stage} --strip
    COMMAND ${MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${stage}
            -DOUTFILE=${CMAKE_BINARY_DIR}/${QUILLVANE_INSTALLER} ${CMAKE_CURRENT_SOURCE_DIR}/installer.nsi
    DEPENDS QuillvaneCli ${CMAKE_CURRENT_SOURCE_DIR}/installer.nsi
    VERBATIM)
  add_custom_target(installer DEPENDS ${CMAKE_BINARY_DIR}/${QUILLVANE_INSTALLER})
endif()
