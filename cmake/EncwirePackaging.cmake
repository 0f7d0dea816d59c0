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

# Debian packages, one per component, named as Debian's policy asks: a
# runtime package per library after its soname (libencwire_X_Y_Z.so gives
# libencwire-X-Y-Z), the development files, the tool.
#   cmake --workflow --preset package && (cd build/package && cpack -G DEB)
set(encwire_version_suffix
    "${PROJECT_VERSION_MAJOR}-${PROJECT_VERSION_MINOR}-${PROJECT_VERSION_PATCH}")
set(encwire_soname_suffix
    "${PROJECT_VERSION_MAJOR}_${PROJECT_VERSION_MINOR}_${PROJECT_VERSION_PATCH}")
set(encwire_maintainer "encwire maintainers <maintainers@encwire.example>")
set(encwire_debian_revision 1)
# Debian's package names take no underscore: libencwire-server-X-Y-Z.
foreach(library IN LISTS encwire_libraries)
    string(REPLACE "_" "-" package_base "${library}")
    set(encwire_package_${library} "lib${package_base}-${encwire_version_suffix}")
endforeach()
set(encwire_package_development "libencwire-dev")
set(encwire_package_tools "encwire-tools")
set(encwire_package_python "python3-encwire")
set(encwire_components ${encwire_libraries} development tools)
if(TARGET encwire-python)
    list(APPEND encwire_components python)
endif()

