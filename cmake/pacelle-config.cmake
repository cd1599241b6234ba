# SPDX-License-Identifier: MIT
# pacelle: the object module of PeriodicBarrier, for static linking.
#
#   find_package(pacelle CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE pacelle::pacelle)
#
# links pacelle.o into `app`, with pacelle.h on the include path and the
# threads library that the module needs.
include(CMakeFindDependencyMacro)
find_dependency(Threads)

get_filename_component(_pacelle_prefix "${CMAKE_CURRENT_LIST_DIR}/@PACELLE_RELATIVE_PREFIX@" ABSOLUTE)

if(NOT TARGET pacelle::pacelle)
  add_library(pacelle::pacelle OBJECT IMPORTED)
  set_target_properties(pacelle::pacelle PROPERTIES
    IMPORTED_OBJECTS "${_pacelle_prefix}/@PACELLE_INSTALL_MODULE@"
    INTERFACE_INCLUDE_DIRECTORIES "${_pacelle_prefix}/@CMAKE_INSTALL_INCLUDEDIR@"
    INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()
unset(_pacelle_prefix)
