# vex_add_java_classes(TARGET OUTDIR SOURCES src...)
# Compiles Java sources with the JDK of VEX_JDK_HOME into OUTDIR at build
# time; TARGET stands for the compiled classes.
function(vex_add_java_classes target outdir)
  cmake_parse_arguments(J "" "" "SOURCES" ${ARGN})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${VEX_JDK_HOME}/bin/javac -encoding UTF-8 -d ${outdir} ${J_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${J_SOURCES}
    COMMENT "javac: ${target}")
  add_custom_target(${target} ALL DEPENDS ${stamp})
endfunction()
