# Installation: the two libraries with versioned sonames, the public header, the
# reference host, the docs, a pkg-config file and a CMake package; and a Debian
# package of the same tree (cpack -G DEB).

install(TARGETS kesto EXPORT kestoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kesto)
install(TARGETS kesto_platform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
# The AAC plugin is loaded from the platform library's own folder.
install(TARGETS kesto_aac LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Hosts load "libkesto.so" by that name (from their own folder), so the
# unversioned link is part of the run-time files, not only of development.
install(TARGETS kesto-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/kesto.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The host's picture module is loaded from the library folder beside bin/.
install(TARGETS kesto_overview LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/recorder/kesto.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kesto)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
if(KESTO_DOCS)
  install(DIRECTORY ${KESTO_REFERENCE_DIR}/html/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libkesto-dev/html)
endif()

# pkg-config: relocatable, so a package unpacked anywhere (dpkg -x) still links.
file(RELATIVE_PATH KESTO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KESTO_PC_TO_PREFIX "${KESTO_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/kesto.pc.in ${CMAKE_BINARY_DIR}/kesto.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kesto.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake package: find_package(kesto) gives the imported target kesto::kesto.
include(CMakePackageConfigHelpers)
set(KESTO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kesto)
install(EXPORT kestoTargets NAMESPACE kesto:: DESTINATION ${KESTO_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kestoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kestoConfig.cmake INSTALL_DESTINATION ${KESTO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kestoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kestoConfig.cmake ${CMAKE_BINARY_DIR}/kestoConfigVersion.cmake
  DESTINATION ${KESTO_CMAKE_DIR})

# Debian package. The run-time dependencies are read off the installed
# binaries by dpkg-shlibdeps, so they follow whatever the build linked.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kesto)
set(CPACK_PACKAGE_VENDOR kesto)
set(CPACK_PACKAGE_CONTACT "kesto developers <kesto@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records an input device or the computer's sound output into MP3, M4A or WAV files")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "libkesto records a named input device, or the computer's own sound output\nthrough a loopback device, into MP3 (LAME), M4A (AAC) or WAV files, split at\nsilences on request. This package holds libkesto.so, its platform library, the\nC header, pkg-config and CMake files, and the reference host kesto.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries of the package itself are found in the staging tree.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
