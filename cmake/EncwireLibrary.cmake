include_guard(GLOBAL)
include(GenerateExportHeader)
include(GNUInstallDirs)
include(EncwireInstall)

# Settings of every target of the project: ISO C++17 spelled out (so that
# tools reading the compile commands see it too) and the warnings. Whether
# warnings are errors is the preset's choice (CMAKE_COMPILE_WARNING_AS_ERROR).
function(encwire_target_defaults target)
    set_target_properties(${target} PROPERTIES
        CXX_STANDARD 17
        CXX_STANDARD_REQUIRED ON
        CXX_EXTENSIONS OFF)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
        -Wshadow -Wold-style-cast)
endfunction()

# Adds one of the project's shared libraries: the alias <namespace>::<target>,
# the release version in the file name (lib<name>_X_Y_Z.so at version X.Y.Z),
# hidden visibility, a version script that exports only the names of its
# namespace, and the export macro <NAME>_EXPORT from a generated header.
# HEADERS are the public headers, named as they are included below their
# namespace's folder, which sits in INCLUDE_DIR (the project's root for vexo,
# encbase and encwire, whose folders hold their sources beside; a library's
# own include/ for those above them, whose sources and private headers sit
# in src/). A library of the namespace of its own name has the alias
# <name>::<name> and the export header <name>/export.hpp; one that is a part
# of another's namespace names it: NAMESPACE encwire TARGET server gives the
# alias encwire::server and the export header encwire/server_export.hpp.
function(encwire_add_library name)
    cmake_parse_arguments(PARSE_ARGV 1 arg ""
        "DESCRIPTION;PKG_REQUIRES;NAMESPACE;TARGET;INCLUDE_DIR"
        "SOURCES;HEADERS;LINK_PUBLIC;LINK_PRIVATE")
    set(folder ${name})
    set(target_name ${name})
    set(export_file export.hpp)
    if(arg_NAMESPACE)
        set(folder ${arg_NAMESPACE})
        set(target_name ${arg_TARGET})
        set(export_file ${arg_TARGET}_export.hpp)
    endif()
    set(include_dir "${PROJECT_SOURCE_DIR}")
    if(arg_INCLUDE_DIR)
        set(include_dir "${arg_INCLUDE_DIR}")
    endif()
    set(header_files ${arg_HEADERS})
    list(TRANSFORM header_files PREPEND "${include_dir}/${folder}/")
    add_library(${name} SHARED ${arg_SOURCES} ${header_files})
    add_library(${folder}::${target_name} ALIAS ${name})

    string(TOUPPER ${name} upper)
    set(export_header "${PROJECT_BINARY_DIR}/include/${folder}/${export_file}")
    generate_export_header(${name} BASE_NAME ${upper} EXPORT_FILE_NAME ${export_header})

    set_target_properties(${name} PROPERTIES
        OUTPUT_NAME "${name}_${PROJECT_VERSION_MAJOR}_${PROJECT_VERSION_MINOR}_${PROJECT_VERSION_PATCH}"
        EXPORT_NAME ${target_name}
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON
        # Installed side by side: each finds its siblings next to itself.
        INSTALL_RPATH "$ORIGIN")
    target_compile_features(${name} PUBLIC cxx_std_17)
    target_include_directories(${name} PUBLIC
        "$<BUILD_INTERFACE:${include_dir}>"
        "$<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>"
        "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
    # Calls inside the library bind locally instead of through the symbol table.
    target_compile_options(${name} PRIVATE -fno-semantic-interposition)
    if(arg_LINK_PUBLIC)
        target_link_libraries(${name} PUBLIC ${arg_LINK_PUBLIC})
    endif()
    if(arg_LINK_PRIVATE)
        target_link_libraries(${name} PRIVATE ${arg_LINK_PRIVATE})
    endif()
    encwire_target_defaults(${name})

    # Every library records the libraries it is built on, libc included,
    # even where it calls nothing of theirs yet (--as-needed would drop them).
    target_link_options(${name} PRIVATE "LINKER:--no-as-needed")

    # Exports only the library's own names (cmake/library.map.in says why).
    set(map_library ${name})
    set(map_namespace ${folder})
    set(version_script "${PROJECT_BINARY_DIR}/exports/${name}.map")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/library.map.in" "${version_script}" @ONLY)
    target_link_options(${name} PRIVATE "LINKER:--version-script=${version_script}")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${version_script}")

    if(NOT CMAKE_SKIP_INSTALL_RULES)
        encwire_install_library(${name} "${arg_DESCRIPTION}" "${arg_PKG_REQUIRES}"
            "${export_header}" ${folder} "${include_dir}/${folder}" ${arg_HEADERS})
    endif()
endfunction()
