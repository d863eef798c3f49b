# The installation's built-in secrets never live in the program: the build writes them to
# installation.ini beside the station. Override them at configure time, e.g.
# cmake -DSTATION_ADMIN_MIX=... . Root's password comes from a file named by
# STATION_ROOT_PASSWORD_FILE (one line, kept outside the build tree), read while the station is
# built, so that it stands in clear neither in CMakeCache.txt nor in the build tree; without one,
# root gets the demo's public password (cmake/demo-root-password), which an installed station
# refuses until `setpassword root` sets another. Only a salted PBKDF2-HMAC-SHA256 digest is kept,
# computed by the rootdigest helper (CMake has no key derivation of its own).
set(STATION_DEMO_ROOT_PASSWORD_FILE ${CMAKE_CURRENT_LIST_DIR}/demo-root-password)
file(STRINGS ${STATION_DEMO_ROOT_PASSWORD_FILE} STATION_PUBLIC_ROOT_PASSWORD LIMIT_COUNT 1)
# Build folders made before keep the demo's password as a cache entry: it goes without a word.
if(DEFINED STATION_ROOT_PASSWORD)
    set(given "${STATION_ROOT_PASSWORD}")
    unset(STATION_ROOT_PASSWORD CACHE)
    unset(STATION_ROOT_PASSWORD)
endif()
if(DEFINED given AND NOT given STREQUAL STATION_PUBLIC_ROOT_PASSWORD)
    message(FATAL_ERROR "STATION_ROOT_PASSWORD would stay in clear in CMakeCache.txt and has been removed "
        "from it. Put root's password in a file outside the build tree (mode 0600) and pass "
        "-DSTATION_ROOT_PASSWORD_FILE=FILE, or set it on the installed station with  setpassword root.")
endif()
set(STATION_ROOT_PASSWORD_FILE "" CACHE FILEPATH
    "A file holding root's password (one line), outside the build tree; empty: the demo's public one")
if(STATION_ROOT_PASSWORD_FILE)
    if(NOT EXISTS ${STATION_ROOT_PASSWORD_FILE})
        message(FATAL_ERROR "STATION_ROOT_PASSWORD_FILE ${STATION_ROOT_PASSWORD_FILE} does not exist")
    endif()
    set(station_root_password_source ${STATION_ROOT_PASSWORD_FILE})
else()
    set(station_root_password_source ${STATION_DEMO_ROOT_PASSWORD_FILE})
endif()
set(STATION_ROOT_ITERATIONS 600000 CACHE STRING "PBKDF2 iterations of the root password digest")
set(STATION_ADMIN_MIX "583920" CACHE STRING "Value mixed into the admin account's password digest")
set(STATION_GUEST_MIX "583920" CACHE STRING "Value mixed into the guest account's password digest")
set(STATION_DEFAULT_SEED_KEY "maplexRivet5937" CACHE STRING "Seed key used when userconfig.ini has no operator_key")

if(NOT STATION_ROOT_ITERATIONS MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "STATION_ROOT_ITERATIONS must be a positive number")
endif()
if(STATION_ROOT_ITERATIONS LESS 600000)
    message(WARNING "STATION_ROOT_ITERATIONS below 600000 makes the root password quicker to guess")
endif()

if(NOT STATION_ROOT_SALT)
    string(RANDOM LENGTH 32 ALPHABET 0123456789abcdef salt)
    set(STATION_ROOT_SALT ${salt} CACHE INTERNAL "Salt of the root password digest")
endif()

# Quoted in the file so that blanks, ';' and ',' survive the INI reader; '\' and '"' are escaped.
foreach(var STATION_ADMIN_MIX STATION_GUEST_MIX STATION_DEFAULT_SEED_KEY)
    string(REPLACE "\\" "\\\\" quoted "${${var}}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    set(${var}_QUOTED "${quoted}")
endforeach()

# The password reaches the helper on its standard input straight from its file, so it shows in
# no build command and no copy of it lands in the build tree.
set(station_secrets_dir ${CMAKE_BINARY_DIR}/installation)
file(MAKE_DIRECTORY ${station_secrets_dir})
file(CHMOD ${station_secrets_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# Where earlier builds kept a copy in clear.
file(REMOVE ${station_secrets_dir}/root-password)
set(STATION_ROOT_DIGEST "@STATION_ROOT_DIGEST@") # replaced at build time
configure_file(${CMAKE_CURRENT_LIST_DIR}/installation.ini.in ${station_secrets_dir}/installation.ini.in @ONLY)

set(STATION_INSTALLATION_FILE ${STATION_BIN_DIR}/installation.ini)
add_custom_command(
    OUTPUT ${STATION_INSTALLATION_FILE}
    COMMAND ${CMAKE_COMMAND}
        -DDIGEST_TOOL=$<TARGET_FILE:rootdigest>
        -DSALT=${STATION_ROOT_SALT}
        -DITERATIONS=${STATION_ROOT_ITERATIONS}
        -DPASSWORD_FILE=${station_root_password_source}
        -DTEMPLATE=${station_secrets_dir}/installation.ini.in
        -DOUTPUT=${STATION_INSTALLATION_FILE}
        -P ${CMAKE_CURRENT_LIST_DIR}/writeinstallation.cmake
    DEPENDS rootdigest ${CMAKE_CURRENT_LIST_DIR}/writeinstallation.cmake
        ${station_root_password_source} ${station_secrets_dir}/installation.ini.in
    COMMENT "Writing installation.ini with the root password digest"
    VERBATIM)
add_custom_target(installation_file ALL DEPENDS ${STATION_INSTALLATION_FILE})
