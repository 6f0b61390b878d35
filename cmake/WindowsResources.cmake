# The resources of a Windows binary: its version information and, for the program, its icon
# (made from the logo) and its application manifest.
#   palvex_windows_resources(TARGET DESCRIPTION "text" [PROGRAM])
# Does nothing elsewhere.
if(WIN32)
  enable_language(RC)
endif()

function(palvex_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(R "PROGRAM" "DESCRIPTION" "" ${ARGN})
  set(PALVEX_RC_DESCRIPTION "${R_DESCRIPTION}")
  set(PALVEX_RC_EXTRA "")
  set(depends)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  if(R_PROGRAM)
    set(PALVEX_RC_FILETYPE VFT_APP)
    set(PALVEX_RC_FILENAME ${target}.exe)
    set(PALVEX_VERSION4 ${PROJECT_VERSION}.0)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/palvex.manifest.in ${dir}/${target}.manifest @ONLY)
    palvex_windows_icon(${dir}/${target}.ico)
    # IDI_ICON1 is the name Qt looks for to give the windows the program's own icon.
    set(PALVEX_RC_EXTRA "IDI_ICON1 ICON \"${dir}/${target}.ico\"\nCREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${dir}/${target}.manifest\"\n")
    list(APPEND depends ${dir}/${target}.ico ${dir}/${target}.manifest)
    # Listed as a source so that its rule runs before the resource compiler reads it.
    target_sources(${target} PRIVATE ${dir}/${target}.ico)
  else()
    set(PALVEX_RC_FILETYPE VFT_DLL)
    set(PALVEX_RC_FILENAME ${target}.dll)
  endif()
  set(PALVEX_RC_NAME ${target})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${dir}/${target}.rc @ONLY)
  if(depends)
    set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS "${depends}")
  endif()
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
endfunction()

# The logo at the sizes Windows asks an icon for, in one .ico file; also the installer's icon.
function(palvex_windows_icon ico)
  find_program(PALVEX_CONVERT convert REQUIRED)
  set(logo ${PROJECT_SOURCE_DIR}/assets/images/logo@2x.png)
  add_custom_command(OUTPUT ${ico}
    COMMAND ${PALVEX_CONVERT} ${logo} -background none -define icon:auto-resize=256,128,64,48,32,24,16 ${ico}
    DEPENDS ${logo} COMMENT "Windows icon from the logo" VERBATIM)
endfunction()
