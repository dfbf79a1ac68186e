# The RPM (cpack -G RPM), from the same build and the same install as the
# Debian package: the same files in the same places, scriptlets that do what
# the Debian maintainer scripts do, and the debug symbols in a -debuginfo
# package beside it.  Included by packaging/CMakeLists.txt before CPack;
# reads the settings the Debian package is made from.
#
#   vrq-update-program-VERSION-1.ARCH.rpm            the programs (stripped)
#   vrq-update-program-debuginfo-VERSION-1.ARCH.rpm  their debug symbols
#
# rpmbuild's own find-debuginfo makes the second (elfutils' eu-strip), and
# its brp scripts strip the first: CPack's debuginfo support would also need
# the source tree on a path longer than /usr/src/debug/..., which a checkout
# cannot promise.  No sources go into the debuginfo package.

set (VRQ_PACKAGE_URL "https://vrq.example/vrq-update-program" CACHE STRING
     "Home page named by the RPM's URL tag")

set (CPACK_RPM_FILE_NAME RPM-DEFAULT)
# Not relocatable: the udev rule and the sysusers.d file work only in /usr.
set (CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set (CPACK_RPM_PACKAGE_RELEASE "${VRQ_RPM_RELEASE}")
set (CPACK_RPM_PACKAGE_URL "${VRQ_PACKAGE_URL}")
set (CPACK_RPM_PACKAGE_VENDOR "${CPACK_PACKAGE_VENDOR}")
set (CPACK_RPM_PACKAGE_GROUP "Applications/System")
# The programs' own licence and those of the code compiled into them (see
# packaging/debian/copyright); packaging/rpm/rpmlint.toml lists the same.
set (CPACK_RPM_PACKAGE_LICENSE "GPL-3.0-or-later AND GPL-3.0-only AND ISC AND BSL-1.0")
set (CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set (CPACK_RPM_CHANGELOG_FILE "${VRQ_PACKAGE_FILES_DIR}/rpm-changelog")

# rpmbuild finds the libraries the programs link; JUCE opens the X11 ones at
# run time, so they are named by soname, as every RPM distribution provides
# them.  The fonts are named by family (fontconfig's font() capabilities).
if (CMAKE_SIZEOF_VOID_P EQUAL 8)
    set (_rpm_lib_suffix "()(64bit)")
else()
    set (_rpm_lib_suffix "")
endif()
set (_rpm_requires fontconfig "font(liberationsans)" "font(notosanscjksc)")
foreach (lib libX11.so.6 libXext.so.6 libXinerama.so.1 libXrandr.so.2 libXcursor.so.1 libXrender.so.1)
    list (APPEND _rpm_requires "${lib}${_rpm_lib_suffix}")
endforeach()
list (JOIN _rpm_requires ", " CPACK_RPM_PACKAGE_REQUIRES)
set (CPACK_RPM_PACKAGE_SUGGESTS "udev")

# Folders that other packages own: the package owns only its own.
set (CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
     /usr/lib/udev /usr/lib/udev/rules.d /usr/lib/sysusers.d
     /usr/share/applications /usr/share/metainfo
     /usr/share/icons /usr/share/icons/hicolor /usr/share/icons/hicolor/scalable
     /usr/share/icons/hicolor/scalable/apps
     /usr/share/man /usr/share/man/man1)

# Scriptlets: the group before the rule is installed, the rule applied to
# an attached controller after installation and after removal.
set (_rpm_scriptlets ${CMAKE_CURRENT_BINARY_DIR}/rpm)
foreach (script pre post postun)
    configure_file (${CMAKE_CURRENT_SOURCE_DIR}/rpm/${script}.in ${_rpm_scriptlets}/${script} @ONLY)
endforeach()
set (CPACK_RPM_PRE_INSTALL_SCRIPT_FILE "${_rpm_scriptlets}/pre")
set (CPACK_RPM_POST_INSTALL_SCRIPT_FILE "${_rpm_scriptlets}/post")
set (CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE "${_rpm_scriptlets}/postun")

# Lines of the RPM build file's preamble that CPack has no setting for:
#   Packager           the maintainer, on both packages;
#   _build_id_links    none: the package holds the same files as the Debian
#                      one; debuggers find the symbols by the programs'
#                      .gnu_debuglink;
#   debug_package      the -debuginfo package, made by find-debuginfo.
set (CPACK_RPM_SPEC_MORE_DEFINE
     "Packager: ${VRQ_PACKAGE_MAINTAINER}\n%define _build_id_links none\n%debug_package")
