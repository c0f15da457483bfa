# The lock analysis checked against itself: it must accept the proper uses of every lock type
# in cmake/thread_safety_probe.cpp (case 0) and refuse each misuse there (cases 1 to 8). An
# attribute that expanded to nothing would otherwise leave the build green and nothing checked.
set(BRANTIS_PROBE_CASES 8)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
foreach(probe_case RANGE ${BRANTIS_PROBE_CASES})
  try_compile(brantis_probe_compiled ${CMAKE_BINARY_DIR}/thread-safety-probe/${probe_case}
    SOURCES ${PROJECT_SOURCE_DIR}/cmake/thread_safety_probe.cpp
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}"
    COMPILE_DEFINITIONS -Wthread-safety -Werror=thread-safety -DPROBE_CASE=${probe_case}
    CXX_STANDARD 20
    OUTPUT_VARIABLE brantis_probe_output)
  if(probe_case EQUAL 0 AND NOT brantis_probe_compiled)
    message(FATAL_ERROR "The lock analysis refuses the proper uses of the locks:\n${brantis_probe_output}")
  elseif(NOT probe_case EQUAL 0 AND brantis_probe_compiled)
    message(FATAL_ERROR "The lock analysis lets misuse ${probe_case} of cmake/thread_safety_probe.cpp through")
  endif()
  unset(brantis_probe_compiled CACHE)
  unset(brantis_probe_compiled)
endforeach()
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
message(STATUS "The lock analysis refuses each of the ${BRANTIS_PROBE_CASES} misuses it is checked against")
