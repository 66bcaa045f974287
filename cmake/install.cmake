# What `cmake --install` puts under the prefix: the two programs, their
# manual pages and the documents. The libraries, headers, tests, benchmarks
# and fuzz targets stay in the build folder.
include(GNUInstallDirs)
set(QUILLVANE_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillvane)
# Where the documents end up, as the manual pages name them.
set(QUILLVANE_FULL_DOC_DIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/quillvane)

install(TARGETS QuillvaneCli QuillvaneSrv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md docs/QuillvaneCli.txt docs/PERFORMANCE.md docs/SECURITY.md DESTINATION ${QUILLVANE_DOC_DIR})

# The manual pages, with the project's version filled in, gzipped as man
# reads them (-n: no name or time stamp, so that the same page gives the
# same bytes). QUILLVANE_MAN_DIR holds them, plain and gzipped.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(QUILLVANE_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(quillvane_man_pages)
foreach(program QuillvaneCli QuillvaneSrv)
  configure_file(docs/man/${program}.1.in ${QUILLVANE_MAN_DIR}/${program}.1 @ONLY)
  add_custom_command(OUTPUT ${QUILLVANE_MAN_DIR}/${program}.1.gz
                     COMMAND ${GZIP_PROGRAM} -9nkf ${program}.1
                     DEPENDS ${QUILLVANE_MAN_DIR}/${program}.1
                     WORKING_DIRECTORY ${QUILLVANE_MAN_DIR} VERBATIM)
  list(APPEND quillvane_man_pages ${QUILLVANE_MAN_DIR}/${program}.1.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${quillvane_man_pages})
install(FILES ${quillvane_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
