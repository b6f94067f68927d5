# Installation: the three libraries with their SONAME versions and public headers, the plug-in and its
# catalogue in a plug-in folder, flowhost finding that folder relative to itself, the examples, the
# README and a man page; a CMake package (KivNodes::...), pkg-config files, and Debian packages. Three
# components, one package each: libraries (the run-time libraries and the plug-in), development (headers,
# link names, the CMake package, pkg-config) and flowhost (the command, its man page, README and examples).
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
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries NAMELINK_COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libraries)
install(FILES broker/include/imbdfplg.h broker/include/imbdfplg_host.h broker/include/cci_exception.hpp broker/include/kiv_export.h
              kivnodeutils/include/kivnodeutils.h compression/include/compression.h
        DESTINATION ${KIV_INCLUDE_INSTALL_DIR} COMPONENT development)
install(TARGETS packNode LIBRARY DESTINATION ${KIV_PLUGIN_INSTALL_DIR} COMPONENT libraries)
install(FILES packNode/CompressorCatalogue.json DESTINATION ${KIV_PLUGIN_INSTALL_DIR} COMPONENT libraries)
if(TARGET flowhost)
  file(RELATIVE_PATH KIV_PLUGIN_FROM_BIN "/${CMAKE_INSTALL_BINDIR}" "/${KIV_PLUGIN_INSTALL_DIR}")
  target_compile_definitions(flowhost_core PRIVATE FLOWHOST_PLUGIN_DIRECTORY="${KIV_PLUGIN_FROM_BIN}")
  set_target_properties(flowhost PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS flowhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT flowhost)
  find_program(HELP2MAN help2man)
  if(HELP2MAN AND NOT CMAKE_CROSSCOMPILING) # the man pages come from running flowhost's --help, one a command
    set(KIV_MAN_PAGES)
    foreach(command "" classes run pack depack check dict "dict train" "dict publish" "dict list" top)
      string(REPLACE " " "-" page "flowhost-${command}")
      string(REGEX REPLACE "-$" "" page "${page}")
      set(name "runs messages through node plug-ins without a broker")
      if(command)
        set(name "the ${command} command of flowhost")
      endif()
      add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.1.gz
                         COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                         COMMAND ${HELP2MAN} --no-info --no-discard-stderr --name "${name}" --help-option "${command} --help"
                                 --version-option --version --output ${CMAKE_BINARY_DIR}/man/${page}.1 $<TARGET_FILE:flowhost>
                         COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/man/${page}.1
                         DEPENDS flowhost VERBATIM)
      list(APPEND KIV_MAN_PAGES ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
    endforeach()
    add_custom_target(flowhost_man ALL DEPENDS ${KIV_MAN_PAGES})
    install(FILES ${KIV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT flowhost)
  endif()
  install(FILES packaging/flowhost.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME flowhost COMPONENT flowhost)
endif()
# Each package's documentation folder is named for the package and holds its copyright and changelog.
set(KIV_PACKAGE_libraries libkivnodes0)
set(KIV_PACKAGE_development libkivnodes-dev)
set(KIV_PACKAGE_flowhost flowhost)
set(KIV_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${KIV_CHANGELOG_GZ}
                   COMMAND gzip -9n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > ${KIV_CHANGELOG_GZ}
                   DEPENDS packaging/changelog VERBATIM)
add_custom_target(changelog_gz ALL DEPENDS ${KIV_CHANGELOG_GZ})
foreach(component libraries development flowhost)
  install(FILES packaging/copyright ${KIV_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KIV_PACKAGE_${component}} COMPONENT ${component})
endforeach()
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/flowhost/examples COMPONENT flowhost)
# The service template: flowhost@NAME runs /etc/flowhost/NAME.json (under /usr/lib/systemd/system in the package).
# It names the flowhost it is installed with, so the prefix is put in when installing (cmake --install
# --prefix P may name another than the one configured).
install(CODE "
  file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/flowhost@.service\" unit)
  string(REPLACE \"/usr/bin/flowhost\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/flowhost\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/flowhost@.service\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE FILES \"${CMAKE_BINARY_DIR}/flowhost@.service\")
" COMPONENT flowhost)
install(FILES README.md packaging/flowhost-alerts.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/flowhost COMPONENT flowhost)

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
foreach(module kivnodes-kivnodeutils kivnodes-compression)
  configure_file(cmake/${module}.pc.in ${CMAKE_BINARY_DIR}/${module}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${module}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()

# cpack -G DEB: one package per component, stripped, with their dependencies found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME kivnodes)
set(CPACK_PACKAGE_VENDOR "kivnodes")
set(CPACK_PACKAGE_CONTACT "kivnodes maintainers <maintainers@kivnodes.example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libraries development flowhost)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS libraries)
set(CPACK_COMPONENT_FLOWHOST_DEPENDS libraries)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kivnodes.example.org/")

set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME libkivnodes0)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/triggers)
set(CPACK_COMPONENT_LIBRARIES_DESCRIPTION "Compression nodes for a message broker: libraries and plug-in
The node utilities library (kivnodeutils), the codec library (compression:
zstd, gzip, zlib, lz4, xz, bzip2), the stand-in broker plug-in interface
(imbdfplg), and the plug-in packNode.lil with its message catalogue, which
holds the PackNode and DepackNode message-flow nodes.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkivnodes-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Compression nodes for a message broker: development files
Public headers, link names, the CMake package KivNodes and the pkg-config
modules kivnodes-compression and kivnodes-kivnodeutils.")

set(CPACK_DEBIAN_FLOWHOST_PACKAGE_NAME flowhost)
set(CPACK_DEBIAN_FLOWHOST_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_FLOWHOST_DESCRIPTION "Runs messages through node plug-ins without a broker
flowhost loads packNode.lil, builds nodes from a flow file and runs messages
from files, folders or RabbitMQ queues through PackNode and DepackNode, with
progress, a summary and a dead-letter queue.")
set(CPACK_GENERATOR DEB)
include(CPack)
