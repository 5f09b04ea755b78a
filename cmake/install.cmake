# Install rules, included by the top-level CMakeLists.txt once every target
# exists. Components, so that a deployment takes only what it needs:
#
#   kavo-vnx              libkavo-vnx.so.0 (the runtime)
#   kavo-vnx-dev          its .so link, pool.h and version.h, kavo-vnx.pc and
#                         the CMake package kavo-vnx (Tarn::kavo-vnx)
#   mediastreamer-bundle  the plug-in in <libdir>/tarn/mediastreamer/ and the
#                         header-only host SDK: tarn-mediastreamer-sdk.pc and
#                         the CMake package tarn-mediastreamer-sdk
#                         (Tarn::mediastreamer-sdk)
#   platform              the stand-ins liblogsink.so and libvnxvideo.so, in
#                         <libdir> where the system loader finds them; a
#                         deployment with the real libraries leaves it out
#   tools                 vms-sim, mediastreamer-host, vnx-shm-peek
#
#   cmake --install build --prefix P [--component C]
include(CMakePackageConfigHelpers)

set(TARN_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/tarn/mediastreamer)
# The .pc files find their prefix from where they lie, so an installed tree
# can be moved (and `cmake --install --prefix` may differ from the configured
# prefix).
file(RELATIVE_PATH TARN_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TARN_PC_TO_PREFIX "${TARN_PC_TO_PREFIX}")

# Every shared library and plug-in of the tree is built as it is installed:
# with no search path of its own, so that the build tree's path never enters
# it. What it needs comes through the search path of the program that loads
# it (DT_RPATH in the build tree, the system's folders once installed).
function(_tarn_libraries_without_search_path dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _tarn_libraries_without_search_path(${subdir})
  endforeach()
endfunction()
_tarn_libraries_without_search_path(${PROJECT_SOURCE_DIR})

# Tools may find the libraries beside their own prefix; in /usr the system
# loader does that already.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(RELATIVE_PATH _tools_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set(TARN_TOOLS_RPATH "$ORIGIN/${_tools_to_lib}")
else()
  set(TARN_TOOLS_RPATH "")
endif()

# The download library.
set_target_properties(kavo-vnx PROPERTIES EXPORT_NAME kavo-vnx)
install(TARGETS kavo-vnx EXPORT kavo-vnx-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT kavo-vnx NAMELINK_COMPONENT kavo-vnx-dev)
install(FILES ${PROJECT_SOURCE_DIR}/vms/kavo/kavo-core/inc/tarn/support/kavo/pool.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarn/support/kavo COMPONENT kavo-vnx-dev)
install(FILES ${PROJECT_BINARY_DIR}/include/tarn/types/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarn/types COMPONENT kavo-vnx-dev)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kavo-vnx.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/kavo-vnx.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/kavo-vnx.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT kavo-vnx-dev)

set(_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kavo-vnx)
install(EXPORT kavo-vnx-targets NAMESPACE Tarn:: DESTINATION ${_dir} COMPONENT kavo-vnx-dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kavo-vnx-config.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/kavo-vnx/kavo-vnx-config.cmake INSTALL_DESTINATION ${_dir})
# 0.x: a new minor version may break the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/kavo-vnx/kavo-vnx-config-version.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/kavo-vnx/kavo-vnx-config.cmake
              ${PROJECT_BINARY_DIR}/cmake/kavo-vnx/kavo-vnx-config-version.cmake
        DESTINATION ${_dir} COMPONENT kavo-vnx-dev)

