# The release for Windows users: keldravon-<version>-win32.zip with
# keldravon.exe, keldravon-survey.exe and README.txt at its top, made by CPack's ZIP generator
# (cmake --workflow --preset windows).
configure_file(packaging/windows/README.txt.in README.txt NEWLINE_STYLE CRLF @ONLY)
install(TARGETS keldravon keldravon-survey RUNTIME DESTINATION .)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(windows_flavour win32)
else()
  set(windows_flavour win64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME keldravon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME keldravon-${PROJECT_VERSION}-${windows_flavour})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
