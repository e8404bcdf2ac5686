# The reference manual (HTML, Doxygen) of recorder/kesto.h, built with the
# library: a warning, such as an undocumented parameter, fails the build.
set(KESTO_REFERENCE_DIR ${CMAKE_BINARY_DIR}/reference)
configure_file(${CMAKE_SOURCE_DIR}/docs/reference/Doxyfile.in ${KESTO_REFERENCE_DIR}/Doxyfile @ONLY)
# The test's own copy writes elsewhere, so it never races the build's.
set(KESTO_REFERENCE_TEST_DIR ${CMAKE_BINARY_DIR}/reference-test)
block()
  set(KESTO_REFERENCE_DIR ${KESTO_REFERENCE_TEST_DIR})
  configure_file(${CMAKE_SOURCE_DIR}/docs/reference/Doxyfile.in ${KESTO_REFERENCE_TEST_DIR}/Doxyfile @ONLY)
endblock()
find_program(KESTO_DOXYGEN doxygen REQUIRED)
add_custom_command(OUTPUT ${KESTO_REFERENCE_DIR}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KESTO_REFERENCE_DIR}/html
  COMMAND ${KESTO_DOXYGEN} ${KESTO_REFERENCE_DIR}/Doxyfile
  DEPENDS ${CMAKE_SOURCE_DIR}/recorder/kesto.h ${KESTO_REFERENCE_DIR}/Doxyfile
  COMMENT "Reference manual of kesto.h (Doxygen)")
add_custom_target(kesto_reference ALL DEPENDS ${KESTO_REFERENCE_DIR}/html/index.html)
