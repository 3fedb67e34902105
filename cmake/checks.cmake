# Checks of the build's own rules, run by ctest with the label "checks" (with the C++
# tests). One registration per line below.

# orvex_layer_probe(NAME name LIB library HEADER header [BUILDS]): a test that a unit
# linking <library> cannot include <header> (a file of a layer above it): it builds the
# one-line unit `#include "<header>"` and passes only when the compiler answers that it
# finds no such file. With BUILDS it is the control: the unit must build, which shows
# that the refusals come from what each layer sees, not from a broken probe.
function(orvex_layer_probe)
  cmake_parse_arguments(ARG "BUILDS" "NAME;LIB;HEADER" "" ${ARGN})
  set(unit ${CMAKE_BINARY_DIR}/layer_probes/${ARG_NAME}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${ARG_HEADER}\"\n")
  set(target layer_probe_${ARG_NAME})
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${unit})
  target_link_libraries(${target} PRIVATE ${ARG_LIB})
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON)
  add_test(NAME layers/${ARG_NAME}
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
  # The probes run the build tool in this tree: one at a time.
  set_tests_properties(layers/${ARG_NAME} PROPERTIES LABELS checks RESOURCE_LOCK orvex_build_tree)
  if(NOT ARG_BUILDS)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" header_regex "${ARG_HEADER}")
    set_tests_properties(layers/${ARG_NAME} PROPERTIES
      PASS_REGULAR_EXPRESSION "${header_regex}[^\n]*(No such file|file not found)")
  endif()
endfunction()

# A layer sees its own headers and those of the layers it links, never one above.
orvex_layer_probe(NAME base_sees_itself LIB orvex_base HEADER core/base/json.hpp BUILDS)
orvex_layer_probe(NAME service_sees_net LIB orvex_service HEADER core/net/http_transport.hpp BUILDS)
orvex_layer_probe(NAME base_sees_no_service LIB orvex_base HEADER core/errors.hpp)
orvex_layer_probe(NAME base_sees_no_net LIB orvex_base HEADER core/net/http_transport.hpp)
orvex_layer_probe(NAME net_sees_no_service LIB orvex_net HEADER core/errors.hpp)
orvex_layer_probe(NAME service_sees_no_area LIB orvex_service HEADER core/api/routes.hpp)
orvex_layer_probe(NAME streaming_sees_no_orchestration LIB orvex_streaming HEADER core/orchestration/events.hpp)
orvex_layer_probe(NAME api_sees_no_orchestration LIB orvex_api HEADER core/orchestration/prompt_learning_job.hpp)
orvex_layer_probe(NAME data_sees_no_container LIB orvex_data HEADER core/container/types.hpp)
orvex_layer_probe(NAME core_sees_no_bridge LIB orvex_core HEADER python/bridge/ref.hpp)
if(TARGET orvex_bridge)
  orvex_layer_probe(NAME bridge_sees_no_faces LIB orvex_bridge HEADER python/tunnels.hpp)
endif()

# The bridge's error registry (python/bridge/error_registry.hpp) refuses an error type
# without a row: cmake/error_row_probe.cpp raises a result of such a type and must stop
# at the registry's static_assert; the control, the same file with CoreError, must build.
function(orvex_error_row_probe)
  cmake_parse_arguments(ARG "UNLISTED" "NAME" "" ${ARGN})
  set(target error_row_probe_${ARG_NAME})
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/error_row_probe.cpp)
  target_link_libraries(${target} PRIVATE orvex_bridge)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON)
  add_test(NAME errors/${ARG_NAME}
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
  set_tests_properties(errors/${ARG_NAME} PROPERTIES LABELS checks RESOURCE_LOCK orvex_build_tree)
  if(ARG_UNLISTED)
    target_compile_definitions(${target} PRIVATE ORVEX_PROBE_UNLISTED)
    set_tests_properties(errors/${ARG_NAME} PROPERTIES PASS_REGULAR_EXPRESSION
      "static assertion failed: no row in the error registry [^\n]* for this error type")
  endif()
endfunction()
if(TARGET orvex_bridge)
  orvex_error_row_probe(NAME unlisted_type_refused UNLISTED)
  orvex_error_row_probe(NAME listed_type_builds)
endif()

# Calls too: every symbol of this project a layer's library needs is defined in it or in
# the layers it links (a hand-written declaration of a higher layer's function passes
# the include roots, not this).
if(ORVEX_CHECKS_PYTHON AND CMAKE_NM)
  set(layer_lines)
  foreach(target ${ORVEX_LAYER_TARGETS} orvex_bridge)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    list(FILTER links INCLUDE REGEX "^orvex_")
    list(JOIN links " " links)
    string(APPEND layer_lines "${target} $<TARGET_FILE:${target}> ${links}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layer_links.txt CONTENT "${layer_lines}")
  add_test(NAME layers/links COMMAND ${ORVEX_CHECKS_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/check_layer_links.py
    ${CMAKE_BINARY_DIR}/layer_links.txt ${CMAKE_NM})
  set_tests_properties(layers/links PROPERTIES LABELS checks)
endif()

# The check of names private to a file (cmake/check_unity_names.py, run by the build
# before each target compiles) refuses a clash and lets an alias declared alike pass.
if(ORVEX_CHECKS_PYTHON)
  set(fixtures ${CMAKE_BINARY_DIR}/unity_names_fixtures)
  file(CONFIGURE OUTPUT ${fixtures}/one.cpp CONTENT
    "namespace orvex::x {\nnamespace {\nusing Alias = int;\nint helper(int v) { return v; }\n}\n}\n")
  file(CONFIGURE OUTPUT ${fixtures}/two.cpp CONTENT
    "namespace orvex::x {\nnamespace {\nusing Alias = int;\nconst char* helper(const char* v) { return v; }\n}\n}\n")
  file(CONFIGURE OUTPUT ${fixtures}/elsewhere.cpp CONTENT
    "namespace orvex::y {\nnamespace {\nusing Alias = long;\nint helper(int v) { return v; }\n}\n}\n")
  add_test(NAME unity_names/clash_refused COMMAND ${ORVEX_CHECKS_PYTHON}
    ${CMAKE_SOURCE_DIR}/cmake/check_unity_names.py --target probe ${fixtures}/one.cpp ${fixtures}/two.cpp)
  set_tests_properties(unity_names/clash_refused PROPERTIES LABELS checks WILL_FAIL ON)
  add_test(NAME unity_names/clash_named COMMAND ${ORVEX_CHECKS_PYTHON}
    ${CMAKE_SOURCE_DIR}/cmake/check_unity_names.py --target probe ${fixtures}/one.cpp ${fixtures}/two.cpp)
  set_tests_properties(unity_names/clash_named PROPERTIES LABELS checks
    PASS_REGULAR_EXPRESSION "two\\.cpp:4: 'orvex::x::helper' is also private to [^\n]*one\\.cpp:4")
  add_test(NAME unity_names/other_namespace_passes COMMAND ${ORVEX_CHECKS_PYTHON}
    ${CMAKE_SOURCE_DIR}/cmake/check_unity_names.py --target probe ${fixtures}/one.cpp ${fixtures}/elsewhere.cpp)
  set_tests_properties(unity_names/other_namespace_passes PROPERTIES LABELS checks)
endif()
