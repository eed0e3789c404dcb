# Certificate mapping. The file, the builders and the mappings that end
# before a search run natively and under Wine; the mappings against the
# private slapd use hostkit's client, pool glue and certificates (Linux).
vex_add_test(certmap_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/certmap_config_test.cpp ${CMAKE_CURRENT_LIST_DIR}/certmap_build_test.cpp
  LIBS vexcore_testing vex_test_support
  TIMEOUT 120)

if(WIN32 OR NOT TARGET hostkit)
  return()
endif()
set(certmap_ldif_definition VEX_CERTMAP_LDIF="${CMAKE_CURRENT_LIST_DIR}/../../support/slapd/certmap.ldif")
vex_add_test(certmap_mapping_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/certmap_mapping_test.cpp ${CMAKE_CURRENT_LIST_DIR}/certmap_fixture.cpp
  LIBS vexcore_testing hostkit vex_test_ldap
  LABELS ldap
  TIMEOUT 300 DS389)
vex_add_test(certmap_concurrency_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/certmap_concurrency_test.cpp ${CMAKE_CURRENT_LIST_DIR}/certmap_fixture.cpp
  LIBS vexcore_testing hostkit vex_test_ldap
  LABELS tsan ldap
  TIMEOUT 300)
foreach(t certmap_mapping_test certmap_concurrency_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE ${certmap_ldif_definition})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/dmap)
  endif()
endforeach()
