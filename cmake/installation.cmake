# The installation's built-in secrets never live in the program: the build writes them to
# installation.ini beside the station. Override them at configure time, e.g.
# cmake -DSTATION_ROOT_PASSWORD=... ; the root password is kept only as a salted
# PBKDF2-HMAC-SHA256 digest, which the rootdigest helper computes while the station is built
# (CMake has no key derivation of its own).
set(STATION_ROOT_PASSWORD "lumen4826" CACHE STRING "Password of the root account")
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

# The password reaches the helper on its standard input from a file only the build's owner can
# read, so it shows in no build command.
set(station_secrets_dir ${CMAKE_BINARY_DIR}/installation)
file(MAKE_DIRECTORY ${station_secrets_dir})
file(CHMOD ${station_secrets_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(CONFIGURE OUTPUT ${station_secrets_dir}/root-password CONTENT "@STATION_ROOT_PASSWORD@" @ONLY)
file(CHMOD ${station_secrets_dir}/root-password PERMISSIONS OWNER_READ OWNER_WRITE)
set(STATION_ROOT_DIGEST "@STATION_ROOT_DIGEST@") # replaced at build time
configure_file(${CMAKE_CURRENT_LIST_DIR}/installation.ini.in ${station_secrets_dir}/installation.ini.in @ONLY)

set(STATION_INSTALLATION_FILE ${STATION_BIN_DIR}/installation.ini)
add_custom_command(
    OUTPUT ${STATION_INSTALLATION_FILE}
    COMMAND ${CMAKE_COMMAND}
        -DDIGEST_TOOL=$<TARGET_FILE:rootdigest>
        -DSALT=${STATION_ROOT_SALT}
        -DITERATIONS=${STATION_ROOT_ITERATIONS}
        -DPASSWORD_FILE=${station_secrets_dir}/root-password
        -DTEMPLATE=${station_secrets_dir}/installation.ini.in
        -DOUTPUT=${STATION_INSTALLATION_FILE}
        -P ${CMAKE_CURRENT_LIST_DIR}/writeinstallation.cmake
    DEPENDS rootdigest ${CMAKE_CURRENT_LIST_DIR}/writeinstallation.cmake
        ${station_secrets_dir}/root-password ${station_secrets_dir}/installation.ini.in
    COMMENT "Writing installation.ini with the root password digest"
    VERBATIM)
add_custom_target(installation_file ALL DEPENDS ${STATION_INSTALLATION_FILE})
