# Runs at install time (cmake --install, and CPack): writes the systemd units
# with the path the programs are installed under, so that a unit installed
# under /usr/local starts /usr/local/bin/velmorin-server and the package's
# starts /usr/bin/velmorin-server. The sandbox every unit shares
# (sandbox.conf) and the service settings the gateway's two units share
# (gateway_service.conf) are written into them. Set beforehand:
# velmorin_unit_templates, velmorin_unit_parts_dir, velmorin_unit_work_dir,
# velmorin_bindir (relative to the prefix).
set(BINDIR "${CMAKE_INSTALL_PREFIX}/${velmorin_bindir}")
function(read_part name variable)
  file(READ "${velmorin_unit_parts_dir}/${name}" text)
  string(STRIP "${text}" text)
  string(CONFIGURE "${text}" text @ONLY)
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()
read_part(sandbox.conf SANDBOX)
read_part(gateway_service.conf GATEWAY_SERVICE)
foreach(template IN LISTS velmorin_unit_templates)
  get_filename_component(unit "${template}" NAME_WLE)
  configure_file("${template}" "${velmorin_unit_work_dir}/${unit}" @ONLY)
  file(INSTALL "${velmorin_unit_work_dir}/${unit}"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
