# Makes the installable Debian package from the install rules: the executable, the desktop entry
# and the hicolor icons. `cpack -G DEB` in the build folder (or scripts/package) writes it.
# Needs cmake/Install.cmake first: it reads the identity from the packaged configuration.

string(JSON recorder_version GET "${recorder_config_json}" version)
string(JSON recorder_authors GET "${recorder_config_json}" package authors)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${recorder_package_name})
set(CPACK_PACKAGE_VERSION ${recorder_version})
set(CPACK_PACKAGE_VENDOR ${recorder_authors})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${recorder_product_name}: ${recorder_description}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${recorder_package_name})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only what a user's machine runs: tests, benchmarks and tools have no install rules of their own.
set(CPACK_COMPONENTS_ALL program desktop)
set(CPACK_DEB_COMPONENT_INSTALL OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${recorder_authors})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time libraries as the linked shared objects name them, through dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build packages for its target: dpkg-shlibdeps reads the libraries in the root built
# against and the shlibs and symbols files gathered in its DEBIAN/ folder (scripts/sysroot),
# with the target's objdump and library folders.
if(CMAKE_CROSSCOMPILING)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RECORDER_DEBIAN_ARCHITECTURE})
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
        ${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE}
        ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackCrossTarget.cmake)
    file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
         CONTENT "set(ENV{DEB_HOST_ARCH} ${RECORDER_DEBIAN_ARCHITECTURE})\n")
endif()
# The page is Chinese and uses symbols (⏻ ⚙ ✓) that only Noto Sans Symbols 2 carries.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk, fonts-noto-core")

include(CPack)
