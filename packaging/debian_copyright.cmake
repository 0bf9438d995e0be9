# The Debian copyright file, in the machine-readable format, made from the
# project's LICENSE when the build is configured: one paragraph for every
# file, under the MIT licence (Debian's short name: Expat), whose text follows
# indented, a blank line written as " .". Sets velmorin_copyright_file.
set(license_file ${PROJECT_SOURCE_DIR}/LICENSE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${license_file})
file(READ ${license_file} license)
# The holders and years of the licence's copyright line go to the Copyright
# field; the terms follow.
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEARS HOLDERS\"")
endif()
set(holders "${CMAKE_MATCH_1}")
string(FIND "${license}" "Permission is hereby granted" terms_start)
if(terms_start LESS 0)
  message(FATAL_ERROR "LICENSE does not hold the MIT licence's terms")
endif()
string(SUBSTRING "${license}" ${terms_start} -1 terms)
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
set(velmorin_copyright_file ${CMAKE_CURRENT_BINARY_DIR}/copyright)
file(WRITE ${velmorin_copyright_file}
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: velmorin\n"
     "Comment: The programs are built with header-only libraries compiled in,\n"
     " under their own licences: Asio and Boost.Beast (BSL-1.0), nlohmann-json\n"
     " (MIT) and CLI11 (BSD-3-Clause); see the copyright files of Debian's\n"
     " libasio-dev, libboost1.74-dev, nlohmann-json3-dev and libcli11-dev.\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holders}\n"
     "License: Expat\n"
     " ${terms}\n")
