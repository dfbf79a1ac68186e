# CPack post-build script: finishes the debug-symbol package (.ddeb) that
# CPack's DEB generator makes beside the program's, as Debian's own dbgsym
# packages are:
#   - md5sums with paths relative to the package's root (CPack writes the
#     staging folder's absolute paths, which dpkg --verify and lintian
#     reject);
#   - the .debug files 0644 (they are not programs);
#   - usr/share/doc/NAME-dbgsym a link to the program's own folder (its
#     copyright and changelog), which the package depends on;
#   - gzip: xz took five times as long on the debug data, for a third less.
# In: CPACK_PACKAGE_FILES, CPACK_TOPLEVEL_DIRECTORY.
find_program (DPKG_DEB dpkg-deb REQUIRED)
foreach (package IN LISTS CPACK_PACKAGE_FILES)
    if (NOT package MATCHES "\\.ddeb$")
        continue()
    endif()

    set (tree "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-tree")
    file (REMOVE_RECURSE "${tree}")
    execute_process (COMMAND "${DPKG_DEB}" -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

    file (STRINGS "${tree}/DEBIAN/control" name REGEX "^Package: ")
    string (REGEX REPLACE "^Package: (.*)-dbgsym$" "\\1" name "${name}")
    file (MAKE_DIRECTORY "${tree}/usr/share/doc")
    file (CREATE_LINK "${name}" "${tree}/usr/share/doc/${name}-dbgsym" SYMBOLIC)

    file (GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/lib/debug/*")
    list (SORT debug_files)
    set (sums "")
    foreach (f IN LISTS debug_files)
        file (CHMOD "${tree}/${f}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        file (MD5 "${tree}/${f}" sum)
        string (APPEND sums "${sum}  ${f}\n")
    endforeach()
    file (WRITE "${tree}/DEBIAN/md5sums" "${sums}")
    file (CHMOD "${tree}/DEBIAN/md5sums" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

    execute_process (COMMAND "${DPKG_DEB}" --root-owner-group -Zgzip -z6 --build "${tree}" "${package}"
                     OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file (REMOVE_RECURSE "${tree}")
endforeach()
