# The country flags of the server screen come from the packaged flag set (famfamfam-flag-png),
# built into the app's resources as :/assets/flags/<code>.png.
set(lk_flag_dir /usr/share/flags/countries/16x11)
file(GLOB lk_flag_files ${lk_flag_dir}/*.png)
if(lk_flag_files)
  qt_add_resources(lk_app_core lk_app_flags PREFIX /assets/flags BASE ${lk_flag_dir} FILES ${lk_flag_files})
else()
  message(WARNING "no flag set in ${lk_flag_dir} (tools/install-deps installs it): servers show code badges")
endif()
