# CPack pre-build script: drops the sections a distribution strips from every
# program it ships (.comment, the compiler's version; .note) from the ELF
# files staged for a package, before the generator strips them and keeps
# their debug symbols apart (Debian's dh_strip and rpm's
# brp-strip-comment-note do the same).
# In: CPACK_TEMPORARY_INSTALL_DIRECTORY, CPACK_VRQ_OBJCOPY.
file (GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach (file IN LISTS staged)
    if (IS_SYMLINK "${file}")
        continue()
    endif()
    file (READ "${file}" magic LIMIT 4 HEX)
    if (NOT magic STREQUAL "7f454c46")
        continue()
    endif()
    execute_process (COMMAND "${CPACK_VRQ_OBJCOPY}" --remove-section=.comment --remove-section=.note "${file}"
                     RESULT_VARIABLE code ERROR_VARIABLE err)
    if (NOT code STREQUAL "0")
        message (FATAL_ERROR "objcopy on ${file} failed: ${err}")
    endif()
endforeach()