# Each package carries the machine-readable copyright and its changelog in
# its documentation folder, as Debian asks of every package. The changelog
# is made from CHANGELOG.md, whose newest section must be this version's.
# The changelog and the lintian overrides are Debian's alone: a plain
# install to a prefix leaves them out (ENCWIRE_DEBIAN_FILES, on in the
# package preset).
include(DebianChangelog)
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
find_program(GZIP_EXECUTABLE gzip)
foreach(component IN LISTS encwire_components)
    set(package "${encwire_package_${component}}")
    set(doc "${PROJECT_BINARY_DIR}/packaging/${package}")
    encwire_debian_changelog(MARKDOWN "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
        OUTPUT "${doc}/changelog.Debian" PACKAGE ${package} REVISION ${encwire_debian_revision}
        MAINTAINER "${encwire_maintainer}" VERSION ${PROJECT_VERSION})
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}" COMPONENT ${component})
    if(ENCWIRE_DEBIAN_FILES)
        if(GZIP_EXECUTABLE)
            # -n: no name or time stamp in the header, so that builds repeat.
            execute_process(COMMAND "${GZIP_EXECUTABLE}" -9nf "${doc}/changelog.Debian")
            install(FILES "${doc}/changelog.Debian.gz"
                DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}" COMPONENT ${component})
        endif()
        # The libraries' lintian overrides, each with its reason, from one
        # template: their package names carry the version.
        if(component IN_LIST encwire_libraries)
            set(soname "lib${component}_${encwire_soname_suffix}.so")
            set(overrides "${PROJECT_BINARY_DIR}/packaging/lintian/${package}")
            configure_file("${PROJECT_SOURCE_DIR}/packaging/lintian/library.in" "${overrides}"
                @ONLY)
            install(FILES "${overrides}"
                DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" COMPONENT ${component})
        endif()
    endif()
endforeach()
if(GZIP_EXECUTABLE)
    foreach(page IN ITEMS "encwire|tools" "encwire-schema|development")
        string(REPLACE "|" ";" page "${page}")
        list(GET page 0 name)
        list(GET page 1 component)
        set(man "${PROJECT_BINARY_DIR}/packaging/${name}.1")
        configure_file("${PROJECT_SOURCE_DIR}/packaging/${name}.1.in" "${man}" @ONLY)
        execute_process(COMMAND "${GZIP_EXECUTABLE}" -9nf "${man}")
        install(FILES "${man}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT ${component})
    endforeach()
endif()

set(CPACK_PACKAGE_NAME "encwire")
set(CPACK_PACKAGE_VENDOR "encwire")
set(CPACK_PACKAGE_CONTACT "${encwire_maintainer}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# No common summary: CPack would put it before each package's own synopsis
# unless it is CPack's default one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${encwire_libraries} development)
if(TARGET encwire-tool)
    list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(TARGET encwire-python)
    list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${encwire_debian_revision})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries are found in the build, not among installed packages;
# the packages' Depends on each other come from the components' DEPENDS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
foreach(library IN LISTS encwire_libraries)
    get_target_property(library_dir ${library} BINARY_DIR)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${library_dir}")
endforeach()
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

foreach(library IN LISTS encwire_libraries)
    string(TOUPPER ${library} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME "${encwire_package_${library}}")
    set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION libs)
    # ldconfig through dpkg's trigger, not maintainer scripts (see
    # DebianPostBuild.cmake), and the symbols the build wrote.
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA
        "${PROJECT_SOURCE_DIR}/packaging/triggers"
        "${PROJECT_BINARY_DIR}/packaging/${encwire_package_${library}}/symbols")
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endforeach()
set(CPACK_DEBIAN_VEXO_DESCRIPTION "serialization and networking framework of encwire
vexo maps C++ values onto tuples and writes them as bytes: a strict codec
with byte offsets in its errors, length-prefixed frames over TCP, and the
endpoints of the local interfaces. This package holds the shared library.")
set(CPACK_DEBIAN_ENCBASE_DESCRIPTION "common session parameters of encoding services
encbase holds the parameters that every encoding session has, whatever
the codec: timescale, bitrate, picture size and frame rate, with their
mapping onto vexo. This package holds the shared library.")
set(CPACK_DEBIAN_ENCWIRE_DESCRIPTION "message types of the HEVC encoding protocol
encwire defines the values that an HEVC encoding service and its clients
exchange: the encoder profile, the session parameters and the sample
headers, with their wire mapping and the protocol's default endpoints.
This package holds the shared library.")
set(CPACK_DEBIAN_ENCWIRE_CLIENT_DESCRIPTION "clients of the HEVC encoding protocol
encwire_client is the protocol's blocking client, with retries under a
policy that never repeats a request unless it is marked safe. It is a
library of its own because it does input and output, which the encwire
library of the messages does not. This package holds the shared library.")
set(CPACK_DEBIAN_ENCWIRE_SERVER_DESCRIPTION "service engine of the HEVC encoding protocol
encwire_server runs a service of the protocol with the user's handler:
connections over every local endpoint, a handler pool, replies in request
order, deadlines, caps against hostile peers and a clean drain. It is a
library of its own because it runs on asio, which the other encwire
libraries do without. This package holds the shared library.")
set(CPACK_DEBIAN_ENCWIRE_TLS_DESCRIPTION "client of the HEVC encoding protocol over TLS
encwire_tls is the protocol's blocking client over TLS 1.2 or 1.3, with
the service's certificate and name checked, an optional client
certificate, and SSLKEYLOGFILE for captures. It is a library of its own
because it runs on OpenSSL, which the other encwire libraries do without.
This package holds the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "message types of the HEVC encoding protocol (development)
The headers of vexo, encbase, encwire, encwire_client, encwire_tls and
encwire_server,
the CMake package (find_package encwire) and the pkg-config files. The
JSON headers need nlohmann's JSON for Modern C++, which the user brings.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tool of the HEVC encoding protocol
encwire encodes and decodes the protocol's values between JSON and wire
bytes, lists the default endpoints, and runs a service of the protocol
and a client to try it with.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${encwire_package_development}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "nlohmann-json3-dev")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "${encwire_package_tools}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "HEVC encoding protocol for Python 3
The encwire module: the protocol's session parameters and sample headers
as Python classes, their wire and JSON forms, and a client of the
service, for test harnesses written in Python. It is built on the encwire
C++ library, whose member lists give the classes their members.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME "${encwire_package_python}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(TARGET encwire-python)
    # The extension is built for this one Python version, as dh_python3 would
    # say it.
    math(EXPR python_next_minor "${Python3_VERSION_MINOR} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (<< ${Python3_VERSION_MAJOR}.${python_next_minor}), python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~)")
endif()

set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/DebianPostBuild.cmake")
set(CPACK_GENERATOR "DEB;TGZ")
include(CPack)
cpack_add_component(vexo)
cpack_add_component(encbase DEPENDS vexo)
cpack_add_component(encwire DEPENDS vexo encbase)
cpack_add_component(encwire_client DEPENDS vexo encbase encwire)
cpack_add_component(encwire_tls DEPENDS vexo encbase encwire encwire_client)
cpack_add_component(encwire_server DEPENDS vexo encbase encwire)
cpack_add_component(development DEPENDS ${encwire_libraries})
cpack_add_component(tools DEPENDS ${encwire_libraries})
cpack_add_component(python DEPENDS vexo encbase encwire encwire_client encwire_tls)
