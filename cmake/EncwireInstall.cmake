include_guard(GLOBAL)
include(GNUInstallDirs)

# The install rules of one of the project's libraries (encwire_add_library
# calls it unless CMAKE_SKIP_INSTALL_RULES is set): the library, its headers
# with their folders, its CMake targets for an install and for the build
# tree, its pkg-config file, and in the packages' build its Debian symbols.
# Headers go to include/<folder>/, with the targets' namespace <folder>::.
function(encwire_install_library name description pkg_requires export_header folder
         headers_dir)
    set(headers ${ARGN})
    # Each library is a package of its own (component <name>); headers, the
    # CMake package and the .pc files go to the development one.
    install(TARGETS ${name} EXPORT ${name}-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${name}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${name})
    # Headers keep their folders (detail/ among them).
    foreach(header IN LISTS headers)
        get_filename_component(subfolder "${header}" DIRECTORY)
        install(FILES "${headers_dir}/${header}" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder}/${subfolder}
            COMPONENT development)
    endforeach()
    install(FILES ${export_header}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder} COMPONENT development)
    install(EXPORT ${name}-targets
        NAMESPACE ${folder}::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/encwire
        COMPONENT development)
    # The same targets for the build tree, beside the package's config file
    # there: a superproject finds the build with -Dencwire_DIR=<build>.
    export(EXPORT ${name}-targets
        NAMESPACE ${folder}::
        FILE "${PROJECT_BINARY_DIR}/${name}-targets.cmake")

    # The Debian symbols file of the library's package, in the packages'
    # build only.
    if(ENCWIRE_DEBIAN_FILES)
        # Debian's package names take no underscore: libencwire-server-X-Y-Z.
        string(REPLACE "_" "-" package_base "${name}")
        set(package "lib${package_base}-${PROJECT_VERSION_MAJOR}-${PROJECT_VERSION_MINOR}-${PROJECT_VERSION_PATCH}")
        add_custom_command(TARGET ${name} POST_BUILD
            COMMAND "${CMAKE_COMMAND}" -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:${name}>
                -DPACKAGE=${package} -DDEV_PACKAGE=libencwire-dev -DVERSION=${PROJECT_VERSION}
                -DOUTPUT=${PROJECT_BINARY_DIR}/packaging/${package}/symbols
                -P "${PROJECT_SOURCE_DIR}/cmake/DebianSymbols.cmake"
            VERBATIM)
    endif()

    # pkg-config: lib<name>_X_Y_Z.so is linked as -l<name>_X_Y_Z.
    set(pc_name ${name})
    set(pc_description "${description}")
    set(pc_requires "${pkg_requires}")
    get_target_property(pc_library ${name} OUTPUT_NAME)
    file(RELATIVE_PATH pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/library.pc.in"
        "${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc"
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()
