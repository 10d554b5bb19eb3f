# The app on the desktop: its desktop entry, its icon in the hicolor theme (the drawing, and the
# usual sizes rendered from it at build time) and its AppStream metainfo, all named by the app's
# desktop id. `cmake --install` puts them with the app (component `app`) into the data folder of
# the prefix (share/), where the desktop looks: applications/, icons/hicolor/, metainfo/.
include(GNUInstallDirs)
find_program(LARKSPIRE_RSVG_CONVERT rsvg-convert)
if(NOT LARKSPIRE_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert is missing: install librsvg2-bin (tools/install-deps)")
endif()

set(lk_xdg_dir ${CMAKE_CURRENT_LIST_DIR})
# A data folder given as an absolute path (a packager's /usr/share under an /opt prefix) stays as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_DATAROOTDIR}")
  set(lk_data_dest "${CMAKE_INSTALL_DATAROOTDIR}")
else()
  set(lk_data_dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}")
endif()

set(lk_icon_svg ${lk_xdg_dir}/${LARKSPIRE_DESKTOP_ID}.svg)
set(lk_icon_pngs "")
foreach(size 16 22 24 32 48 64 128 256 512)
  set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/${LARKSPIRE_DESKTOP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${LARKSPIRE_RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${lk_icon_svg}
    DEPENDS ${lk_icon_svg} VERBATIM)
  list(APPEND lk_icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps COMPONENT app)
endforeach()
add_custom_target(lk_app_icons ALL DEPENDS ${lk_icon_pngs})
install(FILES ${lk_icon_svg} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps COMPONENT app)

# The release is the build's version; its date the build's day (SOURCE_DATE_EPOCH when set).
string(TIMESTAMP LK_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${lk_xdg_dir}/${LARKSPIRE_DESKTOP_ID}.metainfo.xml.in
               ${CMAKE_CURRENT_BINARY_DIR}/${LARKSPIRE_DESKTOP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${LARKSPIRE_DESKTOP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo COMPONENT app)

install(CODE "set(lk_entry_template \"${lk_xdg_dir}/${LARKSPIRE_DESKTOP_ID}.desktop.in\")
set(lk_entry_work \"${CMAKE_CURRENT_BINARY_DIR}/entries\")
set(lk_applications_dir \"${lk_data_dest}/applications\")
set(LARKSPIRE_DESKTOP_ID \"${LARKSPIRE_DESKTOP_ID}\")
include(\"${lk_xdg_dir}/install_desktop_entry.cmake\")" COMPONENT app)
