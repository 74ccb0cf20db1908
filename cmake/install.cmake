# What `cmake --install` puts in place: the program, its window icon beside it and an empty
# `bin/` folder beside it, where the program looks for FFmpeg. On Windows the program sits at the
# top of the install folder, with the Qt and PortAudio libraries gathered next to it.

if(WIN32)
  set(VANTOREL_INSTALL_DIR .)
else()
  set(VANTOREL_INSTALL_DIR bin)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/resources/icon.ico DESTINATION ${VANTOREL_INSTALL_DIR})
# An empty folder: ffmpeg(.exe) is copied into it by whoever installs the program.
install(DIRECTORY DESTINATION ${VANTOREL_INSTALL_DIR}/bin)

if(NOT WIN32)
  install(TARGETS vantorel RUNTIME DESTINATION ${VANTOREL_INSTALL_DIR})
  return()
endif()

if(MINGW)
  include(${CMAKE_CURRENT_LIST_DIR}/install_mingw.cmake)
  return()
endif()

if(CMAKE_VERSION VERSION_LESS 3.21)
  message(FATAL_ERROR "installing on Windows needs CMake 3.21 or newer")
endif()

# The DLLs the program loads that are not Qt's own (PortAudio, and what Qt itself links against,
# such as zlib, pcre2 and the ICU libraries of a vcpkg-built Qt), from the folders that hold them.
get_target_property(vantorel_qt_core Qt5::Core IMPORTED_LOCATION_RELEASE)
if(NOT vantorel_qt_core)
  get_target_property(vantorel_qt_core Qt5::Core LOCATION)
endif()
get_filename_component(vantorel_qt_bin_dir "${vantorel_qt_core}" DIRECTORY)
set(vantorel_dll_dirs "${vantorel_qt_bin_dir}")
if(DEFINED VCPKG_INSTALLED_DIR AND DEFINED VCPKG_TARGET_TRIPLET)
  list(APPEND vantorel_dll_dirs "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin")
endif()
if(PORTAUDIO_LIBRARY)
  get_filename_component(vantorel_pa_lib_dir "${PORTAUDIO_LIBRARY}" DIRECTORY)
  list(APPEND vantorel_dll_dirs "${vantorel_pa_lib_dir}/../bin")
endif()

install(TARGETS vantorel
  RUNTIME_DEPENDENCIES
    PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
    POST_EXCLUDE_REGEXES "[/\\\\][Ss]ystem32[/\\\\]" "[/\\\\][Ww]in[Ss]x[Ss][/\\\\]"
    DIRECTORIES ${vantorel_dll_dirs}
  RUNTIME DESTINATION ${VANTOREL_INSTALL_DIR})

# windeployqt adds the Qt plugins the libraries alone do not bring in (the "windows" platform,
# styles, image formats), and Qt's own Chinese texts (translations/qt_zh_CN.qm; Qt's own are
# English already). Qt 5 ships it beside qmake; vcpkg puts it in its tools folders.
get_target_property(vantorel_qmake Qt5::qmake IMPORTED_LOCATION)
get_filename_component(vantorel_qmake_dir "${vantorel_qmake}" DIRECTORY)
get_filename_component(vantorel_qt_prefix "${Qt5_DIR}/../../.." ABSOLUTE)
find_program(VANTOREL_WINDEPLOYQT windeployqt
  HINTS "${vantorel_qmake_dir}" "${vantorel_qt_prefix}/tools/qt5/bin"
        "${vantorel_qt_prefix}/tools/qt5-tools/bin" "${vantorel_qt_prefix}/bin"
  DOC "Qt's windeployqt, run after installing")
# Missing, it stops only the install: configuring, building and testing do not need it.
if(NOT VANTOREL_WINDEPLOYQT)
  install(CODE "message(FATAL_ERROR \"windeployqt was not found: install the Qt tools (vcpkg \
port qt5-tools) or set VANTOREL_WINDEPLOYQT to its full path, then configure again\")")
  return()
endif()
# Runs at install time, after the rules above; a failure stops the install instead of leaving a
# program that cannot start.
install(CODE "
  set(vantorel_exe \"\${CMAKE_INSTALL_PREFIX}/${VANTOREL_INSTALL_DIR}/vantorel.exe\")
  message(STATUS \"windeployqt: \${vantorel_exe}\")
  execute_process(
    COMMAND \"${VANTOREL_WINDEPLOYQT}\" --qmake \"${vantorel_qmake}\"
            $<IF:$<CONFIG:Debug>,--debug,--release> --translations zh_CN --no-system-d3d-compiler
            --no-opengl-sw \"\${vantorel_exe}\"
    RESULT_VARIABLE vantorel_deploy_status)
  if(NOT vantorel_deploy_status EQUAL 0)
    message(FATAL_ERROR \"windeployqt failed (\${vantorel_deploy_status})\")
  endif()
")
