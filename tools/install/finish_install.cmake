# Run by `cmake --install` at the end of the components `native` and `app`: the links of the
# commands (NAME:FOLDER in lk_program_names; none in a one-folder install), the unit (when
# lk_unit_tool is set) and the programs' manifest.sha256 of what now stands in their folder.
# Set before: lk_programs, lk_program_names, lk_work; for the unit lk_unit_tool, lk_unit_dir,
# lk_manifest_tool.
cmake_path(ABSOLUTE_PATH lk_programs BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE lk_program_dir)
string(REGEX REPLACE "/$" "" lk_program_dir "${lk_program_dir}")

if(NOT LARKSPIRE_ONE_FOLDER)
  foreach(lk_entry IN LISTS lk_program_names)
    string(REPLACE ":" ";" lk_parts "${lk_entry}")
    list(GET lk_parts 0 lk_name)
    list(LENGTH lk_parts lk_count)
    if(lk_count LESS 2)
      continue()
    endif()
    list(GET lk_parts 1 lk_link_dir)
    set(lk_link_at "${CMAKE_INSTALL_PREFIX}/${lk_link_dir}")
    file(RELATIVE_PATH lk_target "${lk_link_at}" "${lk_program_dir}/${lk_name}")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${lk_link_at}")
    message(STATUS "Installing: $ENV{DESTDIR}${lk_link_at}/${lk_name} -> ${lk_target}")
    file(CREATE_LINK "${lk_target}" "$ENV{DESTDIR}${lk_link_at}/${lk_name}" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${lk_link_at}/${lk_name}")
  endforeach()
endif()

# One work folder per destination: installs of one build into two places may run at once.
string(MD5 lk_dest_hash "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(lk_work_dir "${lk_work}/${lk_dest_hash}")
file(MAKE_DIRECTORY "${lk_work_dir}")

if(lk_unit_tool AND NOT LARKSPIRE_ONE_FOLDER)
  execute_process(COMMAND "${lk_unit_tool}" "${lk_program_dir}/larkspire_vpn_service"
                  OUTPUT_FILE "${lk_work_dir}/LarkspireVPN.service" RESULT_VARIABLE lk_unit_rc)
  if(NOT lk_unit_rc EQUAL 0)
    message(FATAL_ERROR "no unit for the service at ${lk_program_dir}")
  endif()
  if(IS_ABSOLUTE "${lk_unit_dir}")
    set(lk_unit_dest "${lk_unit_dir}")
  else()
    set(lk_unit_dest "${CMAKE_INSTALL_PREFIX}/${lk_unit_dir}")
  endif()
  file(INSTALL DESTINATION "${lk_unit_dest}" TYPE FILE FILES "${lk_work_dir}/LarkspireVPN.service")
endif()

execute_process(COMMAND "${lk_manifest_tool}" "$ENV{DESTDIR}${lk_program_dir}" RESULT_VARIABLE lk_manifest_rc)
if(NOT lk_manifest_rc EQUAL 0)
  message(FATAL_ERROR "manifest.sha256 could not be written in $ENV{DESTDIR}${lk_program_dir}")
endif()
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${lk_program_dir}/manifest.sha256")
