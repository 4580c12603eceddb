# The VERSIONINFO resource of keldravon.exe (FileVersion, ProductVersion and
# the strings Windows shows), from the version of project(), compiled by the
# toolchain's windres.
enable_language(RC)
# The four numbers of a Windows version: major, minor, patch, tweak.
set(rc_version_parts)
foreach(part MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    list(APPEND rc_version_parts 0)
  else()
    list(APPEND rc_version_parts ${PROJECT_VERSION_${part}})
  endif()
endforeach()
list(JOIN rc_version_parts "," KELDRAVON_RC_VERSION)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/keldravon.rc.in
               ${PROJECT_BINARY_DIR}/keldravon.rc @ONLY)
target_sources(keldravon PRIVATE ${PROJECT_BINARY_DIR}/keldravon.rc)
