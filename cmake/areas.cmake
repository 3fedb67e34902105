# The C++ tests by area, from the one table tests/areas.txt (see its head): included from
# the test section once the tests' objects are defined (test_<batch>_objects and
# orvex_test_support).
#
# - orvex_add_area_tests(<exe> ...): one ctest test per area (or per area and shard) of a
#   test executable, `<exe>/<area>` or `<exe>/<area>/<k>`, labelled with the area, running
#   the cases whose suite begins with the area's word; and `<exe>/unassigned`, which fails
#   when a case belongs to no area. `ctest -L '^tunnels$'` runs one area.
# - orvex_tests_<area> (not built by default): the area's own test objects linked alone
#   against the core library its row names, for scripts/test.sh --area.
# - checks/areas: the table checked against the test files, and each area's library
#   against the headers its tests include (cmake/check_areas.py).

file(STRINGS ${CMAKE_SOURCE_DIR}/tests/areas.txt orvex_area_rows REGEX "^[a-z0-9]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/areas.txt)
set(ORVEX_CPP_AREAS)
foreach(row ${orvex_area_rows})
  string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
  list(GET fields 0 area)
  list(GET fields 1 word)
  list(GET fields 2 library)
  list(GET fields 3 shards)
  if(word STREQUAL "-")
    continue()
  endif()
  list(APPEND ORVEX_CPP_AREAS ${area})
  set(ORVEX_AREA_WORD_${area} ${word})
  set(ORVEX_AREA_LIBRARY_${area} ${library})
  set(ORVEX_AREA_SHARDS_${area} ${shards})
endforeach()

# An area's filter: its word's suites (and their instantiations, `Prefix/Suite`), less
# those of any longer word that begins with it (url's filter leaves out Urls*).
set(orvex_all_area_patterns)
foreach(area ${ORVEX_CPP_AREAS})
  set(word ${ORVEX_AREA_WORD_${area}})
  set(excluded)
  foreach(other ${ORVEX_CPP_AREAS})
    set(other_word ${ORVEX_AREA_WORD_${other}})
    if(NOT other_word STREQUAL word AND other_word MATCHES "^${word}")
      list(APPEND excluded "${other_word}*:*/${other_word}*")
    endif()
  endforeach()
  set(filter "${word}*:*/${word}*")
  if(excluded)
    list(JOIN excluded ":" excluded)
    string(APPEND filter "-${excluded}")
  endif()
  set(ORVEX_AREA_FILTER_${area} "${filter}")
  list(APPEND orvex_all_area_patterns "${word}*:*/${word}*")
endforeach()
list(JOIN orvex_all_area_patterns ":" orvex_all_area_patterns)

# orvex_add_area_tests(<exe> ENV <var=value>... [LABELS <label>...] [ENVIRONMENT_MODIFICATION <m>])
# A test's cost (ctest starts the costliest first while it has no timings of its own) is
# its area's shard count: the longest areas have the most shards.
function(orvex_add_area_tests exe)
  cmake_parse_arguments(arg "" "ENVIRONMENT_MODIFICATION" "ENV;LABELS" ${ARGN})
  set(modification)
  if(arg_ENVIRONMENT_MODIFICATION)
    set(modification ENVIRONMENT_MODIFICATION "${arg_ENVIRONMENT_MODIFICATION}")
  endif()
  foreach(area ${ORVEX_CPP_AREAS})
    set(shards ${ORVEX_AREA_SHARDS_${area}})
    set(env ${arg_ENV} "GTEST_FILTER=${ORVEX_AREA_FILTER_${area}}")
    set(labels ${area} ${arg_LABELS})
    foreach(shard RANGE 1 ${shards})
      if(shards EQUAL 1)
        set(name ${exe}/${area})
        set(test_env ${env})
      else()
        set(name ${exe}/${area}/${shard})
        math(EXPR shard_index "${shard} - 1")
        set(test_env ${env} "GTEST_TOTAL_SHARDS=${shards}" "GTEST_SHARD_INDEX=${shard_index}")
      endif()
      add_test(NAME ${name} COMMAND ${exe})
      set_tests_properties(${name} PROPERTIES LABELS "${labels}" COST ${shards}
        ENVIRONMENT "${test_env}" ${modification})
    endforeach()
  endforeach()
  # A listed case prints as "Suite." and "  Case": a line ending in a dot is a suite in
  # no area (GoogleTest's own first line, "Running main() from ...gtest_main.cc", is not).
  set(labels checks ${arg_LABELS})
  set(env ${arg_ENV} "GTEST_FILTER=-${orvex_all_area_patterns}")
  add_test(NAME ${exe}/unassigned COMMAND ${exe} --gtest_list_tests)
  set_tests_properties(${exe}/unassigned PROPERTIES LABELS "${labels}" ENVIRONMENT "${env}"
    FAIL_REGULAR_EXPRESSION "[A-Za-z0-9_][.]\n")
endfunction()

# One area's executable: the test objects of the area's batch (with joined batches, its
# group's; the area's filter still picks its own cases), linked against the area's
# library where the core is built as one library per layer, else against the whole core
# (with joined batches too: the group's object needs what all its areas' tests call).
foreach(area ${ORVEX_CPP_AREAS})
  if(NOT area IN_LIST ORVEX_TEST_AREAS)
    continue()
  endif()
  list(GET ORVEX_TEST_SOURCES_${area} 0 first_source)
  set(area_batch)
  foreach(test_batch ${ORVEX_TEST_BATCHES})
    if(first_source IN_LIST ORVEX_TEST_BATCH_SOURCES_${test_batch})
      set(area_batch ${test_batch})
    endif()
  endforeach()
  set(area_library orvex_core)
  if(TARGET orvex_${ORVEX_AREA_LIBRARY_${area}} AND NOT ORVEX_TEST_JOINED_BATCHES)
    set(area_library orvex_${ORVEX_AREA_LIBRARY_${area}})
  endif()
  add_executable(orvex_tests_${area} EXCLUDE_FROM_ALL
    $<TARGET_OBJECTS:orvex_test_support> $<TARGET_OBJECTS:test_${area_batch}_objects>)
  target_link_libraries(orvex_tests_${area} PRIVATE ${area_library} GTest::gtest GTest::gmock GTest::gtest_main)
  target_link_options(orvex_tests_${area} PRIVATE ${ORVEX_TEST_LINK_OPTIONS})
endforeach()

if(NOT ORVEX_CHECKS_PYTHON)
  message(FATAL_ERROR "the tests need a Python interpreter (python3 on PATH)")
endif()
add_test(NAME checks/areas COMMAND ${ORVEX_CHECKS_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/check_areas.py ${CMAKE_SOURCE_DIR})
set_tests_properties(checks/areas PROPERTIES LABELS checks)
