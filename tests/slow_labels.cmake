# Run by ctest after the discovered tests are added: labels the end-to-end
# tests that take a minute or need a store as slow (the soak and the
# cluster), so that the fast preset leaves them out.
set(discovered "${CMAKE_CURRENT_LIST_DIR}/kalvorn_e2e[1]_tests.cmake")
if(NOT EXISTS "${discovered}")
  return()
endif()
file(STRINGS "${discovered}" lines REGEX "^add_test\\(\\[=\\[(Soak|Cluster|ClusterFaults|StoreFailover)\\.")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^add_test\\(\\[=\\[([^]]*)\\]=\\].*" "\\1" name "${line}")
  set_tests_properties("${name}" PROPERTIES LABELS "e2e;slow")
endforeach()