# The plug-in and the host SDK: the unit interfaces, the frame description
# and type enumeration, the statistics callback, the exception tree and the
# plug-in's entry point types. Header-only: a host links nothing of ours and
# loads the plug-in by path.
set(_core ${PROJECT_SOURCE_DIR}/tarnsdk/core/inc)
set(_ms ${PROJECT_SOURCE_DIR}/vms/mediacodec/mediastreamer_core/inc)
set(_bundle ${PROJECT_SOURCE_DIR}/vms/mediacodec/mediastreamer_vnx_bundle/inc)
# export.h only: the mark the exception classes carry.
set(_log ${PROJECT_SOURCE_DIR}/tarnsdk/log/inc)
add_library(tarn_mediastreamer_sdk INTERFACE)
set_target_properties(tarn_mediastreamer_sdk PROPERTIES EXPORT_NAME mediastreamer-sdk)
target_include_directories(tarn_mediastreamer_sdk INTERFACE
                           $<BUILD_INTERFACE:${_core}> $<BUILD_INTERFACE:${_ms}> $<BUILD_INTERFACE:${_bundle}>
                           $<BUILD_INTERFACE:${_log}>
                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS vnx-streamer-bundle LIBRARY DESTINATION ${TARN_PLUGIN_DIR} COMPONENT mediastreamer-bundle
        NAMELINK_SKIP)
install(FILES ${_core}/tarn/types/basic.h ${_core}/tarn/types/exceptions.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarn/types COMPONENT mediastreamer-bundle)
install(FILES ${_core}/tarn/support/frame_info.h ${_log}/tarn/support/export.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarn/support COMPONENT mediastreamer-bundle)
install(FILES ${_core}/tarn/support/stats/handler.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarn/support/stats COMPONENT mediastreamer-bundle)
install(FILES ${_ms}/tarn/support/mediastreamer/stream.h ${_ms}/tarn/support/mediastreamer/streamer.h
              ${_bundle}/tarn/support/mediastreamer/vnx_bundle.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarn/support/mediastreamer COMPONENT mediastreamer-bundle)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarn-mediastreamer-sdk.pc.in
               ${PROJECT_BINARY_DIR}/pkgconfig/tarn-mediastreamer-sdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/tarn-mediastreamer-sdk.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT mediastreamer-bundle)

set(_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tarn-mediastreamer-sdk)
install(TARGETS tarn_mediastreamer_sdk EXPORT tarn-mediastreamer-sdk-targets)
install(EXPORT tarn-mediastreamer-sdk-targets NAMESPACE Tarn:: DESTINATION ${_dir}
        COMPONENT mediastreamer-bundle)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarn-mediastreamer-sdk-config.cmake.in
                              ${PROJECT_BINARY_DIR}/cmake/tarn-mediastreamer-sdk/tarn-mediastreamer-sdk-config.cmake
                              INSTALL_DESTINATION ${_dir} PATH_VARS TARN_PLUGIN_DIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/tarn-mediastreamer-sdk/tarn-mediastreamer-sdk-config-version.cmake
  COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/cmake/tarn-mediastreamer-sdk/tarn-mediastreamer-sdk-config.cmake
              ${PROJECT_BINARY_DIR}/cmake/tarn-mediastreamer-sdk/tarn-mediastreamer-sdk-config-version.cmake
        DESTINATION ${_dir} COMPONENT mediastreamer-bundle)

# The platform stand-ins, under the names and SONAMEs of the real libraries.
install(TARGETS logsink vnxvideo LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT platform)

# The tools.
set_target_properties(vms-sim mediastreamer-host vnx-shm-peek PROPERTIES INSTALL_RPATH "${TARN_TOOLS_RPATH}")
install(TARGETS vms-sim mediastreamer-host vnx-shm-peek RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)

# The whole story of an integrator: install into a temporary prefix, build
# consumers of both packages, load the plug-in from a host built against the
# SDK alone, and check what the installed files carry. The consumers are
# built with the system's plain flags, so a sanitizer tree leaves it out.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  add_test(NAME install_consumers
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/test/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                   ${PROJECT_VERSION} ${CMAKE_INSTALL_LIBDIR})
  set_tests_properties(install_consumers PROPERTIES TIMEOUT 300)
endif()
