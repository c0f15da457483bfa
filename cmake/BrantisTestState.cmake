# Where the servers the tests run keep their state (the manifest cache): BRANTIS_TEST_STATE in
# the build tree (tests/CMakeLists.txt), not the home folder of whoever runs the tests.

# Gives every test added so far in the calling folder that state folder.
function(brantis_keep_test_state_in_build)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT "XDG_STATE_HOME=${BRANTIS_TEST_STATE}")
  endif()
endfunction()
