# What the MinGW-w64 build needs beside its program, for the package and for running under Wine:
# VANTOREL_MINGW_RUNTIME_DLLS, the compiler's own runtime (the C++ library, its exception support
# and POSIX threads), and VANTOREL_QT_PREFIX, the Windows Qt the build found.

include_guard(GLOBAL)

set(VANTOREL_MINGW_RUNTIME_DLLS "")
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
    message(FATAL_ERROR "the MinGW runtime ${runtime} was not found")
  endif()
  list(APPEND VANTOREL_MINGW_RUNTIME_DLLS "${runtime_path}")
endforeach()

get_filename_component(VANTOREL_QT_PREFIX "${Qt5_DIR}/../../.." ABSOLUTE)
