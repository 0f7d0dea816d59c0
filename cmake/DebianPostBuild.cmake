# CPack's post-build step for the Debian packages. CPack 3.25 gives every
# package with a library under /usr/lib maintainer scripts that call
# ldconfig; Debian does that through the ldconfig trigger, which the
# packages declare. The scripts are taken out of the finished packages.

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    set(tree "${package}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "DebianPostBuild: cannot unpack ${package}")
    endif()
    if(EXISTS "${tree}/DEBIAN/triggers")
        file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
        execute_process(
            COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${package}"
            OUTPUT_QUIET RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "DebianPostBuild: cannot pack ${package}")
        endif()
    endif()
    file(REMOVE_RECURSE "${tree}")
endforeach()
