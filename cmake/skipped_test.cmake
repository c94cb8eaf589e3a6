# A test that cannot run on this machine is still listed: it prints why and exits with
# ctest's skip code, so the summary shows it as skipped, never as silently missing.
set(QS3_SKIP_CODE 77)
function(qs3_skipped_test name reason)
  message(STATUS "${name} test skipped: ${reason}")
  add_test(NAME ${name} COMMAND /bin/sh -c "echo '${name} skipped: ${reason}'; exit ${QS3_SKIP_CODE}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${QS3_SKIP_CODE})
endfunction()
