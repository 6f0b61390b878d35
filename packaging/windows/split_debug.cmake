# Run at install time, after every file of the program's folder is in place: keeps the debug
# sections and symbols of each .exe and .dll in PALVEX_DEBUG_FOLDER/<its path>.debug, strips them
# from the binary and links the binary to that file by name.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(GLOB_RECURSE binaries "${root}/*.exe" "${root}/*.dll")
foreach(binary ${binaries})
  file(RELATIVE_PATH name "${root}" "${binary}")
  get_filename_component(folder "${PALVEX_DEBUG_FOLDER}/${name}" DIRECTORY)
  get_filename_component(file_name "${binary}" NAME)
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND ${PALVEX_OBJCOPY} --only-keep-debug "${binary}" "${folder}/${file_name}.debug"
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${PALVEX_OBJCOPY} --strip-all --remove-section=.gnu_debuglink "${binary}"
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${PALVEX_OBJCOPY} "--add-gnu-debuglink=${file_name}.debug" "${binary}"
    WORKING_DIRECTORY "${folder}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
