# The MinGW-w64 build of Windows (scripts/windows.sh): what a Windows user unzips and runs, with
# no installer. Qt's windeployqt is a Windows program, so the files are named here: the Qt,
# PortAudio, libsoxr and SpeexDSP DLLs, the MinGW runtime DLLs, the plugins the window needs and Qt's own texts.
# `cpack` (ZIP) makes vantorel-<version>-windows-x64.zip of it; scripts/windows.sh checks that
# every DLL the program imports is in the package or is part of Windows.

install(TARGETS vantorel RUNTIME DESTINATION ${VANTOREL_INSTALL_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/mingw_runtime.cmake)
foreach(module Core Gui Widgets)
  install(FILES "${VANTOREL_QT_PREFIX}/bin/Qt5${module}.dll" DESTINATION ${VANTOREL_INSTALL_DIR})
endforeach()
# The Windows platform, the native style, and the .ico reader for the window icon.
install(FILES "${VANTOREL_QT_PREFIX}/plugins/platforms/qwindows.dll"
  DESTINATION ${VANTOREL_INSTALL_DIR}/platforms)
install(FILES "${VANTOREL_QT_PREFIX}/plugins/styles/qwindowsvistastyle.dll"
  DESTINATION ${VANTOREL_INSTALL_DIR}/styles)
install(FILES "${VANTOREL_QT_PREFIX}/plugins/imageformats/qico.dll"
  DESTINATION ${VANTOREL_INSTALL_DIR}/imageformats)

# A library's DLL lies in bin/ beside its import library's lib/.
function(vantorel_install_dll_beside import_library pattern what)
  get_filename_component(lib_dir "${import_library}" DIRECTORY)
  file(GLOB dll "${lib_dir}/../bin/${pattern}")
  if(NOT dll)
    message(FATAL_ERROR "${what}'s DLL was not found beside ${import_library}")
  endif()
  install(FILES ${dll} DESTINATION ${VANTOREL_INSTALL_DIR})
endfunction()
vantorel_install_dll_beside("${PORTAUDIO_LIBRARY}" "libportaudio*.dll" PortAudio)
vantorel_install_dll_beside("${SOXR_LIBRARY}" "libsoxr*.dll" libsoxr)
vantorel_install_dll_beside("${SPEEXDSP_LIBRARY}" "libspeexdsp*.dll" SpeexDSP)

# The compiler's own runtime.
install(FILES ${VANTOREL_MINGW_RUNTIME_DLLS} DESTINATION ${VANTOREL_INSTALL_DIR})

# Qt's own Chinese and English texts for its standard buttons and dialogs: .qm files are the
# same on every platform, so the build machine's copy of this Qt version serves.
find_path(VANTOREL_QT_TRANSLATIONS qtbase_zh_CN.qm
  PATHS "${VANTOREL_QT_PREFIX}/translations" /usr/share/qt5/translations
  NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH
  DOC "The folder of Qt's own .qm files (Debian: qttranslations5-l10n)")
if(NOT VANTOREL_QT_TRANSLATIONS)
  message(FATAL_ERROR "Qt's own translations were not found (Debian: qttranslations5-l10n)")
endif()
install(FILES "${VANTOREL_QT_TRANSLATIONS}/qtbase_zh_CN.qm" "${VANTOREL_QT_TRANSLATIONS}/qtbase_en.qm"
  DESTINATION ${VANTOREL_INSTALL_DIR}/translations)

# Without their debugging symbols the libraries are a third of the size (the C++ runtime alone
# carries 20 MB of them).
find_program(VANTOREL_MINGW_STRIP ${VANTOREL_MINGW_TRIPLE}-strip)
if(VANTOREL_MINGW_STRIP)
  install(CODE "
    file(GLOB_RECURSE vantorel_binaries
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VANTOREL_INSTALL_DIR}/*.dll\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VANTOREL_INSTALL_DIR}/*.exe\")
    execute_process(COMMAND \"${VANTOREL_MINGW_STRIP}\" --strip-unneeded \${vantorel_binaries}
      RESULT_VARIABLE vantorel_strip_status)
    if(NOT vantorel_strip_status EQUAL 0)
      message(FATAL_ERROR \"stripping the package's binaries failed\")
    endif()
  ")
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME vantorel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME "vantorel-${PROJECT_VERSION}-windows-x64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
