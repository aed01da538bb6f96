# `cpack` in the build directory: a Debian package, whose dependencies
# dpkg-shlibdeps computes from the installed programs, and a tarball of the
# same installed tree.
set(CPACK_PACKAGE_NAME nandpeel)
set(CPACK_PACKAGE_VENDOR "nandpeel developers")
if(NOT CPACK_PACKAGE_CONTACT)
    set(CPACK_PACKAGE_CONTACT "nandpeel developers")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "Re-creates the tree of a YAFFS2 image, read as a raw NAND dump of chunks with\n\
their spare areas, beneath the current directory, and never writes outside it.")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
