# Installation: libzav.so, the public C headers, a pkg-config file and a CMake package, so that
# applications build with `pkg-config --cflags --libs zav` or `find_package(zav CONFIG)` and link
# the imported target zav::zav.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(zav INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS zav EXPORT zavTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "zav*.h")

set(ZAV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zav)
install(EXPORT zavTargets NAMESPACE zav:: DESTINATION ${ZAV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zavConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zavConfig.cmake INSTALL_DESTINATION ${ZAV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zavConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zavConfig.cmake ${PROJECT_BINARY_DIR}/zavConfigVersion.cmake
  DESTINATION ${ZAV_CMAKE_DIR})

if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZAV_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(ZAV_PC_LIBDIR "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZAV_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZAV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# The prefix is found from the file's own place, so a tree installed with --prefix elsewhere, or
# moved, still describes itself.
file(RELATIVE_PATH ZAV_PC_UP "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" ZAV_PC_UP "${ZAV_PC_UP}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zav.pc.in ${PROJECT_BINARY_DIR}/zav.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zav.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
