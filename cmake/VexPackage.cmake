# What `cmake --install` puts in place, as users of a C library expect:
#   bin/      muxctl, vexdir (and vexcore.dll on Windows)
#   lib/      libvexcore.so (the import library libvexcore.dll.a on Windows)
#   include/vexcore/           the public C headers
#   lib/cmake/vexcore/         find_package(vexcore) -> vexcore::vexcore
#   lib/pkgconfig/vexcore.pc   pkg-config --cflags --libs vexcore
# The tree is relocatable: the package files find the prefix from where they lie.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VEX_PACKAGE_VERSION 1.0.0)
set(VEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexcore)

install(TARGETS vexcore EXPORT vexcoreTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/core/include/vexcore DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(vex_programs muxctl)
if(TARGET vexdir)
  list(APPEND vex_programs vexdir)
  # Finds libvexcore beside bin/ wherever the tree is put.
  set_target_properties(vexdir PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS ${vex_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT vexcoreTargets NAMESPACE vexcore:: DESTINATION ${VEX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/vexcoreConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/vexcoreConfig.cmake INSTALL_DESTINATION ${VEX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/vexcoreConfigVersion.cmake
  VERSION ${VEX_PACKAGE_VERSION} COMPATIBILITY SameMajorVersion)
file(RELATIVE_PATH VEX_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" VEX_PC_TO_PREFIX "${VEX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/vexcore.pc.in ${CMAKE_BINARY_DIR}/package/vexcore.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/vexcoreConfig.cmake ${CMAKE_BINARY_DIR}/package/vexcoreConfigVersion.cmake
  DESTINATION ${VEX_CMAKE_DIR})
install(FILES ${CMAKE_BINARY_DIR}/package/vexcore.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
