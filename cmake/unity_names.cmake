# The unity build's rule, checked by the build: the names private to a file (anonymous
# namespaces, namespace-scope statics and constants) are unique among the files that
# may compile together, whatever the batch size and the order of the files. A clash
# fails the build before anything of the target compiles (cmake/check_unity_names.py).

if(NOT ORVEX_CHECKS_PYTHON)
  message(STATUS "No Python interpreter: the names private to each file go unchecked")
  return()
endif()
set(ORVEX_UNITY_NAMES_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/check_unity_names.py)
set(ORVEX_UNITY_NAMES_ALLOW ${CMAKE_SOURCE_DIR}/cmake/unity_names_allow.txt)

# orvex_unity_names_check(name source...): the check of one set of files, as the target
# <name>_unity_names (made once).
function(orvex_unity_names_check name)
  if(TARGET ${name}_unity_names)
    return()
  endif()
  set(stamp ${CMAKE_BINARY_DIR}/unity_names/${name}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${ORVEX_CHECKS_PYTHON} ${ORVEX_UNITY_NAMES_SCRIPT} --target ${name}
      --allow ${ORVEX_UNITY_NAMES_ALLOW} --stamp ${stamp} ${ARGN}
    DEPENDS ${ARGN} ${ORVEX_UNITY_NAMES_SCRIPT} ${ORVEX_UNITY_NAMES_ALLOW}
    COMMENT "Checking the names private to the files of ${name}"
    VERBATIM)
  add_custom_target(${name}_unity_names DEPENDS ${stamp})
endfunction()

# orvex_unity_names(target...): each target's own sources, the ones its unity batches
# take, checked before it compiles.
function(orvex_unity_names)
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(batched)
    foreach(src ${sources})
      get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
      if(src MATCHES "\\.cpp$" AND NOT skip)
        list(APPEND batched ${src})
      endif()
    endforeach()
    if(batched)
      orvex_unity_names_check(${target} ${batched})
      add_dependencies(${target} ${target}_unity_names)
    endif()
  endforeach()
endfunction()

orvex_unity_names(${ORVEX_LAYER_TARGETS} orvex_bridge orvex_ai_py orvex_ai_testext)

# The tests: the files of the areas of one group of ORVEX_TEST_AREA_GROUPS compile
# together with ORVEX_TEST_JOINED_BATCHES, those of one area without it; the check takes
# the group (or the area in none) either way.
if(ORVEX_BUILD_TESTS)
  foreach(test_area ${ORVEX_TEST_AREAS})
    set(check_name tests_${test_area})
    set(check_areas ${test_area})
    foreach(test_group ${ORVEX_TEST_AREA_GROUPS})
      string(REPLACE "+" ";" test_group_areas ${test_group})
      if(test_area IN_LIST test_group_areas)
        list(GET test_group_areas 0 first_area)
        set(check_name tests_${first_area})
        set(check_areas ${test_group_areas})
      endif()
    endforeach()
    set(check_sources)
    foreach(area ${check_areas})
      list(APPEND check_sources ${ORVEX_TEST_SOURCES_${area}})
    endforeach()
    orvex_unity_names_check(${check_name} ${check_sources})
    foreach(test_batch ${ORVEX_TEST_BATCHES})
      if(TARGET test_${test_batch}_objects)
        get_target_property(batch_sources test_${test_batch}_objects SOURCES)
        list(GET ORVEX_TEST_SOURCES_${test_area} 0 area_first_source)
        if(area_first_source IN_LIST batch_sources)
          add_dependencies(test_${test_batch}_objects ${check_name}_unity_names)
        endif()
      endif()
    endforeach()
  endforeach()
endif()
