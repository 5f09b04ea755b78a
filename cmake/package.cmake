# Debian packages through CPack's DEB generator, one per install component
# (scripts/package.sh configures a tree with the prefix /usr and runs cpack):
#
#   libkavo-vnx0          kavo-vnx
#   libkavo-vnx-dev       kavo-vnx-dev
#   vnx-streamer-bundle   mediastreamer-bundle (the plug-in and its host SDK)
#   tarn-platform-stand-ins  platform
#   tarn-tools            tools
#   python3-kavo          python (the binding in the system's Python path)
#
# Dependencies on system libraries come from dpkg-shlibdeps; each package
# carries /usr/share/doc/<package>/copyright and changelog.Debian.gz.
set(_packages
    "kavo-vnx:libkavo-vnx0:download library for the Viinex VMS (runtime)"
    "kavo-vnx-dev:libkavo-vnx-dev:download library for the Viinex VMS (development files)"
    "mediastreamer-bundle:vnx-streamer-bundle:media-streamer plug-in publishing frames to the Viinex VMS, with its host SDK"
    "platform:tarn-platform-stand-ins:stand-ins for the product logging library and the VMS video library"
    "tools:tarn-tools:simulated VMS storage service, media-streamer host and shared-memory reader"
    "python:python3-kavo:Python binding of libkavo-vnx")

# The Python binding, in the system's Python path.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/kavo DESTINATION lib/python3/dist-packages COMPONENT python
        PATTERN "__pycache__" EXCLUDE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/kavo-METADATA.in
               ${PROJECT_BINARY_DIR}/debian/kavo-${PROJECT_VERSION}.dist-info/METADATA @ONLY)
file(WRITE ${PROJECT_BINARY_DIR}/debian/kavo-${PROJECT_VERSION}.dist-info/entry_points.txt
     "[console_scripts]\nkavo = kavo.__main__:main\n")
install(DIRECTORY ${PROJECT_BINARY_DIR}/debian/kavo-${PROJECT_VERSION}.dist-info
        DESTINATION lib/python3/dist-packages COMPONENT python)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/cmake/debian/kavo DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT python)

# Debian's changelog, compressed without a time stamp so it is reproducible.
string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/debian/changelog.Debian
     "tarn (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}; see CHANGELOG.md.\n\n"
     " -- Tarn maintainers <maintainers@tarn.invalid>  ${_date}\n")
execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/debian/changelog.Debian)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarn maintainers <maintainers@tarn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bridges from a video application to the Viinex VMS")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_STRIP_FILES ON)
# Our own libraries satisfy each other's NEEDED entries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
set(CPACK_COMPONENTS_ALL)
# "component package" per line, for scripts/package.sh's check of contents.
file(WRITE ${PROJECT_BINARY_DIR}/debian/components.txt "")
foreach(entry ${_packages})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  list(GET entry 2 summary)
  # CPack's per-component variables take the component's name upper-cased,
  # hyphens kept.
  string(TOUPPER ${component} upper)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  file(APPEND ${PROJECT_BINARY_DIR}/debian/components.txt "${component} ${package}\n")
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(CPACK_COMPONENT_${upper}_DESCRIPTION "${summary}\n Part of Tarn ${PROJECT_VERSION}.")
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION share/doc/${package} COMPONENT ${component})
endforeach()
# Packages with shared libraries in the loader's folders tell ldconfig through
# a trigger (Debian policy 8.1.1).
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_KAVO-VNX_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_KAVO-VNX-DEV_PACKAGE_DEPENDS "libkavo-vnx0 (= ${PROJECT_VERSION}-1)")
set(CPACK_DEBIAN_KAVO-VNX-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, libkavo-vnx0 (= ${PROJECT_VERSION}-1)")
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
set(CPACK_DEBIAN_MEDIASTREAMER-BUNDLE_PACKAGE_SECTION video)
include(CPack)
