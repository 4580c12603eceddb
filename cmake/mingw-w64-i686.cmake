# Cross-build for 32-bit x86 Windows (NT 4.0 and later) with Debian's
# MinGW-w64 toolchain (g++-mingw-w64-i686). The win32 thread model: the tool
# has one thread, and the posix model would bring in winpthreads.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 4.0)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-win32)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-win32)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The 486 and its 387 (NT 4.0's floor): no CMOVcc, FCMOVcc, FCOMI or any
# later instruction in the project's code. GCC's i686 default is the Pentium
# Pro. The C runtime that is linked is rebuilt the same way. The flag is
# added as a compile option of the project (mingw-w64-i486-crt.cmake), not
# to the cached CMAKE_<LANG>_FLAGS, so a build tree configured before it
# gets it too.
set(KELDRAVON_MARCH "-march=i486")
set(CMAKE_PROJECT_Keldravon_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-i486-crt.cmake")
# The header's operating-system and subsystem version: NT 4.0 refuses an exe
# that asks for a later one. Said here, not left to the linker's default.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,--major-os-version,4,--minor-os-version,0,--major-subsystem-version,4,--minor-subsystem-version,0")
