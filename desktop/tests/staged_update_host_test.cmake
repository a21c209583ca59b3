# cmake -DUI=<desktop/ui> -DESBUILD=<esbuild> -DOUT=<scratch file> -P staged_update_host_test.cmake:
# the page staged for a build with another update host names that host in the updates panel, and
# no placeholder stays.
execute_process(COMMAND ${CMAKE_COMMAND} -DESBUILD=${ESBUILD} -DENTRY=${UI}/app/main.js -DOUT=${OUT}
                        -DUPDATE_HOST=updates.example.test -P ${UI}/build_tools/bundle.cmake
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "staging failed: ${status}")
endif()
file(READ ${OUT} text)
file(REMOVE ${OUT})
# The bundler may declare the module-level constant as a var.
string(FIND "${text}" "updateHost = \"updates.example.test\";" named)
string(FIND "${text}" "__KV_UPDATE_HOST__" left)
string(FIND "${text}" "updates.harrowmerle.com" default)
if(named EQUAL -1 OR NOT left EQUAL -1 OR NOT default EQUAL -1)
  message(FATAL_ERROR "the staged page does not name the build's update host (${named} ${left} ${default})")
endif()
