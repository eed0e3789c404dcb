# Administrator recognition. The keys run natively and under Wine; the
# questions run against the private slapd with the groups of duser.ldif
# (Linux, through hostkit's client and the pool).
vex_add_test(duser_keys_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/duser_keys_test.cpp
  LIBS vexcore_testing vex_test_support
  TIMEOUT 60)

if(WIN32 OR NOT TARGET hostkit)
  return()
endif()
set(duser_ldap_libs vexcore_testing hostkit vex_test_ldap)
# The suites about the directory's answers run against 389 too.
set(duser_test_column DS389)
set(duser_async_test_column DS389)
foreach(program duser_test duser_torture_test)
  vex_add_test(${program}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${program}.cpp
    LIBS ${duser_ldap_libs}
    LABELS ldap
    TIMEOUT 300 ${${program}_column})
endforeach()
# Walks moving between the caller's thread and the engine's run under
# ThreadSanitizer too.
foreach(program duser_async_test duser_concurrency_test)
  vex_add_test(${program}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${program}.cpp
    LIBS ${duser_ldap_libs}
    LABELS tsan ldap
    TIMEOUT 600 ${${program}_column})
endforeach()
foreach(program duser_test duser_async_test duser_torture_test duser_concurrency_test)
  if(TARGET ${program})
    target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR}/tests/core/dmap)
    target_compile_definitions(${program} PRIVATE
      VEX_DUSER_LDIF="${PROJECT_SOURCE_DIR}/tests/support/slapd/duser.ldif")
  endif()
endforeach()
