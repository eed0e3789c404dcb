# A certificate mapping against the bare pool search it makes, on one private
# slapd. The bench build has no tests: bring the test support (private slapd,
# the mapping tests' certificates and directory) in for this program.
if(NOT TARGET vex_test_ldap)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${CMAKE_BINARY_DIR}/bench-support)
endif()
set(identity_tests ${PROJECT_SOURCE_DIR}/tests/core/identity)
add_executable(bench_certmap ${CMAKE_CURRENT_LIST_DIR}/bench_certmap.cpp ${identity_tests}/certmap_fixture.cpp)
# The mapping fixture builds on the domain map's test fixture (GoogleTest headers included).
find_package(GTest REQUIRED)
target_include_directories(bench_certmap PRIVATE ${identity_tests} ${PROJECT_SOURCE_DIR}/tests/core/dmap)
target_compile_definitions(bench_certmap PRIVATE VEX_CERTMAP_LDIF="${PROJECT_SOURCE_DIR}/tests/support/slapd/certmap.ldif")
target_link_libraries(bench_certmap PRIVATE vexcore vex_test_ldap hostkit GTest::gtest)
