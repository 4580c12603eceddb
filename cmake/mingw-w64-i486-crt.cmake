# keldravon.exe runs on a 486: NT 4.0's floor, and the CPU of many NT 4.0
# and Windows 2000 machines (Pentium, Pentium MMX, K6, 6x86) that have no P6
# instruction either. The project's code is compiled with -march=i486
# (cmake/mingw-w64-i686.cmake); Debian's prebuilt MinGW-w64 C runtime is
# compiled for the Pentium Pro (a cmove in crt2.o's start-up code already),
# so the four parts of it that the exe links are rebuilt here from Debian's
# own source of the installed version, for the 486, and found by the linker
# ahead of Debian's (-B). scripts/install-deps.sh --tests fetches the source.
#
# Read at the end of project() through CMAKE_PROJECT_Keldravon_INCLUDE, which
# the toolchain file sets; the settings for the keldravon target itself wait
# until the top-level CMakeLists has made it.

add_compile_options(${KELDRAVON_MARCH})

execute_process(COMMAND dpkg-query -W [=[--showformat=${Version}]=] mingw-w64-i686-dev
                OUTPUT_VARIABLE mingw_version RESULT_VARIABLE mingw_query ERROR_QUIET)
if(NOT mingw_query EQUAL 0 OR mingw_version STREQUAL "")
  message(FATAL_ERROR "The 486 build of the MinGW-w64 C runtime needs Debian's mingw-w64-i686-dev "
                      "(dpkg-query found no installed version): scripts/install-deps.sh --tests")
endif()
string(REGEX REPLACE "^[0-9]+:" "" mingw_version "${mingw_version}")
set(KELDRAVON_MINGW_SOURCE "/usr/local/src/keldravon/mingw-w64-${mingw_version}" CACHE PATH
  "Debian's source of MinGW-w64 ${mingw_version} (apt-get source mingw-w64), for the 486 C runtime")
set(crt_source "${KELDRAVON_MINGW_SOURCE}/mingw-w64-crt")
if(NOT EXISTS "${crt_source}/configure")
  message(FATAL_ERROR "The source of MinGW-w64 ${mingw_version} is missing: no ${crt_source}/configure. "
                      "keldravon.exe links a C runtime rebuilt from it for the 486; "
                      "scripts/install-deps.sh --tests fetches it (apt-get source mingw-w64), "
                      "or point KELDRAVON_MINGW_SOURCE at an unpacked copy of that version.")
endif()

# As many jobs as the build may use: CMAKE_BUILD_PARALLEL_LEVEL, or the
# processors this process may run on (nproc, which a CPU affinity limits).
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(crt_jobs $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
  execute_process(COMMAND nproc OUTPUT_VARIABLE crt_jobs OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE nproc_result ERROR_QUIET)
  if(NOT nproc_result EQUAL 0 OR NOT crt_jobs MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT crt_jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
endif()

set(crt_build "${PROJECT_BINARY_DIR}/mingw-w64-crt")
# Only the four the exe links lie here, so nothing else of the rebuilt
# runtime shadows Debian's.
set(crt_lib "${PROJECT_BINARY_DIR}/mingw-w64-crt-i486/lib32")
set(crt_parts crt2.o libmingw32.a libmingwex.a libmsvcrt.a)
list(TRANSFORM crt_parts PREPEND "lib32/" OUTPUT_VARIABLE crt_targets)
list(TRANSFORM crt_parts PREPEND "${crt_lib}/" OUTPUT_VARIABLE crt_outputs)
list(TRANSFORM crt_parts PREPEND "${crt_build}/lib32/" OUTPUT_VARIABLE crt_built)
list(JOIN crt_targets " " crt_targets)
# The runtime's own compiler warnings fill a log, shown only when it fails.
set(crt_log "${crt_build}/build.log")
add_custom_command(OUTPUT ${crt_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${crt_build}/lib32 ${crt_lib}
  COMMAND sh -c "cd '${crt_build}' && { '${crt_source}/configure' --host=i686-w64-mingw32 \
--disable-lib64 --enable-lib32 CC='${CMAKE_C_COMPILER}' CFLAGS='-O2 -march=i486' && \
make -j${crt_jobs} ${crt_targets}; } >'${crt_log}' 2>&1 || { tail -n 40 '${crt_log}'; exit 1; }"
  COMMAND ${CMAKE_COMMAND} -E copy ${crt_built} ${crt_lib}
  DEPENDS "${crt_source}/configure"
  COMMENT "Building MinGW-w64 ${mingw_version}'s C runtime for the 486"
  VERBATIM)
add_custom_target(keldravon_i486_crt DEPENDS ${crt_outputs})

# The link map names the object of every instruction for tests/windows.
set(KELDRAVON_LINK_MAP "${PROJECT_BINARY_DIR}/keldravon.map")
cmake_language(DEFER CALL target_link_options keldravon PRIVATE "-B${crt_lib}/"
               "-Wl,-Map=${KELDRAVON_LINK_MAP}")
cmake_language(DEFER CALL add_dependencies keldravon keldravon_i486_crt)
cmake_language(DEFER CALL set_property TARGET keldravon APPEND PROPERTY LINK_DEPENDS ${crt_outputs})
# keldravon-survey.exe the same way, with a link map of its own.
set(KELDRAVON_SURVEY_LINK_MAP "${PROJECT_BINARY_DIR}/keldravon-survey.map")
cmake_language(DEFER CALL target_link_options keldravon-survey PRIVATE "-B${crt_lib}/"
               "-Wl,-Map=${KELDRAVON_SURVEY_LINK_MAP}")
cmake_language(DEFER CALL add_dependencies keldravon-survey keldravon_i486_crt)
cmake_language(DEFER CALL set_property TARGET keldravon-survey APPEND PROPERTY LINK_DEPENDS
               ${crt_outputs})
