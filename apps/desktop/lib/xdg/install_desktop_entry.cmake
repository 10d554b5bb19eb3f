# Run by `cmake --install` (component `app`): writes the desktop entry for the prefix of this install
# and installs it. The entry names the installed program by its full path, which only the install
# knows (`--prefix`). Set before: lk_entry_template, lk_entry_work, lk_applications_dir,
# LARKSPIRE_DESKTOP_ID, lk_programs (the programs' folder under the prefix).
cmake_path(ABSOLUTE_PATH lk_programs BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE OUTPUT_VARIABLE lk_program)
string(REGEX REPLACE "/$" "" lk_program "${lk_program}")
set(lk_program "${lk_program}/larkspire_desktop")

# TryExec is a plain string value: only the backslash is escaped.
string(REPLACE "\\" "\\\\" LK_DESKTOP_TRY_EXEC "${lk_program}")

# Exec holds one quoted argument. Inside the quotes ", `, $ and \ take a backslash; the value's
# own escaping then doubles every backslash; a literal % is written twice.
set(lk_quoted "${lk_program}")
string(REPLACE "\\" "\\\\" lk_quoted "${lk_quoted}")
foreach(c "\"" "`" "$")
  string(REPLACE "${c}" "\\${c}" lk_quoted "${lk_quoted}")
endforeach()
string(REPLACE "\\" "\\\\" lk_quoted "${lk_quoted}")
string(REPLACE "%" "%%" lk_quoted "${lk_quoted}")
set(LK_DESKTOP_EXEC "\"${lk_quoted}\"")

# One work file per prefix: installs of the same build into two prefixes may run at once.
string(MD5 lk_prefix_hash "${CMAKE_INSTALL_PREFIX}")
set(lk_entry "${lk_entry_work}/${lk_prefix_hash}/${LARKSPIRE_DESKTOP_ID}.desktop")
configure_file("${lk_entry_template}" "${lk_entry}" @ONLY)
file(INSTALL DESTINATION "${lk_applications_dir}" TYPE FILE FILES "${lk_entry}")
