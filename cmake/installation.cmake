# The installation's built-in secrets never live in the program: the build writes
# them to installation.ini beside the station. Override them at configure time,
# e.g. cmake -DSTATION_ROOT_PASSWORD=... ; the root password is kept only as a
# salted SHA-256 digest.
set(STATION_ROOT_PASSWORD "lumen4826" CACHE STRING "Password of the root account")
set(STATION_ADMIN_MIX "583920" CACHE STRING "Value mixed into the admin account's password digest")
set(STATION_GUEST_MIX "583920" CACHE STRING "Value mixed into the guest account's password digest")
set(STATION_DEFAULT_SEED_KEY "maplexRivet5937" CACHE STRING "Seed key used when userconfig.ini has no operator_key")

if(NOT STATION_ROOT_SALT)
    string(RANDOM LENGTH 32 ALPHABET 0123456789abcdef salt)
    set(STATION_ROOT_SALT ${salt} CACHE INTERNAL "Salt of the root password digest")
endif()
string(SHA256 STATION_ROOT_DIGEST "${STATION_ROOT_SALT}${STATION_ROOT_PASSWORD}")

# Quoted in the file so that blanks, ';' and ',' survive the INI reader; '\' and '"' are escaped.
foreach(var STATION_ADMIN_MIX STATION_GUEST_MIX STATION_DEFAULT_SEED_KEY)
    string(REPLACE "\\" "\\\\" quoted "${${var}}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    set(${var}_QUOTED "${quoted}")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/installation.ini.in ${STATION_BIN_DIR}/installation.ini @ONLY)
