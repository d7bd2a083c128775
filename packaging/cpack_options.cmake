# Read by cpack for each package (CPACK_PROJECT_CONFIG_FILE). Each component's description
# begins with its own summary line: CPack is told that the common summary is its default, so that
# it does not put that one before them all.
set(CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
