# cmake -DESBUILD=<esbuild> -DENTRY=<app/main.js> -DOUT=<file> -DUPDATE_HOST=<host> [-DTEST_SEAM=ON]
#       [-DMETAFILE=<file>] -P bundle.cmake
# OUT becomes the page's one script: esbuild bundles the entry module and everything it imports into
# one IIFE (no minifier, no plugins), the build's update host takes the place of __KV_UPDATE_HOST__,
# and the file is written only when its bytes change (so a rebuild of an unchanged page compresses
# nothing). Statements labelled KV_TEST_SEAM (the browser tests' window.__kvTest) are dropped unless
# TEST_SEAM is ON; the embedded page is always built without them. METAFILE receives esbuild's
# import graph of the bundle.
if(NOT UPDATE_HOST MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "bundle.cmake needs the update host: '${UPDATE_HOST}'")
endif()
set(args "${ENTRY}" --bundle --format=iife --charset=utf8 --log-level=warning "--outfile=${OUT}.bundle")
if(NOT TEST_SEAM)
  list(APPEND args --drop-labels=KV_TEST_SEAM)
endif()
if(METAFILE)
  list(APPEND args "--metafile=${METAFILE}")
endif()
# From the folder above the entry's, so that the bundle's module comments (app/…) and the metafile
# do not depend on where the build tree is.
get_filename_component(entry_dir "${ENTRY}" DIRECTORY)
get_filename_component(source_dir "${entry_dir}" DIRECTORY)
execute_process(COMMAND "${ESBUILD}" ${args} WORKING_DIRECTORY "${source_dir}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}.bundle")
  message(FATAL_ERROR "esbuild failed to bundle ${ENTRY}: ${status}")
endif()
file(READ "${OUT}.bundle" text)
file(REMOVE "${OUT}.bundle")
string(REPLACE "__KV_UPDATE_HOST__" "${UPDATE_HOST}" text "${text}")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
