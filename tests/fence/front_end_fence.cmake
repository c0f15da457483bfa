# The fence around the core, as a front-end meets it: compiled against the front-ends' include
# folder, each header of the surface compiles on its own, and each core-private header below
# fails for want of the file. Run by ctest:
#   cmake -DCOMPILER=... -DINCLUDE=... -DSURFACE=... -DWORK=... -P front_end_fence.cmake
set(PRIVATE_HEADERS
  session/session_core.h
  session/start_review.h
  multicast/multicaster.h
  multicast/multicast_roll.h
  multicast/image_file_set.h
  multicast/manifest_task.h
  server/client_table.h
  server/client_transport.h
  server/auth_throttle.h
  server/client_events.h
  server/client_slot.h
  server/window_messages.h)

file(STRINGS ${SURFACE} surface REGEX "^[a-z]")
file(MAKE_DIRECTORY ${WORK})
set(failures 0)

# Compiles a file that includes `header` alone; `outcome` is 0 when it compiled.
function(compile_alone header outcome output)
  string(MAKE_C_IDENTIFIER ${header} name)
  set(source ${WORK}/${name}.cpp)
  file(WRITE ${source} "#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only -I${INCLUDE} ${source}
                  RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET TIMEOUT 60)
  set(${outcome} ${result} PARENT_SCOPE)
  set(${output} "${errors}" PARENT_SCOPE)
endfunction()

foreach(header IN LISTS surface)
  compile_alone(${header} result errors)
  if(NOT result EQUAL 0)
    message(SEND_ERROR "the front-end header ${header} does not compile on its own:\n${errors}")
  endif()
endforeach()

foreach(header IN LISTS PRIVATE_HEADERS)
  compile_alone(${header} result errors)
  if(result EQUAL 0)
    message(SEND_ERROR "a front-end can include the core-private ${header}")
  elseif(NOT errors MATCHES "${header}: No such file or directory")
    message(SEND_ERROR "${header} failed for another reason than its absence:\n${errors}")
  endif()
endforeach()
