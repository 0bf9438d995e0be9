# Runs at install time (cmake --install, and CPack): writes the systemd units
# with the path the programs are installed under, so that a unit installed
# under /usr/local starts /usr/local/bin/velmorin-server and the package's
# starts /usr/bin/velmorin-server. Set beforehand: velmorin_unit_templates,
# velmorin_unit_work_dir, velmorin_bindir (relative to the prefix).
set(BINDIR "${CMAKE_INSTALL_PREFIX}/${velmorin_bindir}")
foreach(template IN LISTS velmorin_unit_templates)
  get_filename_component(unit "${template}" NAME_WLE)
  configure_file("${template}" "${velmorin_unit_work_dir}/${unit}" @ONLY)
  file(INSTALL "${velmorin_unit_work_dir}/${unit}"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
