# Using the library from other projects: `cmake --install` puts the public headers
# under <prefix>/include/qsm (included by folder, "model/Model.h", as inside the
# library), the static library and optionally a shared one with a SONAME, the
# `qsm` and `coefpack` commands, a CMake package (find_package(qsm CONFIG),
# qsm::qsm) and a pkg-config file (qsm.pc); python/CMakeLists.txt adds the
# Python package. Every destination is relative to the prefix, so
# `cmake --install build --prefix P` writes nothing outside P.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QSM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qsm)
set(QSM_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qsm)

# The version header: written from project(qsm VERSION ...) into the build tree,
# installed beside the other model core headers.
configure_file(${PROJECT_SOURCE_DIR}/model/Version.h.in ${PROJECT_BINARY_DIR}/generated/model/Version.h @ONLY)
target_include_directories(qsm PUBLIC
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>
  $<INSTALL_INTERFACE:${QSM_INSTALL_INCLUDEDIR}>)

# The shared library is linked from the static library's objects (compiled once,
# position independent), so it costs one link step.
option(QSM_BUILD_SHARED "Also build and install libqsm.so (versioned, with a SONAME)" ON)
set(QSM_LIBRARY_TARGETS qsm)
if(QSM_BUILD_SHARED AND NOT QSM_FUZZ)
  set_property(TARGET qsm PROPERTY POSITION_INDEPENDENT_CODE ON)
  add_library(qsm_shared SHARED $<TARGET_OBJECTS:qsm>)
  set_target_properties(qsm_shared PROPERTIES
    OUTPUT_NAME qsm
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(qsm_shared PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>
    $<INSTALL_INTERFACE:${QSM_INSTALL_INCLUDEDIR}>)
  # Whatever the static library links the shared one records as its own
  # dependencies; consumers only need the header libraries.
  target_link_libraries(qsm_shared
    PUBLIC Eigen3::Eigen Boost::headers
    PRIVATE $<TARGET_PROPERTY:qsm,LINK_LIBRARIES>)
  list(APPEND QSM_LIBRARY_TARGETS qsm_shared)
endif()

install(TARGETS ${QSM_LIBRARY_TARGETS} EXPORT qsmTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS coefpack qsm_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers: every header of the library folders, in the same layout.
foreach(folder encoding numerics model models)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder} DESTINATION ${QSM_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/generated/model/Version.h DESTINATION ${QSM_INSTALL_INCLUDEDIR}/model)

# CMake package. Later releases with the same major number can stand in for an
# earlier one (the SONAME changes with the major number too).
install(EXPORT qsmTargets NAMESPACE qsm:: DESTINATION ${QSM_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qsmConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qsmConfig.cmake INSTALL_DESTINATION ${QSM_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qsmConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qsmConfig.cmake ${PROJECT_BINARY_DIR}/qsmConfigVersion.cmake
  DESTINATION ${QSM_INSTALL_CMAKEDIR})

# pkg-config. Eigen is needed to compile against the headers. The library links
# no BLAS or LAPACK (a threaded one would start threads in every program that
# loads it), so the static library needs nothing more. Keep these in step with
# what the qsm target links.
set(QSM_PC_REQUIRES "eigen3" CACHE STRING "Requires: of qsm.pc")
set(QSM_PC_REQUIRES_PRIVATE "" CACHE STRING "Requires.private: of qsm.pc")
set(QSM_PC_LIBS_PRIVATE "" CACHE STRING "Libs.private: of qsm.pc (libraries without a .pc file)")
file(RELATIVE_PATH QSM_PC_PREFIX_FROM_PCFILEDIR
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QSM_PC_PREFIX_FROM_PCFILEDIR "${QSM_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qsm.pc.in ${PROJECT_BINARY_DIR}/qsm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qsm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The test suite installs into a temporary prefix and builds examples/consumer
# against it both ways; the consumer is built with this build's flags so that
# sanitizer builds link.
if(BUILD_TESTING)
  set(QSM_CONSUMER_CXXFLAGS "${CMAKE_CXX_FLAGS}")
  set(QSM_CONSUMER_LDFLAGS "${CMAKE_EXE_LINKER_FLAGS}")
  if(QSM_SANITIZE)
    string(APPEND QSM_CONSUMER_CXXFLAGS " -fsanitize=address,undefined")
    string(APPEND QSM_CONSUMER_LDFLAGS " -fsanitize=address,undefined")
  endif()
  if(TARGET qsm_shared)
    set(QSM_CONSUMER_SHARED 1)
  else()
    set(QSM_CONSUMER_SHARED 0)
  endif()
  add_test(NAME InstalledPackage.ConsumerBuildsAndPredicts
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/consumer_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
      ${CMAKE_CXX_COMPILER} ${QSM_CONSUMER_SHARED} "${QSM_CONSUMER_CXXFLAGS}" "${QSM_CONSUMER_LDFLAGS}")
  set_tests_properties(InstalledPackage.ConsumerBuildsAndPredicts PROPERTIES TIMEOUT 300)
endif()
