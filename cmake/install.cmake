# What `cmake --install` puts where: the binaries, the man pages (section 8,
# beside the other tools for disks and file systems), the bash completions
# and share/doc/keldravon with the README and the licence. The Debian
# package (debian/) is made of this same install; dh_compress compresses the
# pages and documents there, so they are installed here as they are.
include(GNUInstallDirs)

option(KELDRAVON_INSTALL_STRIPPED "Strip the binary when it is installed" OFF)

# Set before the binary's own rule in the install script, so `cmake
# --install` strips it without --strip.
if(KELDRAVON_INSTALL_STRIPPED)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()
install(TARGETS keldravon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# keldravon-survey, the read-only walk of the whole MFT; its man page is in
# section 8 (man/keldravon-survey.8).
install(TARGETS keldravon-survey RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# keldravon-map, the companion program that maps a partition of a disk image
# or VM disk to a drive letter (src/map); its man page is one of man/.
if(TARGET keldravon-map)
  install(TARGETS keldravon-map RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The bash completions, where bash-completion looks for them on demand.
set(completion_dir ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/tools/keldravon.bash-completion DESTINATION ${completion_dir}
        RENAME keldravon)
install(FILES ${PROJECT_SOURCE_DIR}/tools/keldravon-map.bash-completion
        DESTINATION ${completion_dir} RENAME keldravon-map)

# Every page in man/ is installed, so a new page is picked up at the next
# configure.
file(GLOB man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.8)
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/keldravon)
