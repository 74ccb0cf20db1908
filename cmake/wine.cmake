# A Windows build made on Linux runs its tests under Wine: every test executable gets
# build/wine-run.sh as its emulator, which ctest puts in front of it.

find_program(VANTOREL_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine
  DOC "Wine, which runs the Windows tests here")
if(NOT VANTOREL_WINE)
  message(STATUS "Wine not found: the Windows tests can be built but not run here")
  return()
endif()

# Z: is Wine's drive for the root of the Linux file system.
function(vantorel_wine_path out path)
  string(REPLACE "/" "\\" native "${path}")
  set(${out} "Z:${native}" PARENT_SCOPE)
endfunction()

set(vantorel_dll_dirs "")
foreach(prefix ${VANTOREL_WINDOWS_PREFIXES})
  list(APPEND vantorel_dll_dirs "${prefix}/bin")
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/mingw_runtime.cmake)
foreach(runtime_path ${VANTOREL_MINGW_RUNTIME_DLLS})
  get_filename_component(runtime_dir "${runtime_path}" DIRECTORY)
  list(APPEND vantorel_dll_dirs "${runtime_dir}")
endforeach()
list(REMOVE_DUPLICATES vantorel_dll_dirs)
set(VANTOREL_WINEPATH "")
foreach(dir ${vantorel_dll_dirs})
  get_filename_component(dir "${dir}" ABSOLUTE)
  vantorel_wine_path(native "${dir}")
  string(APPEND VANTOREL_WINEPATH "${native};")
endforeach()

vantorel_wine_path(VANTOREL_WINE_QT_PLUGINS "${VANTOREL_QT_PREFIX}/plugins")
# Qt's offscreen platform, which the widget tests use, reads fonts from one folder of files on
# Windows rather than from the system: the fonts the Linux tests see (Latin, Chinese, emoji).
set(vantorel_font_dir "${CMAKE_BINARY_DIR}/test-fonts")
file(MAKE_DIRECTORY "${vantorel_font_dir}")
file(GLOB vantorel_fonts /usr/share/fonts/truetype/dejavu/*.ttf /usr/share/fonts/opentype/noto/*.ttc
  /usr/share/fonts/truetype/noto/*.ttf)
foreach(font ${vantorel_fonts})
  get_filename_component(font_name "${font}" NAME)
  file(CREATE_LINK "${font}" "${vantorel_font_dir}/${font_name}" COPY_ON_ERROR SYMBOLIC)
endforeach()
vantorel_wine_path(VANTOREL_WINE_TEST_FONTS "${vantorel_font_dir}")

# Wine offers the fonts of the folders that fontconfig names, colour emoji in bitmaps among
# them; Qt's Windows font engine reads outline metrics that such a font has not (no Windows font
# is like it) and crashes. Wine's programs are given the folders of the Latin and Chinese fonts
# only.
file(WRITE "${CMAKE_BINARY_DIR}/wine-fonts.conf" "<?xml version=\"1.0\"?>
<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <dir>/usr/share/fonts/opentype/noto</dir>
  <cachedir>${CMAKE_BINARY_DIR}/wine-fonts-cache</cachedir>
</fontconfig>
")
set(VANTOREL_WINE_FONTCONFIG "${CMAKE_BINARY_DIR}/wine-fonts.conf")

set(VANTOREL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY)
file(CHMOD ${CMAKE_BINARY_DIR}/wine-run.sh
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
