# Installation, in four components that are also four Debian packages, as
# Debian splits a library (cpack -G DEB):
#   Runtime      libkesto0      the two libraries with versioned sonames, and
#                               the AAC plugin in the private folder kesto/
#   Development  libkesto-dev   the header, the unversioned link, kesto.pc,
#                               the CMake package, the reference manual and
#                               the C example
#   Host         kesto          the reference host, its picture module (in
#                               kesto/), its manual page and the documents
#   Python       python3-kesto  the Python module
# Plugins and modules stay out of the loader's public folder: libkesto and
# the host look for them beside themselves first, then in kesto/.

set(KESTO_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/kesto)
set(KESTO_PYTHONDIR lib/python3/dist-packages)

install(TARGETS kesto EXPORT kestoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kesto)
install(TARGETS kesto_platform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP)
if(TARGET kesto_aac)
  install(TARGETS kesto_aac LIBRARY DESTINATION ${KESTO_PRIVATE_LIBDIR} COMPONENT Runtime)
endif()

install(TARGETS kesto-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Host)
install(TARGETS kesto_overview LIBRARY DESTINATION ${KESTO_PRIVATE_LIBDIR} COMPONENT Host)
install(FILES ${CMAKE_BINARY_DIR}/kesto.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Host)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kesto COMPONENT Host)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kesto COMPONENT Host
  FILES_MATCHING PATTERN "*.md" PATTERN reference EXCLUDE)

install(FILES ${CMAKE_SOURCE_DIR}/recorder/kesto.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kesto
  COMPONENT Development)
install(FILES ${CMAKE_SOURCE_DIR}/docs/example.c DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libkesto-dev/examples
  COMPONENT Development)
if(KESTO_DOCS)
  install(DIRECTORY ${KESTO_REFERENCE_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libkesto-dev/html
    COMPONENT Development)
endif()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/kesto DESTINATION ${KESTO_PYTHONDIR} COMPONENT Python
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

# pkg-config: relocatable, so a package unpacked anywhere (dpkg -x) still links.
file(RELATIVE_PATH KESTO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KESTO_PC_TO_PREFIX "${KESTO_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/kesto.pc.in ${CMAKE_BINARY_DIR}/kesto.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kesto.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# CMake package: find_package(kesto) gives the imported target kesto::kesto.
include(CMakePackageConfigHelpers)
set(KESTO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kesto)
install(EXPORT kestoTargets NAMESPACE kesto:: DESTINATION ${KESTO_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kestoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kestoConfig.cmake INSTALL_DESTINATION ${KESTO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kestoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kestoConfig.cmake ${CMAKE_BINARY_DIR}/kestoConfigVersion.cmake
  DESTINATION ${KESTO_CMAKE_DIR} COMPONENT Development)

# Every package carries the copyright file and the changelog (compressed,
# as Debian keeps it) in its documentation folder.
set(KESTO_PACKAGE_MAINTAINER "kesto maintainers <maintainers@users.noreply.c-seed-869b8f97.example>"
  CACHE STRING "Maintainer of the Debian packages")
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/debian/changelog RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip of the changelog failed")
endif()
foreach(pair Runtime:libkesto0 Development:libkesto-dev Host:kesto Python:python3-kesto)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The Debian packages. Run-time dependencies are read off the installed
# binaries by dpkg-shlibdeps, so they follow whatever the build linked; the
# packages of this tree depend on libkesto0 of the same version.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Host Python)
set(CPACK_PACKAGE_NAME kesto)
set(CPACK_PACKAGE_VENDOR kesto)
set(CPACK_PACKAGE_CONTACT "${KESTO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The host links libkesto_platform.so.0 of libkesto0, which it depends on by
# name: dpkg-shlibdeps finds the library in the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/out)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(KESTO_SAME_LIBRARY "libkesto0 (= ${PROJECT_VERSION})")
set(KESTO_ABOUT "libkesto records a named input device, or the computer's own sound output\nthrough a loopback device, into MP3 (LAME), M4A (AAC) or WAV files, split at\nsilences on request.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkesto0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "sound recorder library: input devices or the system output to files\n${KESTO_ABOUT}\n\nThis package holds the shared libraries and the AAC plugin.")
# The shlibs file that makes other packages depend on this one (only
# libkesto0 has libraries with a soname); the loader's cache is rebuilt by a
# trigger, as Debian's libraries do it, and by no maintainer script: CPack
# writes its ldconfig scripts unless the control files name a postinst and a
# postrm, and it adds only the named files that exist (package-check.sh
# checks that libkesto0 has neither).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers
  ${CMAKE_BINARY_DIR}/debian/none/postinst ${CMAKE_BINARY_DIR}/debian/none/postrm)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkesto-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${KESTO_SAME_LIBRARY}")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "sound recorder library: development files\n${KESTO_ABOUT}\n\nThis package holds the C header, pkg-config and CMake files, the reference\nmanual and a C example.")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME kesto)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "${KESTO_SAME_LIBRARY}")
set(CPACK_COMPONENT_HOST_DESCRIPTION "records input devices or the system output into MP3, M4A or WAV files\n${KESTO_ABOUT}\n\nThis package holds the reference host kesto, a command-line recorder with a\nlevel meter, pictures of recordings and a tag editor.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-kesto)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, libkesto0 (>= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "sound recorder library: Python module\n${KESTO_ABOUT}\n\nThis package holds the Python module kesto, over ctypes.")
include(CPack)
