include_guard(GLOBAL)
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

# find_package(encwire CONFIG): encwire::encwire, vexo::vexo, encbase::encbase.
# The config file and its version file are written to the build folder, where
# export() puts the build tree's targets, so that the build serves as a
# package too.
set(config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/encwire")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/encwireConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/encwireConfig.cmake"
    INSTALL_DESTINATION "${config_dir}")
# The three are released together; a new minor version keeps the interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/encwireConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/encwireConfig.cmake"
    "${PROJECT_BINARY_DIR}/encwireConfigVersion.cmake"
    DESTINATION "${config_dir}" COMPONENT development)

# cpack -G DEB / -G TGZ from the build tree: one package with the runtime
# libraries and the development files.
set(CPACK_PACKAGE_NAME "libencwire-dev")
set(CPACK_PACKAGE_VENDOR "encwire")
set(CPACK_PACKAGE_CONTACT "encwire maintainers <maintainers@encwire.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Message types of the HEVC encoding protocol (encwire, vexo, encbase)")
set(CPACK_PACKAGE_DESCRIPTION
    "encwire: the message types of the protocol between an HEVC encoding service and its clients, with the vexo serialization framework and the encbase common session parameters. Shared libraries, headers, CMake package and pkg-config files.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_amd64")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_GENERATOR "DEB;TGZ")
include(CPack)
