# The country flags of the server screen come from the packaged flag set (famfamfam-flag-png),
# built into the app's resources as :/assets/flags/<code>.png.
set(LARKSPIRE_FLAG_DIR /usr/share/flags/countries/16x11 CACHE PATH "The folder of the country flags packed into the app")
file(GLOB lk_flag_files ${LARKSPIRE_FLAG_DIR}/*.png)
if(NOT lk_flag_files)
  message(FATAL_ERROR "no flags in ${LARKSPIRE_FLAG_DIR}: install famfamfam-flag-png (tools/install-deps)")
endif()
qt_add_resources(lk_app_core lk_app_flags PREFIX /assets/flags BASE ${LARKSPIRE_FLAG_DIR} FILES ${lk_flag_files})
