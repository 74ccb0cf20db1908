# Cross-compiling for 64-bit Windows on Linux with MinGW-w64 (POSIX threads, which std::thread
# and std::mutex need). scripts/windows.sh builds Qt and PortAudio for it and passes their
# prefixes in VANTOREL_WINDOWS_PREFIXES (a CMake list); the tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VANTOREL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${VANTOREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTOREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTOREL_MINGW_TRIPLE}-windres)

set(VANTOREL_WINDOWS_PREFIXES "" CACHE STRING "Prefixes of the Windows builds of Qt, PortAudio, libsoxr and SpeexDSP")
set(CMAKE_FIND_ROOT_PATH /usr/${VANTOREL_MINGW_TRIPLE} ${VANTOREL_WINDOWS_PREFIXES})
# Programs (lrelease, lupdate, Qt's moc) are the build machine's; libraries, headers and
# packages only ever Windows ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The translations are compiled by the build machine's own Linguist tools.
if(NOT Qt5LinguistTools_DIR AND EXISTS /usr/lib/x86_64-linux-gnu/cmake/Qt5LinguistTools)
  set(Qt5LinguistTools_DIR /usr/lib/x86_64-linux-gnu/cmake/Qt5LinguistTools CACHE PATH "")
endif()
