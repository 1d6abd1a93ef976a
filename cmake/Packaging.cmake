# Debian package of the shipped executable, built with `cpack` in a release build tree.
#
# Only the install component `tarnwick` (the executable and its man page) goes into the package.
# The executable is static (TARNWICK_STATIC), so the package has no run-time Depends.
include(${CMAKE_CURRENT_LIST_DIR}/StaticLink.cmake)

set(TARNWICK_PACKAGE_MAINTAINER "Tarnwick maintainers <tarnwick@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(_tarnwick_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_tarnwick_deb_arch amd64)
else()
  set(_tarnwick_deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${TARNWICK_PACKAGE_MAINTAINER}")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};tarnwick;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME tarnwick)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_tarnwick_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARNWICK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
# The synopsis line is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Configures and locks the Microchip ECC608 secure element of a network gateway
over I2C (Linux i2c-dev) or a single-wire link through a UART, generates the
gateway's P-256 key inside a chip slot and prints its public key with a
three-word animal name. A key file can stand in for the chip. Every command
prints one JSON document for factory scripts. One static executable without
run-time dependencies.")

include(CPack)
