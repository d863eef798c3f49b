# The installed layout's folders for a table of install prefixes (cmake -P, run by CTest).
cmake_minimum_required(VERSION 3.22)
include(${SOURCE_DIR}/cmake/stationdirs.cmake)

set(cases
    "/usr|/etc/cardstation|/var/lib/cardstation"
    "/usr/local|/usr/local/etc/cardstation|/usr/local/var/lib/cardstation"
    "/opt/station|/etc/opt/station/cardstation|/var/opt/station/lib/cardstation"
    "/srv/counter|/srv/counter/etc/cardstation|/srv/counter/var/lib/cardstation")
set(failures 0)
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 prefix)
    list(GET fields 1 expected_config)
    list(GET fields 2 expected_state)
    station_dirs(${prefix} config state)
    if(NOT config STREQUAL expected_config OR NOT state STREQUAL expected_state)
        message(SEND_ERROR "prefix ${prefix}: got ${config} and ${state}, "
                           "expected ${expected_config} and ${expected_state}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} prefixes gave the wrong folders")
endif()
