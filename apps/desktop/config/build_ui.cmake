# Builds the web front end for embedding, as a build step: installs its npm packages exactly as the
# lock file has them when node_modules is missing or older than package.json or the lock file
# (so a build tree that finds them fresh does not install them again), then runs the front end's
# build (type check and Vite) into OUT_DIR.
#
#   cmake -DUI_DIR=<apps/desktop/ui> -DNPM=<npm> -DOUT_DIR=<dir> -DSTAMP=<file> -P build_ui.cmake
set(_installed "${UI_DIR}/node_modules/.package-lock.json")
set(_install FALSE)
if(NOT EXISTS "${_installed}")
  set(_install TRUE)
else()
  foreach(_input package.json package-lock.json)
    if("${UI_DIR}/${_input}" IS_NEWER_THAN "${_installed}")
      set(_install TRUE)
    endif()
  endforeach()
endif()
if(_install)
  message(STATUS "Front end: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "Die Oberfläche kann nicht gebaut werden: \"npm ci\" in ${UI_DIR} ist fehlgeschlagen (${_result}). "
                        "Ohne Oberfläche bauen: -DVELMOR_UI_PLACEHOLDER=ON")
  endif()
endif()
execute_process(COMMAND "${NPM}" run build -- --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE _result)
if(NOT _result EQUAL 0 OR NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "Die Oberfläche kann nicht gebaut werden: \"npm run build\" in ${UI_DIR} ist fehlgeschlagen "
                      "(${_result}). Ohne Oberfläche bauen: -DVELMOR_UI_PLACEHOLDER=ON")
endif()
file(TOUCH "${STAMP}")
