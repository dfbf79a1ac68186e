# Build step of the package's own files (cmake -P), run after updtool is built:
#
#   - the update file to ship, when one is named: copied into the build with
#     its signature (FILE.minisig) and the copy checked with `updtool verify`,
#     the same check the program makes, signature included when the build
#     trusts signing keys; a file that fails stops the build.  Its version
#     joins the package version (0.0.0.1+fw1.23);
#   - a build with the open test USB identifiers marks its version
#     (0.0.0.1~testids), which sorts below any release;
#   - package-version.cmake, read by cpack;
#   - the Debian changelog, gzip -9n, and the RPM's written from it
#     (rpm-changelog, for release RPM_RELEASE).
#
# In: UPDTOOL, SHIP_FILE (may be empty), SHIP_SIGNATURE (ON: FILE.minisig is shipped), OUT_DIR, BASE_VERSION, MAINTAINER,
#     CHANGELOG_IN, GZIP, SHIPPED_NAME, TEST_IDENTIFIERS (ON/OFF), RPM_RELEASE.
set (shipped "${OUT_DIR}/${SHIPPED_NAME}")
set (VRQ_PACKAGE_VERSION "${BASE_VERSION}")
set (VRQ_CHANGELOG_FIRMWARE "")
set (VRQ_PACKAGE_MAINTAINER "${MAINTAINER}")
file (MAKE_DIRECTORY "${OUT_DIR}")

if (SHIP_FILE)
    file (REMOVE "${shipped}" "${shipped}.minisig")
    file (COPY_FILE "${SHIP_FILE}" "${shipped}" RESULT copied)
    if (NOT copied STREQUAL "0")
        message (FATAL_ERROR "VRQ_SHIP_UPDATE_FILE: cannot copy ${SHIP_FILE}: ${copied}")
    endif()

    # Its signature goes beside it, and updtool verify below checks it with
    # the keys this build trusts (a build without keys ships it unchecked).
    if (EXISTS "${SHIP_FILE}.minisig")
        file (COPY_FILE "${SHIP_FILE}.minisig" "${shipped}.minisig" RESULT copied)
        if (NOT copied STREQUAL "0")
            message (FATAL_ERROR "VRQ_SHIP_UPDATE_FILE: cannot copy ${SHIP_FILE}.minisig: ${copied}")
        endif()
    endif()

    execute_process (COMMAND "${UPDTOOL}" verify "${shipped}"
                     RESULT_VARIABLE code
                     OUTPUT_VARIABLE out
                     ERROR_VARIABLE err)

    if (NOT code STREQUAL "0" OR NOT out MATCHES "^ok: version ([0-9]+\\.[0-9][0-9]),")
        file (REMOVE "${shipped}" "${shipped}.minisig")
        string (STRIP "${err}${out}" reason)
        string (REPLACE "${shipped}" "${SHIP_FILE}" reason "${reason}")
        message (FATAL_ERROR "VRQ_SHIP_UPDATE_FILE: ${SHIP_FILE} is refused by updtool verify, "
                             "so the program would refuse it too:\n  ${reason}")
    endif()

    set (firmware "${CMAKE_MATCH_1}")
    if (SHIP_SIGNATURE AND NOT EXISTS "${shipped}.minisig")
        message (FATAL_ERROR "VRQ_SHIP_UPDATE_FILE: ${SHIP_FILE}.minisig has gone since the build was configured")
    endif()
    set (VRQ_PACKAGE_VERSION "${BASE_VERSION}+fw${firmware}")
    set (VRQ_CHANGELOG_FIRMWARE "\n  * Ships the VRQ-4700PZW firmware ${firmware} as ${SHIPPED_NAME}.")
    string (STRIP "${out}" summary)
    string (REPLACE "\n" "; " summary "${summary}")
    message (STATUS "Shipping ${SHIP_FILE} (${summary})")
else()
    file (REMOVE "${shipped}" "${shipped}.minisig")
endif()

if (TEST_IDENTIFIERS)
    string (APPEND VRQ_PACKAGE_VERSION "~testids")
endif()

file (WRITE "${OUT_DIR}/package-version.cmake.new"
      "set (CPACK_PACKAGE_VERSION \"${VRQ_PACKAGE_VERSION}\")\n"
      "set (CPACK_DEBIAN_PACKAGE_VERSION \"${VRQ_PACKAGE_VERSION}\")\n")
file (COPY_FILE "${OUT_DIR}/package-version.cmake.new" "${OUT_DIR}/package-version.cmake" ONLY_IF_DIFFERENT)
file (REMOVE "${OUT_DIR}/package-version.cmake.new")

configure_file ("${CHANGELOG_IN}" "${OUT_DIR}/changelog" @ONLY)
include ("${CMAKE_CURRENT_LIST_DIR}/rpm/RpmChangelog.cmake")
vrq_rpm_changelog ("${OUT_DIR}/changelog" "${OUT_DIR}/rpm-changelog" "${RPM_RELEASE}")
execute_process (COMMAND "${GZIP}" -9nf "${OUT_DIR}/changelog" RESULT_VARIABLE code)
if (NOT code STREQUAL "0")
    message (FATAL_ERROR "gzip of the changelog failed")
endif()
