# Installs the front end's packages exactly as its lockfile says, with no
# install scripts, unless the installed tree already came from this lockfile.
# Usage: cmake -DWEB=<web folder> -DNPM=<npm> -P web_packages.cmake
set(lock "${WEB}/package-lock.json")
set(mark "${WEB}/node_modules/.corvex-installed-lock")
if(EXISTS "${mark}")
  file(SHA256 "${lock}" want)
  file(SHA256 "${mark}" have)
  if(want STREQUAL have)
    return()
  endif()
endif()
execute_process(COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "npm ci failed in ${WEB}")
endif()
file(COPY_FILE "${lock}" "${mark}")
