# `cpack` in the build directory: a Debian package, whose dependencies
# dpkg-shlibdeps computes from the installed programs, and a tarball of the
# same installed tree.
set(CPACK_PACKAGE_NAME nandpeel)
set(CPACK_PACKAGE_VENDOR "nandpeel developers")
if(NOT CPACK_PACKAGE_CONTACT)
    set(CPACK_PACKAGE_CONTACT "nandpeel developers")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "One program per page geometry re-creates the tree of a YAFFS2 image,\n\
read as a raw NAND dump of 8192- or 2048-byte chunks with their spare areas,\n\
beneath the current directory, and never write outside it.")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
