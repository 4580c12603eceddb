# What `cmake --install` puts where, and the Debian package that `cpack -G DEB`
# makes of it: the binary, the man pages (gzip -9n, as Debian keeps them),
# and share/doc/keldravon with the README, the copyright file in Debian's
# machine-readable format and the changelog.
include(GNUInstallDirs)

option(KELDRAVON_INSTALL_STRIPPED "Strip the binary when it is installed" OFF)
set(KELDRAVON_MAINTAINER "Keldravon developers <keldravon@example.org>"
    CACHE STRING "Maintainer of the Debian package, as Name <address>")

# Set before the binary's own rule in the install script, so both
# `cmake --install` and CPack strip it without --strip.
if(KELDRAVON_INSTALL_STRIPPED)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()
install(TARGETS keldravon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# keldravon-survey, the read-only walk of the whole MFT; its man page is in
# section 8 (man/keldravon-survey.8).
install(TARGETS keldravon-survey RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# keldravon-map, the companion command that maps a partition of a disk image
# or VM disk to a drive letter (a shell script for POSIX systems); its man
# page is one of man/.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/keldravon-map/keldravon-map
        DESTINATION ${CMAKE_INSTALL_BINDIR})
# Its bash completion, where bash-completion looks for it on demand.
install(FILES ${PROJECT_SOURCE_DIR}/tools/keldravon-map/keldravon-map.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME keldravon-map)

set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/keldravon)
set(staged_dir ${PROJECT_BINARY_DIR}/installed)

# gzip_for_install(<source> <staged name> <list of outputs>): a copy of the
# source, compressed without name or time stamp so the package is the same
# from one build to the next.
function(gzip_for_install source name outputs)
  set(copy ${staged_dir}/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND gzip -9n -f ${copy}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(${outputs} ${${outputs}} ${copy}.gz PARENT_SCOPE)
endfunction()

# Every page in man/ is installed, so a new page is picked up at the next
# configure.
file(GLOB man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
set(compressed_pages)
foreach(page IN LISTS man_pages)
  get_filename_component(page_name ${page} NAME)
  gzip_for_install(${page} ${page_name} compressed_pages)
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${staged_dir}/changelog.source @ONLY)
set(compressed_changelog)
gzip_for_install(${staged_dir}/changelog.source changelog compressed_changelog)

# The administration commands' pages, section 8.
file(GLOB admin_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.8)
set(compressed_admin_pages)
foreach(page IN LISTS admin_pages)
  get_filename_component(page_name ${page} NAME)
  gzip_for_install(${page} ${page_name} compressed_admin_pages)
endforeach()

add_custom_target(keldravon_installed_docs ALL
  DEPENDS ${compressed_pages} ${compressed_admin_pages} ${compressed_changelog})

install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${compressed_admin_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${compressed_changelog}
        DESTINATION ${doc_dir})
# The lintian override belongs to the Debian package only: a component that
# a plain `cmake --install` leaves out and the package takes in, beside the
# unnamed component of every other rule (a new component must be listed).
if(KELDRAVON_STATIC AND NOT KELDRAVON_SANITIZE)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME keldravon
          COMPONENT debian EXCLUDE_FROM_ALL)
  set(CPACK_COMPONENTS_ALL Unspecified debian)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
endif()

# The Debian package: keldravon_<version>_<architecture>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keldravon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Keldravon developers")
set(CPACK_PACKAGE_CONTACT ${KELDRAVON_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read and change the NTFS 4/5 version mark of a volume")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Keldravon reads the version mark of an NTFS volume and changes it between\n"
    "NTFS 4 (version 1.2, Windows NT 4) and NTFS 5 (version 3.0, Windows 2000),\n"
    "so that the NT 4 disk checker accepts a volume again after Windows 2000\n"
    "has touched it. It also saves and restores the first clusters of the MFT\n"
    "and of its mirror, shows the boot-sector geometry and lists the MFT\n"
    "records it reads.\n"
    "\n"
    "A drive letter is resolved the way Wine resolves raw drives, through\n"
    "$WINEPREFIX/dosdevices, and keldravon-map gives a partition of a disk image\n"
    "or of a virtual machine's disk a drive letter, through QEMU and FUSE.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELDRAVON_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# What keldravon-map runs: qemu-storage-daemon, qemu-img, fusermount3,
# sfdisk and jq (bash and util-linux's flock are essential).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-system-common, qemu-utils, fuse3, fdisk, jq")
# A dynamically linked build depends on the libraries dpkg-shlibdeps finds.
if(NOT KELDRAVON_STATIC OR KELDRAVON_SANITIZE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
