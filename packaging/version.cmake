# The project's version for the programs: the generated header
# velmorin_version.h (velmorin::kVersion), reached by linking velmorin_version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/velmorin_version.h.in
               ${PROJECT_BINARY_DIR}/generated/velmorin_version.h @ONLY)
add_library(velmorin_version INTERFACE)
target_include_directories(velmorin_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
