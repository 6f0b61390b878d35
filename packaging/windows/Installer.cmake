# The Windows installer: CPack's NSIS generator makes Palvex-<version>-win64.exe, which puts the
# program with its Qt and compiler runtime in one folder, adds a Start-menu entry and an
# uninstaller.
set(PALVEX_WINDOWS_PREFIX "" CACHE PATH "Prefix of the cross-built Windows dependencies (Qt)")

# Qt's libraries and the plugins the program loads, beside palvex.exe (Qt looks for plugins in
# the program's own folder).
foreach(module Core Gui Widgets Network Concurrent)
  install(FILES ${PALVEX_WINDOWS_PREFIX}/bin/Qt6${module}.dll DESTINATION bin COMPONENT palvex)
endforeach()
foreach(plugin platforms/qwindows.dll styles/qwindowsvistastyle.dll tls/qopensslbackend.dll
        tls/qschannelbackend.dll tls/qcertonlybackend.dll)
  get_filename_component(kind ${plugin} DIRECTORY)
  if(EXISTS ${PALVEX_WINDOWS_PREFIX}/plugins/${plugin})
    install(FILES ${PALVEX_WINDOWS_PREFIX}/plugins/${plugin} DESTINATION bin/${kind} COMPONENT palvex)
  endif()
endforeach()
# Qt itself needs the compiler's runtime; the program's folder holds it.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll
  OUTPUT_VARIABLE palvex_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll
  OUTPUT_VARIABLE palvex_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(palvex_winpthread libwinpthread-1.dll PATHS /usr/x86_64-w64-mingw32/lib NO_CMAKE_FIND_ROOT_PATH)
install(FILES ${palvex_libstdcxx} ${palvex_libgcc} ${palvex_winpthread} DESTINATION bin COMPONENT palvex)

# Every binary of the payload without its debug sections: a copy of each section goes first into
# a file of its own under Palvex-<version>-win64-debug/ beside the installer (named by its path in
# the program's folder, linked back by a .gnu_debuglink), which scripts/build-windows packs as
# Palvex-<version>-win64-debug.zip for a debugger or a crash report.
set(PALVEX_DEBUG_FOLDER ${CMAKE_BINARY_DIR}/Palvex-${PROJECT_VERSION}-win64-debug)
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "No objcopy for the Windows binaries")
endif()
install(CODE "set(PALVEX_OBJCOPY \"${CMAKE_OBJCOPY}\")
  set(PALVEX_DEBUG_FOLDER \"${PALVEX_DEBUG_FOLDER}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/split_debug.cmake\")" COMPONENT palvex)

set(CPACK_GENERATOR NSIS)
# Values reach the NSIS script as they are written here.
set(CPACK_VERBATIM_VARIABLES ON)
# A 64-bit installer for the 64-bit program: it needs no 32-bit Windows layer, and Program Files
# is the real one.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_PACKAGE_NAME Palvex)
set(CPACK_PACKAGE_VENDOR "The Palvex developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Palvex-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Palvex)
set(CPACK_PACKAGE_EXECUTABLES palvex Palvex)
set(CPACK_NSIS_DISPLAY_NAME Palvex)
set(CPACK_NSIS_PACKAGE_NAME Palvex)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Palvex)
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\palvex.exe")
# The repository names no licence, so the installer shows none (CPack's own page would ask to
# agree to a placeholder). The pages: welcome, folder, Start-menu folder, installing, finish.
set(CPACK_NSIS_IGNORE_LICENSE_PAGE ON)
palvex_windows_icon(${CMAKE_CURRENT_BINARY_DIR}/Palvex.ico)
add_custom_target(palvex_installer_icon ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/Palvex.ico)
set(CPACK_NSIS_MUI_ICON ${CMAKE_CURRENT_BINARY_DIR}/Palvex.ico)
set(CPACK_NSIS_MUI_UNIICON ${CMAKE_CURRENT_BINARY_DIR}/Palvex.ico)
set(palvex_uninstall_key "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Palvex")
# The list of installed programs shows the size of what the installer put in place.
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  SectionGetSize 0 $0
  WriteRegDWORD SHCTX \"${palvex_uninstall_key}\" \"EstimatedSize\" $0
")
file(READ ${CMAKE_CURRENT_LIST_DIR}/uninstall.nsh palvex_uninstall_code)
string(APPEND CPACK_NSIS_DEFINES "\n${palvex_uninstall_code}")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "  Call un.PalvexForgetTheUser")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_UNINSTALL_NAME Uninstall)
set(CPACK_COMPONENTS_ALL palvex vorn_crypto)
set(CPACK_MONOLITHIC_INSTALL ON)
include(CPack)
