# Installation: the three libraries with their SONAME versions and public headers, the plug-in and its
# catalogue in a plug-in folder, flowhost finding that folder relative to itself, the examples, the
# README and a man page; a CMake package (KivNodes::...), pkg-config files, and a Debian package.
# Libraries go to lib/<arch> on a multiarch system whatever the prefix, so that the plug-in folder is
# lib/<arch>/kivnodes in a package and in any other prefix alike.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_PLUGIN_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/kivnodes")
set(KIV_INCLUDE_INSTALL_DIR "${CMAKE_INSTALL_INCLUDEDIR}/kivnodes")

foreach(library imbdfplg kivnodeutils compression)
  set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                              INSTALL_RPATH "$ORIGIN")
  target_include_directories(${library} INTERFACE $<INSTALL_INTERFACE:${KIV_INCLUDE_INSTALL_DIR}>)
endforeach()
# The plug-in sits one folder below the libraries it links.
set_target_properties(packNode PROPERTIES INSTALL_RPATH "$ORIGIN/..")

install(TARGETS imbdfplg kivnodeutils compression EXPORT KivNodesTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES broker/include/imbdfplg.h broker/include/imbdfplg_host.h broker/include/cci_exception.hpp
              kivnodeutils/include/kivnodeutils.h compression/include/compression.h
        DESTINATION ${KIV_INCLUDE_INSTALL_DIR} COMPONENT development)
install(TARGETS packNode LIBRARY DESTINATION ${KIV_PLUGIN_INSTALL_DIR} COMPONENT runtime)
install(FILES packNode/CompressorCatalogue.json DESTINATION ${KIV_PLUGIN_INSTALL_DIR} COMPONENT runtime)
if(TARGET flowhost)
  file(RELATIVE_PATH KIV_PLUGIN_FROM_BIN "/${CMAKE_INSTALL_BINDIR}" "/${KIV_PLUGIN_INSTALL_DIR}")
  target_compile_definitions(flowhost PRIVATE FLOWHOST_PLUGIN_DIRECTORY="${KIV_PLUGIN_FROM_BIN}")
  set_target_properties(flowhost PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS flowhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  find_program(HELP2MAN help2man)
  if(HELP2MAN AND NOT CMAKE_CROSSCOMPILING) # the man page comes from running flowhost --help
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/flowhost.1
                       COMMAND ${HELP2MAN} --no-info --name "runs messages through node plug-ins without a broker"
                               --output ${CMAKE_BINARY_DIR}/flowhost.1 $<TARGET_FILE:flowhost>
                       DEPENDS flowhost VERBATIM)
    add_custom_target(flowhost_man ALL DEPENDS ${CMAKE_BINARY_DIR}/flowhost.1)
    install(FILES ${CMAKE_BINARY_DIR}/flowhost.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
endif()
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT runtime)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# find_package(KivNodes CONFIG): the targets, and where the plug-in is.
install(EXPORT KivNodesTargets NAMESPACE KivNodes:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KivNodes COMPONENT development)
configure_package_config_file(cmake/KivNodesConfig.cmake.in ${CMAKE_BINARY_DIR}/KivNodesConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KivNodes PATH_VARS KIV_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KivNodesConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KivNodesConfig.cmake ${CMAKE_BINARY_DIR}/KivNodesConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KivNodes COMPONENT development)

# pkg-config, with paths relative to the .pc file so that a relocated prefix works.
file(RELATIVE_PATH KIV_PC_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" KIV_PC_PREFIX "${KIV_PC_PREFIX}")
foreach(module kivnodeutils compression)
  configure_file(cmake/${module}.pc.in ${CMAKE_BINARY_DIR}/${module}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${module}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()

# cpack -G DEB: one package with everything, its dependencies found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME kivnodes)
set(CPACK_PACKAGE_VENDOR "kivnodes")
set(CPACK_PACKAGE_CONTACT "kivnodes maintainers <kivnodes@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Compression nodes for a message broker, with their host flowhost")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
