# SPDX-License-Identifier: MIT
# Run by cpack after it has built the packages (CPACK_POST_BUILD_SCRIPTS):
# CPack's DEB generator gives the members of the .deb archive the modes of
# the files it wrote, which the builder's umask decides. Each .deb is put
# together again in deterministic mode (uid and gid 0, mode 0644, no date),
# in Debian's order of members, so that its bytes do not depend on the umask.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(work "${package}.members")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND "${CPACK_ROTAMO_AR}" x "${package}"
                  WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CPACK_ROTAMO_AR}" t "${package}"
                  OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "[^\n]+" members "${members}")
  file(REMOVE "${package}")
  execute_process(COMMAND "${CPACK_ROTAMO_AR}" rcD "${package}" ${members}
                  WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()
