# The RPM's changelog, written from the Debian changelog so that the two
# never differ: the same entries, newest first, each headed by its date, its
# author and its version-release, as the RPM's %changelog wants them:
#
#   pkg (VERSION) unstable; urgency=medium       * Wed Dec 16 2026 Name <mail> - VERSION-RELEASE
#     * An entry                            ->   - An entry
#       that goes on                               that goes on
#    -- Name <mail>  Wed, 16 Dec 2026 ...
#
# vrq_rpm_changelog (DEBIAN_CHANGELOG OUT RELEASE)
function (vrq_rpm_changelog debian out release)
    if (NOT release)
        message (FATAL_ERROR "vrq_rpm_changelog: no release given")
    endif()
    file (READ "${debian}" text)
    # (no semicolons or percent signs through CMake lists and rpm's macros)
    string (REPLACE ";" "<semicolon>" text "${text}")
    string (REPLACE "%" "%%" text "${text}")
    string (REPLACE "\n" ";" lines "${text}")

    set (result "")
    set (version "")
    set (entries "")
    foreach (line IN LISTS lines)
        if (line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
            set (version "${CMAKE_MATCH_1}")
            set (entries "")
        elseif (line MATCHES "^  \\* (.*)$")
            string (APPEND entries "- ${CMAKE_MATCH_1}\n")
        elseif (line MATCHES "^    (.*)$")
            string (APPEND entries "  ${CMAKE_MATCH_1}\n")
        elseif (line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
            if (NOT version OR NOT entries)
                message (FATAL_ERROR "${debian}: an entry without a version or text before '${line}'")
            endif()
            if (result)
                string (APPEND result "\n")
            endif()
            string (APPEND result "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} "
                                  "${CMAKE_MATCH_1} - ${version}-${release}\n${entries}")
            set (version "")
        elseif (line MATCHES "^ -- ")
            message (FATAL_ERROR "${debian}: a trailer line the RPM changelog cannot take: '${line}'")
        endif()
    endforeach()

    if (NOT result)
        message (FATAL_ERROR "${debian}: no entry for the RPM changelog")
    endif()
    string (REPLACE "<semicolon>" ";" result "${result}")
    file (WRITE "${out}" "${result}")
endfunction()
