# The Debian package of the tools, made by CPack (scripts/package builds it for /usr). Its
# Depends come from dpkg-shlibdeps, from what the binaries link; it installs where the build
# was configured to install (CMAKE_INSTALL_PREFIX).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zrt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zrt developers <zrt@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tools for KAVRO ZRT tape drives: zrt-mt, zrt-rmt, zrt-target")
set(CPACK_PACKAGE_DESCRIPTION
    "zrt-mt controls a KAVRO ZRT tape drive as mt does: the emulated drive, whose cartridges\n"
    "are image files, a drive behind an iSCSI target, or one attached through the kernel's\n"
    "SCSI generic driver. zrt-rmt serves the drive to tar, cpio and mt over ssh through the\n"
    "remote tape protocol; zrt-target serves emulated drives to the kernel through TCMU.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, man-db, tar, cpio, openssh-client")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
