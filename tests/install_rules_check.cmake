cmake_minimum_required(VERSION 3.16)
# Installs each component into a fresh prefix and checks what lands there:
# the installer component is the installer alone, the tools never carry it.
foreach(var BUILD_DIR OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not set")
  endif()
endforeach()

function(install_component component prefix)
  file(REMOVE_RECURSE ${prefix})
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                          --component ${component}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "installing ${component} failed: ${rc}")
  endif()
endfunction()

install_component(installer ${OUT}/installer)
file(GLOB_RECURSE installed RELATIVE ${OUT}/installer ${OUT}/installer/*)
if(NOT installed STREQUAL "bin/ozm-pkg-install")
  message(FATAL_ERROR "installer component installs: ${installed}")
endif()

install_component(tools ${OUT}/tools)
file(GLOB_RECURSE tools RELATIVE ${OUT}/tools ${OUT}/tools/*)
foreach(tool ozm-pkg-info ozm-sim-instrument)
  if(NOT "bin/${tool}" IN_LIST tools)
    message(FATAL_ERROR "tools component lacks ${tool}: ${tools}")
  endif()
endforeach()
if("bin/ozm-pkg-install" IN_LIST tools)
  message(FATAL_ERROR "tools component carries the installer")
endif()
