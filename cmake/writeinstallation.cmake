# Build step: fills the root password digest into installation.ini (see installation.cmake).
cmake_minimum_required(VERSION 3.16)
execute_process(
    COMMAND ${DIGEST_TOOL} ${SALT} ${ITERATIONS}
    INPUT_FILE ${PASSWORD_FILE}
    OUTPUT_VARIABLE STATION_ROOT_DIGEST
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT STATION_ROOT_DIGEST MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "rootdigest failed: ${result}")
endif()
file(READ ${TEMPLATE} text)
string(REPLACE "@STATION_ROOT_DIGEST@" "${STATION_ROOT_DIGEST}" text "${text}")
file(WRITE ${OUTPUT} "${text}")
# Run in place the file sits beside the program, readable by its owner only.
file(CHMOD ${OUTPUT} PERMISSIONS OWNER_READ OWNER_WRITE)
