# Run by cpack after the packages are built (CPACK_POST_BUILD_SCRIPTS). CPack gives a package that
# holds a shared library a postinst and a postrm that call ldconfig; Debian runs ldconfig from the
# trigger that the package declares (packaging/triggers) and lintian warns of the calls. So the
# two scripts are taken out of libtarn1's package again, which dpkg-deb then builds anew from the
# same files.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  if(NOT name MATCHES "^libtarn1_")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
