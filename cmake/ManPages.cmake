# Manual pages of the installed commands, section 1, gzipped as Debian wants
# them (gzip -9n: no name, no time stamp).
#
#   vrq_add_manpage (<command> TARGET <target> SUMMARY <text>)
#       generated at build time by help2man from `<target> --help`, so the
#       page always says what the command's own help says;
#   vrq_add_manpage (<command> PAGE <file.1>)
#       a page written by hand, installed as it is.
#
# Either way the page is installed as share/man/man1/<command>.1.gz.  The
# package check (scripts/check-package.sh) fails when a command in usr/bin
# has no page.
find_program (VRQ_GZIP gzip REQUIRED)

add_custom_target (vrq_manpages ALL)

function (vrq_add_manpage command)
    cmake_parse_arguments (ARG "" "TARGET;PAGE;SUMMARY" "" ${ARGN})
    set (out_dir ${CMAKE_BINARY_DIR}/packaging/man)
    set (page ${out_dir}/${command}.1)

    if (ARG_PAGE)
        get_filename_component (source ${ARG_PAGE} ABSOLUTE)
        add_custom_command (OUTPUT ${page}.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
            COMMAND ${CMAKE_COMMAND} -E copy ${source} ${page}
            COMMAND ${VRQ_GZIP} -9nf ${page}
            DEPENDS ${source}
            COMMENT "Manual page ${command}.1"
            VERBATIM)
    elseif (ARG_TARGET)
        find_program (VRQ_HELP2MAN help2man REQUIRED)
        if (NOT ARG_SUMMARY)
            message (FATAL_ERROR "vrq_add_manpage (${command}): a generated page needs a SUMMARY")
        endif()
        add_custom_command (OUTPUT ${page}.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
            COMMAND ${VRQ_HELP2MAN} --no-info --no-discard-stderr
                    --version-string=${PROJECT_VERSION}
                    --name=${ARG_SUMMARY}
                    --output=${page}
                    $<TARGET_FILE:${ARG_TARGET}>
            COMMAND ${VRQ_GZIP} -9nf ${page}
            DEPENDS ${ARG_TARGET}
            COMMENT "Manual page ${command}.1 from ${ARG_TARGET} --help"
            VERBATIM)
    else()
        message (FATAL_ERROR "vrq_add_manpage (${command}): give TARGET or PAGE")
    endif()

    add_custom_target (vrq_manpage_${command} DEPENDS ${page}.gz)
    add_dependencies (vrq_manpages vrq_manpage_${command})
    install (FILES ${page}.gz DESTINATION share/man/man1)
endfunction()
