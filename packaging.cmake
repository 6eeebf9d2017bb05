# SPDX-License-Identifier: MIT
# The Debian package: "cpack -G DEB" in the build folder (scripts/package
# does it). The programs go to /usr/bin, BAIT.EXE and the sample images to
# /usr/share/zentrova, the manual pages and the bash completion to their
# usual places. The package is built from the unstripped programs, so the
# reference size and checksums in torvek's closing texts are those of the
# installed zentrova.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentrova)
set(CPACK_PACKAGE_VENDOR "Zentrova kit developers")
set(CPACK_PACKAGE_CONTACT "Zentrova kit developers <kit@zentrova.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DOS-era virus scanner and checksum utility for old software collections")
set(CPACK_PACKAGE_DESCRIPTION "The zentrova signature scanner searches DOS program files, FAT disk
images, boot sectors and memory dumps for viruses of the DOS era, with its
full-screen text interface or as a batch tool; torvek prints the CRC-16 and
CRC-32 checksums of one file; zentrova-collection scans whole collections
of folders, images and archives in parallel. The DOS programs run DOS
semantics (drive letters, 8.3 names, attributes) over host folders and
disk images.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install runs with the package's own prefix (/usr) and a staging
# DESTDIR, so the manual pages, filled in at install time, name /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CPACK_PACKAGING_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# dpkg-shlibdeps finds the shared libraries the programs link (the package
# is built without KIT_STATIC_LIBRARIES, so libdeflate, liblhasa, liblzma,
# ISA-L and the C++ run-time get their security updates from their own
# packages) and writes the matching dependencies. libarchive, which
# zentrova and torvek load only when they mount an archive, is among them
# through zentrova-collection, which links it. ncurses, which the programs
# load by name when they first ask about the terminal, is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libncursesw6 (>= 6), libtinfo6 (>= 6)")
set(CPACK_STRIP_FILES OFF)
# The completion files are read by bash-completion's loader.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)

# What Debian asks of every package: the copyright file (the kit's licence
# and those of the libraries it links), the changelog compressed, and the
# override of the one tag the package earns on purpose, with its reason.
set(KIT_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/zentrova)
install(FILES ${PROJECT_SOURCE_DIR}/package/copyright DESTINATION ${KIT_PACKAGE_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/package/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME zentrova)
install(CODE "
  set(doc_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KIT_PACKAGE_DOC_DIR}\")
  message(STATUS \"Installing: \${doc_dir}/changelog.gz\")
  file(COPY \"${PROJECT_SOURCE_DIR}/package/changelog\" DESTINATION \"\${doc_dir}\")
  execute_process(COMMAND gzip -9nf \"\${doc_dir}/changelog\" RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR \"gzip could not compress \${doc_dir}/changelog\")
  endif()
")
include(CPack)

find_program(KIT_DPKG_DEB dpkg-deb)
if(KIT_TESTS AND KIT_DPKG_DEB)
  add_test(NAME package_is_lintian_clean COMMAND ${PROJECT_SOURCE_DIR}/package/check_package ${CMAKE_BINARY_DIR})
  set_tests_properties(package_is_lintian_clean PROPERTIES TIMEOUT 300)
endif()
