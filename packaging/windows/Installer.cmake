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

set(CPACK_GENERATOR NSIS)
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
set(CPACK_NSIS_INSTALLED_ICON_NAME bin\\\\palvex.exe)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_UNINSTALL_NAME Uninstall)
set(CPACK_COMPONENTS_ALL palvex vorn_crypto)
set(CPACK_MONOLITHIC_INSTALL ON)
include(CPack)
